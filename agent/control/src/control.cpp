// The control class: its dispatch and event descriptions, the methods that
// forward to the embedded agent, persistence, the class factories and the
// library's registration exports.
#include <vendraxctrl.h>

#include <ole/factory.h>

using namespace qvole;

// Describes the vendrax control to its COM host and forwards each dispatch call to the control's
// own CSnmpAgent. Events() and Dispatch() each build their member table once, on first use, and
// pair every method or property with a handler that recovers the control through Self() and
// unpacks the DispCall arguments by position. Coclass() and Library() point at those tables, and
// the module registers the two factories and the type library. Persistence covers only the Module
// and Subtree texts. FireCallbackEvent and FireAgentStarted are the paths by which agent callbacks
// reach the host as events.
const CLSID CLSID_VDFrameworkXCtrl = {0x5C1A7E20, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x01}};
const IID IID_DVendrax = {0x5C1A7E21, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x02}};
const IID IID_DVendraxEvents = {0x5C1A7E22, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x03}};
const GUID LIBID_VendraxLib = {0x5C1A7E23, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x04}};
const CLSID CLSID_VDFrameworkXPropPage = {0x5C1A7E24, 0x3B0D, 0x4E61, {0x9A, 0x52, 0x51, 0x56, 0x44, 0x58, 0x00, 0x05}};

