// The control as a container sees it: registered with vendraxhost, created
// by ProgID from the registry, driven through IDispatch against the running
// agent server while its events arrive on a sink; and vendraxhost scripts.
#include <ole/container.h>
#include <ole/control.h>
#include <ole/dispatch.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvole::ComPtr;
using qvole::Variant;

// The ProgID both the container and the vendraxhost scripts create by; the registration test also
// looks for it under HKCR.
constexpr const char* kProgId = "VDFRAMEWORKX.VDFrameworkXCtrl.1";
// Every OID the hosted tests use lies under this root, which is also the subtree the daemon
// serves; an OID outside it, such as the one near the end of the container test, is not served.
const std::string kRoot = "1.3.6.1.4.1.32473.99";
// The table entry: the tests address its cells as kEntry.column.index, so kEntry.2.1 is column 2
// of row "1".
const std::string kEntry = kRoot + ".1.9.1";
const std::string kFrequency = kRoot + ".1.1";

// Renders a VARIANT as the text the expectations compare against. By-reference integers and
// strings are read through their pointer, so out-parameters of events show their values. Any other
// type becomes "vt" plus its number, so an unexpected type appears in the failure text rather than
// being misread.
std::string Show(const VARIANT& v) {
    switch (v.vt) {
    case VT_I4: return std::to_string(v.lVal);
    case VT_I2: return std::to_string(v.iVal);
    case VT_BOOL: return v.boolVal ? "TRUE" : "FALSE";
    case VT_BSTR: return qvole::Utf8FromBstr(v.bstrVal);
    case VT_BYREF | VT_I4: return std::to_string(*v.plVal);
    case VT_BYREF | VT_BSTR: return qvole::Utf8FromBstr(*v.pbstrVal);
    default: return "vt" + std::to_string(v.vt);
    }
}

// Runs vendraxhost with `args`, feeding `input` on standard input as a script. Each run has a 30 s
// limit.
qvtest::RunResult Host(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), qvtest::BinPath("vendraxhost"));
    return qvtest::Run(args, input, std::chrono::seconds(30));
}

// A control made by ProgID, with a sink recording "Name arg arg ..." lines.
class Container {
public:
    // Uses EXPECT rather than ASSERT because a constructor cannot return early through ASSERT. If
    // creation fails, the constructor returns before the sink exists; the destructor checks sink_
    // for that case.
    Container() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object_.outVoid()), S_OK)
            << QvGetCreateErrorText();
        if (!object_) return;
        EXPECT_EQ(driver_.Attach(object_.get()), S_OK);
        ComPtr<IPersistPropertyBag> persist;
        EXPECT_EQ(object_->QueryInterface(IID_IPersistPropertyBag, persist.outVoid()), S_OK);
        // InitNew gives the control its defaults: the fresh-control test reads " " for both
        // strings and clean IsDirty right after it.
        persist->InitNew();
        sink_ = qvole::CEventSink::Create();
        EXPECT_TRUE(sink_->BindTo(object_.get()));
        // Subscribes to every event in the sink's type info, not a chosen list, so an event no
        // test names is still recorded and shows up in counts such as the two-event check after a
        // failed InitAgent.
        for (const MemberDesc& m : sink_->GetTypeInfo()->members)
            sink_->On(m.name, [this, name = m.name](VARIANT* a, UINT n) {
                std::string line = name;
                for (UINT i = 0; i < n; ++i) line += " " + Show(a[i]);
                // Setting the seventh Error argument to VARIANT_TRUE marks the error as handled,
                // as EventLog does.
                if (name == "Error") *a[6].pboolVal = VARIANT_TRUE;
                // Events can arrive on another thread, so every access to events_ takes lock_.
                std::lock_guard<std::mutex> lk(lock_);
                events_.push_back(line);
            });
        EXPECT_EQ(sink_->Advise(object_.get()), S_OK);
    }
    ~Container() {
        if (sink_) {
            sink_->Unadvise();
            sink_->Release();
        }
        driver_.Release();
    }

    // A method's result as text; "failed 0x..." when the call fails.
    std::string Call(const std::string& name, std::vector<VARIANT> args) {
        Variant result;
        // InvokeByName takes `args` by value; VARIANTs made by Ref still point into the caller's
        // LONG, which the control writes during the call.
        const HRESULT hr = driver_.InvokeByName(name, DISPATCH_METHOD, std::move(args), &result);
        // The HRESULT is written as an unsigned decimal, so expectations build the text with the
        // same to_string, as the AboutBox check does with DISP_E_EXCEPTION.
        if (FAILED(hr)) return "failed " + std::to_string(unsigned(hr));
        return Show(result);
    }
    void Set(const std::string& name, const Variant& v) {
        EXPECT_EQ(driver_.SetProperty(driver_.GetId(name), v), S_OK) << name;
    }
    std::string Get(const std::string& name) {
        Variant v;
        EXPECT_EQ(driver_.GetProperty(driver_.GetId(name), &v), S_OK) << name;
        return Show(v);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lk(lock_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(lock_);
        events_.clear();
    }
    // Waits (at most a minute) until `count` events were recorded.
    std::vector<std::string> WaitFor(size_t count) {
        // 1200 rounds of 50 ms is the minute. On timeout it returns what was recorded, so callers
        // assert the count themselves.
        for (int i = 0; i < 1200 && events().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return events();
    }
    IUnknown* object() { return object_.get(); }

private:
    ComPtr<IUnknown> object_;
    qvole::COleDispatchDriver driver_;
    qvole::CEventSink* sink_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> events_;
};

// A by-reference VT_I4 aimed at the caller's LONG, so a method that writes a handle back, such as
// GetDataHandle, fills the test's variable. The LONG must outlive the call.
VARIANT Ref(LONG* p) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_I4;
    v.plVal = p;
    return v;
}

