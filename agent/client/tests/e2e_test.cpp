// This process as an agent application: the SNMP service daemon runs the
// agent server in its own process, this test publishes data through the
// client library, and net-snmp's tools read and write it.
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kRoot = ".1.3.6.1.4.1.32473.3";
const std::string kRW = kRoot + ".1.2";
const std::string kEntry = kRoot + ".1.3.1";
const std::string kRowEntry = kRoot + ".1.4.1";

using Ids = std::vector<smiUINT32>;
Ids TestOid(std::initializer_list<smiUINT32> tail) {
    Ids o = {1, 3, 6, 1, 4, 1, 32473, 3};
    o.insert(o.end(), tail);
    return o;
}
smiOID Oid(Ids& ids) { return smiOID{smiUINT32(ids.size()), ids.data()}; }

struct Call {
    AgentHandle agent;
    TableEntryInstanceHandle row;
    DWORD data, event, cookie;
};
std::mutex g_callsLock;
std::vector<Call> g_calls;
std::atomic<int> g_refreshes{0};
std::atomic<AgentHandle> g_agent{0};
std::atomic<SubtreeHandle> g_subtree{0};

LONG OnEvent(AgentHandle agent, TableEntryInstanceHandle row, DWORD data, UINT, DWORD event, DWORD cookie) {
    {
        std::lock_guard<std::mutex> lk(g_callsLock);
        g_calls.push_back(Call{agent, row, data, event, cookie});
    }
    if (event == EVT_PRE_GET) {
        // Refresh the value the manager is about to read.
        const std::string text = "fresh " + std::to_string(++g_refreshes);
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        v.value.string = smiOCTETS{smiUINT32(text.size()), (smiBYTE*)text.data()};
        WsvdSetData(agent, g_subtree, data, &v);
    }
    return 0;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(g_callsLock);
    return g_calls;
}

class VendracliDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.registerAgent();
        daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "the test module", "QUORVIX-TEST-MIB"});
        ASSERT_TRUE(daemon_.start(QV_CLIENT_TEST_MIB_PATH));
        {
            std::lock_guard<std::mutex> lk(g_callsLock);
            g_calls.clear();
        }
        g_refreshes = 0;

        ASSERT_EQ(WsvdStartup(), 1) << WsvdGetLastError() << "\n" << daemon_.child().err() << daemon_.child().out();
        agent_ = WsvdConnectAgent("client e2e", nullptr, 0, &OnEvent);
        ASSERT_NE(agent_, 0u) << WsvdGetLastError();
        Ids root = TestOid({});
        smiOID r = Oid(root);
        subtree_ = WsvdOpenSubtree(agent_, &r);
        ASSERT_NE(subtree_, 0u) << WsvdGetLastError();
        g_agent = agent_;
        g_subtree = subtree_;
    }
    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(WsvdDisconnectAgent(agent_), 1) << WsvdGetLastError();
        }
        EXPECT_EQ(WsvdCleanup(), 1);
        // How the daemon stops is its own tests' business; the child is
        // ended by id if it is still there.
        daemon_.stop();
    }
    qvtest::RunResult Tool(const std::string& tool, const std::string& community,
                           const std::vector<std::string>& args) {
        return qvtest::RunManagerTool(tool, daemon_.endpoint(), args, tmp_.path(), {.community = community});
    }

    qvtest::IsolatedSystem sys_;
    qvtest::TempDir tmp_;
    qvtest::AgentDaemon daemon_;
    AgentHandle agent_ = 0;
    SubtreeHandle subtree_ = 0;
};

TEST_F(VendracliDaemon, PreGetCallbackRefreshesTheValueThatGetReturns) {
    Ids oid = TestOid({1, 2, 2});
    smiOID o = Oid(oid);
    const DataHandle data = WsvdGetDataHandle(agent_, subtree_, &o);
    ASSERT_NE(data, 0u) << WsvdGetLastError();
    ASSERT_EQ(WsvdSetDataOptions(agent_, subtree_, data, EVT_PRE_GET | EVT_POST_GET, 1234), 1) << WsvdGetLastError();
    DWORD mask = 0, cookie = 0;
    ASSERT_EQ(WsvdGetDataOptions(agent_, subtree_, data, &mask, &cookie), 1);
    EXPECT_EQ(mask, EVT_PRE_GET | EVT_POST_GET);
    EXPECT_EQ(cookie, 1234u);

    for (int i = 1; i <= 2; ++i) {
        auto r = Tool("snmpget", "public", {kRW + ".2.0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(kRW + ".2.0 = STRING: \"fresh " + std::to_string(i) + "\""), std::string::npos)
            << r.out;
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].event, EVT_PRE_GET);
    EXPECT_EQ(calls[1].event, EVT_POST_GET);
    EXPECT_EQ(calls[0].data, data);
    EXPECT_EQ(calls[0].row, 0u);
    EXPECT_EQ(calls[0].cookie, 1234u);

    // The application reads back what it wrote in its callback.
    smiVALUE v{};
    ASSERT_EQ(WsvdGetData(agent_, subtree_, data, &v), 1);
    EXPECT_EQ(std::string((const char*)v.value.string.ptr, v.value.string.len), "fresh 2");
    EXPECT_EQ(WsvdFreeDescriptor(v.syntax, &v), 1);
}