namespace {

// Strings 1 and 2: the type names given at registration.
constexpr const char* kControlTypeName = "VDFrameworkX Control";
constexpr const char* kPageTypeName = "VDFrameworkX Property Page";

// Every callback event has the same five-parameter signature. Only hData is passed by reference,
// and FireCallbackEvent fills its arguments in this same order.
MemberDesc CallbackEvent(DISPID id, const char* name) {
    return MemberDesc{id,
                      name,
                      MemberKind::Method,
                      VT_EMPTY,
                      {{"OID", VT_BSTR}, {"hData", VT_I4, true}, {"dwMsg", VT_I4}, {"dwWParam", VT_I4},
                       {"dwLParam", VT_I4}},
                      {}};
}

// The immediately invoked lambda fills the static table exactly once, on the first call.
// Function-local static initialisation guarantees that even when several threads make that first
// call. Later calls return the finished table.
DispatchTable& Events() {
    static DispatchTable table(IID_DVendraxEvents, "_DvendraxEvents", "Event interface for vendrax Control");
    static const bool kBuilt = [] {
        table.Add(StockErrorEvent());
        table.Add(MemberDesc{VDX_EVENT_AGENT_STARTED, "AgentStarted", MemberKind::Method, VT_EMPTY, {}, {}});
        table.Add(CallbackEvent(VDX_EVENT_CALLBACK, "Callback"));
        table.Add(CallbackEvent(VDX_EVENT_PRERESOLVE, "PreresolveCallback"));
        table.Add(CallbackEvent(VDX_EVENT_POSTRESOLVE, "PostresolveCallback"));
        table.Add(CallbackEvent(VDX_EVENT_CREATE_ENTRY, "CreateEntryCallback"));
        table.Add(CallbackEvent(VDX_EVENT_SYSTEM, "SystemCallback"));
        return true;
    }();
    (void)kBuilt;
    return table;
}

// The void* handed to a handler must have come from a COleControl*. Going back through that base
// before the downcast keeps the pointer adjustment right.
CVDFrameworkXCtrl* Self(void* object) {
    return static_cast<CVDFrameworkXCtrl*>(static_cast<COleControl*>(object));
}

// A by-reference text output: the new text replaces (and frees) the old.
void PutText(BSTR* out, const std::string& text) {
    // A null reference is ignored, so a caller that omits the output loses the text.
    if (!out) return;
    SysFreeString(*out);
    *out = BstrFromUtf8(text);
}

ParamDesc Text(const char* name) { return {name, VT_BSTR}; }
ParamDesc Long(const char* name) { return {name, VT_I4}; }
// The third field marks the parameter as by-reference. GetDataHandle and the other methods write
// their results through it.
ParamDesc LongRef(const char* name) { return {name, VT_I4, true}; }
ParamDesc Value() { return {"Value", VT_VARIANT}; }
ParamDesc ValueRef() { return {"Value", VT_VARIANT, true, true}; }

MemberDesc Method(DISPID id, const char* name, VARTYPE result, std::vector<ParamDesc> params) {
    return MemberDesc{id, name, MemberKind::Method, result, std::move(params), {}};
}

// The two text properties and the two handle properties.
void AddProperties(DispatchTable& table) {
    // The member pointer lets one handler serve both text fields. A get returns the field. A put
    // stores argument 0 and reports the change, so the new text is persisted.
    const auto textProperty = [&table](DISPID id, const char* name, CString CVDFrameworkXCtrl::*field) {
        table.Add(MemberDesc{id, name, MemberKind::Property, VT_BSTR, {}, {}}, [field](void* o, DispCall& c) {
            if (!c.isPut()) return c.ReturnText(Self(o)->*field);
            Self(o)->*field = c.Text(0);
            Self(o)->OnPropertyChanged();
        });
    };
    const auto handleProperty = [&table](DISPID id, const char* name, long CVDFrameworkXCtrl::*field) {
        // A put here changes only the control's copy of the handle. InitAgent overwrites both
        // fields with the agent's handles, or with zero when startup fails.
        table.Add(MemberDesc{id, name, MemberKind::Property, VT_I4, {}, {}, "OLE_HANDLE"},
                  [field](void* o, DispCall& c) {
                      if (!c.isPut()) return c.ReturnLong(LONG(Self(o)->*field));
                      Self(o)->*field = c.Long(0);
                      Self(o)->OnPropertyChanged();
                  });
    };
    textProperty(VDX_SUBTREE, "Subtree", &CVDFrameworkXCtrl::m_Subtree);
    textProperty(VDX_MODULE, "Module", &CVDFrameworkXCtrl::m_Module);
    handleProperty(VDX_HAGENT, "hAgent", &CVDFrameworkXCtrl::m_hAgent);
    handleProperty(VDX_HSUBTREE, "hSubtree", &CVDFrameworkXCtrl::m_hSubtree);
}

// The methods by OID, the callback, the clean-up and the trap.
void AddValueMethods(DispatchTable& table) {
    table.Add(Method(VDX_SET_VALUE, "SetValue", VT_BOOL, {Text("OID"), Value()}), [](void* o, DispCall& c) {
        // The pointer from c_str() lives only until the end of this statement, so the agent must
        // copy any text it keeps.
        c.ReturnBool(Self(o)->Agent().SetValue(c.Text(0).c_str(), c.arg(1)));
    });
    table.Add(Method(VDX_SET_TABLE_VALUE, "SetTableValue", VT_BOOL,
                     {Text("OID"), Text("indexOID"), Long("Node"), Value()}),
              [](void* o, DispCall& c) {
                  c.ReturnBool(Self(o)->Agent().SetTableValue(c.Text(0).c_str(), c.Text(1).c_str(),
                                                              (unsigned long)c.Long(2), c.arg(3)));
              });
    table.Add(Method(VDX_GET_DATA_HANDLE, "GetDataHandle", VT_BOOL, {LongRef("hData"), Text("OID")}),
              [](void* o, DispCall& c) {
                  // The OID is argument 1 because the by-reference hData comes first. The handle
                  // is written back and also decides the result: zero gives false.
                  const DataHandle h = Self(o)->Agent().GetDataHandle(c.Text(1).c_str());
                  *c.LongRef(0) = LONG(h);
                  c.ReturnBool(h != 0);
              });
    table.Add(Method(VDX_REGISTER_CALLBACK, "RegisterCallback", VT_BOOL, {LongRef("hData"), Long("Flags")}),
              [](void* o, DispCall& c) {
                  // A null function together with this control makes AgentCallback turn each
                  // notification for hData into an event on this control.
                  c.ReturnBool(Self(o)->Agent().RegisterCallback(DWORD(*c.LongRef(0)), DWORD(c.Long(1)),
                                                                 nullptr, Self(o)));
              });
    table.Add(Method(VDX_CLEANUP, "Cleanup", VT_BOOL, {}),
              [](void* o, DispCall& c) { c.ReturnBool(Self(o)->Agent().Cleanup()); });
    table.Add(Method(VDX_GET_VALUE, "GetValue", VT_BOOL, {Text("OID"), ValueRef()}), [](void* o, DispCall& c) {
        VARIANT* out = c.VariantRef(1);
        // If the caller passed no by-reference VARIANT, the result is false and the agent is not
        // asked.
        c.ReturnBool(out && Self(o)->Agent().GetValue(c.Text(0).c_str(), out));
    });
    table.Add(Method(VDX_GET_TABLE_VALUE, "GetTableValue", VT_BOOL,
                     {Text("OID"), Text("indexOID"), Long("Node"), ValueRef()}),
              [](void* o, DispCall& c) {
                  VARIANT* out = c.VariantRef(3);
                  c.ReturnBool(out && Self(o)->Agent().GetTableValue(c.Text(0).c_str(), c.Text(1).c_str(),
                                                                     (unsigned long)c.Long(2), out));
              });
    table.Add(Method(VDX_DELETE_TABLE_ENTRY, "DeleteTableEntry", VT_BOOL, {Text("OID"), Text("indexOID")}),
              [](void* o, DispCall& c) {
                  c.ReturnBool(Self(o)->Agent().DeleteTableEntry(c.Text(0).c_str(), c.Text(1).c_str()));
              });
    table.Add(Method(VDX_SEND_V1_TRAP, "SendV1Trap", VT_BOOL,
                     {Text("ManagerIP"), Text("AgentIP"), Text("Community"), Text("EnterpriseOID"), Long("Type")}),
              [](void* o, DispCall& c) {
                  c.ReturnBool(Self(o)->Agent().SendTrap(c.Text(0).c_str(), c.Text(2).c_str(),
                                                         c.Text(3).c_str(), int(c.Long(4))));
              });
}

// The methods on data handles and bindings.
void AddHandleMethods(DispatchTable& table) {
    table.Add(Method(VDX_SET_VALUE_H, "SetValueH", VT_BOOL, {LongRef("hData"), Value()}),
              [](void* o, DispCall& c) {
                  c.ReturnBool(Self(o)->Agent().SetValue(DataHandle(*c.LongRef(0)), c.arg(1)));
              });
    table.Add(Method(VDX_SET_BINDING, "SetBinding", VT_BOOL, {Text("OID")}), [](void* o, DispCall& c) {
        c.ReturnBool(Self(o)->Agent().SetBinding(c.Text(0).c_str()));
    });
    table.Add(Method(VDX_RESET_BINDINGS, "ResetBindings", VT_BOOL, {}),
              [](void* o, DispCall& c) { c.ReturnBool(Self(o)->Agent().ResetBinding()); });
    table.Add(Method(VDX_GET_VALUE_H, "GetValueH", VT_BOOL, {LongRef("hData"), {"Value", VT_VARIANT, true}}),
              [](void* o, DispCall& c) {
                  VARIANT* out = c.VariantRef(1);
                  c.ReturnBool(out && Self(o)->Agent().GetValue(DataHandle(*c.LongRef(0)), out));
              });
    table.Add(Method(VDX_GET_TABLE_DATA_HANDLE, "GetTableDataHandle", VT_BOOL,
                     {LongRef("hData"), Text("OID"), LongRef("hIndex"), Long("Node")}),
              [](void* o, DispCall& c) {
                  // hIndex is read as the row instance and Node as the column. The entry OID is
                  // resolved through the agent's handle cache.
                  const DataHandle h = Self(o)->Agent().GetTableDataHandle(
                      c.Text(1).c_str(), TableEntryInstanceHandle(*c.LongRef(2)), c.Long(3));
                  *c.LongRef(0) = LONG(h);
                  c.ReturnBool(h != 0);
              });
}

// The enumerations, the agent's start and the about box.
void AddAgentMethods(DispatchTable& table) {
    table.Add(Method(VDX_ENUM_TABLE_ENTRY, "EnumTableEntry", VT_BSTR, {Text("OID"), Long("dwi")}),
              [](void* o, DispCall& c) {
                  c.ReturnText(Self(o)->Agent().EnumTableEntry(c.Text(0).c_str(), c.Long(1)));
              });
    table.Add(Method(VDX_ENUM_SUBTREE, "EnumSubtree", VT_BSTR, {Long("dwi"), LongRef("hSubtree")}),
              [](void* o, DispCall& c) {
                  // h starts at zero, so a failed enumeration hands back a zero handle and an
                  // empty module name.
                  SubtreeHandle h = 0;
                  const CString module = Self(o)->Agent().EnumSubtree(c.Long(0), &h);
                  *c.LongRef(1) = LONG(h);
                  c.ReturnText(module);
              });
    table.Add(Method(VDX_ENUM_CLIENTS, "EnumClients", VT_BSTR,
                     {Long("dwi"), LongRef("clientId"), LongRef("hClient"), LongRef("hClientProcess"),
                      LongRef("dwClientProcessId"), LongRef("hClientThread"), LongRef("dwClientThreadId"),
                      LongRef("dwClientCreation"), {"ClientFilename", VT_BSTR, true}}),
              [](void* o, DispCall& c) {
                  CString file;
                  // The seven numbers come back in the order of the by-reference parameters 1 to
                  // 7. Any parameter the caller left null is skipped.
                  long n[7] = {};
                  const CString name = Self(o)->Agent().EnumClients(c.Long(0), &n[0], &n[1], &n[2], &n[3],
                                                                    &n[4], &n[5], &n[6], file);
                  for (UINT i = 0; i < 7; ++i)
                      if (LONG* out = c.LongRef(i + 1)) *out = LONG(n[i]);
                  PutText(c.BstrRef(8), file);
                  c.ReturnText(name);
              });
    table.Add(Method(VDX_INIT_AGENT, "InitAgent", VT_BOOL, {Text("AgentName")}),
              [](void* o, DispCall& c) { c.ReturnBool(Self(o)->InitAgent(c.Text(0))); });
    table.Add(Method(VDX_ABOUT_BOX, "AboutBox", VT_EMPTY, {}),
              [](void* o, DispCall&) { Self(o)->AboutBox(); });
}

DispatchTable& Dispatch() {
    // Registration order is properties first, then the value methods, the handle methods and the
    // agent methods.
    static DispatchTable table(IID_DVendrax, "_Dvendrax", "Dispatch interface for vendrax Control",
                               QV_TYPEFLAG_HIDDEN | QV_TYPEFLAG_DISPATCHABLE);
    static const bool kBuilt = [] {
        AddProperties(table);
        AddValueMethods(table);
        AddHandleMethods(table);
        AddAgentMethods(table);
        return true;
    }();
    (void)kBuilt;
    return table;
}

const CoclassDesc& Coclass() {
    // Building this description calls Dispatch() and Events(), so both tables exist before the
    // coclass refers to them.
    static const CoclassDesc kCoclass{CLSID_VDFrameworkXCtrl,
                                      "vendrax",
                                      "vendrax Control",
                                      QV_TYPEFLAG_CREATABLE | QV_TYPEFLAG_CONTROL,
                                      &Dispatch().Desc(),
                                      &Events().Desc()};
    return kCoclass;
}

const TypeLibDesc& Library() {
    static const TypeLibDesc kLibrary{LIBID_VendraxLib,
                                      "vendraxLib",
                                      1,
                                      0,
                                      0x409,
                                      QV_LIBFLAG_CONTROL,
                                      "vendrax.hlp",
                                      "vendrax ActiveX Control module",
                                      {&Dispatch().Desc(), &Events().Desc()},
                                      {&Coclass()}};
    return kLibrary;
}

COleObjectFactory& ControlFactory() {
    // Each request to the factory makes a new control and hands out its IUnknown.
    static COleObjectFactory f(FactoryInfo{CLSID_VDFrameworkXCtrl, kVendraxProgId, kControlTypeName, "Apartment",
                                           0x20591, true, true, 1, LIBID_VendraxLib, 1, 0},
                               []() -> IUnknown* { return CVDFrameworkXCtrl::Create()->GetUnknown(); });
    return f;
}

// The page is registered by its class key only (no ProgID key), so that
// unregistering by class leaves nothing behind. It has no object without
// a user interface.
COleObjectFactory& PageFactory() {
    static COleObjectFactory f(FactoryInfo{CLSID_VDFrameworkXPropPage, "", kPageTypeName, "Apartment"},
                               []() -> IUnknown* { return nullptr; });
    return f;
}

COleObjectModule& Module() {
    // Built once. Both factories and the type library are attached before any export uses the
    // module.
    static COleObjectModule m = [] {
        COleObjectModule mod(reinterpret_cast<const void*>(&ControlFactory));
        mod.Add(&ControlFactory());
        mod.Add(&PageFactory());
        mod.SetTypeLib(&Library());
        return mod;
    }();
    return m;
}

}  // namespace