// Keeps the agent's trace off the test output; the returned text serves as a failure message, as
// after InitAgent in the container test.
template <typename F>
std::string Quiet(F f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// sys_ is built with the fixture, before SetUp, so the registration in SetUp, and any test of this
// fixture, runs inside that IsolatedSystem.
class Registered : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = Host({"register", qvtest::LibPath("libvendrax.so")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    qvtest::RunResult Reg(std::vector<std::string> args) {
        args.insert(args.begin(), qvtest::BinPath("qvreg"));
        return qvtest::Run(args);
    }
    qvtest::IsolatedSystem sys_;
};

// Each member must resolve to its fixed DISPID, AboutBox included at -552. The names are widened
// byte by byte into UTF-16, which holds because every name here is ASCII.
TEST_F(Registered, SurfaceHasEveryMemberAtItsDispid) {
    Container c;
    ComPtr<IDispatch> d;
    ASSERT_EQ(c.object()->QueryInterface(IID_IDispatch, d.outVoid()), S_OK);
    const struct {
        const char* name;
        DISPID id;
    } members[] = {{"Subtree", 1},           {"Module", 2},           {"hAgent", 3},
                   {"hSubtree", 4},          {"SetValue", 5},         {"SetTableValue", 6},
                   {"GetDataHandle", 7},     {"RegisterCallback", 8}, {"Cleanup", 9},
                   {"GetValue", 10},         {"GetTableValue", 11},   {"DeleteTableEntry", 12},
                   {"SendV1Trap", 13},       {"SetValueH", 14},       {"SetBinding", 15},
                   {"ResetBindings", 16},    {"GetValueH", 17},       {"GetTableDataHandle", 18},
                   {"EnumTableEntry", 19},   {"EnumSubtree", 20},     {"EnumClients", 21},
                   {"InitAgent", 22},        {"AboutBox", -552}};
    for (const auto& m : members) {
        const std::u16string name(m.name, m.name + std::strlen(m.name));
        const OLECHAR* names[] = {name.c_str()};
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(names, 1, &id), S_OK) << m.name;
        EXPECT_EQ(id, m.id) << m.name;
    }
    const InterfaceDesc* desc = d->GetTypeInfo();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->name, "_Dvendrax");
    // DISPID 3 is hAgent: its declared type is OLE_HANDLE while its result travels as VT_I4.
    EXPECT_EQ(desc->Find(3)->typeName, "OLE_HANDLE");
    EXPECT_EQ(desc->Find(3)->result, VT_I4);
}