TEST_F(VendracliDaemon, RowsAppearOnceEnabledInInstanceOrder) {
    Ids entry = TestOid({1, 3, 1});
    smiOID e = Oid(entry);
    TableEntryHandle table = 0;
    for (smiUINT32 n : {3u, 1u, 2u}) {
        Ids inst = {n};
        smiOID i = Oid(inst);
        TableEntryInstanceHandle row = 0;
        table = WsvdAddTableEntry(agent_, subtree_, 0, &e, &i, &row);
        ASSERT_NE(table, 0u) << WsvdGetLastError();
        ASSERT_NE(row, 0u);
        const DataHandle descr = WsvdGetTableDataHandle(agent_, subtree_, table, 2, row);
        ASSERT_NE(descr, 0u) << WsvdGetLastError();
        const std::string text = "row " + std::to_string(n);
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        v.value.string = smiOCTETS{smiUINT32(text.size()), (smiBYTE*)text.data()};
        ASSERT_EQ(WsvdSetData(agent_, subtree_, descr, &v), 1) << WsvdGetLastError();
        smiOID got{};
        smiVALUE back{};
        ASSERT_EQ(WsvdGetDataEx(agent_, descr, &got, &back), 1);
        EXPECT_EQ(Ids(got.ptr, got.ptr + got.len), TestOid({1, 3, 1, 2, n}));
        WsvdFreeDescriptor(SNMP_SYNTAX_OID, &got);
        WsvdFreeDescriptor(back.syntax, &back);
    }
    Ids again = {2};
    smiOID a = Oid(again);
    TableEntryInstanceHandle dup = 0;
    EXPECT_EQ(WsvdAddTableEntry(agent_, subtree_, 0, &e, &a, &dup), 0u);
    EXPECT_EQ(WsvdGetLastError(), 319u);

    auto walk = Tool("snmpwalk", "public", {kEntry});
    EXPECT_EQ(walk.out.find("row "), std::string::npos) << "rows not enabled are invisible:\n" << walk.out;

    // Enumerate them and enable each.
    TableEntryInstanceInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(WsvdEnumTableEntryInstance(agent_, 0, table, &info), 1) << WsvdGetLastError();
    int rows = 0;
    for (DWORD n = 1; n <= 10; ++n) {
        info.size = sizeof info;
        if (!WsvdEnumTableEntryInstance(agent_, n, table, &info)) {
            EXPECT_EQ(WsvdGetLastError(), 325u);
            break;
        }
        ++rows;
        EXPECT_EQ(info.creator, agent_);
        EXPECT_EQ(info.instanceOid.length, 1u);
        ASSERT_EQ(WsvdSetTableEntryOptions(agent_, subtree_, table, info.instance, WSVD_ROW_ENABLED), 1);
        DWORD options = 0;
        ASSERT_EQ(WsvdGetTableEntryOptions(agent_, subtree_, table, info.instance, &options), 1);
        EXPECT_EQ(options & WSVD_ROW_ENABLED, WSVD_ROW_ENABLED);
    }
    EXPECT_EQ(rows, 3);

    walk = Tool("snmpwalk", "public", {kEntry + ".2"});
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    const size_t one = walk.out.find(kEntry + ".2.1 = STRING: \"row 1\"");
    const size_t two = walk.out.find(kEntry + ".2.2 = STRING: \"row 2\"");
    const size_t three = walk.out.find(kEntry + ".2.3 = STRING: \"row 3\"");
    ASSERT_NE(one, std::string::npos) << walk.out;
    ASSERT_NE(two, std::string::npos) << walk.out;
    ASSERT_NE(three, std::string::npos) << walk.out;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
}