// Each control owns its own CSnmpAgent, but the connection, caches and callback registrations live
// in the process-wide State() that all agents share.
CVDFrameworkXCtrl::CVDFrameworkXCtrl()
    : COleControl(&Coclass(), &Library(), Dispatch(), Events()), m_agent(std::make_unique<CSnmpAgent>()) {}

// Events stop, and an event still firing on another thread ends, before
// anything else goes; then the agent's end runs Cleanup.
CVDFrameworkXCtrl::~CVDFrameworkXCtrl() {
    m_agent->ForgetControl(this);
    m_agent.reset();
}

CVDFrameworkXCtrl* CVDFrameworkXCtrl::Create() { return new CVDFrameworkXCtrl(); }

// Errors raised by the control name the ProgID as their source.
std::string CVDFrameworkXCtrl::ErrorSource() const { return kVendraxProgId; }

BOOL CVDFrameworkXCtrl::InitAgent(const std::string& agentName) {
    // Startup uses the persisted Subtree and Module texts. On failure both handle properties read
    // zero.
    const int ok = m_agent->Startup(m_Subtree, m_Module, this, agentName.c_str());
    m_hAgent = ok ? long(CSnmpAgent::m_hAgent) : 0;
    m_hSubtree = ok ? long(CSnmpAgent::m_hSubtree) : 0;
    // AgentStarted fires whether or not startup succeeded, so handlers must check the handles or
    // the returned value.
    FireAgentStarted();
    return ok ? TRUE : FALSE;
}

