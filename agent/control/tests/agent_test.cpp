// CSnmpAgent without an agent server, and against the fake server end of
// the command window: the start-up sequence and its failures, the OID-text
// cache, and the routing of callbacks to C callbacks and control events.
#include "eventlog.h"

#include <mibkit.h>
#include <vendrax.h>

#include <testsupport/fakeserver.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using vdxtest::Event;
using vdxtest::EventLog;

// The subtree Startup opens; its eight sub-identifiers are the prefix that the fake server's
// Answer counts against when it tells scalars from table entries.
const std::string kRoot = "1.3.6.1.4.1.32473.3";
// Twelve sub-identifiers ending in 0, so Answer gives it the data handle 0x300 + 0 = 0x300.
const std::string kScalar = kRoot + ".1.2.2.0";
// Eleven sub-identifiers with 3 at index 9 (the ".3" after the root's eight and ".1"), which is
// exactly the shape Answer refuses as data and answers as a table entry.
const std::string kEntry = kRoot + ".1.3.1";

// No agent server runs here, so Startup goes as far as the client library lets it, and every error
// reaches log_ as an Error event on its control.
class AgentAlone : public ::testing::Test {
protected:
    // Startup's trace, and its result.
    std::pair<std::string, int> StartupTrace(CSnmpAgent& agent, const std::string& module) {
        ::testing::internal::CaptureStdout();
        // Startup prints each step to stdout, so the capture around it yields the step trace that
        // the tests compare whole.
        const int ok = agent.Startup(kRoot, module, log_.control(), "control test");
        return {::testing::internal::GetCapturedStdout(), ok};
    }

    qvtest::IsolatedSystem sys_;
    // The variable holds for the fixture's lifetime, so MbkLoadModule inside Startup can find
    // "QUORVIX-TEST-MIB".
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    EventLog log_;
};

TEST_F(AgentAlone, StartupWithoutServerReportsTheClientLibrarysError) {
    CSnmpAgent agent;
    const auto [trace, ok] = StartupTrace(agent, "QUORVIX-TEST-MIB");
    EXPECT_EQ(ok, FALSE);
    // The module loads before WsvdStartup, so the failure comes after the module is already
    // loaded; Cleanup below must unload it.
    EXPECT_EQ(trace,
              "\nNotification handle \nmessage 129\nmessage 1\nSnmpStartup \nMbkLoadModule \nWsvdStartup "
              "\n<ERROR> 305 Failed while trying to connect the agent\nForced exit");
    // One Error event carries the code in both data and lParam, and the full message text in oid.
    const auto errors = log_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].data, 305);
    EXPECT_EQ(errors[0].lParam, 305);  // Scode
    EXPECT_EQ(errors[0].oid, "305 Failed while trying to connect the agent");

    // The window is still there: a second start fails at the first step.
    CSnmpAgent second;
    const auto [again, ok2] = StartupTrace(second, "QUORVIX-TEST-MIB");
    EXPECT_EQ(ok2, FALSE);
    // This failure happens before any numbered error, so the event below carries data 0 and only
    // the text.
    EXPECT_EQ(again, "\nNotification handle \n\nCan not allocate a window handle.\nTerminating.\nexit");
    ASSERT_EQ(log_.errors().size(), 2u);
    EXPECT_EQ(log_.errors()[1].data, 0);
    EXPECT_EQ(log_.errors()[1].oid, "Can not allocate a window handle.");

    ::testing::internal::CaptureStdout();
    // Cleanup succeeds on the agent whose start failed, and it closes the subtree on its way out.
    EXPECT_EQ(agent.Cleanup(), TRUE);
    const std::string cleanup = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(cleanup.find("\nWsvdCloseSubtree "), std::string::npos);
    // 13 is the length of "\nNormal exit.": one newline and twelve characters.
    EXPECT_EQ(cleanup.substr(cleanup.size() - 13), "\nNormal exit.");
    // The module Startup loaded was unloaded: it loads again.
    EXPECT_TRUE(MbkLoadModule("QUORVIX-TEST-MIB"));
    // Unloading again leaves the module as the test found it.
    EXPECT_TRUE(MbkUnloadModule("QUORVIX-TEST-MIB"));
}