TEST_F(Registered, FreshControlPersistsSubtreeAndModuleOnly) {
    Container c;
    EXPECT_EQ(c.Get("Subtree"), " ");
    EXPECT_EQ(c.Get("Module"), " ");
    EXPECT_EQ(c.Get("hAgent"), "0");
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(c.object()->QueryInterface(IID_IPersistPropertyBag, persist.outVoid()), S_OK);
    // After InitNew the control is clean; the first property write makes IsDirty answer S_OK.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    c.Set("Subtree", Variant(std::string_view("1.3.6.1")));
    EXPECT_EQ(persist->IsDirty(), S_OK) << "a container's write marks the control modified";
    c.Set("Module", Variant(std::string_view("SOME-MIB")));
    c.Set("hAgent", Variant(LONG(77)));
    EXPECT_EQ(c.Get("hAgent"), "77");

    // The bag is released after Load hands it over, so `other` reads from a bag the test no longer
    // uses.
    auto* bag = new qvole::MemoryPropertyBag();
    ASSERT_EQ(persist->Save(bag, TRUE), S_OK);
    Container other;
    ComPtr<IPersistPropertyBag> load;
    ASSERT_EQ(other.object()->QueryInterface(IID_IPersistPropertyBag, load.outVoid()), S_OK);
    // `other` already ran InitNew in its constructor; Load then replaces those defaults. Subtree
    // and Module come back; hAgent, set to 77 before Save, does not.
    ASSERT_EQ(load->Load(bag), S_OK);
    bag->Release();
    EXPECT_EQ(other.Get("Subtree"), "1.3.6.1");
    EXPECT_EQ(other.Get("Module"), "SOME-MIB");
    EXPECT_EQ(other.Get("hAgent"), "0") << "handles are not persisted";
}

TEST_F(Registered, InitAgentWithAnUnloadableModuleFailsAfterItsError) {
    Container c;
    c.Set("Subtree", Variant(std::string_view(kRoot)));
    c.Set("Module", Variant(std::string_view("NO-SUCH-MIB")));
    std::string result;
    // An unknown module makes InitAgent return FALSE, yet two events fire: the Error first, then
    // AgentStarted, so AgentStarted arrives even when the start fails.
    Quiet([&] { result = c.Call("InitAgent", {Variant(std::string_view("surface"))}); });
    EXPECT_EQ(result, "FALSE");
    const auto events = c.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("Error ", 0), 0u) << events[0];
    EXPECT_EQ(events[1], "AgentStarted");
    EXPECT_EQ(c.Get("hAgent"), "0");
    EXPECT_EQ(c.Get("hSubtree"), "0");

    // Without a Value variant GetValue does nothing.
    EXPECT_EQ(c.Call("GetValue", {Variant(std::string_view(kFrequency))}), "FALSE");
    // AboutBox fails through DISP_E_EXCEPTION rather than returning a value.
    EXPECT_EQ(c.Call("AboutBox", {}), "failed " + std::to_string(unsigned(DISP_E_EXCEPTION)));
}

