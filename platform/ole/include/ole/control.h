// Controls: COleControl with its dispatch and event tables, connection
// points for event sinks, the stock Error event, and persistence through a
// property bag (CPropExchange and the PX_ calls).
//
// A control object starts with one reference, owned by whoever made it
// (its factory hands that reference out). Events may fire on any thread.
#pragma once

#include <ole/dispatch.h>
#include <locks/mutex.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace qvole {

// Sinks advised on one event interface. Fire calls every sink in Advise
// order with no lock held: a sink may Unadvise (itself or another sink not
// yet called is then skipped) or Advise meanwhile; a sink that throws or
// fails does not stop the next.
class QV_EXPORT ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IUnknown* owner, IID iid) : owner_(owner), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // Lives inside its owner: references go to the owner.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;

    // Arguments in declared order. Answers how many sinks were called.
    size_t Fire(DISPID id, VARIANT* args, UINT count);
    size_t SinkCount();

private:
    IUnknown* owner_;
    IID iid_;
    qv::Mutex lock_;
    DWORD nextCookie_ GUARDED_BY(lock_) = 1;
    std::vector<std::pair<DWORD, IDispatch*>> sinks_ GUARDED_BY(lock_);
};

// A property bag in memory, for containers and tests.
class QV_EXPORT MemoryPropertyBag final : public IPropertyBag {
public:
    MemoryPropertyBag() = default;
    ~MemoryPropertyBag();
    MemoryPropertyBag(const MemoryPropertyBag&) = delete;
    MemoryPropertyBag& operator=(const MemoryPropertyBag&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    HRESULT Read(LPCOLESTR name, VARIANT* value) override;
    HRESULT Write(LPCOLESTR name, const VARIANT* value) override;

    std::vector<std::string> Names();

private:
    std::atomic<ULONG> refs_{1};
    qv::Mutex lock_;
    std::map<std::string, VARIANT> values_ GUARDED_BY(lock_);
};

// One direction of persistence: loading from a bag, saving to it, or
// resetting every property to its default.
class QV_EXPORT CPropExchange {
public:
    enum class Mode { Load, Save, Reset };
    CPropExchange(Mode mode, IPropertyBag* bag) : mode_(mode), bag_(bag) {}

    Mode mode() const { return mode_; }
    bool IsLoading() const { return mode_ != Mode::Save; }
    IPropertyBag* bag() const { return bag_; }
    // The version the saved state was written with (loading), else ours.
    DWORD version() const { return version_; }
    void SetVersion(DWORD v) { version_ = v; }
    // Whether every property exchanged so far succeeded.
    bool ok() const { return ok_; }
    void Fail() { ok_ = false; }

private:
    Mode mode_;
    IPropertyBag* bag_;
    DWORD version_ = 0;
    bool ok_ = true;
};

// Each exchanges one named property: loading reads it (missing or of
// another type: the default), saving writes it, resetting sets the default.
// They answer whether the exchange succeeded.
QV_EXPORT bool PX_String(CPropExchange* px, const char* name, std::string& value, const std::string& def);
QV_EXPORT bool PX_Long(CPropExchange* px, const char* name, LONG& value, LONG def);
QV_EXPORT bool PX_Short(CPropExchange* px, const char* name, SHORT& value, SHORT def);
QV_EXPORT bool PX_Bool(CPropExchange* px, const char* name, BOOL& value, BOOL def);

class CDC;  // a drawing context (ole/ui.h)

// The control class: IDispatch through its dispatch table, the event
// interface through one connection point, IProvideClassInfo, and
// IPersistPropertyBag. Derived controls build their two tables in their
// constructor (before the object is handed out) and override the
// persistence members.
class QV_EXPORT COleControl : public IDispatch,
                               public IProvideClassInfo,
                               public IConnectionPointContainer,
                               public IPersistPropertyBag {
public:
    COleControl(const CoclassDesc* coclass, const TypeLibDesc* typeLib, DispatchTable& dispatch,
                DispatchTable& events);
    COleControl(const COleControl&) = delete;
    COleControl& operator=(const COleControl&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // The object's identity (its IDispatch) as IUnknown.
    IUnknown* GetUnknown() { return static_cast<IDispatch*>(this); }

    const InterfaceDesc* GetTypeInfo() override { return &dispatch_.Desc(); }
    HRESULT GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) override;
    HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) override;

    const CoclassDesc* GetClassInfo() override { return coclass_; }
    const TypeLibDesc* GetTypeLib() override { return typeLib_; }

    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag, BOOL clearDirty) override;
    HRESULT IsDirty() override { return modified_ ? S_OK : S_FALSE; }

    // Events: arguments in declared order (by-reference ones as VT_BYREF).
    // Answers how many sinks were called.
    size_t FireEvent(DISPID id, VARIANT* args, UINT count);
    // The stock Error event: Number is the code's low 16 bits, Scode the
    // code. When no sink sets CancelDisplay, one line goes to standard error
    // (never a modal box: it may fire on any thread).
    void FireError(SCODE code, const std::string& description, DWORD helpContext = 0);

    void SetModifiedFlag(bool modified = true) { modified_ = modified; }
    bool IsModified() const { return modified_; }

    // Persistence of the derived control; DoPropExchange runs for load,
    // save and reset alike.
    virtual void DoPropExchange(CPropExchange* px);
    // Sets every property to its default: DoPropExchange in reset mode.
    virtual void OnResetState();
    // Exchanges the persisted version; answers whether it is one we read.
    bool ExchangeVersion(CPropExchange* px, DWORD version, bool convert = true);
    virtual void ExchangeStockProps(CPropExchange*) {}

    // Drawing into a site's context; `bounds` is the site's rectangle.
    virtual void OnDraw(CDC* dc, const RECT& bounds, const RECT& invalid);
    // The site's ambient UserMode: true at run time, false in design mode.
    bool AmbientUserMode() const { return userMode_; }
    void SetAmbientUserMode(bool userMode) { userMode_ = userMode; }
    // The container's verbs (OLEIVERB_); E_NOTIMPL unless the control has them.
    virtual HRESULT DoVerb(LONG verb);

    // The text of Source in the Error event.
    virtual std::string ErrorSource() const;

    // Live control objects of the process, for DllCanUnloadNow.
    static long LiveObjects();

protected:
    virtual ~COleControl();

private:
    std::atomic<ULONG> refs_{1};
    std::atomic<bool> userMode_{true};
    const CoclassDesc* coclass_;
    const TypeLibDesc* typeLib_;
    DispatchTable& dispatch_;
    DispatchTable& events_;
    ConnectionPoint point_;
    std::atomic<bool> modified_{false};
};

}  // namespace qvole