// Loading fails before WsvdStartup is reached, so the code and text come from mibkit rather than
// from the connection.
TEST_F(AgentAlone, UnloadableModuleReportsMibkitsCodeAndText) {
    CSnmpAgent agent;
    const auto [trace, ok] = StartupTrace(agent, "QUORVIX-NO-SUCH-MIB");
    EXPECT_EQ(ok, FALSE);
    ASSERT_EQ(log_.errors().size(), 1u);
    const Event e = log_.errors()[0];
    char text[512] = {};
    // The text is looked up from the event's own lParam, so the test needs no fixed code for an
    // unknown module; the zeroed 512-byte buffer keeps the result terminated.
    ASSERT_TRUE(MbkGetErrorText(DWORD(e.lParam), text, sizeof text));
    EXPECT_NE(e.lParam, 0);
    EXPECT_EQ(e.oid, text);
    EXPECT_EQ(trace, "\nNotification handle \nmessage 129\nmessage 1\nSnmpStartup \nMbkLoadModule \n<ERROR> " + std::string(text) +
                         "\nForced exit");
    ::testing::internal::CaptureStdout();
    // Cleanup still runs after the failed start; its trace is captured and dropped.
    agent.Cleanup();
    ::testing::internal::GetCapturedStdout();
}

// Each member is called before Startup and must return its zero or empty result. Out-parameters
// are preset to non-zero values so that the test proves they are cleared rather than left alone.
TEST_F(AgentAlone, MembersBeforeStartupFailWithoutCrashing) {
    CSnmpAgent agent(log_.control());
    EXPECT_EQ(agent.GetDataHandle("not an oid"), 0u);
    EXPECT_EQ(agent.GetDataHandle(nullptr), 0u);
    EXPECT_EQ(agent.GetDataHandle(kScalar.c_str()), 0u);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(agent.GetValue(kScalar.c_str(), nullptr), FALSE);
    EXPECT_EQ(agent.GetValue(DataHandle(0), &v), FALSE);
    EXPECT_EQ(agent.SetValue(kScalar.c_str(), static_cast<const BYTE*>(nullptr), 3), FALSE);
    EXPECT_EQ(agent.SendTrap("127.0.0.1", nullptr, "1.3.6.1.4.1.32473", 0), FALSE);
    // Preset to 77, so the check below shows that EnumSubtree writes 0.
    SubtreeHandle subtree = 77;
    EXPECT_EQ(agent.EnumSubtree(1, &subtree), "");
    EXPECT_EQ(subtree, 0u);
    // All seven start at 1 and file at "x"; after the call each must be 0 or empty.
    long numbers[7] = {1, 1, 1, 1, 1, 1, 1};
    CString file = "x";
    EXPECT_EQ(agent.EnumClients(1, &numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4], &numbers[5],
                                &numbers[6], file),
              "");
    EXPECT_EQ(file, "");
    for (long n : numbers) EXPECT_EQ(n, 0);
    char tiny[4];
    // All four bytes start as 'x', so a '\0' at tiny[3] shows that GetLastError cut the text to
    // the buffer and terminated it inside it.
    std::memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(agent.GetLastError(0, tiny, sizeof tiny), TRUE);
    EXPECT_EQ(tiny[3], '\0');
    EXPECT_TRUE(log_.errors().empty());  // nothing parses before WinSNMP starts: quiet failures
}

// ---- Against the fake server

