// Object creation from the registry, the dispatch driver and event sinks.
#include <ole/container.h>
#include <ole/dispatch.h>

#include <registry/winreg.h>

#include <dlfcn.h>
#include <algorithm>
#include <cstring>

namespace {

// Per-thread text of the last CoCreateInstance failure. Each call clears it at the start, and
// QvGetCreateErrorText returns it.
thread_local std::string t_createError;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// The (default) text of HKEY_CLASSES_ROOT\path; false when missing.
bool ReadDefault(const std::string& path, std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buffer[4096];
    // One byte is held back so the text can be zero-terminated even when the stored value fills
    // the buffer.
    DWORD size = sizeof buffer - 1, type = 0;
    const LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // Only REG_SZ counts; a value of any other type is treated as missing.
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    buffer[size] = 0;
    text = buffer;
    return true;
}

// Libraries stay loaded: objects they made may outlive every caller's view.
qv::Mutex g_librariesLock;
// Each handle is kept once and never closed, so code from these libraries stays mapped.
std::vector<void*> g_libraries GUARDED_BY(g_librariesLock);

}  // namespace

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::string text;
    // An empty ProgID is treated like an unknown one. The stored text must then parse as a GUID,
    // or QvGuidFromText refuses it.
    if (!*progId || !ReadDefault(std::string(progId) + "\\CLSID", text)) return CO_E_CLASSSTRING;
    return QvGuidFromText(text.c_str(), clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, char* buffer, DWORD size) {
    if (!buffer || !size) return E_INVALIDARG;
    std::string text;
    if (!ReadDefault("CLSID\\" + qvole::GuidText(clsid) + "\\ProgID", text)) return REGDB_E_CLASSNOTREG;
    // The buffer needs room for the text and its zero: a 10-character ProgID needs size 11 or
    // more.
    if (text.size() >= size) return E_INVALIDARG;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return S_OK;
}

const char* QvGetCreateErrorText(void) { return t_createError.c_str(); }

// The class-context argument is ignored. Control goes from the registered InprocServer32 path, to
// dlopen, to DllGetClassObject, to the factory's CreateInstance.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
    t_createError.clear();
    if (!object) return E_POINTER;
    *object = nullptr;
    std::string path;
    if (!ReadDefault("CLSID\\" + qvole::GuidText(clsid) + "\\InprocServer32", path)) {
        t_createError = "class not registered";
        return REGDB_E_CLASSNOTREG;
    }
    // RTLD_NOW resolves every symbol at load, so an unresolved symbol fails here rather than
    // during a later call.
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) {
        const char* why = dlerror();
        t_createError = why ? why : path;
        return CO_E_DLLNOTFOUND;
    }
    {
        qv::MutexLock lk(g_librariesLock);
        // Opening an already open library returns the same handle with one more count. Only the
        // first handle is kept; the extra count is dropped.
        if (std::find(g_libraries.begin(), g_libraries.end(), library) == g_libraries.end())
            g_libraries.push_back(library);
        else
            dlclose(library);  // drop the extra count of a library we hold already
    }
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    if (!get) {
        t_createError = path + ": no DllGetClassObject";
        return CO_E_ERRORINDLL;
    }
    IClassFactory* factory = nullptr;
    // The factory arrives with a reference, which is released right after CreateInstance whatever
    // that answers.
    HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        t_createError = "the library has no such class";
        // A success code with a null factory is still a failure, reported as
        // CLASS_E_CLASSNOTAVAILABLE.
        return FAILED(hr) ? hr : CLASS_E_CLASSNOTAVAILABLE;
    }
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return hr;
}

