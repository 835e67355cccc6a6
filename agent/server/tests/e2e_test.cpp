// The server module as users run it: the SNMP service daemon loads
// libvendrasrv.so with the suite's test module, net-snmp's tools query it.
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <win32/windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The test module's subtree, registered in SetUp; the other constants are its groups and tables as
// the tests use them: kRO holds scalars that refuse writes, kRW writable scalars, kEntry and
// kRowEntry the entries of two tables.
const std::string kRoot = ".1.3.6.1.4.1.32473.3";
const std::string kRO = kRoot + ".1.1";
const std::string kRW = kRoot + ".1.2";
const std::string kEntry = kRoot + ".1.3.1";
const std::string kRowEntry = kRoot + ".1.4.1";

using qvtest::CountOf;
using qvtest::ValueLines;
using qvtest::WithoutEndOfView;

// Each test gets its own isolated system, temporary directory and daemon. SetUp only registers the
// agent and its subtree, so every test must call Start itself before running a tool.
class VendraDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.registerAgent();
        daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "the test module", "QUORVIX-TEST-MIB"});
    }
    void Start() {
        const char* mibPath = getenv("QUORVIX_MIB_PATH");
        // QUORVIX_MIB_PATH, when set, replaces the built-in MIB path; failing to start ends the
        // test here.
        ASSERT_TRUE(daemon_.start(mibPath ? mibPath : QV_TEST_MIB_PATH, 1));
    }
    void TearDown() override {
        if (daemon_.started()) {
            // Only a daemon that was started is stopped, and it must exit with 0; its stderr is
            // shown when it does not.
            EXPECT_EQ(daemon_.stop(), 0) << daemon_.child().err();
        }
    }
    qvtest::RunResult Tool(const std::string& tool, const std::string& version, const std::string& community,
                           const std::vector<std::string>& args) {
        // Each tool gets a 10-second timeout and one retry, so an agent that stops answering fails
        // the test in bounded time rather than hanging it.
        return qvtest::RunManagerTool(tool, daemon_.endpoint(), args, tmp_.path(),
                                      {.version = version, .community = community, .timeoutSeconds = 10, .retries = 1});
    }

    qvtest::IsolatedSystem sys_;
    qvtest::TempDir tmp_;
    qvtest::AgentDaemon daemon_;
};

