// The test control library through the registry, as a container meets it:
// registration, creation, dispatch calls, events and persistence.
#include "testcontrol.h"

#include <ole/container.h>
#include <ole/control.h>

#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace {

using qvole::COleDispatchDriver;
using qvole::ComPtr;
using qvole::Variant;

using ServerCall = HRESULT (*)();

// Wraps a LONG in a Variant; the Variant constructor picks the type from the argument.
Variant I4(LONG n) { return Variant(n); }
// Builds a VT_I2 variant field by field, so Add's second parameter can receive exactly its
// declared type and the table can show 2-byte values being widened.
Variant I2(SHORT n) {
    Variant v;
    v.vt = VT_I2;
    v.iVal = n;
    return v;
}
// Text variants let the tests check that a number given as text is parsed into a numeric
// parameter.
Variant Text(const char* s) { return Variant(std::string_view(s)); }

// Each test loads the control library again and registers it before the test body runs. TearDown
// closes the library again.
class OleControl : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here with the
        // dlerror text rather than at a later call.
        library_ = dlopen(qvtest::LibPath("libqvole_testcontrol.so").c_str(), RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        // Registration must succeed before Create, because Create resolves the ProgID through the
        // registry that DllRegisterServer fills.
        ASSERT_EQ(Server("DllRegisterServer"), S_OK);
    }
    void TearDown() override {
        // SetUp may have stopped at its first ASSERT with library_ still null, so the handle is
        // checked before closing.
        if (library_) dlclose(library_);
    }
    // Looks up an exported entry point that takes no arguments and calls it. An absent export
    // yields E_FAIL, so it shows as a failed expectation instead of a call through a null pointer.
    HRESULT Server(const char* name) {
        auto call = reinterpret_cast<ServerCall>(dlsym(library_, name));
        return call ? call() : E_FAIL;
    }
    // Resolves the ProgID to a CLSID and creates the control in-process. It uses EXPECT rather
    // than ASSERT because gtest's ASSERT macros only work in functions returning void. On failure
    // it returns an empty pointer, and the streamed create-error text gives the reason.
    ComPtr<IDispatch> Create() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(kTestProgId, &clsid), S_OK);
        ComPtr<IDispatch> d;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.outVoid()), S_OK)
            << QvGetCreateErrorText();
        return d;
    }
    // Runs the qvreg tool with the given arguments and returns its exit code and its captured
    // output.
    qvtest::RunResult Reg(std::vector<std::string> args) {
        args.insert(args.begin(), qvtest::BinPath("qvreg"));
        return qvtest::Run(args);
    }

    qvtest::IsolatedSystem sys_;
    void* library_ = nullptr;
};

