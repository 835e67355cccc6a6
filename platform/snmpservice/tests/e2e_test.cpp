// The daemon as users run it: settings in the registry, net-snmp's tools as
// managers, snmptrapd as the trap receiver.
#include "fixture.h"

#include <testsupport/netsnmp.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace snmpsvc::test {
namespace {

// An agent is listed as a value of ExtensionAgents that names its own key; that key's Pathname
// holds the library.
void RegisterAgent(const std::string& value, const std::string& key, const std::string& path) {
    SetRegistryText(kParams + "\\ExtensionAgents", value, key);
    SetRegistryText(key, "Pathname", path);
}

// A daemon with agents A and B (and three faulty ones) on a free port.
class SnmpSvcDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // The faulty agents sit between A and B in the order, so each one is skipped without
        // stopping those after it: one library does not exist, one lacks the query entry point,
        // and one refuses.
        RegisterAgent("1", "SOFTWARE\\QuorvixTest\\Missing", "/nonexistent/libmissing.so");
        RegisterAgent("2", "SOFTWARE\\QuorvixTest\\A", AgentLib("a"));
        RegisterAgent("3", "SOFTWARE\\QuorvixTest\\NoQuery", AgentLib("noquery"));
        RegisterAgent("4", "SOFTWARE\\QuorvixTest\\B", AgentLib("b"));
        RegisterAgent("5", "SOFTWARE\\QuorvixTest\\Refuse", AgentLib("refuse"));
        SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
        SetRegistryNumber(kParams + "\\ValidCommunities", "private", 8);
    }
    void Start() {
        daemon_ = std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port_)});
        // The wait is long because the daemon loads every agent before it listens.
        ASSERT_TRUE(daemon_->waitForOutput("listening on", std::chrono::seconds(60))) << daemon_->err();
        // Port 0 at the first start: the daemon binds one the system picks.
        if (port_ == 0) port_ = qvtest::ListeningPort(daemon_->err() + daemon_->out(), "127.0.0.1");
        ASSERT_NE(port_, 0) << daemon_->err();
    }
    void TearDown() override {
        if (daemon_) {
            kill(daemon_->pid(), SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
        }
    }
    std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
    qvtest::RunResult Tool(const std::string& tool, const std::vector<std::string>& args) {
        // -m "" loads no MIBs and -On prints numeric names, so output matches the OID strings
        // here. -t 1 -r 1 gives one-second timeouts with one retry.
        std::vector<std::string> argv = {tool, "-m", "", "-On", "-t", "1", "-r", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::Run(argv, {}, std::chrono::seconds(30), qvtest::NetSnmpToolEnv(tmp_.path()));
    }
    qvtest::IsolatedSystem sys_;
    qvtest::TempDir tmp_;
    int port_ = 0;
    std::unique_ptr<qvtest::Child> daemon_;
};

const std::string kA = ".1.3.6.1.4.1.32473.99.1";
const std::string kB = ".1.3.6.1.4.1.32473.99.2";

TEST_F(SnmpSvcDaemon, GetAndGetNextInBothVersions) {
    Start();
    for (const char* v : {"1", "2c"}) {
        // Names from both agents in one request must be answered together.
        auto r = Tool("snmpget", {"-v", v, "-c", "public", Target(), kA + ".1.0", kA + ".2.0", kB + ".1.0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(kA + ".1.0 = STRING: \"static text of agent A\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kA + ".2.0 = INTEGER: 42"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kB + ".1.0 = STRING: \"agent B\""), std::string::npos) << r.out;
        // GetNext from .10.1.2.3 lands on .10.1.3.1, the next instance in A. From .30.0, the last
        // name of A, it crosses into B's first object.
        r = Tool("snmpgetnext", {"-v", v, "-c", "public", Target(), kA + ".10.1.2.3", kA + ".30.0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(kA + ".10.1.3.1 = Timeticks: (100)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(kB + ".1.0 = STRING"), std::string::npos) << r.out;
    }
    // In v2c each binding gets its own exception. kA + ".1" lacks an instance, so it gets
    // noSuchInstance, and sysDescr.0 is served by no agent, so it gets noSuchObject.
    auto r = Tool("snmpget", {"-v", "2c", "-c", "public", Target(), kA + ".1", ".1.3.6.1.2.1.1.1.0", kA + ".3.0"});
    EXPECT_NE(r.out.find("No Such Instance"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out;
    // 4294967301 is 2^32 + 5, a value that only fits a 64-bit counter.
    EXPECT_NE(r.out.find("Counter64: 4294967301"), std::string::npos) << r.out;
    // In v1 one unknown name fails the whole request with noSuchName, and the failing binding is
    // the one reported.
    r = Tool("snmpget", {"-v", "1", "-c", "public", Target(), kA + ".1.0", kA + ".9.0"});
    EXPECT_NE(r.err.find("noSuchName"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed object: " + kA + ".9.0"), std::string::npos) << r.err;
    // The faulty agents were logged and skipped.
    EXPECT_NE(daemon_->err().find("libmissing.so"), std::string::npos);
    EXPECT_NE(daemon_->err().find("lacks SnmpExtensionQuery"), std::string::npos);
    EXPECT_NE(daemon_->err().find("answered FALSE"), std::string::npos);
}

TEST_F(SnmpSvcDaemon, WalksCrossAdjacentViewsAsOne) {
    Start();
    auto v2 = Tool("snmpwalk", {"-v", "2c", "-c", "public", Target(), ".1.3.6.1.4.1.32473.99"});
    ASSERT_EQ(v2.exitCode, 0) << v2.err;
    // 17 values from A and 6 from B; the walk must not stop where A's view ends.
    EXPECT_EQ(qvtest::ValueLines(v2.out, kA + "."), 17u) << v2.out;
    EXPECT_EQ(qvtest::ValueLines(v2.out, kB + "."), 6u) << v2.out;
    EXPECT_EQ(v2.out.find("outside its view"), std::string::npos) << v2.out;
    // The last of A is followed by the first of B.
    EXPECT_LT(v2.out.find(kA + ".30.0"), v2.out.find(kB + ".1.0"));
    // Bulk requests with 5 repetitions must walk exactly as GetNext does.
    auto bulk = Tool("snmpbulkwalk", {"-v", "2c", "-c", "public", "-Cr5", Target(), ".1.3.6.1.4.1.32473.99"});
    ASSERT_EQ(bulk.exitCode, 0) << bulk.err;
    EXPECT_EQ(bulk.out, v2.out);
    auto v1 = Tool("snmpwalk", {"-v", "1", "-c", "public", Target(), ".1.3.6.1.4.1.32473.99"});
    ASSERT_EQ(v1.exitCode, 0) << v1.err;
    // 22 is 17 + 6 - 1: v1 cannot carry a Counter64, so that object is skipped rather than ending
    // the walk.
    EXPECT_EQ(qvtest::ValueLines(v1.out, ".1.3.6.1.4.1.32473.99."), 22u) << v1.out;   // without the Counter64
    EXPECT_EQ(v1.out.find("Counter64"), std::string::npos);
}

TEST_F(SnmpSvcDaemon, SetWithReadWriteCommunityOnly) {
    Start();
    // "u" sends an unsigned value, which comes back as Gauge32 below; the set spans both agents.
    auto r = Tool("snmpset", {"-v", "2c", "-c", "private", Target(), kA + ".6.0", "s", "hello", kB + ".2.0", "u", "99"});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    r = Tool("snmpget", {"-v", "1", "-c", "public", Target(), kA + ".6.0", kB + ".2.0"});
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Gauge32: 99"), std::string::npos) << r.out;
    // Read-only community and wrong community: no answer at all.
    r = Tool("snmpset", {"-v", "2c", "-c", "public", Target(), kA + ".6.0", "s", "nope"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE((r.out + r.err).find("Timeout"), std::string::npos) << r.out << r.err;
    r = Tool("snmpget", {"-v", "1", "-c", "secret", Target(), kA + ".1.0"});
    EXPECT_NE((r.out + r.err).find("Timeout"), std::string::npos) << r.out << r.err;
    // The value is still "hello": the refused set did not reach the agent.
    r = Tool("snmpget", {"-v", "1", "-c", "public", Target(), kA + ".6.0"});
    EXPECT_NE(r.out.find("STRING: \"hello\""), std::string::npos) << r.out;
    // Errors as each version names them.
    r = Tool("snmpset", {"-v", "2c", "-c", "private", Target(), kA + ".1.0", "s", "x"});
    EXPECT_NE((r.out + r.err).find("notWritable"), std::string::npos) << r.out << r.err;
    // .2.0 holds an INTEGER, so a string is refused; v1 reports this as badValue.
    r = Tool("snmpset", {"-v", "1", "-c", "private", Target(), kA + ".2.0", "s", "x"});
    EXPECT_NE((r.out + r.err).find("badValue"), std::string::npos) << r.out << r.err;
}

// A HUP with a hive that cannot be read says so and keeps the last good
// settings.
TEST_F(SnmpSvcDaemon, SighupWithABrokenHiveKeepsServing) {
    Start();
    // A new file in the hive's place, as an editor or a restore leaves it.
    const std::string hive = sys_.registryDir() + "/machine.db";
    // Writing beside the hive and renaming over it swaps the file in one step, so the daemon never
    // sees it half written.
    qvtest::WriteFile(hive + ".new", std::string(8192, 'x'));
    ASSERT_EQ(rename((hive + ".new").c_str(), hive.c_str()), 0);
    kill(daemon_->pid(), SIGHUP);
    ASSERT_TRUE(daemon_->waitForOutput("the settings cannot be re-read: serving with the previous ones"))
        << daemon_->err();
    // The message names the cause of the failure as well as the fallback.
    EXPECT_NE(daemon_->err().find("The structure of a registry file is corrupt.\n"), std::string::npos)
        << daemon_->err();
    // The community from the settings read before the HUP still works.
    const auto r = Tool("snmpget", {"-v", "2c", "-c", "public", Target(), kA + ".1.0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(SnmpSvcDaemon, HeldUpAgentIsAnsweredAtTheBoundAndOthersServed) {
    // With one worker thread, a held request blocks every other one until RequestTimeout ends it.
    SetRegistryNumber(kParams, "WorkerThreads", 1);
    SetRegistryNumber(kParams, "RequestTimeout", 300);
    Start();
    // Agent A holds .20.0 for 1.5 s; the one request thread is held with it.
    auto slow = qvtest::RunManagerTool("snmpget", Target(), {kA + ".20.0"}, tmp_.path(), {.timeoutSeconds = 5},
                                       std::chrono::seconds(30));
    EXPECT_NE(slow.err.find("genError"), std::string::npos) << slow.out << slow.err;
    // Once the bound has freed the thread, B is served again.
    auto r = Tool("snmpget", {"-v", "2c", "-c", "public", Target(), kB + ".1.0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("agent B"), std::string::npos);
}

TEST_F(SnmpSvcDaemon, SurvivesMalformedDatagrams) {
    Start();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // In order: an empty datagram, a lone tag, a length claiming 0x7FFFFFFF bytes in four
    // long-form length bytes, a message without a PDU, and 65000 bytes of one tag.
    const std::vector<std::vector<uint8_t>> junk = {
        {},
        {0x30},
        {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00},
        {0x30, 0x0B, 0x02, 0x01, 0x01, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'},   // no PDU
        std::vector<uint8_t>(65000, 0xA1),
    };
    // Twenty rounds repeat each case, so a fault that only shows up after repeats can surface.
    for (int round = 0; round < 20; ++round) {
        for (const auto& d : junk)
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    auto r = Tool("snmpget", {"-v", "2c", "-c", "public", Target(), kB + ".1.0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("agent B"), std::string::npos);
    // The daemon must both answer and still be the same running process.
    EXPECT_TRUE(daemon_->running());
}

// snmptrapd on a free port, named as the destination of community "trapcomm".
class SnmpSvcTrapDaemon : public SnmpSvcDaemon {
protected:
    void SetUp() override {
        SnmpSvcDaemon::SetUp();
        // The receiver starts before the daemon, so the trap destination port is known when the
        // settings are written.
        trapd_ = std::make_unique<qvtest::Snmptrapd>();
        ASSERT_TRUE(trapd_->started()) << trapd_->out() << trapd_->err();
        SetRegistryText(kParams + "\\TrapConfiguration\\trapcomm", "1", "127.0.0.1:" + std::to_string(trapd_->port()));
    }
    void TearDown() override {
        // The daemon stops before the receiver, so it never sends to a closed port.
        SnmpSvcDaemon::TearDown();
        trapd_.reset();
    }
    std::unique_ptr<qvtest::Snmptrapd> trapd_;
};

TEST_F(SnmpSvcTrapDaemon, AgentTrapsReachTheReceiver) {
    Start();
    // Setting .30.0 to 2 makes agent A signal its trap event with two traps.
    auto r = Tool("snmpset", {"-v", "2c", "-c", "private", Target(), kA + ".30.0", "i", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Waits for trap 2 to arrive, then requires trap 1 exactly once; each trap must be sent once,
    // not once per destination or retry.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::CountOf(trapd_->out(), "Enterprise Specific Trap (2)") == 1; }))
        << trapd_->out();
    EXPECT_EQ(qvtest::CountOf(trapd_->out(), "Enterprise Specific Trap (1)"), 1u) << trapd_->out();
    EXPECT_NE(trapd_->out().find(".1.3.6.1.4.1.32473.99"), std::string::npos);
}

TEST_F(SnmpSvcTrapDaemon, WrongCommunityBringsAuthenticationTrap) {
    // Authentication traps are off unless this value is set.
    SetRegistryNumber(kParams, "EnableAuthenticationTraps", 1);
    Start();
    // The exit code is ignored because a wrong community gets no reply; only the trap matters.
    Tool("snmpget", {"-v", "2c", "-c", "guess", Target(), kA + ".1.0"});
    EXPECT_TRUE(qvtest::WaitUntil([&] { return trapd_->out().find("Authentication Failure") != std::string::npos; }))
        << trapd_->out();
}

}  // namespace
}  // namespace snmpsvc::test
