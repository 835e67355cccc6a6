// COleControl, its connection point and the memory property bag.
#include <ole/control.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace qvole {

namespace {

// Counts COleControl objects that are constructed but not yet destroyed, and LiveObjects reads it.
// It is atomic so that increments and decrements from several threads do not race.
std::atomic<long> g_liveControls{0};

// Converts UTF-8 to UTF-16 through a temporary BSTR. It copies SysStringLen characters, so
// embedded nulls survive, and then frees the BSTR.
std::u16string Utf16(const char* text) {
    BSTR s = BstrFromUtf8(text);
    std::u16string out(s, SysStringLen(s));
    SysFreeString(s);
    return out;
}

}  // namespace

// ---- ConnectionPoint

ConnectionPoint::~ConnectionPoint() {
    // Each stored entry holds the IDispatch reference taken in Advise. The destructor drops the
    // ones that were never unadvised.
    for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only IUnknown and IConnectionPoint are answered. The pointer is nulled first, so a refusal
    // leaves *object null.
    if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

// Sinks must answer IDispatch, because Fire reaches them through Invoke. The list keeps the
// reference that QueryInterface added, and Unadvise or the destructor releases it. Cookies come
// from a counter read and bumped under the lock, so concurrent Advise calls get distinct cookies.
HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IDispatch* dispatch = nullptr;
    // The null check also refuses a sink that reports success but hands back no pointer.
    if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || !dispatch)
        return CONNECT_E_CANNOTCONNECT;
    qv::MutexLock lk(lock_);
    *cookie = nextCookie_++;
    sinks_.emplace_back(*cookie, dispatch);
    return S_OK;
}

// A cookie that is unknown or already unadvised gives CONNECT_E_NOCONNECTION and releases nothing.
HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        qv::MutexLock lk(lock_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->first != cookie) continue;
            sink = it->second;
            sinks_.erase(it);
            break;
        }
    }
    if (!sink) return CONNECT_E_NOCONNECTION;
    sink->Release();  // outside the lock: the sink's end may call back in
    return S_OK;
}

size_t ConnectionPoint::SinkCount() {
    qv::MutexLock lk(lock_);
    return sinks_.size();
}

// The sink list is copied and each copy is AddRef'd under the lock. Invoke then runs unlocked, so
// a handler can Advise or Unadvise without deadlocking, and no sink is freed while it is being
// called.
size_t ConnectionPoint::Fire(DISPID id, VARIANT* args, UINT count) {
    std::vector<std::pair<DWORD, IDispatch*>> snapshot;
    {
        qv::MutexLock lk(lock_);
        snapshot = sinks_;
        for (auto& entry : snapshot) entry.second->AddRef();
    }
    // IDispatch expects rgvarg in reverse order, last argument first. Callers pass args in
    // declared order. With FireError's 7 arguments, Number ends up at rgvarg[6]. These are struct
    // copies, so by-reference entries still point at the caller's variables.
    std::vector<VARIANT> reversed(args, args + count);
    std::reverse(reversed.begin(), reversed.end());
    size_t called = 0;
    for (auto& [cookie, sink] : snapshot) {
        // Rechecked for each sink, so a sink unadvised by an earlier handler during this Fire is
        // skipped. Its snapshot reference is still released below.
        bool advised = false;
        {
            qv::MutexLock lk(lock_);
            for (auto& entry : sinks_) advised = advised || entry.first == cookie;
        }
        if (advised) {
            DISPPARAMS params{reversed.data(), nullptr, count, 0};
            try {
                sink->Invoke(id, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
            } catch (...) {
                // One sink's failure is its own; the others still hear the event.
            }
            // Counted even when Invoke fails or throws, so the result is the number of sinks
            // reached, not the number that succeeded.
            ++called;
        }
        sink->Release();
    }
    return called;
}

// ---- MemoryPropertyBag

MemoryPropertyBag::~MemoryPropertyBag() {
    // Frees whatever BSTRs and arrays the stored values own.
    for (auto& [name, value] : values_) VariantClear(&value);
}

HRESULT MemoryPropertyBag::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IPropertyBag) return E_NOINTERFACE;
    *object = static_cast<IPropertyBag*>(this);
    AddRef();
    return S_OK;
}

// The bag deletes itself when the count reaches zero. The returned value is the count after the
// decrement.
ULONG MemoryPropertyBag::Release() {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
}

// Names are converted to UTF-8 and matched exactly, case included. A missing name returns
// E_INVALIDARG, which ReadProperty turns into the default. The value is deep-copied, so the caller
// owns its copy.
HRESULT MemoryPropertyBag::Read(LPCOLESTR name, VARIANT* value) {
    if (!name || !value) return E_POINTER;
    qv::MutexLock lk(lock_);
    const auto it = values_.find(Utf8FromUtf16(name, std::u16string_view(name).size()));
    if (it == values_.end()) return E_INVALIDARG;
    return VariantCopy(value, &it->second);
}