// After registration, every expected key is present. After DllUnregisterServer, none of the four
// identifiers may appear anywhere in HKEY_CLASSES_ROOT.
TEST_F(OleControl, RegistersTheStandardLayoutAndUnregistersEveryKey) {
    const std::string clsid = qvole::GuidText(kTestClsid);
    const std::string base = "HKEY_CLASSES_ROOT\\CLSID\\" + clsid;
    auto server = Reg({"query", base + "\\InprocServer32"});
    ASSERT_EQ(server.exitCode, 0) << server.err;
    EXPECT_NE(server.out.find(qvtest::LibPath("libqvole_testcontrol.so")), std::string::npos) << server.out;
    EXPECT_NE(server.out.find("Apartment"), std::string::npos) << server.out;
    EXPECT_NE(Reg({"query", "HKCR\\" + std::string(kTestProgId) + "\\CLSID"}).out.find(clsid), std::string::npos);
    // This is the MiscStatus value that the factory's FactoryInfo passes, here read back in
    // decimal.
    EXPECT_NE(Reg({"query", base + "\\MiscStatus\\1"}).out.find("132497"), std::string::npos);  // 0x20591
    EXPECT_EQ(Reg({"query", base + "\\Control"}).exitCode, 0);
    EXPECT_NE(Reg({"query", base + "\\ProgID"}).out.find(kTestProgId), std::string::npos);
    EXPECT_EQ(Reg({"query", "HKCR\\TypeLib\\" + qvole::GuidText(kTestLibid) + "\\1.0"}).exitCode, 0);
    char progId[64];
    // The reverse lookup goes from the CLSID to its ProgID key and must give back the same name
    // that registration wrote.
    ASSERT_EQ(ProgIDFromCLSID(kTestClsid, progId, sizeof progId), S_OK);
    EXPECT_STREQ(progId, kTestProgId);

    ASSERT_EQ(Server("DllUnregisterServer"), S_OK);
    // The whole hive is exported as text and searched. Any leftover key or value that names the
    // CLSID, the LIBID, the dispatch IID or the ProgID fails the test.
    const auto all = Reg({"export", "HKEY_CLASSES_ROOT", "-"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    for (const std::string& gone : {clsid, qvole::GuidText(kTestLibid), qvole::GuidText(kTestDispatchIid),
                                    std::string(kTestProgId)})
        EXPECT_EQ(all.out.find(gone), std::string::npos) << gone << "\n" << all.out;
    CLSID none{};
    // Once unregistered, the ProgID fails exactly like a name that never existed.
    EXPECT_EQ(CLSIDFromProgID(kTestProgId, &none), CO_E_CLASSSTRING);
}

// DllCanUnloadNow must return S_FALSE while either a control instance or a class factory handed
// out by the library is still held.
TEST_F(OleControl, LibraryMayUnloadOnlyWhenNothingOfItLives) {
    {
        ComPtr<IDispatch> control = Create();
        EXPECT_EQ(Server("DllCanUnloadNow"), S_FALSE);
    }
    // The control was released at the end of the block above, so no object of the library is
    // alive.
    EXPECT_EQ(Server("DllCanUnloadNow"), S_OK);
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(library_, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(kTestClsid, IID_IClassFactory, factory.outVoid()), S_OK);
    EXPECT_EQ(Server("DllCanUnloadNow"), S_FALSE);  // a held factory counts
    ComPtr<IUnknown> made;
    // A non-null outer unknown asks for aggregation. The factory refuses it and creates nothing.
    EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, made.outVoid()), CLASS_E_NOAGGREGATION);
    // Assigning an empty ComPtr releases the factory, which lets the library report that it can
    // unload again.
    factory = ComPtr<IClassFactory>();
    EXPECT_EQ(Server("DllCanUnloadNow"), S_OK);
}