// A callback round's record for the agent the fake server connects (0x101).
CallbackRecord Cb(uint32_t event, uint32_t data, uint32_t cookie = 77, uint32_t instance = 0) {
    // Only agent 0x101 is fixed; the cookie defaults to 77 and the instance to 0, and the routing
    // test sets the instance to 0x4242 to tell the two apart in lParam.
    CallbackRecord r{};
    r.agent = 0x101;
    r.instance = instance;
    r.data = data;
    r.event = event;
    r.cookie = cookie;
    return r;
}

// Each test starts with a fake server whose commands are answered by Answer and an agent started
// against it. SetUp checks that the handles the fake hands out land in the static members of
// CSnmpAgent, CSnmpTable and CTableEntryInstance.
class AgentFake : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<qvtest::FakeServer>();
        // The handler must be in place before Startup, because Startup's connect and open-subtree
        // commands are filled by Answer.
        server_->SetHandler([this](uint32_t command, uint8_t* record, uint32_t& code) -> uint32_t {
            return Answer(command, record, code);
        });
        ::testing::internal::CaptureStdout();
        // On failure the captured trace becomes the assertion message.
        ASSERT_EQ(agent_.Startup(kRoot, "QUORVIX-TEST-MIB", log_.control(), "fake test"), TRUE)
            << ::testing::internal::GetCapturedStdout();
        const std::string trace = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(trace.find("\nWsvdOpenSubtree \nend startup"), std::string::npos) << trace;
        // The handles live in statics, so every CSnmpAgent in the process sees the same
        // connection.
        EXPECT_EQ(CSnmpAgent::m_hAgent, 0x101u);
        EXPECT_EQ(CSnmpAgent::m_hSubtree, 0x201u);
        EXPECT_EQ(CSnmpTable::m_hAgent, 0x101u);
        EXPECT_EQ(CTableEntryInstance::m_hSubtree, 0x201u);
        EXPECT_EQ(CTableEntryInstance::m_pParent, log_.control());
    }
    void TearDown() override {
        ::testing::internal::CaptureStdout();
        // Cleanup runs while the server still exists, so its commands reach the fake server before
        // it is reset.
        agent_.Cleanup();
        ::testing::internal::GetCapturedStdout();
        server_.reset();
    }

    // Data handles: 0x300 + the OID's last sub-identifier; the entry OID is
    // a table entry (0x401), not data.
    uint32_t Answer(uint32_t command, uint8_t* record, uint32_t& code) {
        // Returning 1 means success; returning 0 with code set makes the server refuse the command
        // with that code.
        if (command == CW_CONNECT_AGENT) reinterpret_cast<ConnectAgentRequest*>(record)->agent = 0x101;
        if (command == CW_OPEN_SUBTREE) reinterpret_cast<OpenSubtreeRequest*>(record)->subtree = 0x201;
        if (command == CW_GET_DATA_HANDLE) {
            auto* r = reinterpret_cast<GetDataHandleRequest*>(record);
            // kEntry (11 ids, ids[9] == 3) is refused with 310; kScalar has 12 ids and falls
            // through to a data handle.
            if (r->oid.length == 11 && r->oid.ids[9] == 3) {  // the entry
                code = 310;
                return 0;
            }
            // The handle is 0x300 plus the last sub-identifier: kScalar ends in 0, giving 0x300,
            // and a text ending in ".3" gives 0x303.
            r->data = 0x300 + r->oid.ids[r->oid.length - 1];
        }
        if (command == CW_GET_TABLE_ENTRY_HANDLE) reinterpret_cast<GetTableEntryHandleRequest*>(record)->tableEntry = 0x401;
        if (command == CW_GET_TABLE_DATA_HANDLE) {
            auto* r = reinterpret_cast<GetTableDataHandleRequest*>(record);
            // Columns 1 to 3 get 0x500 + column (column 2 gives 0x502); anything higher is refused
            // with 320.
            if (r->column > 3) {
                code = 320;
                return 0;
            }
            r->data = 0x500 + r->column;
        }
        return 1;
    }
    // Counts the commands of one kind that the fake server recorded, which shows whether a lookup
    // went to the server or was served from the cache.
    size_t Count(uint32_t command) {
        size_t n = 0;
        for (const auto& c : server_->Commands()) n += c.command == command;
        return n;
    }
    qvtest::IsolatedSystem sys_;
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    EventLog log_;
    std::unique_ptr<qvtest::FakeServer> server_;
    CSnmpAgent agent_;
};

