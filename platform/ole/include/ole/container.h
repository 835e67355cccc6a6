// The container side: finding and creating in-process objects from the
// registry, calling them through IDispatch, and receiving their events.
#pragma once

#include <ole/interfaces.h>
#include <locks/mutex.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#define CLSCTX_INPROC_SERVER 0x1

// HKEY_CLASSES_ROOT\PROGID\CLSID. CO_E_CLASSSTRING for an unknown ProgID.
QV_API HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
// HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID into buffer (size bytes with the
// zero). REGDB_E_CLASSNOTREG when the class has none.
QV_API HRESULT ProgIDFromCLSID(REFCLSID clsid, char* buffer, DWORD size);
// Loads the class's InprocServer32 library (it stays loaded until the
// process ends), asks its DllGetClassObject for the factory and creates one
// object. REGDB_E_CLASSNOTREG when the class is not registered;
// CO_E_DLLNOTFOUND when the library does not load (QvGetCreateErrorText
// then holds the loader's text); CO_E_ERRORINDLL without DllGetClassObject;
// else the factory's own answer (CLASS_E_CLASSNOTAVAILABLE for a class the
// library lacks).
QV_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// The reason for this thread's last failed CoCreateInstance; "" after success.
QV_API const char* QvGetCreateErrorText(void);

namespace qvole {

// Calls an IDispatch by name or DISPID; arguments in natural order.
class QV_EXPORT COleDispatchDriver {
public:
    COleDispatchDriver() = default;
    explicit COleDispatchDriver(IDispatch* dispatch);  // adds a reference
    ~COleDispatchDriver();
    COleDispatchDriver(const COleDispatchDriver&) = delete;
    COleDispatchDriver& operator=(const COleDispatchDriver&) = delete;

    // From any interface of the object (QueryInterface for IDispatch).
    HRESULT Attach(IUnknown* object);
    void Release();
    IDispatch* get() const { return dispatch_; }

    DISPID GetId(const std::string& name);   // DISPID_UNKNOWN when unknown
    HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr,
                   EXCEPINFO* exception = nullptr, UINT* argError = nullptr);
    HRESULT InvokeByName(const std::string& name, WORD flags, std::vector<VARIANT> args,
                         VARIANT* result = nullptr, EXCEPINFO* exception = nullptr, UINT* argError = nullptr);
    HRESULT GetProperty(DISPID id, VARIANT* result) { return Invoke(id, DISPATCH_PROPERTYGET, {}, result); }
    HRESULT SetProperty(DISPID id, const VARIANT& value);

private:
    IDispatch* dispatch_ = nullptr;
};

// A sink for one object's events, mapping event names to handlers. It
// reads the event interface from the object's IProvideClassInfo.
class QV_EXPORT CEventSink final : public IDispatch {
public:
    // The arguments in the event's declared order (by-reference ones as the
    // source gave them).
    using Handler = std::function<void(VARIANT* args, UINT count)>;

    static CEventSink* Create();  // one reference, the caller's

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    const InterfaceDesc* GetTypeInfo() override { return events_; }
    HRESULT GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) override;
    HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) override;

    // Set handlers before Advise. Unknown names are refused (false).
    bool On(const std::string& eventName, Handler handler);
    // Connects to the object's default source interface.
    HRESULT Advise(IUnknown* source);
    HRESULT Unadvise();
    bool BindTo(IUnknown* source);   // reads the event interface only

private:
    CEventSink() = default;
    ~CEventSink();

    std::atomic<ULONG> refs_{1};
    const InterfaceDesc* events_ = nullptr;
    qv::Mutex lock_;
    std::map<DISPID, Handler> handlers_ GUARDED_BY(lock_);
    IConnectionPoint* point_ = nullptr;
    DWORD cookie_ = 0;
};

}  // namespace qvole