// Checks three distinct creation failures: a CLSID with no key at all, a registered server path
// that cannot be loaded, and a library that loads but does not serve the requested class.
TEST_F(OleControl, CreationFailuresSayWhy) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("No.Such.Control", &clsid), CO_E_CLASSSTRING);
    ComPtr<IUnknown> u;
    const CLSID unknown = {0x7E57FFFF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.outVoid()), REGDB_E_CLASSNOTREG);

    // Writes only an InprocServer32 default value under the CLSID. That is enough for
    // CoCreateInstance to try loading the given path.
    const auto setServer = [](const CLSID& id, const std::string& path) {
        HKEY key = nullptr;
        const std::string name = "CLSID\\" + qvole::GuidText(id) + "\\InprocServer32";
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The byte count includes the terminating NUL, as REG_SZ data expects.
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), DWORD(path.size() + 1));
        RegCloseKey(key);
    };
    const CLSID missingFile = {0x7E57FFFE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
    setServer(missingFile, "/nonexistent/libgone.so");
    EXPECT_EQ(CoCreateInstance(missingFile, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.outVoid()),
              CO_E_DLLNOTFOUND);
    // The create-error text has to name the path that failed to load.
    EXPECT_NE(std::string(QvGetCreateErrorText()).find("/nonexistent/libgone.so"), std::string::npos)
        << QvGetCreateErrorText();

    const CLSID lacking = {0x7E57FFFD, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
    // The path is the real test library, but its module holds a factory only for kTestClsid.
    // Loading therefore works, the class lookup fails, and the output pointer stays empty.
    setServer(lacking, qvtest::LibPath("libqvole_testcontrol.so"));
    EXPECT_EQ(CoCreateInstance(lacking, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.outVoid()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(u);
}

TEST_F(OleControl, NamesResolveInAnyLetterCase) {
    COleDispatchDriver d(Create().get());
    for (const char* name : {"Add", "add", "ADD", "aDd"}) EXPECT_EQ(d.GetId(name), kAddId) << name;
    EXPECT_EQ(d.GetId("Subtract"), DISPID_UNKNOWN);
    // In GetIDsOfNames the first name is the member and the following names are its parameters.
    // Add declares A and B, so "b" maps to position 1. The unknown "c" gets DISPID_UNKNOWN, and
    // the call as a whole reports DISP_E_UNKNOWNNAME while still filling in the names it found.
    const std::u16string member = u"add", good = u"b", bad = u"c";
    LPCOLESTR names[] = {member.c_str(), good.c_str(), bad.c_str()};
    DISPID ids[3];
    EXPECT_EQ(d.get()->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], kAddId);
    EXPECT_EQ(ids[1], 1);  // parameter B
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    Variant r;
    EXPECT_EQ(d.InvokeByName("Subtract", DISPATCH_METHOD, {}, &r), DISP_E_UNKNOWNNAME);
}

// Each row of the Add table below. argError is only compared for the type-mismatch and overflow
// results.
struct Call {
    const char* name;
    std::vector<Variant> args;
    HRESULT hr;
    UINT argError;  // position in rgvarg (the last argument is 0)
    LONG result;
};

TEST_F(OleControl, InvokeCoercesByValueArgumentsToTheDeclaredTypes) {
    COleDispatchDriver d(Create().get());
    // Add takes A as VT_I4 and B as VT_I2. For example, -2 as I2 is widened for A, 3 as I4 fits in
    // B, and the result is -2+3=1. 70000 does not fit a SHORT, so B, the last argument and
    // therefore position 0, overflows. "x" fails for A, at position 1.
    const Call calls[] = {
        {"exact types", {I4(2), I2(3)}, S_OK, 0, 5},
        {"I2 widened, I4 narrowed", {I2(-2), I4(3)}, S_OK, 0, 1},
        {"texts parsed", {Text("40"), Text("2")}, S_OK, 0, 42},
        {"I4 too big for I2", {I4(1), I4(70000)}, DISP_E_OVERFLOW, 0, 0},
        {"text not a number", {Text("x"), I2(1)}, DISP_E_TYPEMISMATCH, 1, 0},
        {"too many", {I4(1), I2(1), I4(1)}, DISP_E_BADPARAMCOUNT, 0, 0},
        {"too few", {I4(1)}, DISP_E_PARAMNOTOPTIONAL, 0, 0},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        std::vector<VARIANT> args(c.args.begin(), c.args.end());
        Variant r;
        // 99 is a sentinel, so a value the call did not write stands out.
        UINT argError = 99;
        EXPECT_EQ(d.Invoke(kAddId, DISPATCH_METHOD, args, &r, nullptr, &argError), c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(r.vt, VT_I4);
            EXPECT_EQ(r.lVal, c.result);
        } else if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_OVERFLOW) {
            EXPECT_EQ(argError, c.argError);
        }
    }
}

// Double declares X as a by-reference VT_I4. A by-reference argument is never converted: a VT_I2
// reference, a by-value I4 and a reference with no storage behind it are each refused with
// DISP_E_TYPEMISMATCH.
TEST_F(OleControl, ByReferenceArgumentsMustHaveExactlyTheDeclaredType) {
    COleDispatchDriver d(Create().get());
    LONG x = 21;
    SHORT s = 21;
    Variant ref;
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &x;
    EXPECT_EQ(d.Invoke(kDoubleId, DISPATCH_METHOD, {ref}), S_OK);
    EXPECT_EQ(x, 42);

    UINT argError = 99;
    Variant shortRef;
    shortRef.vt = VT_BYREF | VT_I2;
    shortRef.piVal = &s;
    EXPECT_EQ(d.Invoke(kDoubleId, DISPATCH_METHOD, {shortRef}, nullptr, nullptr, &argError), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    // The refused call must not have written through the SHORT pointer.
    EXPECT_EQ(s, 21);
    EXPECT_EQ(d.Invoke(kDoubleId, DISPATCH_METHOD, {I4(1)}), DISP_E_TYPEMISMATCH);
    Variant null;
    null.vt = VT_BYREF | VT_I4;  // no storage behind it
    EXPECT_EQ(d.Invoke(kDoubleId, DISPATCH_METHOD, {null}), DISP_E_TYPEMISMATCH);
}

TEST_F(OleControl, PropertiesOptionalArgumentsAndFailures) {
    COleDispatchDriver d(Create().get());
    // Name is declared VT_BSTR, so the I4 value 17 arrives as the text "17".
    ASSERT_EQ(d.SetProperty(kNameId, I4(17)), S_OK);  // coerced to text
    Variant r;
    ASSERT_EQ(d.GetProperty(kNameId, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(qvole::Utf8FromBstr(r.bstrVal), "17");
    // A property get takes no arguments, so one supplied argument is a count error.
    EXPECT_EQ(d.Invoke(kNameId, DISPATCH_PROPERTYGET, {I4(1)}, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(d.Invoke(777, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
    // Add is a method, so a property put on it finds no member.
    EXPECT_EQ(d.Invoke(kAddId, DISPATCH_PROPERTYPUT, {I4(1)}), DISP_E_MEMBERNOTFOUND);

    // Prefix is declared optional, so calling Describe without it takes the "(none)" branch.
    ASSERT_EQ(d.Invoke(kDescribeId, DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_EQ(qvole::Utf8FromBstr(r.bstrVal), "(none)");
    ASSERT_EQ(d.Invoke(kDescribeId, DISPATCH_METHOD, {Text("given")}, &r), S_OK);
    EXPECT_EQ(qvole::Utf8FromBstr(r.bstrVal), "given");

    EXCEPINFO info{};
    // Fail throws DispException. Invoke turns it into DISP_E_EXCEPTION and fills EXCEPINFO with
    // the message and the code. ClearExcepInfo frees the strings that Invoke allocated.
    EXPECT_EQ(d.Invoke(kFailId, DISPATCH_METHOD, {}, &r, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(qvole::Utf8FromBstr(info.bstrDescription), "the test member failed");
    EXPECT_EQ(info.scode, E_FAIL);
    ClearExcepInfo(&info);

    Variant arg = I4(1);
    DISPID named = 0;
    // One argument passed as named (dispid 0) is refused, because these members take only
    // positional arguments.
    DISPPARAMS withName{&arg, &named, 1, 1};
    EXPECT_EQ(d.get()->Invoke(kDescribeId, DISPATCH_METHOD, &withName, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
    // Two arguments are claimed but no argument array is given. Invoke rejects this before reading
    // any argument.
    DISPPARAMS broken{nullptr, nullptr, 2, 0};
    EXPECT_EQ(d.get()->Invoke(kAddId, DISPATCH_METHOD, &broken, &r, nullptr, nullptr), E_INVALIDARG);
}

// Handlers are registered under "ping" and "Ping", and both bind to the Ping event. Sinks are
// called in the order they were advised.
TEST_F(OleControl, EventsReachSinksInOrderPastThrowingAndUnadvisedOnes) {
    ComPtr<IDispatch> control = Create();
    COleDispatchDriver d(control.get());
    ComPtr<qvole::CEventSink> first(qvole::CEventSink::Create());
    ComPtr<qvole::CEventSink> second(qvole::CEventSink::Create());
    ASSERT_TRUE(first->BindTo(control.get()));
    ASSERT_TRUE(second->BindTo(control.get()));
    EXPECT_FALSE(first->On("NoSuchEvent", [](VARIANT*, UINT) {}));

    std::vector<std::string> order;
    std::atomic<int> mode{0};
    // In the first round this handler throws, and the second sink still runs. In the second round
    // it unadvises the second sink during the firing, so only "first 2" is recorded.
    first->On("ping", [&](VARIANT* args, UINT count) {
        ASSERT_EQ(count, 2u);
        order.push_back("first " + std::to_string(args[0].lVal));
        if (mode == 0) throw std::runtime_error("a broken sink");
        second->Unadvise();  // during the firing: the second is not called
    });
    // The second sink writes 99 through Reply. FirePing returns whatever Reply holds after the
    // sinks have run.
    second->On("Ping", [&](VARIANT* args, UINT) {
        order.push_back("second " + std::to_string(args[0].lVal));
        *args[1].plVal = 99;
    });
    ASSERT_EQ(first->Advise(control.get()), S_OK);
    ASSERT_EQ(second->Advise(control.get()), S_OK);

    Variant r;
    ASSERT_EQ(d.Invoke(kFireId, DISPATCH_METHOD, {I4(1)}, &r), S_OK);
    EXPECT_EQ(r.lVal, 99);  // by-reference argument written by the second sink
    mode = 1;
    ASSERT_EQ(d.Invoke(kFireId, DISPATCH_METHOD, {I4(2)}, &r), S_OK);
    // In the second firing only the first sink ran, and it never writes Reply, so the local value
    // stays 0.
    EXPECT_EQ(r.lVal, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"first 1", "second 1", "first 2"}));
    EXPECT_EQ(first->Unadvise(), S_OK);
    // Unadvising a sink that is no longer connected reports CONNECT_E_NOCONNECTION.
    EXPECT_EQ(first->Unadvise(), CONNECT_E_NOCONNECTION);
}

// The Ping handler runs while FirePing is still executing. From inside it, a worker thread reads
// Count through the same control and must get an answer within ten seconds.
TEST_F(OleControl, AnotherThreadMayCallInWhileAMemberRuns) {
    ComPtr<IDispatch> control = Create();
    COleDispatchDriver d(control.get());
    // 5 differs from Count's default of 7 and from 0, so the worker's read proves it saw this
    // control's value.
    d.SetProperty(kCountId, I4(5));
    ComPtr<qvole::CEventSink> sink(qvole::CEventSink::Create());
    ASSERT_TRUE(sink->BindTo(control.get()));
    std::future_status status = std::future_status::timeout;
    LONG seen = 0;
    sink->On("Ping", [&](VARIANT*, UINT) {
        // FirePing is still running on this thread; a worker reads a property.
        auto read = std::async(std::launch::async, [&] {
            COleDispatchDriver other(control.get());
            Variant r;
            other.GetProperty(kCountId, &r);
            return r.lVal;
        });
        status = read.wait_for(std::chrono::seconds(10));
        if (status == std::future_status::ready) seen = read.get();
    });
    ASSERT_EQ(sink->Advise(control.get()), S_OK);
    ASSERT_EQ(d.Invoke(kFireId, DISPATCH_METHOD, {I4(1)}), S_OK);
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(seen, 5);
    sink->Unadvise();
}

// The stock Error event carries seven arguments. The handler reads the number, the description
// given by reference, and the code, and sets the seventh argument, a by-reference bool, to cancel
// the message.
TEST_F(OleControl, ErrorEventCarriesTheCodeAndWritesOneLineUnlessCancelled) {
    ComPtr<IDispatch> control = Create();
    COleDispatchDriver d(control.get());
    ComPtr<qvole::CEventSink> sink(qvole::CEventSink::Create());
    ASSERT_TRUE(sink->BindTo(control.get()));
    SHORT number = 0;
    SCODE scode = 0;
    std::string text;
    bool cancel = false;
    sink->On("Error", [&](VARIANT* args, UINT count) {
        ASSERT_EQ(count, 7u);
        number = args[0].iVal;
        text = qvole::Utf8FromBstr(*args[1].pbstrVal);
        scode = args[2].scode;
        if (cancel) *args[6].pboolVal = VARIANT_TRUE;
    });
    ASSERT_EQ(sink->Advise(control.get()), S_OK);

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(d.Invoke(kRaiseId, DISPATCH_METHOD, {I4(LONG(0x80040131)), Text("it broke")}), S_OK);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    // The number is the low 16 bits of the code: 0x80040131 gives 0x131, which is 305. The same
    // value appears in decimal in the written line.
    EXPECT_EQ(number, 0x131);
    EXPECT_EQ(scode, SCODE(0x80040131));
    EXPECT_EQ(text, "it broke");
    EXPECT_EQ(shown, "TestControl: error 305: it broke\n");

    cancel = true;
    ::testing::internal::CaptureStderr();
    // With the cancel flag set by the sink, nothing is written to stderr.
    ASSERT_EQ(d.Invoke(kRaiseId, DISPATCH_METHOD, {I4(5), Text("quiet")}), S_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    sink->Unadvise();
}

TEST_F(OleControl, PropertyBagRoundTripAndDirtyFlag) {
    ComPtr<IDispatch> control = Create();
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(control->QueryInterface(IID_IPersistPropertyBag, persist.outVoid()), S_OK);
    COleDispatchDriver d(control.get());
    // InitNew applies the defaults from DoPropExchange, " " and 7, and leaves the control clean.
    ASSERT_EQ(persist->InitNew(), S_OK);
    Variant r;
    d.GetProperty(kNameId, &r);
    EXPECT_EQ(qvole::Utf8FromBstr(r.bstrVal), " ");
    d.GetProperty(kCountId, &r);
    EXPECT_EQ(r.lVal, 7);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);

    d.SetProperty(kNameId, Text("kept"));
    d.SetProperty(kCountId, I4(3));
    // Each property put calls SetModifiedFlag, so IsDirty turns S_OK.
    EXPECT_EQ(persist->IsDirty(), S_OK);
    ComPtr<qvole::MemoryPropertyBag> bag(new qvole::MemoryPropertyBag());
    // Passing TRUE asks Save to clear the dirty flag, which the next line checks. The bag gets a
    // _Version entry besides the two properties.
    ASSERT_EQ(persist->Save(bag.get(), TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(bag->Names(), (std::vector<std::string>{"Count", "Name", "_Version"}));

    ComPtr<IDispatch> other = Create();
    ComPtr<IPersistPropertyBag> otherPersist;
    ASSERT_EQ(other->QueryInterface(IID_IPersistPropertyBag, otherPersist.outVoid()), S_OK);
    ASSERT_EQ(otherPersist->Load(bag.get()), S_OK);
    COleDispatchDriver o(other.get());
    o.GetProperty(kNameId, &r);
    EXPECT_EQ(qvole::Utf8FromBstr(r.bstrVal), "kept");
    o.GetProperty(kCountId, &r);
    EXPECT_EQ(r.lVal, 3);

    // A missing property loads as its default.
    ComPtr<qvole::MemoryPropertyBag> empty(new qvole::MemoryPropertyBag());
    // Load runs the same exchange as Save, so a name absent from the bag takes its default and
    // Count goes from 3 back to 7.
    ASSERT_EQ(otherPersist->Load(empty.get()), S_OK);
    o.GetProperty(kCountId, &r);
    EXPECT_EQ(r.lVal, 7);
}

}  // namespace