TEST_F(AgentFake, CachedTextsAreAskedOnceAndEntryOidsEachTime) {
    const DataHandle scalar = agent_.GetDataHandle(kScalar.c_str());
    EXPECT_EQ(scalar, 0x300u);
    EXPECT_EQ(agent_.GetDataHandle(kScalar.c_str()), scalar);
    // The second lookup of the same text made no round trip.
    EXPECT_EQ(Count(CW_GET_DATA_HANDLE), 1u);

    // Texts sharing their first 500 characters are still different objects.
    std::string longA = kRoot, longB;
    while (longA.size() < 520) longA += ".4294967295";
    longB = longA + ".2";
    longA += ".3";
    EXPECT_EQ(agent_.GetDataHandle(longA.c_str()), 0x303u);
    EXPECT_EQ(agent_.GetDataHandle(longB.c_str()), 0x302u);
    // Each long text cost its own lookup, 1 + 2 = 3, and got its own handle from its last
    // sub-identifier.
    EXPECT_EQ(Count(CW_GET_DATA_HANDLE), 3u);

    // The data lookup is refused with 310 and a table-entry lookup gives 0x401; nothing is cached,
    // so two calls add two of each (3 to 5 data lookups), and the refusal fires no Error event.
    EXPECT_EQ(agent_.GetDataHandle(kEntry.c_str()), 0x401u);
    EXPECT_EQ(agent_.GetDataHandle(kEntry.c_str()), 0x401u);
    EXPECT_EQ(Count(CW_GET_DATA_HANDLE), 5u);
    EXPECT_EQ(Count(CW_GET_TABLE_ENTRY_HANDLE), 2u);
    EXPECT_TRUE(log_.errors().empty());
}

TEST_F(AgentFake, CellHandlesComeFromTheEntryHandle) {
    // The entry OID is turned into entry handle 0x401, which is sent with instance 0x402 and
    // column 2 to get 0x502.
    EXPECT_EQ(agent_.GetTableDataHandle(kEntry.c_str(), 0x402, 2), 0x502u);
    const auto cmds = server_->Commands();
    ASSERT_EQ(cmds.back().command, CW_GET_TABLE_DATA_HANDLE);
    GetTableDataHandleRequest r;
    // The last recorded command's raw record is copied out to check which entry and instance were
    // sent.
    std::memcpy(&r, cmds.back().record.data(), sizeof r);
    EXPECT_EQ(r.tableEntry, 0x401u);
    EXPECT_EQ(r.instance, 0x402u);
    EXPECT_TRUE(log_.errors().empty());

    ::testing::internal::CaptureStdout();
    // Column 9 is above 3, so the server refuses it with 320, which fires one Error event.
    EXPECT_EQ(agent_.GetTableDataHandle(kEntry.c_str(), 0x402, 9), 0u);
    EXPECT_EQ(agent_.GetTableDataHandle("x", 0x402, 1), 0u);  // quietly
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(log_.errors().size(), 1u);
    EXPECT_EQ(log_.errors()[0].data, 320);
}

