// The daemon's communities: kept in private keys, still served, never
// logged.
#include "fixture.h"

#include <testsupport/netsnmp.h>

#include <sys/stat.h>

namespace snmpsvc::test {
namespace {

// The key whose value names are the communities.
const std::string kCommunities = kParams + "\\ValidCommunities";
// Distinct strings, so any one of them found in the log can only have come from that community.
const std::string kReadCommunity = "rdcomm-4e1";
const std::string kWriteCommunity = "wrcomm-9b2";
const std::string kTrapCommunity = "trapcomm-77c";
const std::string kWrongCommunity = "guess-5d0";

class SnmpSvcCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        // Agent A gives the read community an object to reach. Authentication traps are on, so the
        // wrong community also goes through the trap path, whose output is searched as well.
        SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixTest\\A");
        SetRegistryText("SOFTWARE\\QuorvixTest\\A", "Pathname", AgentLib("a"));
        SetRegistryNumber(kParams, "EnableAuthenticationTraps", 1);
    }
    // The communities as a hive of an older release holds them: public.
    void WritePublicCredentials() {
        // Creates the communities key and one trap destination key, so both exist before they are
        // marked below.
        for (const std::string& key : {kCommunities, kParams + "\\TrapConfiguration\\" + kTrapCommunity}) {
            HKEY h = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                     nullptr, &h, nullptr));
            RegCloseKey(h);
        }
        for (const char* key : {"ValidCommunities", "TrapConfiguration"})
            ASSERT_EQ(ERROR_SUCCESS, QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, (kParams + "\\" + key).c_str(), FALSE));
        // As in DaemonProcess, 4 marks a read-only community and 8 a read-write one.
        SetRegistryNumber(kCommunities, kReadCommunity, 4);
        SetRegistryNumber(kCommunities, kWriteCommunity, 8);
        SetRegistryText(kParams + "\\TrapConfiguration\\" + kTrapCommunity, "1",
                "127.0.0.1:" + std::to_string(qvtest::FreeUdpPort()));
    }
    void Start() {
        daemon_ = std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BinPath("snmpsvc"), "-f", "-v", "-a", "127.0.0.1", "-p", std::to_string(port_)});
        ASSERT_TRUE(daemon_->waitForOutput("listening on", std::chrono::seconds(60))) << daemon_->err();
        // Port 0 at the first start: the daemon binds one the system picks.
        if (port_ == 0) port_ = qvtest::ListeningPort(daemon_->err() + daemon_->out(), "127.0.0.1");
        ASSERT_NE(port_, 0) << daemon_->err();
    }
    void TearDown() override {
        if (daemon_) {
            // The daemon must exit with 0 on SIGTERM, so a clean shutdown is part of every test.
            kill(daemon_->pid(), SIGTERM);
            EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
        }
    }
    qvtest::RunResult Get(const std::string& community) {
        // A single try with a one-second timeout (-t 1 -r 0) makes a refused community fail
        // quickly. The name asked for is A({1, 0}), agent A's text.
        return qvtest::Run({"snmpget", "-m", "", "-On", "-t", "1", "-r", "0", "-v", "2c", "-c", community,
                            "127.0.0.1:" + std::to_string(port_), ".1.3.6.1.4.1.32473.99.1.1.0"},
                           {}, std::chrono::seconds(20), qvtest::NetSnmpToolEnv(tmp_.path()));
    }
    static BOOL IsPrivate(const std::string& key) {
        BOOL p = FALSE;
        // EXPECT rather than ASSERT, so the function can still return a value. On failure p stays
        // FALSE and the message names the key.
        EXPECT_EQ(ERROR_SUCCESS, QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, key.c_str(), &p)) << key;
        return p;
    }

    qvtest::IsolatedSystem sys_;
    qvtest::TempDir tmp_;
    int port_ = 0;
    std::unique_ptr<qvtest::Child> daemon_;
};

TEST_F(SnmpSvcCredentials, MovesPublicCommunitiesAsideServesThemAndLogsNone) {
    WritePublicCredentials();
    // The test needs the communities to start out public.
    ASSERT_FALSE(IsPrivate(kCommunities));
    Start();
    EXPECT_TRUE(IsPrivate(kCommunities));
    EXPECT_TRUE(IsPrivate(kParams + "\\TrapConfiguration"));
    // The open runs without privileges and must be denied; that case maps to exit code 0.
    int rc = qvtest::RunUnprivileged([] {
        HKEY h = nullptr;
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCommunities.c_str(), 0, KEY_READ, &h) == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(0, rc);

    auto r = Get(kReadCommunity);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("agent A")) << r.out;
    // The read-write community is also accepted for reads.
    r = Get(kWriteCommunity);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(0, Get(kWrongCommunity).exitCode);
    // Waits for the refusal to reach the log before the log is stopped and searched.
    ASSERT_TRUE(daemon_->waitForOutput("unknown community")) << daemon_->err();

    kill(daemon_->pid(), SIGTERM);
    EXPECT_EQ(daemon_->wait(), 0);
    const std::string log = daemon_->err() + daemon_->out();
    // Reset here, so TearDown does not signal a daemon that has already stopped.
    daemon_.reset();
    // Searches stdout and stderr together for each of the four communities, including the refused
    // one.
    for (const std::string& c : {kReadCommunity, kWriteCommunity, kTrapCommunity, kWrongCommunity})
        EXPECT_EQ(std::string::npos, log.find(c)) << c << " in\n" << log;
}

TEST_F(SnmpSvcCredentials, WidenedPrivateFileIsRefusedAndSaidSo) {
    // A value written this way is private from the start, unlike the ones written by
    // WritePublicCredentials.
    SetRegistryNumber(kCommunities, kReadCommunity, 4);   // private from the start
    ASSERT_TRUE(IsPrivate(kCommunities));
    // Opens the private file to group and other readers.
    ASSERT_EQ(0, chmod((sys_.registryDir() + "/machine-private.db").c_str(), 0644));
    Start();
    EXPECT_NE(std::string::npos, daemon_->err().find("cannot read HKEY_LOCAL_MACHINE\\" + kCommunities))
        << daemon_->err();
    // The community in the unreadable key is not served at all.
    EXPECT_NE(0, Get(kReadCommunity).exitCode);
    struct stat st;
    ASSERT_EQ(0, stat((sys_.registryDir() + "/machine-private.db").c_str(), &st));
    // The mode is still 0644: the daemon refuses the file rather than narrowing it.
    EXPECT_EQ(0644u, st.st_mode & 0777);
}

}  // namespace
}  // namespace snmpsvc::test
