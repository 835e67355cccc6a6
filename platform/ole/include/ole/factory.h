// The server side of in-process objects: class factories, the module's
// DllGetClassObject and DllCanUnloadNow, and registration into
// HKEY_CLASSES_ROOT.
//
// Registration layout, under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}                 (default) type name
//     InprocServer32              (default) the library's absolute path, ThreadingModel
//     ProgID                      (default) the ProgID
//     Control, Insertable         empty keys, when flagged
//     MiscStatus                  (default) "0"; subkey 1 (default) the misc-status bits in decimal
//     ToolboxBitmap32             (default) "PATH, N", when a bitmap is given
//     TypeLib                     (default) {libid};  Version (default) "major.minor"
//   PROGID                        (default) type name; CLSID (default) {clsid}; Insertable
//   TypeLib\{libid}\major.minor   (default) help text; LCID\linux64 (default) the path (LCID
//                                 in decimal); FLAGS; HELPDIR
//   Interface\{iid}               (default) name; TypeLib (default) {libid}
// Unregistering deletes each of these trees; nothing else.
#pragma once

#include <ole/interfaces.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace qvole {

struct FactoryInfo {
    CLSID clsid{};
    std::string progId;
    std::string typeName;
    std::string threadingModel = "Apartment";
    DWORD miscStatus = 0;
    bool control = false;
    bool insertable = false;
    int toolboxBitmap = 0;  // 0: none
    GUID typeLib{};         // GUID_NULL: none
    WORD typeLibMajor = 1, typeLibMinor = 0;
};

// Makes one object and hands out its first reference as IUnknown.
using ObjectCreator = std::function<IUnknown*()>;

class QV_EXPORT COleObjectFactory final : public IClassFactory {
public:
    COleObjectFactory(FactoryInfo info, ObjectCreator creator);
    COleObjectFactory(const COleObjectFactory&) = delete;
    COleObjectFactory& operator=(const COleObjectFactory&) = delete;

    // Static lifetime: references only count for DllCanUnloadNow.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }
    // CLASS_E_NOAGGREGATION with an outer object.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    const FactoryInfo& info() const { return info_; }
    bool InUse() const { return refs_ > 0 || locks_ > 0; }

private:
    FactoryInfo info_;
    ObjectCreator creator_;
    std::atomic<long> refs_{0};
    std::atomic<long> locks_{0};
};

// The factories of one library and its registration.
class QV_EXPORT COleObjectModule {
public:
    // `addressInModule`: any address inside the library (its path comes from dladdr).
    explicit COleObjectModule(const void* addressInModule) : address_(addressInModule) {}
    void Add(COleObjectFactory* factory) { factories_.push_back(factory); }
    void SetTypeLib(const TypeLibDesc* lib) { typeLib_ = lib; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
    // S_OK when no factory is referenced or locked and `liveObjects` is 0.
    HRESULT CanUnloadNow(long liveObjects) const;

    // SELFREG_E_CLASS when a key could not be written; S_OK otherwise.
    // Each of the four keeps the first key the registry refused
    // (QvGetRegisterErrorText).
    HRESULT RegisterServer() const;
    HRESULT UnregisterServer() const;
    // The type library's TypeLib and Interface keys.
    HRESULT RegisterTypeLib() const;
    HRESULT UnregisterTypeLib() const;

    std::string Path() const;

private:
    const void* address_;
    const TypeLibDesc* typeLib_ = nullptr;
    std::vector<COleObjectFactory*> factories_;
};

// The absolute path of the library holding `address`; empty when unknown.
QV_EXPORT std::string ModulePath(const void* address);

}  // namespace qvole

// The first key that this thread's last registration call of a module
// (RegisterServer, UnregisterServer, RegisterTypeLib, UnregisterTypeLib)
// could not write or delete, and the registry's text for its answer:
// "HKCR\CLSID\{...}: Access is denied."; "" when that call had every key
// it wrote or deleted. A self-registering library's host reads it after the
// library's DllRegisterServer or DllUnregisterServer failed.
QV_API const char* QvGetRegisterErrorText(void);
