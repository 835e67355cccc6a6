// A small control for the automation layer's tests: two properties, methods
// with typed, by-reference and optional parameters, one event beside the
// stock Error event, persistence of both properties.
#include "testcontrol.h"

#include <ole/control.h>
#include <ole/factory.h>

#include <string>

using namespace qvole;

namespace {

const TypeLibDesc& Lib();

// The table is built once, on first use. The lambda that initializes the static flag runs the Add
// calls a single time. The stock Error event comes first; Ping carries Value and a by-reference
// Reply.
DispatchTable& Events() {
    static DispatchTable table(kTestEventsIid, "_DTestEvents", "events of the test control");
    static bool built = [] {
        table.Add(StockErrorEvent());
        table.Add({kPingId, "Ping", MemberKind::Method, VT_EMPTY, {{"Value", VT_I4}, {"Reply", VT_I4, true}}});
        return true;
    }();
    (void)built;
    return table;
}

// Holds the two property values that the dispatch handlers reach through Self.
class TestControl final : public COleControl {
public:
    TestControl();

    // The same routine serves InitNew, Load and Save. The defaults " " and 7 apply whenever no
    // stored value exists, as the property bag test shows for an empty bag.
    void DoPropExchange(CPropExchange* px) override {
        ExchangeVersion(px, 0x10000);
        COleControl::DoPropExchange(px);
        PX_String(px, "Name", name_, " ");
        PX_Long(px, "Count", count_, 7);
    }

    std::string name_;
    LONG count_ = 0;
};

// The void* must have come from a COleControl*. It is turned back into that type first and then
// downcast, since converting a void* to any other type is not valid.
TestControl* Self(void* object) { return static_cast<TestControl*>(static_cast<COleControl*>(object)); }

DispatchTable& Dispatch() {
    static DispatchTable table(kTestDispatchIid, "_DTest", "dispatch interface of the test control",
                               QV_TYPEFLAG_HIDDEN | QV_TYPEFLAG_DISPATCHABLE);
    static bool built = [] {
        // Put stores the value and marks the control modified, so IsDirty reports a change. Get
        // returns the stored text.
        table.Add({kNameId, "Name", MemberKind::Property, VT_BSTR, {}}, [](void* o, DispCall& c) {
            if (c.isPut()) {
                Self(o)->name_ = c.Text(0);
                Self(o)->SetModifiedFlag();
            } else {
                c.ReturnText(Self(o)->name_);
            }
        });
        table.Add({kCountId, "Count", MemberKind::Property, VT_I4, {}}, [](void* o, DispCall& c) {
            if (c.isPut()) {
                Self(o)->count_ = c.Long(0);
                Self(o)->SetModifiedFlag();
            } else {
                c.ReturnLong(Self(o)->count_);
            }
        });
        // Invoke has already converted the arguments to their declared types, so B can be read
        // directly as iVal. For example, A=2 and B=3 return 5.
        table.Add({kAddId, "Add", MemberKind::Method, VT_I4, {{"A", VT_I4}, {"B", VT_I2}}},
                  [](void*, DispCall& c) { c.ReturnLong(c.Long(0) + c.arg(1).iVal); });
        table.Add({kEchoId, "Echo", MemberKind::Method, VT_VARIANT, {{"Value", VT_VARIANT}}},
                  [](void*, DispCall& c) {
                      // The copy only happens when the caller asked for a result.
                      if (c.result()) VariantCopy(c.result(), &c.arg(0));
                  });
        table.Add({kDoubleId, "Double", MemberKind::Method, VT_EMPTY, {{"X", VT_I4, true}}},
                  [](void*, DispCall& c) { *c.LongRef(0) *= 2; });
        table.Add({kFailId, "Fail", MemberKind::Method, VT_EMPTY, {}},
                  [](void*, DispCall&) { throw DispException{E_FAIL, "the test member failed"}; });
        // Reply points at the local reply. FireEvent returns after the sinks have run, so the
        // returned value is the last one a sink wrote, or 0 if no sink wrote one.
        table.Add({kFireId, "FirePing", MemberKind::Method, VT_I4, {{"Value", VT_I4}}}, [](void* o, DispCall& c) {
            LONG reply = 0;
            VARIANT args[2];
            VariantInit(&args[0]);
            VariantInit(&args[1]);
            args[0].vt = VT_I4;
            args[0].lVal = c.Long(0);
            args[1].vt = VT_BYREF | VT_I4;
            args[1].plVal = &reply;
            Self(o)->FireEvent(kPingId, args, 2);
            c.ReturnLong(reply);
        });
        // The fourth flag marks Prefix optional, so missing(0) is true when the argument is
        // omitted.
        table.Add({kDescribeId, "Describe", MemberKind::Method, VT_BSTR, {{"Prefix", VT_BSTR, false, true}}},
                  [](void*, DispCall& c) { c.ReturnText(c.missing(0) ? "(none)" : c.Text(0)); });
        table.Add({kRaiseId, "RaiseError", MemberKind::Method, VT_EMPTY, {{"Code", VT_I4}, {"Text", VT_BSTR}}},
                  [](void* o, DispCall& c) { Self(o)->FireError(c.Long(0), c.Text(1)); });
        return true;
    }();
    (void)built;
    return table;
}

const CoclassDesc& Coclass() {
    static CoclassDesc c{kTestClsid, "TestControl", "test control", QV_TYPEFLAG_CREATABLE | QV_TYPEFLAG_CONTROL,
                         &Dispatch().Desc(), &Events().Desc()};
    return c;
}

const TypeLibDesc& Lib() {
    static TypeLibDesc lib{kTestLibid, "TestLib", 1, 0, 0, QV_LIBFLAG_CONTROL, "test.hlp", "test control library",
                           {&Dispatch().Desc(), &Events().Desc()}, {&Coclass()}};
    return lib;
}

TestControl::TestControl() : COleControl(&Coclass(), &Lib(), Dispatch(), Events()) {}

COleObjectFactory& Factory() {
    // The threading model and the MiscStatus value given here are what the registration test reads
    // back from the registry.
    static COleObjectFactory f(
        FactoryInfo{kTestClsid, kTestProgId, "Test control", "Apartment", 0x20591, true, true, 1, kTestLibid, 1, 0},
        []() -> IUnknown* { return static_cast<IDispatch*>(new TestControl()); });
    return f;
}

COleObjectModule& Module() {
    static COleObjectModule m = [] {
        COleObjectModule mod(reinterpret_cast<const void*>(&Factory));
        mod.Add(&Factory());
        mod.SetTypeLib(&Lib());
        return mod;
    }();
    return m;
}

}  // namespace

QV_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return Module().GetClassObject(clsid, iid, object);
}
// The live-object count is passed in, so a held control or factory keeps the library loaded.
QV_API HRESULT DllCanUnloadNow(void) { return Module().CanUnloadNow(COleControl::LiveObjects()); }
QV_API HRESULT DllRegisterServer(void) {
    // The type library is registered before the server, and only RegisterServer's result is
    // returned.
    Module().RegisterTypeLib();
    return Module().RegisterServer();
}
QV_API HRESULT DllUnregisterServer(void) {
    Module().UnregisterTypeLib();
    return Module().UnregisterServer();
}
