// The control class: its dispatch and event descriptions and the events
// that the agent wrapper fires.
#include <vendraxctrl.h>

using namespace qvole;

const CLSID CLSID_VDFrameworkXCtrl = {0x5C1A7E20, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x01}};
const IID IID_DVendrax = {0x5C1A7E21, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x02}};
const IID IID_DVendraxEvents = {0x5C1A7E22, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x03}};
const GUID LIBID_VendraxLib = {0x5C1A7E23, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x04}};

namespace {

MemberDesc CallbackEvent(DISPID id, const char* name) {
    return MemberDesc{id,
                      name,
                      MemberKind::Method,
                      VT_EMPTY,
                      {{"OID", VT_BSTR}, {"hData", VT_I4, true}, {"dwMsg", VT_I4}, {"dwWParam", VT_I4},
                       {"dwLParam", VT_I4}},
                      {}};
}

DispatchTable& Events() {
    static DispatchTable table(IID_DVendraxEvents, "_DvendraxEvents", "Event interface for vendrax Control");
    static const bool built = [] {
        table.Add(StockErrorEvent());
        table.Add(MemberDesc{VDX_EVENT_AGENT_STARTED, "AgentStarted", MemberKind::Method, VT_EMPTY, {}, {}});
        table.Add(CallbackEvent(VDX_EVENT_CALLBACK, "Callback"));
        table.Add(CallbackEvent(VDX_EVENT_PRERESOLVE, "PreresolveCallback"));
        table.Add(CallbackEvent(VDX_EVENT_POSTRESOLVE, "PostresolveCallback"));
        table.Add(CallbackEvent(VDX_EVENT_CREATE_ENTRY, "CreateEntryCallback"));
        table.Add(CallbackEvent(VDX_EVENT_SYSTEM, "SystemCallback"));
        return true;
    }();
    (void)built;
    return table;
}

DispatchTable& Dispatch() {
    static DispatchTable table(IID_DVendrax, "_Dvendrax", "Dispatch interface for vendrax Control",
                               QV_TYPEFLAG_HIDDEN | QV_TYPEFLAG_DISPATCHABLE);
    return table;
}

const CoclassDesc& Coclass() {
    static const CoclassDesc c{CLSID_VDFrameworkXCtrl, "vendrax", "vendrax Control",
                               QV_TYPEFLAG_CREATABLE | QV_TYPEFLAG_CONTROL, &Dispatch().Desc(), &Events().Desc()};
    return c;
}

const TypeLibDesc& Library() {
    static const TypeLibDesc lib{LIBID_VendraxLib,
                                 "vendraxLib",
                                 1,
                                 0,
                                 0x409,
                                 QV_LIBFLAG_CONTROL,
                                 "vendrax.hlp",
                                 "vendrax ActiveX Control module",
                                 {&Dispatch().Desc(), &Events().Desc()},
                                 {&Coclass()}};
    return lib;
}

}  // namespace

CVDFrameworkXCtrl::CVDFrameworkXCtrl() : COleControl(&Coclass(), &Library(), Dispatch(), Events()) {}

CVDFrameworkXCtrl* CVDFrameworkXCtrl::Create() { return new CVDFrameworkXCtrl(); }

std::string CVDFrameworkXCtrl::ErrorSource() const { return "VDFRAMEWORKX.VDFrameworkXCtrl.1"; }

void CVDFrameworkXCtrl::FireCallbackEvent(DISPID event, const std::string& oid, LONG data, LONG message,
                                          LONG wParam, LONG lParam) {
    VARIANT args[5];
    for (auto& a : args) VariantInit(&a);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = BstrFromUtf8(oid);
    args[1].vt = VT_BYREF | VT_I4;
    args[1].plVal = &data;
    args[2].vt = VT_I4;
    args[2].lVal = message;
    args[3].vt = VT_I4;
    args[3].lVal = wParam;
    args[4].vt = VT_I4;
    args[4].lVal = lParam;
    FireEvent(event, args, 5);
    VariantClear(&args[0]);
}

void CVDFrameworkXCtrl::FireAgentStarted() { FireEvent(VDX_EVENT_AGENT_STARTED, nullptr, 0); }