// A second object made while connected shares the statics and can serve lookups, and its
// destructor alone sends the disconnect.
TEST_F(AgentFake, AnAgentMadeWhileConnectedKeepsTheConnectionItsEndEndsIt) {
    {
        CSnmpAgent other;
        EXPECT_EQ(CSnmpAgent::m_hAgent, 0x101u);
        EXPECT_EQ(CSnmpAgent::m_hSubtree, 0x201u);
        EXPECT_EQ(other.GetDataHandle(kScalar.c_str()), 0x300u);  // the shared connection serves it
        ::testing::internal::CaptureStdout();
    }
    ::testing::internal::GetCapturedStdout();
    // One connection per process: any object's end is the connection's end.
    EXPECT_EQ(Count(CW_DISCONNECT_AGENT), 1u);
    smiOID oid{0, nullptr};
    // WinSNMP is started here only so SnmpStrToOid can build the OID; after the disconnect the
    // fake server gives no data handle for the handles the statics now hold.
    ASSERT_NE(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    ASSERT_NE(SnmpStrToOid(kScalar.c_str(), &oid), 0u);
    EXPECT_EQ(WsvdGetDataHandle(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, &oid), 0u);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
    SnmpCleanup();
}

// Written by CountingCallback so the test can see how often it ran and which data handle it got.
LONG g_cCalls = 0;
DWORD g_cData = 0;
// The third argument is the data handle from the callback record.
int CountingCallback(DWORD, DWORD, DWORD data, DWORD, DWORD, DWORD) {
    ++g_cCalls;
    g_cData = data;
    return 7;
}

TEST_F(AgentFake, CallbacksGoToTheirRegistrationOrTheFirstAsEventsOnTheWorkerThread) {
    // The control gets the scalar's events; handle 0x355 goes to the C callback.
    const DataHandle scalar = agent_.GetDataHandle(kScalar.c_str());  // 0x300, cached with its text
    ASSERT_EQ(agent_.RegisterCallback(scalar, EVT_PRE_GET | EVT_POST_SET, nullptr, log_.control()), 1);
    ASSERT_EQ(agent_.RegisterCallback(0x355, EVT_GET, &CountingCallback, nullptr), 1);

    struct Route {
        uint32_t flag;
        const char* event;
        bool lastIsRow;
    };
    // Each flag must become exactly one event of the named kind; lastIsRow marks the one kind
    // whose lParam is the record's instance (0x4242) instead of the cookie (77).
    const Route routes[] = {
        {0x40, "PreresolveCallback", false},  {0x80, "PreresolveCallback", false},
        {0x100, "PreresolveCallback", false}, {0x200, "PreresolveCallback", false},
        {0x400, "PostresolveCallback", false}, {0x800, "PostresolveCallback", false},
        {0x1000, "PostresolveCallback", false}, {0x2000, "PostresolveCallback", false},
        {EVT_SYSTEM, "SystemCallback", false}, {EVT_CREATE_ENTRY, "CreateEntryCallback", true},
        {EVT_GET, "Callback", false},         {EVT_SET, "Callback", false},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.flag);
        // Cleared each round, so exactly one event per flag is expected.
        log_.clear();
        const auto a = server_->Callback(Cb(r.flag, scalar, 77, 0x4242));
        EXPECT_TRUE(a.answered);
        const auto events = log_.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, r.event);
        // The OID text is found from the handle alone, since the record carries only the data
        // handle.
        EXPECT_EQ(events[0].oid, kScalar);
        EXPECT_EQ(events[0].data, long(scalar));
        EXPECT_EQ(events[0].message, 0);
        EXPECT_EQ(events[0].wParam, long(r.flag));
        EXPECT_EQ(events[0].lParam, r.lastIsRow ? 0x4242 : 77);
        // Events arrive on a thread other than the test's.
        EXPECT_NE(events[0].thread, std::this_thread::get_id());
    }

    // Its own registration: the C callback, no event.
    log_.clear();
    g_cCalls = 0;
    // 0x355's own registration runs CountingCallback with data 0x355 and fires no event.
    server_->Callback(Cb(EVT_GET, 0x355));
    EXPECT_EQ(g_cCalls, 1);
    EXPECT_EQ(g_cData, 0x355u);
    // Unknown handles go to the first registration, with no OID text.
    server_->Callback(Cb(EVT_SET, 0x999));
    ASSERT_EQ(log_.events().size(), 1u);
    EXPECT_EQ(log_.events()[0].oid, "");
    EXPECT_EQ(log_.events()[0].data, 0x999);
    EXPECT_EQ(g_cCalls, 1);

    // Registering a handle again replaces its registration.
    ASSERT_EQ(agent_.RegisterCallback(scalar, EVT_PRE_GET, &CountingCallback, nullptr), 1);
    log_.clear();
    server_->Callback(Cb(EVT_PRE_GET, scalar));
    EXPECT_EQ(g_cCalls, 2);
    EXPECT_TRUE(log_.events().empty());
}