// The copy is made before locking, so a failed copy leaves the stored value untouched. A new name
// creates an empty slot; an existing slot has its old contents freed before the copy takes its
// place.
HRESULT MemoryPropertyBag::Write(LPCOLESTR name, const VARIANT* value) {
    if (!name || !value) return E_POINTER;
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT hr = VariantCopy(&copy, value);
    if (FAILED(hr)) return hr;
    qv::MutexLock lk(lock_);
    VARIANT& slot = values_[Utf8FromUtf16(name, std::u16string_view(name).size())];
    VariantClear(&slot);
    slot = copy;
    return S_OK;
}

// Names come out in the map's iteration order, copied under the lock.
std::vector<std::string> MemoryPropertyBag::Names() {
    qv::MutexLock lk(lock_);
    std::vector<std::string> names;
    for (auto& [name, value] : values_) names.push_back(name);
    return names;
}

// ---- PX_ calls

namespace {

// Loading: the bag's value coerced to `vt` into `out`, false when missing.
bool ReadProperty(CPropExchange* px, const char* name, VARTYPE vt, Variant& out) {
    // Reset exchanges carry no bag, so nothing can be read. A failed read and a failed coercion
    // both report false, and Exchange then falls back to the default. For example, BSTR "12" read
    // for VT_I4 gives 12, while "abc" gives a mismatch and so the default.
    if (!px->bag()) return false;
    Variant raw;
    const std::u16string key = Utf16(name);
    if (FAILED(px->bag()->Read(key.c_str(), &raw))) return false;
    return SUCCEEDED(VariantChangeType(&out, &raw, 0, vt));
}

// Any failure, including a missing bag, marks the whole exchange failed, and Save turns that into
// E_FAIL. The caller may still go on to later properties.
bool WriteProperty(CPropExchange* px, const char* name, const VARIANT& value) {
    const std::u16string key = Utf16(name);
    const bool ok = px->bag() && SUCCEEDED(px->bag()->Write(key.c_str(), &value));
    if (!ok) px->Fail();
    return ok;
}

// Reset assigns the default. Load reads or falls back to the default and always reports true. Save
// builds a Variant with `set` and writes it. A null exchange or name returns false and leaves
// `value` unchanged. The final false covers a mode outside the three cases.
template <typename T, typename Get, typename Set>
bool Exchange(CPropExchange* px, const char* name, VARTYPE vt, T& value, const T& def, Get get, Set set) {
    if (!px || !name) return false;
    switch (px->mode()) {
    case CPropExchange::Mode::Reset:
        value = def;
        return true;
    case CPropExchange::Mode::Load: {
        Variant v;
        value = ReadProperty(px, name, vt, v) ? get(v) : def;
        return true;
    }
    case CPropExchange::Mode::Save: {
        Variant v;
        set(v, value);
        return WriteProperty(px, name, v);
    }
    }
    return false;
}

}  // namespace

bool PX_String(CPropExchange* px, const char* name, std::string& value, const std::string& def) {
    return Exchange(px, name, VT_BSTR, value, def, [](Variant& v) { return Utf8FromBstr(v.bstrVal); },
                    [](Variant& v, const std::string& s) {
                        v.vt = VT_BSTR;
                        v.bstrVal = BstrFromUtf8(s);
                    });
}

bool PX_Long(CPropExchange* px, const char* name, LONG& value, LONG def) {
    return Exchange(px, name, VT_I4, value, def, [](Variant& v) { return v.lVal; },
                    [](Variant& v, LONG n) {
                        v.vt = VT_I4;
                        v.lVal = n;
                    });
}

bool PX_Short(CPropExchange* px, const char* name, SHORT& value, SHORT def) {
    return Exchange(px, name, VT_I2, value, def, [](Variant& v) { return v.iVal; },
                    [](Variant& v, SHORT n) {
                        v.vt = VT_I2;
                        v.iVal = n;
                    });
}

bool PX_Bool(CPropExchange* px, const char* name, BOOL& value, BOOL def) {
    // Any nonzero boolVal loads as TRUE, and saving always writes VARIANT_TRUE or VARIANT_FALSE.
    return Exchange(px, name, VT_BOOL, value, def, [](Variant& v) { return BOOL(v.boolVal != 0); },
                    [](Variant& v, BOOL b) {
                        v.vt = VT_BOOL;
                        v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
                    });
}

// ---- COleControl

COleControl::COleControl(const CoclassDesc* coclass, const TypeLibDesc* typeLib, DispatchTable& dispatch,
                         DispatchTable& events)
    : coclass_(coclass), typeLib_(typeLib), dispatch_(dispatch), events_(events),
      point_(static_cast<IDispatch*>(this), events.Desc().iid) {
    // point_ is built with the events table's IID, so FindConnectionPoint and
    // GetConnectionInterface agree on which interface it carries.
    ++g_liveControls;
}

COleControl::~COleControl() { --g_liveControls; }

long COleControl::LiveObjects() { return g_liveControls; }