TEST_F(VendracliDaemon, SetOnAMissingRowCreatesItAndTellsTheSubscriber) {
    Ids entry = TestOid({1, 4, 1});
    smiOID e = Oid(entry);
    const TableEntryHandle table = WsvdGetTableEntryHandle(agent_, &e);
    ASSERT_NE(table, 0u) << WsvdGetLastError();
    ASSERT_EQ(WsvdSetDataOptions(agent_, subtree_, table, EVT_CREATE_ENTRY, 99), 1) << WsvdGetLastError();

    auto r = Tool("snmpset", "private", {kRowEntry + ".2.5", "s", "made by a manager"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    ASSERT_TRUE(qvtest::WaitUntil([] {
        for (const auto& c : Calls())
            if (c.event == EVT_CREATE_ENTRY) return true;
        return false;
    }));
    Call created{};
    for (const auto& c : Calls())
        if (c.event == EVT_CREATE_ENTRY) created = c;
    EXPECT_EQ(created.agent, agent_);
    EXPECT_EQ(created.data, table);
    EXPECT_EQ(created.cookie, 99u);
    ASSERT_NE(created.row, 0u);

    // The new row is the one the manager named, with the value it set.
    Ids inst = {5};
    smiOID i = Oid(inst);
    EXPECT_EQ(WsvdGetTableEntryInstanceHandle(agent_, table, &i), created.row);
    const DataHandle name = WsvdGetTableDataHandle(agent_, subtree_, table, 2, created.row);
    ASSERT_NE(name, 0u) << WsvdGetLastError();
    smiVALUE v{};
    ASSERT_EQ(WsvdGetData(agent_, subtree_, name, &v), 1);
    EXPECT_EQ(std::string((const char*)v.value.string.ptr, v.value.string.len), "made by a manager");
    WsvdFreeDescriptor(v.syntax, &v);
}

TEST_F(VendracliDaemon, EnumerationsAndBadHandles) {
    ClientInformation info{};
    info.size = sizeof info;
    ASSERT_EQ(WsvdEnumClient(agent_, 0, &info), 1) << WsvdGetLastError();
    info.size = sizeof info;
    ASSERT_EQ(WsvdEnumClient(agent_, 1, &info), 1) << WsvdGetLastError();
    EXPECT_EQ(info.client, agent_);
    EXPECT_STREQ(info.clientName, "client e2e");
    EXPECT_EQ(info.processId, GetCurrentProcessId());
    info.size = sizeof info;
    EXPECT_EQ(WsvdEnumClient(agent_, 2, &info), 0);
    EXPECT_EQ(WsvdGetLastError(), 325u);
    ClientInformation mine{};
    mine.size = sizeof mine;
    ASSERT_EQ(WsvdGetClientInformation(agent_, agent_, &mine), 1);
    EXPECT_EQ(mine.clientId, info.clientId);

    char text[128];
    SubtreeHandle subtree = 0;
    ASSERT_EQ(WsvdEnumSubtree(agent_, 0, text, sizeof text, &subtree), 1) << WsvdGetLastError();
    ASSERT_EQ(WsvdEnumSubtree(agent_, 1, text, sizeof text, &subtree), 1) << WsvdGetLastError();
    EXPECT_EQ(subtree, subtree_);
    EXPECT_GT(std::strlen(text), 0u);

    // Handles the server never issued, and an agent that left.
    Ids oid = TestOid({1, 2, 1});
    smiOID o = Oid(oid);
    EXPECT_EQ(WsvdGetDataHandle(agent_ + 1000, subtree_, &o), 0u);
    EXPECT_EQ(WsvdGetLastError(), 309u);
    smiVALUE v{};
    EXPECT_EQ(WsvdGetData(agent_, subtree_, 0x7777, &v), 0);
    EXPECT_EQ(WsvdGetLastError(), 314u);
    AgentHandle second = WsvdConnectAgent("second", nullptr, 0, nullptr);
    ASSERT_NE(second, 0u);
    ASSERT_EQ(WsvdDisconnectAgent(second), 1);
    EXPECT_EQ(WsvdGetDataHandle(second, subtree_, &o), 0u);
    EXPECT_EQ(WsvdGetLastError(), 309u);
}

// What a walk of the table's text column showed: the text of each row by
// instance, and the lines that do not fit (an OID out of order, a text that
// no application writes to that row; application A writes rows from
// A * 1000 + 1 as "appA row I round R").
struct TextColumn {
    std::map<smiUINT32, std::string> rows;
    std::string problems;
};

TextColumn ReadTextColumn(const std::string& out) {
    TextColumn c;
    const std::string prefix = kEntry + ".2.";
    size_t at = 0;
    smiUINT32 last = 0;
    while ((at = out.find(prefix, at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        at = end;
        const smiUINT32 instance = smiUINT32(std::strtoul(line.c_str() + prefix.size(), nullptr, 10));
        const size_t open = line.find("STRING: \""), close = line.rfind('"');
        const std::string text = open == std::string::npos ? "" : line.substr(open + 9, close - open - 9);
        const std::string app = "app" + std::to_string(instance / 1000);
        // A row may show before its first value.
        const bool fits = text.empty() || text.rfind(app + " row " + std::to_string(instance) + " round ", 0) == 0;
        if (instance <= last || !fits)
            c.problems += line + "\n";
        last = instance;
        c.rows[instance] = text;
    }
    return c;
}

constexpr int kWalkers = 4;

// The daemon lets as many requests into the agent server at once as there
// are walkers: beyond its limit a request waits only a short time for a
// place (then genErr), which a loaded machine may exceed.
class VendracliWalkedDaemon : public VendracliDaemon {
protected:
    void SetUp() override {
        qvtest::SetRegistryNumber(qvtest::AgentDaemon::kParametersKey, "AgentRequestLimit", kWalkers);
        VendracliDaemon::SetUp();
    }
};

// Several agent applications, each a process of its own on the one command
// window, add rows to one table and rewrite them while managers bulk-walk
// the table: every walk sees whole rows in order, and afterwards every
// value each application wrote reads back, through the client library in
// its own process and through SNMP.
TEST_F(VendracliWalkedDaemon, SeveralApplicationsWriteRowsWhileManagersWalk) {
    constexpr int kApps = 4, kRows = 100, kRounds = 5, kMostWalks = 25;
    std::vector<std::unique_ptr<qvtest::Child>> apps;
    for (int a = 0; a < kApps; ++a)
        apps.push_back(std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BinPath("vendracli_rowclient"), "app" + std::to_string(a), std::to_string(a * 1000 + 1),
            std::to_string(kRows), std::to_string(kRounds)}));
    std::atomic<bool> written{false};
    std::vector<std::string> walkProblems(kWalkers);
    std::vector<int> walks(kWalkers, 0);
    std::vector<std::thread> walkers;
    for (int w = 0; w < kWalkers; ++w)
        walkers.emplace_back([&, w] {
            qvtest::TempDir state;
            for (int k = 0; k < kMostWalks && !written; ++k, ++walks[w]) {
                const auto r = qvtest::RunManagerTool("snmpbulkwalk", daemon_.endpoint(), {kEntry + ".2"},
                                                      state.path(), {.extra = {"-Cr25"}});
                if (r.exitCode != 0) walkProblems[w] += "exit " + std::to_string(r.exitCode) + ": " + r.err;
                walkProblems[w] += ReadTextColumn(r.out).problems;
            }
        });
    for (auto& app : apps) {
        EXPECT_TRUE(app->waitForOutput("written", std::chrono::seconds(120))) << app->err();
    }
    written = true;
    for (auto& t : walkers) t.join();
    for (int w = 0; w < kWalkers; ++w) {
        EXPECT_EQ(walkProblems[w], "") << "walker " << w << " after " << walks[w] << " walks; the daemon said:\n"
                                       << daemon_.child().err();
    }

    const auto r = qvtest::RunManagerTool("snmpbulkwalk", daemon_.endpoint(), {kEntry + ".2"}, tmp_.path(),
                                          {.extra = {"-Cr25"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const TextColumn column = ReadTextColumn(r.out);
    EXPECT_EQ(column.problems, "");
    EXPECT_EQ(column.rows.size(), size_t(kApps * kRows));
    for (int a = 0; a < kApps; ++a)
        for (int i = a * 1000 + 1; i <= a * 1000 + kRows; ++i) {
            const auto it = column.rows.find(smiUINT32(i));
            ASSERT_NE(it, column.rows.end()) << "row " << i;
            EXPECT_EQ(it->second, "app" + std::to_string(a) + " row " + std::to_string(i) + " round " +
                                      std::to_string(kRounds));
        }
    for (auto& app : apps) {
        app->closeInput();
        EXPECT_EQ(app->wait(std::chrono::seconds(60)), 0) << app->err();
    }
}

// The daemon takes new communities on SIGHUP while this application stays
// connected to the agent server, which is neither stopped nor loaded again.
TEST_F(VendracliDaemon, SighupReloadsTheCommunitiesWhileTheApplicationStaysConnected) {
    Ids oid = TestOid({1, 2, 2});
    smiOID o = Oid(oid);
    const DataHandle data = WsvdGetDataHandle(agent_, subtree_, &o);
    ASSERT_NE(data, 0u) << WsvdGetLastError();
    const auto publish = [&](const std::string& text) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OCTETS;
        v.value.string = smiOCTETS{smiUINT32(text.size()), (smiBYTE*)text.data()};
        return WsvdSetData(agent_, subtree_, data, &v);
    };
    // Long enough for a loaded machine where the daemon answers; short where
    // it must stay silent.
    const auto read = [&](const std::string& community, int seconds = 10) {
        return qvtest::RunManagerTool("snmpget", daemon_.endpoint(), {kRW + ".2.0"}, tmp_.path(),
                                      {.community = community, .timeoutSeconds = seconds});
    };
    ASSERT_EQ(publish("before"), 1) << WsvdGetLastError();
    EXPECT_NE(read("public").out.find("STRING: \"before\""), std::string::npos);

    const std::string communities = std::string(qvtest::AgentDaemon::kParametersKey) + "\\ValidCommunities";
    qvtest::SetRegistryNumber(communities, "fresh", 4);
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, communities.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueA(key, "public"), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    kill(daemon_.child().pid(), SIGHUP);
    ASSERT_TRUE(daemon_.child().waitForOutput("settings reloaded: changed: communities (now 2)"))
        << daemon_.child().err();

    EXPECT_NE(read("fresh").out.find("STRING: \"before\""), std::string::npos);
    ASSERT_EQ(publish("after"), 1) << WsvdGetLastError();
    EXPECT_NE(read("fresh").out.find("STRING: \"after\""), std::string::npos);
    EXPECT_NE(read("public", 2).exitCode, 0);
    EXPECT_TRUE(daemon_.child().waitForOutput("dropped: unknown community")) << daemon_.child().err();
    EXPECT_EQ(qvtest::CountOf(daemon_.child().err(), " loaded from "), 1u) << daemon_.child().err();
}

// With the Client Group setting only that group's members (and root) may
// open the command window's objects: another user is refused at start-up.
TEST(VendracliClientGroup, AnOutsiderIsRefusedAndTheObjectsCarryTheGroup) {
    const group* g = getgrnam("daemon");
    if (!g)
        GTEST_SKIP() << "no group \"daemon\" on this machine";
    const gid_t gid = g->gr_gid;
    qvtest::IsolatedSystem sys;
    qvtest::AgentDaemon daemon;
    daemon.registerAgent();
    daemon.addSubtree("test", {"1.3.6.1.4.1.32473.3", "the test module", "QUORVIX-TEST-MIB"});
    qvtest::SetRegistryText("Software\\Quorvix\\QV-Vendra\\CurrentVersion", "Client Group", "daemon");
    ASSERT_TRUE(daemon.start(QV_CLIENT_TEST_MIB_PATH));

    for (const char* name : {"QUORVIX_VENDRA_CW_MUTEX", "QUORVIX_VENDRA_CW_NOTIFICATION_EVENT",
                             "QUORVIX_VENDRA_CW_RESPONSE_EVENT", "QUORVIX_VENDRA_CWCB_RESPONSE_EVENT",
                             "QUORVIX_VENDRA_COMMAND_WINDOW"}) {
        struct stat st {};
        const std::string path = qvtest::ObjectDataPath(sys.objectNamespace(), name);
        ASSERT_EQ(stat(path.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
        EXPECT_EQ(st.st_gid, gid) << name;
    }
    // A member of the group may write the objects' data, never the layer's
    // record of them (kind, sizes, access rules): it writes over the start of
    // every file it can open.
    const std::string ns = sys.objectNamespace();
    const int member = qvtest::RunUnprivileged(
        [ns] {
            const qvtest::Overwritten o = qvtest::OverwriteObjectFiles(ns, std::string(32, 'A'));
            return o.written == 5 && o.refused == 5 ? 0 : 1;
        },
        gid);
    EXPECT_EQ(member, 0);

    const int outsider = qvtest::RunUnprivileged([] {
        if (WsvdStartup())
            return 1;
        return WsvdGetLastError() == 305 ? 0 : 2;
    });
    EXPECT_EQ(outsider, 0);

    ASSERT_EQ(WsvdStartup(), 1) << WsvdGetLastError();
    // The mutex whose owner word was written over reads as abandoned: that
    // costs the one call that finds it.
    AgentHandle agent = WsvdConnectAgent("member", nullptr, 0, nullptr);
    if (!agent)
        agent = WsvdConnectAgent("member", nullptr, 0, nullptr);
    EXPECT_NE(agent, 0u) << WsvdGetLastError();
    if (agent) {
        EXPECT_EQ(WsvdDisconnectAgent(agent), 1);
    }
    EXPECT_EQ(WsvdCleanup(), 1);
    daemon.stop();
}

}  // namespace