// Cleanup is called from inside the event handler and must refuse; a later Cleanup from the test
// thread succeeds and drops every registration.
TEST_F(AgentFake, CleanupInsideACallbackIsRefusedAndAfterwardsNothingIsDelivered) {
    const DataHandle scalar = agent_.GetDataHandle(kScalar.c_str());
    ASSERT_EQ(agent_.RegisterCallback(scalar, EVT_PRE_GET, nullptr, log_.control()), 1);
    std::atomic<int> inside{-1};
    // Runs on the callback thread during delivery, which is the case Cleanup must refuse.
    log_.onCallback = [&](const Event&) { inside = agent_.Cleanup(); };
    ASSERT_TRUE(server_->Callback(Cb(EVT_PRE_GET, scalar)).answered);
    EXPECT_EQ(inside, FALSE);
    log_.onCallback = nullptr;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(agent_.Cleanup(), TRUE);
    ::testing::internal::GetCapturedStdout();
    // The registrations went with the connection.
    log_.clear();
    // AgentCallback is called directly with the same six values a callback round carries; with no
    // registrations it returns 0 and fires nothing.
    EXPECT_EQ(CSnmpAgent::AgentCallback(0x101, 0, scalar, 0, EVT_PRE_GET, 0), 0);
    EXPECT_TRUE(log_.events().empty());
}

// A host lets its control go while the server keeps sending system events
// (clients coming and going): each callback either fires on the live
// control or finds nothing, and the control ends once, on the host's
// thread, where its end also ends the connection.
// Connected, but the server refuses the subtree: the start failed, and
// says why; the connection stays for Cleanup to end.
TEST(ControlStart, ARefusedSubtreeFailsInitAgentWithTheServersError) {
    qvtest::IsolatedSystem sys;
    qvtest::ScopedEnv mibPath("QUORVIX_MIB_PATH", QV_TEST_MIB_PATH);
    qvtest::FakeServer server;
    // Only the open-subtree command is refused, with 311; all other commands get the fake server's
    // default answer, so the connection succeeds.
    server.SetHandler([](uint32_t command, uint8_t* record, uint32_t& code) -> uint32_t {
        if (command == CW_OPEN_SUBTREE) {
            code = 311;
            return 0;
        }
        return qvtest::FakeServer::DefaultAnswer(command, record);
    });
    {
        EventLog log;
        CVDFrameworkXCtrl* control = log.control();
        // InitAgent starts from the subtree and module stored on the control.
        control->m_Subtree = kRoot;
        control->m_Module = "QUORVIX-TEST-MIB";
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(control->InitAgent("refused"), FALSE);
        const std::string trace = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(trace.ends_with("\nWsvdOpenSubtree \n<ERROR> 311 Bad subtree handle specified\nForced exit"))
            << trace;
        // After the failure the control holds no handles, although the connection itself is still
        // up.
        EXPECT_EQ(control->m_hAgent, 0);
        EXPECT_EQ(control->m_hSubtree, 0);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].data, 311);
        EXPECT_EQ(errors[0].oid, "311 Bad subtree handle specified");
        ::testing::internal::CaptureStdout();
        // Ending the connection is left to this explicit Cleanup.
        EXPECT_EQ(control->Agent().Cleanup(), TRUE);
        ::testing::internal::GetCapturedStdout();
    }
    size_t disconnects = 0;
    for (const auto& c : server.Commands()) disconnects += c.command == CW_DISCONNECT_AGENT;
    // At least one disconnect must have reached the server; more than one is accepted.
    EXPECT_GE(disconnects, 1u);
}