// The dispatch table's own IID maps to the same IDispatch pointer as IID_IDispatch. Every
// successful branch adds exactly one reference.
HRESULT COleControl::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatch_.Desc().iid)
        *object = static_cast<IDispatch*>(this);
    else if (iid == IID_IProvideClassInfo)
        *object = static_cast<IProvideClassInfo*>(this);
    else if (iid == IID_IConnectionPointContainer)
        *object = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IPersistPropertyBag)
        *object = static_cast<IPersistPropertyBag*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG COleControl::AddRef() { return ++refs_; }

// The control deletes itself at zero, and the destructor lowers the live count.
ULONG COleControl::Release() {
    const ULONG left = --refs_;
    if (!left) delete this;
    return left;
}

HRESULT COleControl::GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) {
    return dispatch_.GetIDsOfNames(names, count, ids);
}

HRESULT COleControl::Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                            UINT* argError) {
    // The table receives this control as the object handed to each member's handler.
    return dispatch_.Invoke(this, id, flags, params, result, exception, argError);
}

HRESULT COleControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    // Only the events table's IID has a connection point. The reference added here is the one
    // handed to the caller.
    if (iid != events_.Desc().iid) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *point = &point_;
    return S_OK;
}

HRESULT COleControl::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = coclass_ ? coclass_->clsid : GUID_NULL;
    return S_OK;
}

HRESULT COleControl::InitNew() {
    // Runs a bag-less Reset exchange, so every exchanged property takes its default, then marks
    // the control clean.
    OnResetState();
    modified_ = false;
    return S_OK;
}

HRESULT COleControl::Load(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    // Missing or unconvertible properties fall back to their defaults and do not fail the load.
    // modified_ is cleared whatever the outcome.
    CPropExchange px(CPropExchange::Mode::Load, bag);
    DoPropExchange(&px);
    modified_ = false;
    return px.ok() ? S_OK : E_FAIL;
}

HRESULT COleControl::Save(IPropertyBag* bag, BOOL clearDirty) {
    if (!bag) return E_POINTER;
    // The dirty flag is cleared only when every write succeeded and clearDirty is set.
    CPropExchange px(CPropExchange::Mode::Save, bag);
    DoPropExchange(&px);
    if (!px.ok()) return E_FAIL;
    if (clearDirty) modified_ = false;
    return S_OK;
}

void COleControl::DoPropExchange(CPropExchange* px) { ExchangeStockProps(px); }

void COleControl::OnResetState() {
    CPropExchange px(CPropExchange::Mode::Reset, nullptr);
    DoPropExchange(&px);
}

// Save writes `version` under "_Version". Load reads the stored one, defaulting to `version`, and
// Reset uses `version`. The exchange records what was obtained. For example, a stored 2 with
// version 3 and convert false gives SetVersion(2) and returns false.
bool COleControl::ExchangeVersion(CPropExchange* px, DWORD version, bool convert) {
    LONG v = LONG(version);
    PX_Long(px, "_Version", v, LONG(version));
    px->SetVersion(DWORD(v));
    return DWORD(v) == version || convert;
}

size_t COleControl::FireEvent(DISPID id, VARIANT* args, UINT count) { return point_.Fire(id, args, count); }

std::string COleControl::ErrorSource() const { return coclass_ ? coclass_->name : std::string(); }

// Arguments follow StockErrorEvent's declared order. Description and CancelDisplay are passed by
// reference, so a handler can replace the text or set cancel. Unless some sink sets cancel, which
// includes the case with no sinks, the low 16 bits of the code and the text go to stderr; for
// example, code 0x800A0005 prints error 5.
void COleControl::FireError(SCODE code, const std::string& description, DWORD helpContext) {
    BSTR text = BstrFromUtf8(description);
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[7];
    for (auto& a : args) VariantInit(&a);
    args[0].vt = VT_I2;
    args[0].iVal = SHORT(code & 0xFFFF);
    args[1].vt = VT_BYREF | VT_BSTR;
    args[1].pbstrVal = &text;
    args[2].vt = VT_ERROR;
    args[2].scode = code;
    args[3].vt = VT_BSTR;
    args[3].bstrVal = BstrFromUtf8(ErrorSource());
    args[4].vt = VT_BSTR;
    args[4].bstrVal = BstrFromUtf8("");
    args[5].vt = VT_I4;
    args[5].lVal = LONG(helpContext);
    args[6].vt = VT_BYREF | VT_BOOL;
    args[6].pboolVal = &cancel;
    FireEvent(DISPID_ERROREVENT, args, 7);
    if (!cancel)
        std::fprintf(stderr, "%s: error %d: %s\n", ErrorSource().c_str(), int(code & 0xFFFF),
                     Utf8FromBstr(text).c_str());
    // Only Source and HelpFile own BSTRs here. The by-reference slots point at locals, so `text`
    // is freed on its own, possibly after a handler replaced it.
    VariantClear(&args[3]);
    VariantClear(&args[4]);
    SysFreeString(text);
}

// Draws nothing.
void COleControl::OnDraw(CDC*, const RECT&, const RECT&) {}

// No verbs are supported.
HRESULT COleControl::DoVerb(LONG) { return E_NOTIMPL; }

}  // namespace qvole