namespace qvole {

// ---- COleDispatchDriver

COleDispatchDriver::COleDispatchDriver(IDispatch* dispatch) : dispatch_(dispatch) {
    // The driver takes its own reference; the caller keeps theirs.
    if (dispatch_) dispatch_->AddRef();
}

COleDispatchDriver::~COleDispatchDriver() { Release(); }

void COleDispatchDriver::Release() {
    if (dispatch_) dispatch_->Release();
    dispatch_ = nullptr;
}

HRESULT COleDispatchDriver::Attach(IUnknown* object) {
    // The previous interface is dropped first, so a failed Attach never leaves the old one
    // attached.
    Release();
    if (!object) return E_POINTER;
    return object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
}

DISPID COleDispatchDriver::GetId(const std::string& name) {
    if (!dispatch_) return DISPID_UNKNOWN;
    BSTR text = BstrFromUtf8(name);
    LPCOLESTR names[1] = {text};
    DISPID id = DISPID_UNKNOWN;
    // The result code is ignored; per the IDispatch contract, an unknown name leaves
    // DISPID_UNKNOWN, which callers test.
    dispatch_->GetIDsOfNames(names, 1, &id);
    SysFreeString(text);
    return id;
}

HRESULT COleDispatchDriver::Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
                                   EXCEPINFO* exception, UINT* argError) {
    if (!dispatch_) return E_POINTER;
    // DISPPARAMS wants the last argument first: {a, b} becomes rgvarg[0] = b, rgvarg[1] = a.
    // `args` is a by-value copy, so the caller's vector keeps its order.
    std::reverse(args.begin(), args.end());
    // `named` lives outside the if because params points at it until Invoke returns. A put names
    // its value DISPID_PROPERTYPUT, the last argument, which is rgvarg[0].
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{args.data(), nullptr, UINT(args.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    return dispatch_->Invoke(id, flags, &params, result, exception, argError);
}

HRESULT COleDispatchDriver::InvokeByName(const std::string& name, WORD flags, std::vector<VARIANT> args,
                                         VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    const DISPID id = GetId(name);
    if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
    return Invoke(id, flags, std::move(args), result, exception, argError);
}

HRESULT COleDispatchDriver::SetProperty(DISPID id, const VARIANT& value) {
    // The value is the only argument. It is copied shallowly into the vector and never cleared, so
    // `value` keeps ownership.
    return Invoke(id, DISPATCH_PROPERTYPUT, {value});
}

// ---- CEventSink

CEventSink* CEventSink::Create() { return new CEventSink(); }

CEventSink::~CEventSink() {
    // Drops the connection point still held when Unadvise was never called.
    if (point_) point_->Release();
}

HRESULT CEventSink::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The same IDispatch pointer answers IUnknown, IDispatch and, once bound, the event
    // interface's IID, so a connection point can query the sink by that IID.
    if (iid != IID_IUnknown && iid != IID_IDispatch && !(events_ && iid == events_->iid)) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

ULONG CEventSink::Release() {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
}

HRESULT CEventSink::GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) {
    if (!names || !ids || !count) return E_INVALIDARG;
    if (!events_) return DISP_E_UNKNOWNNAME;
    // Every id is preset; only names[0] is looked up, so parameter names always stay
    // DISPID_UNKNOWN.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // Both sides are folded, so letter case never matters; if several members match, the last one
    // wins.
    const std::string want = FoldName(std::u16string_view(names[0]));
    for (const auto& m : events_->members)
        if (FoldName(std::string_view(m.name)) == want) ids[0] = m.id;
    return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT CEventSink::Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    Handler handler;
    {
        qv::MutexLock lk(lock_);
        const auto it = handlers_.find(id);
        if (it == handlers_.end()) return S_OK;  // an event nobody listens to
        // The handler is copied under the lock and called after the lock is released, so a handler
        // may call On without blocking.
        handler = it->second;
    }
    const UINT count = params ? params->cArgs : 0;
    std::vector<VARIANT> args(count);
    // Restores first-to-last order. With cArgs 2, args[0] = rgvarg[1]. The copies are shallow and
    // never cleared, so the caller keeps ownership.
    for (UINT i = 0; i < count; ++i) args[i] = params->rgvarg[count - 1 - i];
    handler(args.data(), count);
    return S_OK;
}

// The event interface is the default source of the source's coclass. Without IProvideClassInfo or
// a default source, nothing is bound.
bool CEventSink::BindTo(IUnknown* source) {
    if (!source) return false;
    IProvideClassInfo* info = nullptr;
    if (FAILED(source->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&info))) || !info)
        return false;
    const CoclassDesc* coclass = info->GetClassInfo();
    info->Release();
    if (!coclass || !coclass->defaultSource) return false;
    events_ = coclass->defaultSource;
    return true;
}

// Needs BindTo or Advise first. The event is matched by its folded name, and registering the same
// event again replaces its handler.
bool CEventSink::On(const std::string& eventName, Handler handler) {
    if (!events_) return false;
    const std::string want = FoldName(std::string_view(eventName));
    for (const auto& m : events_->members) {
        if (FoldName(std::string_view(m.name)) != want) continue;
        qv::MutexLock lk(lock_);
        handlers_[m.id] = std::move(handler);
        return true;
    }
    return false;
}

HRESULT CEventSink::Advise(IUnknown* source) {
    // An interface that is already bound is kept, so an earlier BindTo decides which connection
    // point is asked for.
    if (!events_ && !BindTo(source)) return E_NOINTERFACE;
    IConnectionPointContainer* container = nullptr;
    if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
        !container)
        return E_NOINTERFACE;
    IConnectionPoint* point = nullptr;
    HRESULT hr = container->FindConnectionPoint(events_->iid, &point);
    container->Release();
    if (FAILED(hr)) return hr;
    // On failure the point's reference is dropped and no point is kept.
    hr = point->Advise(static_cast<IDispatch*>(this), &cookie_);
    if (FAILED(hr)) {
        point->Release();
        return hr;
    }
    // Replaces a point kept from an earlier Advise and releases that point's reference.
    if (point_) point_->Release();
    point_ = point;
    return S_OK;
}

HRESULT CEventSink::Unadvise() {
    if (!point_) return CONNECT_E_NOCONNECTION;
    IConnectionPoint* point = point_;
    // point_ is cleared before the call, so the sink counts as disconnected whatever Unadvise
    // answers.
    point_ = nullptr;
    const HRESULT hr = point->Unadvise(cookie_);
    point->Release();
    return hr;
}

}  // namespace qvole