void CVDFrameworkXCtrl::DoPropExchange(CPropExchange* px) {
    // Module and Subtree are exchanged with a single space as their default, the same value
    // OnResetState sets. The handle properties are never persisted.
    ExchangeVersion(px, 0x10000);
    COleControl::DoPropExchange(px);
    PX_String(px, "Module", m_Module, " ");
    PX_String(px, "Subtree", m_Subtree, " ");
}

void CVDFrameworkXCtrl::OnResetState() {
    COleControl::OnResetState();
    m_Subtree = " ";
    m_Module = " ";
}

void CVDFrameworkXCtrl::FireCallbackEvent(DISPID event, const std::string& oid, LONG data, LONG message,
                                          LONG wParam, LONG lParam) {
    // Only args[0] owns memory, the BSTR made from the OID, so it alone is cleared after firing.
    // args[1] points at the local copy of data, so anything a handler writes to hData is gone once
    // this call returns.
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

// The AgentStarted event carries no arguments.
void CVDFrameworkXCtrl::FireAgentStarted() { FireEvent(VDX_EVENT_AGENT_STARTED, nullptr, 0); }

QV_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return Module().GetClassObject(clsid, iid, object);
}
// The module may unload only while no control object is alive.
QV_API HRESULT DllCanUnloadNow(void) { return Module().CanUnloadNow(COleControl::LiveObjects()); }
QV_API HRESULT DllRegisterServer(void) {
    Module().RegisterTypeLib();  // its result is not looked at
    // The server entries are written even when type library registration fails, and only their
    // result reaches the caller.
    return Module().RegisterServer();
}
QV_API HRESULT DllUnregisterServer(void) {
    Module().UnregisterTypeLib();
    return Module().UnregisterServer();
}