TEST_F(Registered, RegistrationWritesTheClassesAndUnregisteringLeavesNothing) {
    const std::string control = "HKCR\\CLSID\\{5C1A7E20-3B0D-4E61-9A52-515644580001}";
    const std::string page = "HKCR\\CLSID\\{5C1A7E24-3B0D-4E61-9A52-515644580005}";
    // Checks, one key each, that registration wrote the server path, MiscStatus, the ProgID's
    // CLSID, the property page class and the type library.
    EXPECT_NE(Reg({"query", control + "\\InprocServer32"}).out.find(qvtest::LibPath("libvendrax.so")),
              std::string::npos);
    EXPECT_NE(Reg({"query", control + "\\MiscStatus\\1"}).out.find("132497"), std::string::npos);
    EXPECT_NE(Reg({"query", std::string("HKCR\\") + kProgId + "\\CLSID"}).out.find("5C1A7E20"), std::string::npos);
    EXPECT_EQ(Reg({"query", page}).exitCode, 0);
    EXPECT_NE(Reg({"query", "HKCR\\TypeLib\\{5C1A7E23-3B0D-4E61-9A52-515644580004}\\1.0"}).out.find("vendrax"),
              std::string::npos);

    auto r = Host({"unregister", qvtest::LibPath("libvendrax.so")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "-" sends the export of all of HKEY_CLASSES_ROOT to standard output; after unregistering, no
    // key may hold the shared GUID prefix or the ProgID.
    const auto all = Reg({"export", "HKEY_CLASSES_ROOT", "-"});
    for (const char* gone : {"5C1A7E2", "VDFRAMEWORKX"})
        EXPECT_EQ(all.out.find(gone), std::string::npos) << gone << "\n" << all.out;

    // A read-only key on the way: the registration is refused, naming the
    // first key the registry refused and the registry's reason.
    const std::string progId = std::string("HKCR\\") + kProgId;
    const struct {
        std::string readOnly, refused;
    } cases[] = {{"HKCR\\CLSID", control}, {progId, progId}};
    for (const auto& c : cases) {
        // The key is created first so that protect has a key to mark read-only.
        ASSERT_EQ(Reg({"add", c.readOnly}).exitCode, 0);
        ASSERT_EQ(Reg({"protect", c.readOnly}).exitCode, 0);
        r = Host({"register", qvtest::LibPath("libvendrax.so")});
        EXPECT_EQ(r.exitCode, 1);
        // With HKCR\CLSID read-only the refusal names the control's CLSID key beneath it, not the
        // protected key; with the ProgID key protected it names that key itself.
        EXPECT_NE(r.err.find("failed: 0x80040201 (the registry refused " + c.refused + ": Access is denied.)"),
                  std::string::npos)
            << c.readOnly << "\n" << r.err;
        // Undoes the case, ignoring results, so the next case and the fixture start without the
        // classes.
        Reg({"unprotect", c.readOnly});
        Host({"unregister", qvtest::LibPath("libvendrax.so")});
    }
}

TEST(HostCommandLine, HelpListsTheScriptCommandsAndUsageErrorsGiveTwo) {
    const auto help = Host({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const char* command : {"usage: vendraxhost register|unregister LIBRARY", "create PROGID|{CLSID}",
                                "set NAME VALUE", "get NAME", "call METHOD ARG...", "on EVENT [OID] call METHOD",
                                "wait EVENT [COUNT] [SECONDS]", "quit"})
        EXPECT_NE(help.out.find(command), std::string::npos) << command << "\n" << help.out;
    // -h must print exactly the --help text, also to standard output and with exit code 0.
    const auto shortHelp = Host({"-h"});
    EXPECT_EQ(shortHelp.exitCode, 0);
    EXPECT_EQ(shortHelp.out, help.out);
    EXPECT_EQ(shortHelp.err, "");

    // Unknown options, extra words, register without a library and unregister with two all count
    // as usage errors: exit code 2, usage on standard error, nothing on standard output.
    const std::vector<std::string> misuses[] = {{"--bogus"}, {"--help", "extra"}, {"-f"}, {"register"},
                                                {"unregister", "a", "b"}};
    for (const auto& args : misuses) {
        const auto r = Host(args);
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_EQ(r.err.rfind("usage: vendraxhost", 0), 0u) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
}

// A script that runs nothing prints nothing: no empty line either.
TEST(HostCommandLine, AScriptWithoutCommandsPrintsNothing) {
    // Empty input, a comment with blank lines, and a lone quit each end with exit code 0 and no
    // output on either stream.
    for (const char* script : {"", "# only a comment\n\n", "quit\n"}) {
        const auto r = Host({}, script);
        EXPECT_EQ(r.exitCode, 0) << script;
        EXPECT_EQ(r.out, "") << script;
        EXPECT_EQ(r.err, "") << script;
    }
}

TEST(HostCommandLine, RegistrationOfALibraryWithoutExportsFails) {
    qvtest::IsolatedSystem sys;
    // A library that loads but lacks DllRegisterServer fails with exit code 1, as does a path that
    // does not exist.
    auto r = Host({"register", qvtest::LibPath("libqvole.so")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("has no DllRegisterServer"), std::string::npos) << r.err;
    r = Host({"register", "/nonexistent/lib.so"});
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Registered, ScriptExitCodes) {
    const struct {
        const char* script;
        int code;
        const char* message;
    } cases[] = {
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\nget Subtree\n", 0, nullptr},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\nfrobnicate\nget Subtree\n", 2, "line 2: does not parse"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\ncall SetValue \"1.3 5\n", 2, "line 2: unterminated"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\ncall SetValue bareword 5\n", 2, "line 2: does not parse"},
        {"create NO.SUCH.Prog.1\n", 1, "create NO.SUCH.Prog.1"},
        {"create {00000000-0000-0000-0000-00000000ABCD}\n", 1, "create {00000000"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\ncall NoSuchMethod\n", 1, "no such member"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\ncall AboutBox\n", 1, "no user interface in this process"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\nwait AgentStarted 1 1\nget Subtree\n", 1, "timed out after 1 s"},
        {"create VDFRAMEWORKX.VDFrameworkXCtrl.1\nget Subtree\nquit\nfrobnicate\n", 0, nullptr},
    };
    // Parse errors give 2 and name the line; failures while running give 1. Either way the later
    // get must not print, so a script stops at its first failure.
    for (const auto& c : cases) {
        const auto r = Host({}, c.script);
        EXPECT_EQ(r.exitCode, c.code) << c.script << r.err;
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.script << r.err;
        }
        if (c.code == 0) {
            // The newline before "Subtree" needs a line printed before it. The last case passes
            // because quit ends the script before the unparseable line is reached.
            EXPECT_NE(r.out.find("\nSubtree = \" \"\n"), std::string::npos) << c.script << r.out;
        } else {
            EXPECT_EQ(r.out.find("Subtree ="), std::string::npos) << "ran after a failure: " << c.script;
        }
    }
}

// ---- Against the running agent server

class HostedAgent : public Registered {
protected:
    void SetUp() override {
        // Registration runs before the daemon starts, and the daemon serves one subtree, beep,
        // rooted at kRoot.
        Registered::SetUp();
        daemon_.registerAgent();
        daemon_.addSubtree("beep", {kRoot, "the beep module", "QUORVIX-QVBEEP-MIB"});
        ASSERT_TRUE(daemon_.start(QV_TEST_MIB_PATH));
    }
    void TearDown() override { daemon_.stop(); }
    qvtest::RunResult Tool(const std::string& tool, const std::string& community, std::vector<std::string> args) {
        return qvtest::RunManagerTool(tool, daemon_.endpoint(), args, tmp_.path(), {.community = community},
                                      std::chrono::seconds(30));
    }

    // Declared before daemon_, so the MIB path is set in the environment before the daemon is
    // built.
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    qvtest::TempDir tmp_;
    qvtest::AgentDaemon daemon_;
};

TEST_F(HostedAgent, ContainerPublishesRowsAndGetsTheCallbacks) {
    Container c;
    c.Set("Subtree", Variant(std::string_view(kRoot)));
    c.Set("Module", Variant(std::string_view("QUORVIX-QVBEEP-MIB")));
    std::string ok;
    std::string trace = Quiet([&] { ok = c.Call("InitAgent", {Variant(std::string_view("host e2e"))}); });
    ASSERT_EQ(ok, "TRUE") << trace << c.events().size();
    // A started agent has non-zero agent and subtree handles.
    EXPECT_NE(c.Get("hAgent"), "0");
    EXPECT_NE(c.Get("hSubtree"), "0");
    // A container's write of the handle changes only the property.
    c.Set("hAgent", Variant(LONG(12345)));

    Quiet([&] {
        // Row "1" gets column 2 as the string "one"; row "2" gets column 3 as 880. The walk below
        // finds them at kEntry.2.1 and kEntry.3.2.
        EXPECT_EQ(c.Call("SetTableValue", {Variant(std::string_view(kEntry)), Variant(std::string_view("1")),
                                           Variant(LONG(2)), Variant(std::string_view("one"))}),
                  "TRUE");
        EXPECT_EQ(c.Call("SetTableValue", {Variant(std::string_view(kEntry)), Variant(std::string_view("2")),
                                           Variant(LONG(3)), Variant(LONG(880))}),
                  "TRUE");
    });
    auto walk = Tool("snmpwalk", "public", {kEntry});
    EXPECT_NE(walk.out.find("." + kEntry + ".2.1 = STRING: \"one\""), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + kEntry + ".3.2 = INTEGER: 880"), std::string::npos) << walk.out;

    // A scalar and the table subscribed.
    LONG scalar = 0, table = 0;
    Quiet([&] {
        EXPECT_EQ(c.Call("GetDataHandle", {Ref(&scalar), Variant(std::string_view(kFrequency))}), "TRUE");
        // 0x441 is 1024 + 64 + 1, the three values the Get below reports in the fourth argument of
        // its three events.
        EXPECT_EQ(c.Call("RegisterCallback", {Ref(&scalar), Variant(LONG(0x441))}), "TRUE");
        EXPECT_EQ(c.Call("GetDataHandle", {Ref(&table), Variant(std::string_view(kEntry))}), "TRUE");
        EXPECT_EQ(c.Call("RegisterCallback", {Ref(&table), Variant(LONG(0x8000))}), "TRUE");
    });
    c.clear();
    auto r = Tool("snmpget", "public", {kFrequency + ".0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One snmpget fires three events on the scalar, in order: PreresolveCallback,
    // PostresolveCallback and Callback, each with the OID and the handle GetDataHandle wrote into
    // `scalar`.
    auto events = c.WaitFor(3);
    ASSERT_GE(events.size(), 3u);
    const std::string args = " " + kFrequency + " " + std::to_string(scalar) + " 0 ";
    EXPECT_EQ(events[0], "PreresolveCallback" + args + "64 0");
    EXPECT_EQ(events[1], "PostresolveCallback" + args + "1024 0");
    EXPECT_EQ(events[2], "Callback" + args + "1 0");

    // An SNMP Set makes a row: CreateEntryCallback with its handle; the
    // enumeration mirrors it and DeleteTableEntry removes it.
    c.clear();
    // The private community may write. Setting column 2 of absent row 9 creates the row, and the
    // control reports it with CreateEntryCallback.
    r = Tool("snmpset", "private", {kEntry + ".2.9", "s", "nine"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    events = c.WaitFor(1);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("CreateEntryCallback ", 0), 0u) << events[0];
    EXPECT_NE(events[0].substr(events[0].rfind(' ')), " 0") << "dwLParam is the new row's handle: " << events[0];
    std::vector<std::string> rows;
    Quiet([&] {
        // Index 0 is called first, with its result ignored, before the walk from 1. Indexes run up
        // to 10 and stop at the first empty answer, giving the rows in order: "1", "2" and the new
        // "9".
        c.Call("EnumTableEntry", {Variant(std::string_view(kEntry)), Variant(LONG(0))});
        for (LONG i = 1; i <= 10; ++i) {
            const std::string index = c.Call("EnumTableEntry", {Variant(std::string_view(kEntry)), Variant(i)});
            if (index.empty()) break;
            rows.push_back(index);
        }
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2", "9"}));
    EXPECT_EQ(c.Call("DeleteTableEntry", {Variant(std::string_view(kEntry)), Variant(std::string_view("9"))}),
              "TRUE");
    EXPECT_EQ(c.Call("DeleteTableEntry", {Variant(std::string_view(kEntry)), Variant(std::string_view("42"))}),
              "FALSE")
        << "no such row: the member's answer";
    walk = Tool("snmpwalk", "public", {kEntry});
    EXPECT_EQ(walk.out.find("." + kEntry + ".2.9 ="), std::string::npos) << walk.out;

    // Another client comes and goes: SystemCallback 2, then 3.
    c.clear();
    // vendraset -c connects as another client and leaves, which the control sees as two
    // SystemCallback events.
    const auto set = qvtest::Run({qvtest::BinPath("vendraset"), "-c"}, {}, std::chrono::seconds(30));
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
    events = c.WaitFor(2);
    ASSERT_EQ(events.size(), 2u) << set.out;
    EXPECT_EQ(events[0].rfind("SystemCallback ", 0), 0u) << events[0];
    // The last eight characters are " 16384 2", the final two arguments; the leaving client gives
    // " 16384 3".
    EXPECT_EQ(events[0].substr(events[0].size() - 8), " 16384 2") << events[0];
    EXPECT_EQ(events[1].substr(events[1].size() - 8), " 16384 3") << events[1];

    // An OID the server does not serve.
    c.clear();
    // Starts at 5 so the check below proves a failed GetDataHandle writes 0 back through the
    // reference.
    LONG none = 5;
    Quiet([&] {
        EXPECT_EQ(c.Call("GetDataHandle", {Ref(&none), Variant(std::string_view("1.3.6.1.4.1.32473.77.1"))}),
                  "FALSE");
    });
    EXPECT_EQ(none, 0);
    events = c.events();
    ASSERT_EQ(events.size(), 1u);
    // The unserved OID raises one Error event whose number is 310.
    EXPECT_EQ(events[0].rfind("Error 310 ", 0), 0u) << events[0];
}

TEST_F(HostedAgent, ScriptPublishesARowAndRefreshesAValueOnAGet) {
    // &h names a script variable that receives GetDataHandle's out-parameter. The on line,
    // filtered to the frequency OID, calls SetValueH with 1234 whenever that PreresolveCallback
    // fires, so the value is set before the Get is answered.
    const std::string script = "create " + std::string(kProgId) +
                               "\n"
                               "set Subtree \"" + kRoot + "\"\n"
                               "set Module \"QUORVIX-QVBEEP-MIB\"\n"
                               "call InitAgent \"scripted\"\n"
                               "call SetTableValue \"" + kEntry + "\" \"4\" 2 \"four\"\n"
                               "call GetDataHandle &h \"" + kFrequency + "\"\n"
                               "on PreresolveCallback \"" + kFrequency + "\" call SetValueH &h 1234\n"
                               "call RegisterCallback &h 64\n"
                               "wait PreresolveCallback 1 10\n";
    qvtest::Child host({qvtest::BinPath("vendraxhost")});
    host.write(script);
    // Once the subscription is in place, a Get reads the refreshed value.
    std::string got;
    // 600 rounds of 100 ms allow a minute. The snmpget runs only once the host has printed the
    // RegisterCallback result, since an earlier Get would not fire the handler.
    for (int i = 0; i < 600 && got.find("1234") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (host.out().find("RegisterCallback = true") == std::string::npos) continue;
        got = Tool("snmpget", "public", {kFrequency + ".0"}).out;
    }
    EXPECT_NE(got.find("INTEGER: 1234"), std::string::npos) << got << host.out() << host.err();
    // Closing standard input ends the script; the host must then exit with 0 and have printed each
    // step's result.
    host.closeInput();
    EXPECT_EQ(host.wait(std::chrono::seconds(20)), 0) << host.out() << host.err();
    EXPECT_NE(host.out().find("\nSetTableValue = true\n"), std::string::npos) << host.out();
    EXPECT_NE(host.out().find("\n&h = "), std::string::npos) << host.out();
    // Row "4" published by the script is still served at column 2 when the host is gone.
    EXPECT_NE(Tool("snmpget", "public", {kEntry + ".2.4"}).out.find("four"), std::string::npos);
    EXPECT_NE(host.out().find("\nevent PreresolveCallback \"" + kFrequency + "\""), std::string::npos)
        << host.out();
}

// Scripts end, each destroying its control and with it the connection,
// while other clients come and go (the other scripts among them): the
// server's system events keep arriving on the client library's worker
// thread during each teardown.
TEST_F(HostedAgent, ScriptsEndCleanlyWhileOtherClientsComeAndGo) {
    const std::string script = "create " + std::string(kProgId) +
                               "\n"
                               "set Subtree \"" + kRoot + "\"\n"
                               "set Module \"QUORVIX-QVBEEP-MIB\"\n"
                               "call InitAgent \"racer\"\n"
                               "call GetDataHandle &h \"" + kFrequency + "\"\n"
                               "call RegisterCallback &h 64\n";
    // The churn thread runs vendraset clients until `done` is set. It checks the flag only between
    // runs, so the join below can wait for one run, up to its 30 s limit.
    std::atomic<bool> done{false};
    std::thread churn([&done] {
        for (int i = 0; i < 100000 && !done; ++i)
            qvtest::Run({qvtest::BinPath("vendraset"), "-c"}, {}, std::chrono::seconds(30));
    });
    // Five rounds of three concurrent hosts. Each host first waits for a SystemCallback, so churn
    // traffic is arriving while its input is closed and its control torn down.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<qvtest::Child>> hosts;
        for (int i = 0; i < 3; ++i) {
            hosts.push_back(std::make_unique<qvtest::Child>(std::vector<std::string>{qvtest::BinPath("vendraxhost")}));
            hosts.back()->write(script);
        }
        for (auto& host : hosts)
            EXPECT_TRUE(host->waitForOutput("\nevent SystemCallback ", std::chrono::seconds(60))) << host->out() << host->err();
        for (auto& host : hosts) host->closeInput();
        for (auto& host : hosts) EXPECT_EQ(host->wait(), 0) << "round " << round << ": " << host->err();
        // Stops after the first failing round so the remaining rounds do not pile up timeouts.
        if (HasFailure()) break;
    }
    done = true;
    churn.join();
}

TEST_F(HostedAgent, SendV1TrapReachesTheTrapReceiverWithItsBindings) {
    // Port 0 is given to the receiver; port() reports where it listens, and that value reaches the
    // agent through QUORVIX_SNMP_TRAP_PORT, set before the container exists.
    qvtest::Snmptrapd trapd(0, "TRAP v%s community %u enterprise %N generic %w: %V|%v\n");
    ASSERT_TRUE(trapd.started()) << trapd.err();
    qvtest::ScopedEnv trapPort("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapd.port()).c_str());

    Container c;
    c.Set("Subtree", Variant(std::string_view(kRoot)));
    c.Set("Module", Variant(std::string_view("QUORVIX-QVBEEP-MIB")));
    Quiet([&] {
        ASSERT_EQ(c.Call("InitAgent", {Variant(std::string_view("trapper"))}), "TRUE");
        // The frequency is set to 2500 and then bound, so the trap carries it as its only binding.
        EXPECT_EQ(c.Call("SetValue", {Variant(std::string_view(kFrequency)), Variant(LONG(2500))}), "TRUE");
        EXPECT_EQ(c.Call("SetBinding", {Variant(std::string_view(kFrequency))}), "TRUE");
        // AgentIP and Type have no effect.
        EXPECT_EQ(c.Call("SendV1Trap", {Variant(std::string_view("127.0.0.1")), Variant(std::string_view("10.1.2.3")),
                                        Variant(std::string_view("hostcomm")), Variant(std::string_view(kRoot)),
                                        Variant(LONG(3))}),
                  "TRUE");
    });
    EXPECT_TRUE(trapd.waitForOutput("TRAP v0", std::chrono::seconds(60))) << trapd.out();
    // The receiver sees a version-1 trap with the community and enterprise from the SendV1Trap
    // arguments, generic type 6, and the bound frequency as INTEGER 2500.
    EXPECT_NE(trapd.out().find("TRAP v0 community hostcomm enterprise ." + kRoot + " generic 6: ." + kFrequency +
                               " = INTEGER: 2500"),
              std::string::npos)
        << trapd.out();
}

}  // namespace
