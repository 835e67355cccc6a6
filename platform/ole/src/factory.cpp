// Class factories and registration of in-process servers.
#include <ole/factory.h>

#include <registry/keyutil.h>
#include <registry/winreg.h>

#include <dlfcn.h>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Holds, for each thread, the first registry refusal of the latest registration call on that
// thread, so calls on other threads do not overwrite it.
thread_local std::string t_registerError;

// The registry's text for its answer, without the line end.
std::string RegistryErrorText(LONG code) {
    char text[256] = "";
    // Falls back to "error N" when the system has no text. Trailing CR and LF are stripped because
    // system messages end with a line break.
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr))
        return "error " + std::to_string(code);
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Keeps the first key of a registration call that the registry refused.
bool Refused(const std::string& path, LONG code) {
    // Only the first refusal is kept. It always returns false, so callers can write `ok ||
    // Refused(...)`.
    if (t_registerError.empty()) t_registerError = "HKCR\\" + path + ": " + RegistryErrorText(code);
    return false;
}

// Starts a registration call: no key refused yet.
void ResetRefusal() { t_registerError.clear(); }

}  // namespace

// The pointer stays valid until the next registration call on this thread changes the string.
const char* QvGetRegisterErrorText(void) { return t_registerError.c_str(); }

namespace qvole {

namespace {

// Writes the (default) or named text value of HKEY_CLASSES_ROOT\path.
bool SetText(const std::string& path, const char* name, const std::string& text) {
    HKEY key = nullptr;
    // Creates the key if it is missing. The size includes the terminating null, as REG_SZ expects,
    // and a null name writes the default value.
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Refused(path, rc);
    rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS || Refused(path, rc);
}

// Creates an empty marker key with no values.
bool MakeKey(const std::string& path) {
    HKEY key = nullptr;
    const LONG rc =
        RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Refused(path, rc);
    RegCloseKey(key);
    return true;
}

// Deletes HKEY_CLASSES_ROOT\path with its subkeys; true when it is gone.
bool DeleteTree(const std::string& path) {
    const LONG rc = qvregistry::DeleteTree(HKEY_CLASSES_ROOT, path);
    // A key that is already missing counts as success, so unregistering twice still succeeds.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || Refused(path, rc);
}

// Deletes the key when it has neither values nor subkeys.
void DeleteIfEmpty(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subkeys = 0, values = 0;
    const LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && !subkeys && !values) RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// For example, major 2 and minor 5 give "2.5".
std::string Version(WORD major, WORD minor) { return std::to_string(major) + "." + std::to_string(minor); }

// Writes CLSID\{clsid} with the type name, InprocServer32 with the path and threading model,
// optional ProgID links in both directions, marker keys, MiscStatus, ToolboxBitmap32, TypeLib and
// Version. The && chain stops at the first refusal, so later keys for this class are skipped.
bool RegisterFactory(const FactoryInfo& f, const std::string& path) {
    const std::string clsid = GuidText(f.clsid);
    const std::string base = "CLSID\\" + clsid;
    bool ok = SetText(base, nullptr, f.typeName) && SetText(base + "\\InprocServer32", nullptr, path) &&
              SetText(base + "\\InprocServer32", "ThreadingModel", f.threadingModel);
    if (!f.progId.empty())
        ok = ok && SetText(base + "\\ProgID", nullptr, f.progId) && SetText(f.progId, nullptr, f.typeName) &&
             SetText(f.progId + "\\CLSID", nullptr, clsid);
    if (f.control) ok = ok && MakeKey(base + "\\Control");
    if (f.insertable) {
        ok = ok && MakeKey(base + "\\Insertable");
        if (!f.progId.empty()) ok = ok && MakeKey(f.progId + "\\Insertable");
    }
    // The default value is "0" and subkey 1 holds the flags in decimal. This is written for every
    // control, even when miscStatus is 0.
    if (f.control || f.miscStatus)
        ok = ok && SetText(base + "\\MiscStatus", nullptr, "0") &&
             SetText(base + "\\MiscStatus\\1", nullptr, std::to_string(f.miscStatus));
    if (f.toolboxBitmap)
        ok = ok && SetText(base + "\\ToolboxBitmap32", nullptr, path + ", " + std::to_string(f.toolboxBitmap));
    if (f.typeLib != GUID_NULL)
        ok = ok && SetText(base + "\\TypeLib", nullptr, GuidText(f.typeLib)) &&
             SetText(base + "\\Version", nullptr, Version(f.typeLibMajor, f.typeLibMinor));
    return ok;
}

}  // namespace

// dladdr finds the shared object that contains `address`, and realpath makes its path absolute
// with links resolved. Either failure gives an empty string.
std::string ModulePath(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return {};
    return resolved;
}

COleObjectFactory::COleObjectFactory(FactoryInfo info, ObjectCreator creator)
    : info_(std::move(info)), creator_(std::move(creator)) {}

HRESULT COleObjectFactory::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused, and a null creator or null result is reported as out of memory. The
    // creator's reference is released after QueryInterface, so the object lives on only through
    // the reference QueryInterface added.
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* made = creator_ ? creator_() : nullptr;
    if (!made) return E_OUTOFMEMORY;
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL lock) {
    // An unlock at zero is ignored, so the count never goes negative.
    if (lock)
        ++locks_;
    else if (locks_ > 0)
        --locks_;
    return S_OK;
}