TEST(ControlTeardown, ReleasedWhileTheServerCallsBackEndsOnceOnTheHostsThread) {
    qvtest::IsolatedSystem sys;
    qvtest::ScopedEnv mibPath("QUORVIX_MIB_PATH", QV_TEST_MIB_PATH);
    // Forty runs repeat the race between releasing the control and incoming callbacks. Each run
    // builds a fresh server, control and event sink.
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        qvtest::FakeServer server;
        CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
        control->m_Subtree = kRoot;
        control->m_Module = "QUORVIX-TEST-MIB";
        qvole::CEventSink* sink = qvole::CEventSink::Create();
        std::atomic<int> fired{0};
        // The sink counts SystemCallback events so the test knows callbacks are reaching the live
        // control before it lets go.
        ASSERT_TRUE(sink->BindTo(control->GetUnknown()));
        sink->On("SystemCallback", [&fired](VARIANT*, UINT) { ++fired; });
        ASSERT_EQ(sink->Advise(control->GetUnknown()), S_OK);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(control->InitAgent("teardown"), TRUE) << ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(control->Agent().RegisterCallback(0x300, EVT_PRE_GET, nullptr, control), 1);

        std::atomic<bool> released{false};
        std::thread clients([&] {
            // The client thread keeps sending client-connected system callbacks until released is
            // set or 1000 rounds pass.
            for (int i = 0; i < 1000 && !released; ++i) server.Callback(Cb(EVT_SYSTEM, 0x77, SYS_CLIENT_CONNECTED), 100);
        });
        // Waiting for one delivered event ensures the releases below happen while callbacks are
        // still coming.
        EXPECT_TRUE(qvtest::WaitUntil([&] { return fired > 0; }));
        sink->Unadvise();
        sink->Release();
        control->Release();
        // Set only after the control's last Release, so callbacks keep arriving throughout the
        // release.
        released = true;
        clients.join();
        const std::string trace = ::testing::internal::GetCapturedStdout();
        // The control's end must also end the connection, and on this thread, since only this
        // thread's stdout is captured.
        EXPECT_TRUE(trace.ends_with("\nNormal exit.")) << "the connection ends on this thread: " << trace;
        // No control objects may outlive their run.
        EXPECT_EQ(qvole::COleControl::LiveObjects(), 0);
    }
}

TEST_F(AgentFake, SubscriptionFailureFiresErrorAndKeepsTheRegistration) {
    server_->SetHandler([this](uint32_t command, uint8_t* record, uint32_t& code) -> uint32_t {
        // Only the data-options command is refused, with 314, so the registration step that
        // subscribes fails while the other commands still succeed.
        if (command == CW_SET_DATA_OPTIONS) {
            code = 314;
            return 0;
        }
        return Answer(command, record, code);
    });
    ::testing::internal::CaptureStdout();
    // Both forms report failure; only the form given a control fires an Error event.
    EXPECT_EQ(agent_.RegisterCallback(0x300, EVT_PRE_GET, nullptr, log_.control()), 0);
    EXPECT_EQ(agent_.RegisterCallback(0x300, EVT_PRE_GET), 0);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(log_.errors().size(), 1u);  // the subscribe-only form fires nothing
    EXPECT_EQ(log_.errors()[0].data, 314);
    log_.clear();
    // The registration was kept despite the failure, so a pre-get callback still reaches the
    // control as a PreresolveCallback.
    server_->Callback(Cb(EVT_PRE_GET, 0x300));
    ASSERT_EQ(log_.events().size(), 1u);
    EXPECT_EQ(log_.events()[0].name, "PreresolveCallback");
}

}  // namespace