TEST_F(VendraDaemon, GetAnswersScalarsWithTheirDefaults) {
    Start();
    // A fresh module must give the same zero or empty defaults under both SNMPv1 and v2c.
    for (const char* v : {"1", "2c"}) {
        auto r = Tool("snmpget", v, "public",
                      {kRO + ".1.0", kRO + ".2.0", kRO + ".3.0", kRO + ".4.0", kRO + ".5.0", kRO + ".7.0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(kRO + ".1.0 = INTEGER: 0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRO + ".2.0 = \"\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRO + ".3.0 = OID: .0.0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRO + ".4.0 = IpAddress: 0.0.0.0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRO + ".5.0 = Counter32: 0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kRO + ".7.0 = Timeticks: (0)"), std::string::npos) << r.out;
    }
    // Each of these names a missing instance (no .0, an extra sub-identifier, a group that does
    // not exist); v2c answers each one on its own with No Such Instance.
    auto r = Tool("snmpget", "2c", "public", {kRO + ".1", kRO + ".1.0.0", kRoot + ".1.1.99.0"});
    EXPECT_EQ(CountOf(r.out, "No Such Instance"), 3u) << r.out;
    // Under v1, one bad name fails the whole request with noSuchName, and the tool reports that
    // name as the failed object.
    r = Tool("snmpget", "1", "public", {kRO + ".1.0", kRO + ".1"});
    EXPECT_NE(r.err.find("noSuchName"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed object: " + kRO + ".1"), std::string::npos) << r.err;
}

TEST_F(VendraDaemon, SetStoresValuesAndRefusesWhatItMustNot) {
    Start();
    auto r = Tool("snmpset", "2c", "private",
                  {kRW + ".1.0", "i", "-17", kRW + ".2.0", "s", "hello", kRW + ".3.0", "o", ".1.3.6.1.4.1.32473.2",
                   kRW + ".4.0", "a", "10.1.2.3"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    r = Tool("snmpget", "1", "public", {kRW + ".1.0", kRW + ".2.0", kRW + ".3.0", kRW + ".4.0"});
    EXPECT_NE(r.out.find("INTEGER: -17"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("OID: .1.3.6.1.4.1.32473.2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("IpAddress: 10.1.2.3"), std::string::npos) << r.out;

    // A wrong type gives badValue under v1 and wrongValue under v2c; a read-only object gives
    // readOnly or notWritable; a missing instance gives noSuchName.
    struct Case {
        const char* version;
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {"1", {kRW + ".2.0", "i", "5"}, "badValue"},
        {"2c", {kRW + ".2.0", "i", "5"}, "wrongValue"},
        {"1", {kRO + ".1.0", "i", "5"}, "readOnly"},
        {"2c", {kRO + ".1.0", "i", "5"}, "notWritable"},
        {"1", {kRW + ".1", "i", "5"}, "noSuchName"},
    };
    for (const auto& c : cases) {
        r = Tool("snmpset", c.version, "private", c.args);
        // The error is searched for in both stdout and stderr, because the tools do not always
        // print it to the same one.
        EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.error << ": " << r.out << r.err;
    }
    // The refused sets must have left the earlier value untouched.
    r = Tool("snmpget", "2c", "public", {kRW + ".2.0"});
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
}

TEST_F(VendraDaemon, SetCreatesRowsThatWalksThenShow) {
    Start();
    // Row 7 is set before row 3, so the walk below also checks that rows come back sorted and not
    // in the order they were made.
    auto r = Tool("snmpset", "2c", "private",
                  {kRowEntry + ".2.7", "s", "seven", kRowEntry + ".4.7", "i", "4", kRowEntry + ".2.3", "s", "three"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // Column by column, rows in instance order.
    r = Tool("snmpwalk", "2c", "public", {kRoot + ".1.4"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Column by column, with row 3 before row 7; columns that were never set read as 0.
    const std::vector<std::string> order = {
        kRowEntry + ".1.3 = INTEGER: 0", kRowEntry + ".1.7 = INTEGER: 0",    kRowEntry + ".2.3 = STRING: \"three\"",
        kRowEntry + ".2.7 = STRING: \"seven\"", kRowEntry + ".3.3 = Counter32: 0", kRowEntry + ".3.7 = Counter32: 0",
        kRowEntry + ".4.3 = INTEGER: 0",  kRowEntry + ".4.7 = INTEGER: 4"};
    size_t at = 0;
    for (const auto& line : order) {
        // Each search starts where the previous line was found, so a line that comes too early
        // counts as missing.
        size_t p = r.out.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
        at = p;
    }
    // Exactly eight values: the walk shows no extra rows or columns.
    EXPECT_EQ(ValueLines(r.out, kRowEntry + "."), order.size()) << r.out;

    // Nothing after the column: no row, and an error.
    r = Tool("snmpset", "2c", "private", {kRowEntry + ".2", "s", "none"});
    EXPECT_NE((r.out + r.err).find("noCreation"), std::string::npos) << r.out << r.err;
    // A read-only column of a new row: refused, and no row is made.
    r = Tool("snmpset", "1", "private", {kRowEntry + ".3.9", "i", "1"});
    EXPECT_NE((r.out + r.err).find("readOnly"), std::string::npos) << r.out << r.err;
}

TEST_F(VendraDaemon, WalksOfEveryKindAgree) {
    Start();
    std::vector<std::string> rows;
    // Thirty rows, made by one set of column 2 that carries 90 arguments.
    for (int i = 1; i <= 30; ++i) {
        rows.push_back(kEntry + ".2." + std::to_string(i));
        rows.push_back("s");
        rows.push_back("row " + std::to_string(i));
    }
    auto r = Tool("snmpset", "2c", "private", rows);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;

    auto walk = Tool("snmpwalk", "2c", "public", {kRoot});
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    // 20 scalars and 3 columns of 30 rows; Counter64 and BITS come as NULL.
    EXPECT_EQ(ValueLines(walk.out, kRoot + "."), 20u + 90u) << walk.out;
    EXPECT_NE(walk.out.find(kRO + ".9.0 = NULL"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find(kEntry + ".2.30 = STRING: \"row 30\""), std::string::npos);
    // -Cr25 limits each response to 25 repetitions, so the bulk walk needs several round trips and
    // must still match the plain walk exactly.
    auto bulk = Tool("snmpbulkwalk", "2c", "public", {"-Cr25", kRoot});
    ASSERT_EQ(bulk.exitCode, 0) << bulk.err;
    EXPECT_EQ(bulk.out, walk.out);
    auto v1 = Tool("snmpwalk", "1", "public", {kRoot});
    ASSERT_EQ(v1.exitCode, 0) << v1.err;
    // The end-of-view line is removed before comparing, because a v1 walk and a v2c walk end
    // differently.
    EXPECT_EQ(WithoutEndOfView(v1.out), WithoutEndOfView(walk.out));
    // A walk of the whole agent ends at the end of its view.
    auto all = Tool("snmpwalk", "2c", "public", {".1"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(ValueLines(all.out, kRoot + "."), 110u);
    // Counting every value line, and not only those under kRoot, shows that the whole agent's view
    // holds the module's 110 values and nothing more.
    EXPECT_EQ(ValueLines(all.out, "."), 110u) << all.out;
}

// An application that keeps the command window's mutex busy, taking it
// again the moment it lets it go, as clients that issue command after
// command do: the daemon's requests wait their turn behind it and are
// served, not shed as if the agent hung.
TEST_F(VendraDaemon, AWalkWhileAnApplicationKeepsTheMutexBusyIsComplete) {
    Start();
    // This name must match the mutex the server creates; only the rights a client needs are asked
    // for.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "QUORVIX_VENDRA_CW_MUTEX");
    ASSERT_NE(mutex, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> holds{0};
    std::thread busy([&] {
        // Bounded by its count as well: about ten minutes of holds at most.
        for (unsigned i = 0; i < 500000 && !stop; ++i) {
            // A 10-second timeout or a failed wait stops the loop, so the thread always ends.
            if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0)
                break;
            ++holds;
            Sleep(1);
            ReleaseMutex(mutex);
        }
    });
    // The walks start only after the mutex has been held at least once, so they really compete
    // with it.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return holds > 0; }));
    auto walk = Tool("snmpwalk", "2c", "public", {kRO});
    auto bulk = Tool("snmpbulkwalk", "2c", "public", {"-Cr5", kRO});
    // The helper is stopped only after both tools have returned, and it is joined before the
    // handle is closed.
    stop = true;
    busy.join();
    CloseHandle(mutex);
    for (const auto* r : {&walk, &bulk}) {
        EXPECT_EQ(r->exitCode, 0) << r->err << r->out;
        EXPECT_EQ(r->err.find("genError"), std::string::npos) << r->err;
        // Both walks must return all 12 scalars under kRO with no genError, so no request was
        // dropped while the mutex was busy.
        EXPECT_EQ(ValueLines(r->out, kRO + "."), 12u) << r->out;
    }
}

}  // namespace