HRESULT COleObjectModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The first factory with a matching CLSID answers, and its QueryInterface decides which
    // interface is given.
    for (COleObjectFactory* f : factories_)
        if (f->info().clsid == clsid) return f->QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT COleObjectModule::CanUnloadNow(long liveObjects) const {
    // Reports S_FALSE while the caller reports live objects or any factory reports it is in use.
    if (liveObjects > 0) return S_FALSE;
    for (const COleObjectFactory* f : factories_)
        if (f->InUse()) return S_FALSE;
    return S_OK;
}

std::string COleObjectModule::Path() const { return ModulePath(address_); }

HRESULT COleObjectModule::RegisterServer() const {
    // The refusal text is cleared, so it describes only this call. Each factory is attempted even
    // after one fails, because `&& ok` follows the call.
    ResetRefusal();
    const std::string path = Path();
    if (path.empty()) return SELFREG_E_CLASS;
    bool ok = true;
    for (const COleObjectFactory* f : factories_) ok = RegisterFactory(f->info(), path) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT COleObjectModule::UnregisterServer() const {
    // Like registration, every factory's CLSID and ProgID trees are attempted even after a
    // failure.
    ResetRefusal();
    bool ok = true;
    for (const COleObjectFactory* f : factories_) {
        ok = DeleteTree("CLSID\\" + GuidText(f->info().clsid)) && ok;
        if (!f->info().progId.empty()) ok = DeleteTree(f->info().progId) && ok;
    }
    return ok ? S_OK : SELFREG_E_CLASS;
}

// Writes TypeLib\{libid}\{major.minor} with the help text, the lcid's linux64 subkey holding the
// module path, and FLAGS. It then writes Interface\{iid} for each interface, pointing back to the
// library. An empty path fails before anything is written.
HRESULT COleObjectModule::RegisterTypeLib() const {
    ResetRefusal();
    if (!typeLib_) return SELFREG_E_TYPELIB;
    const std::string path = Path();
    const std::string libid = GuidText(typeLib_->libid);
    const std::string base = "TypeLib\\" + libid + "\\" + Version(typeLib_->major, typeLib_->minor);
    bool ok = !path.empty() && SetText(base, nullptr, typeLib_->help) &&
              SetText(base + "\\" + std::to_string(typeLib_->lcid) + "\\linux64", nullptr, path) &&
              SetText(base + "\\FLAGS", nullptr, std::to_string(typeLib_->flags));
    if (!typeLib_->helpFile.empty()) ok = ok && SetText(base + "\\HELPDIR", nullptr, typeLib_->helpFile);
    for (const InterfaceDesc* i : typeLib_->interfaces) {
        const std::string key = "Interface\\" + GuidText(i->iid);
        ok = ok && SetText(key, nullptr, i->name) && SetText(key + "\\TypeLib", nullptr, libid) &&
             SetText(key + "\\TypeLib", "Version", Version(typeLib_->major, typeLib_->minor));
    }
    return ok ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT COleObjectModule::UnregisterTypeLib() const {
    ResetRefusal();
    if (!typeLib_) return SELFREG_E_TYPELIB;
    const std::string lib = "TypeLib\\" + GuidText(typeLib_->libid);
    // Only this version is removed. The library key goes only if no other version remains.
    bool ok = DeleteTree(lib + "\\" + Version(typeLib_->major, typeLib_->minor));
    DeleteIfEmpty(lib);
    for (const InterfaceDesc* i : typeLib_->interfaces) ok = DeleteTree("Interface\\" + GuidText(i->iid)) && ok;
    return ok ? S_OK : SELFREG_E_TYPELIB;
}

}  // namespace qvole
