// The installed tree as an administrator and an application developer use
// it: `cmake --install` into a fresh prefix, an agent application built from
// the installed header with pkg-config alone, run against the installed
// daemon and read back by net-snmp's snmpget; the installed systemd unit
// checked by systemd-analyze.
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command line; its output and exit code.
qvtest::RunResult Shell(const std::string& line, const std::map<std::string, std::string>& env = {}) {
    return qvtest::Run({"/bin/sh", "-c", line}, {}, std::chrono::seconds(120), env);
}

// The build tree installed into a fresh prefix.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = qvtest::Run({QV_CMAKE_COMMAND, "--install", qvtest::BuildDir(), "--prefix", prefix()}, {},
                             std::chrono::seconds(120));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    std::string prefix() const { return dir_.file("prefix"); }
    std::string at(const std::string& relative) const { return prefix() + "/" + relative; }
    // The installed agent server as the daemon's agent, serving the beeper's
    // module to the community public; with the installed qvreg.
    void RegisterBeepAgent() const {
        const std::string params = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
        const std::string subtree = "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\Subtrees\\Beep";
        const std::vector<std::vector<std::string>> settings = {
            {"add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion", "Pathname", "REG_SZ",
             at("lib/libvendrasrv.so")},
            {"add", params + "\\ExtensionAgents", "1", "REG_SZ", "SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion"},
            {"add", params + "\\ValidCommunities", "public", "REG_DWORD", "4"},
            {"add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", "beep", "REG_SZ",
             "SOFTWARE\\Quorvix\\QV-Vendra\\Subtrees\\Beep"},
            {"add", subtree, "MIB Subtree Root OID", "REG_SZ", "1.3.6.1.4.1.32473.99"},
            {"add", subtree, "MIB Subtree Identity", "REG_SZ", "the beeper"},
            {"add", subtree, "MIB Subtree Mibkit Module Identity", "REG_SZ", "QUORVIX-QVBEEP-MIB"},
        };
        for (auto args : settings) {
            args.insert(args.begin(), at("bin/qvreg"));
            auto r = qvtest::Run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
    }
    // The standard modules from the set-up script; the suite's own from the
    // installed tree.
    std::map<std::string, std::string> MibPath() const {
        return {{"QUORVIX_MIB_PATH", qvtest::StandardMibDir() + ":" + at("share/quorvix/suite-mibs")}};
    }

    qvtest::TempDir dir_;
};

TEST_F(Installed, EverythingLandsWhereAnAdministratorLooks) {
    for (const char* f : {"bin/qvreg", "bin/vendraset", "sbin/snmpsvc", "lib/libvendrasrv.so", "lib/libvendracli.so",
                          "lib/libmibkit.so", "lib/libqvkernel.so", "include/quorvix/vendracli.h",
                          "include/quorvix/vendratypes.h", "include/quorvix/win32/types.h",
                          "share/quorvix/suite-mibs/QUORVIX-QVBEEP-MIB.mib", "lib/pkgconfig/vendracli.pc",
                          "lib/systemd/system/snmpsvc.service"})
        EXPECT_TRUE(Exists(at(f))) << f;
    // Nothing internal is published, and nothing of the build tree is named.
    EXPECT_FALSE(Exists(at("include/quorvix/vendrasrv")));
    EXPECT_FALSE(Exists(at("include/quorvix/commandwindow.h")));
    EXPECT_FALSE(Exists(at("bin/snmpsvc")));
    for (const char* f : {"sbin/snmpsvc", "bin/vendraset", "lib/libvendrasrv.so", "lib/libvendracli.so"}) {
        auto r = qvtest::Run({"readelf", "-d", at(f)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("$ORIGIN"), std::string::npos) << f << "\n" << r.out;
        EXPECT_EQ(r.out.find(qvtest::BuildDir()), std::string::npos) << f << "\n" << r.out;
    }
    const std::string unit = qvtest::ReadFile(at("lib/systemd/system/snmpsvc.service"));
    EXPECT_NE(unit.find("ExecStart=" + at("sbin/snmpsvc") + " -f\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
}

TEST_F(Installed, AnAgentApplicationBuildsWithPkgConfigAndServesThroughTheInstalledDaemon) {
    // Only the installed tree: the header and library through pkg-config.
    const std::map<std::string, std::string> pc = {{"PKG_CONFIG_PATH", at("lib/pkgconfig")},
                                                   {"PKG_CONFIG_LIBDIR", "/nonexistent"}};
    const std::string app = dir_.file("agentapp");
    auto build = Shell(std::string(QV_CXX_COMPILER) + " -std=c++20 " + QV_APP_FLAGS + " " + QV_APP_SOURCE +
                           " $(pkg-config --cflags --libs vendracli) -o " + app,
                       pc);
    ASSERT_EQ(build.exitCode, 0) << build.out << build.err;

    qvtest::IsolatedSystem sys;
    RegisterBeepAgent();
    const int port = qvtest::FreeUdpPort();
    qvtest::Child daemon({at("sbin/snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)}, MibPath());
    ASSERT_TRUE(daemon.waitForOutput("with 1 extension agent(s)")) << daemon.err();

    qvtest::Child application({app});
    ASSERT_TRUE(application.waitForOutput("published", std::chrono::seconds(20), false)) << application.err();
    qvtest::TempDir state;
    auto get = qvtest::Run({"snmpget", "-On", "-v2c", "-c", "public", "-t", "2", "-r", "1",
                            "127.0.0.1:" + std::to_string(port), ".1.3.6.1.4.1.32473.99.1.1.0"},
                           {}, std::chrono::seconds(30), qvtest::NetSnmpToolEnv(state.path()));
    EXPECT_EQ(get.out, ".1.3.6.1.4.1.32473.99.1.1.0 = INTEGER: 880\n") << get.err;
    application.closeInput();
    EXPECT_EQ(application.wait(), 0) << application.err();
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(Installed, SystemdAcceptsTheServiceUnit) {
    if (access(QV_SYSTEMD_ANALYZE, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    auto r = qvtest::Run({QV_SYSTEMD_ANALYZE, "verify", at("lib/systemd/system/snmpsvc.service")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

// The unit's CapabilityBoundingSet as setpriv's --bounding-set.
std::string BoundingSetOf(const std::string& unit) {
    const std::string key = "\nCapabilityBoundingSet=";
    const size_t at = unit.find(key);
    if (at == std::string::npos)
        return {};
    std::istringstream caps(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()));
    std::string set = "-all";
    for (std::string cap; caps >> cap;) {
        std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        set += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    return set;
}

// The installed daemon under the capabilities the installed unit leaves it,
// with each form of the Client Group setting: a group it can apply, and one
// line naming the group where it cannot.
TEST_F(Installed, TheDaemonServesUnderTheUnitsCapabilitiesWithAClientGroup) {
    const group* g = getgrnam("daemon");
    if (!g)
        GTEST_SKIP() << "no group \"daemon\" on this machine";
    const gid_t gid = g->gr_gid;
    const std::string bounding = BoundingSetOf(qvtest::ReadFile(at("lib/systemd/system/snmpsvc.service")));
    ASSERT_NE(bounding.find("+net_bind_service"), std::string::npos) << bounding;
    std::string withoutChown = bounding;
    if (const size_t c = withoutChown.find(",+chown"); c != std::string::npos)
        withoutChown.erase(c, 7);
    struct Case {
        const char* name;
        std::string group;
        std::string bounding;
        std::string line;   // what the agent server says when it cannot start
    } cases[] = {
        {"no group", "", bounding, ""},
        {"a group", "daemon", bounding, ""},
        {"no such group", "nosuchgroup",  bounding, "\"nosuchgroup\" is no group of this machine"},
        {"no right to give the group", "daemon", withoutChown,
         "cannot be given to group \"daemon\" (Access is denied.); that needs the service to be a member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::IsolatedSystem sys;
        RegisterBeepAgent();
        if (!c.group.empty()) {
            auto r = qvtest::Run({at("bin/qvreg"), "add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion",
                                  "Client Group", "REG_SZ", c.group});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        const int port = qvtest::FreeUdpPort();
        qvtest::Child daemon({"setpriv", "--bounding-set=" + c.bounding, "--inh-caps=-all", "--no-new-privs",
                              at("sbin/snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)},
                             MibPath());
        ASSERT_TRUE(daemon.waitForOutput("listening on")) << daemon.err();
        if (c.line.empty()) {
            EXPECT_NE(daemon.err().find("with 1 extension agent(s)"), std::string::npos) << daemon.err();
            struct stat st {};
            const std::string mutex = "/dev/shm/qvk." + sys.objectNamespace() + ".QUORVIX_VENDRA_CW_MUTEX";
            ASSERT_EQ(stat(mutex.c_str(), &st), 0) << mutex;
            if (!c.group.empty()) {
                EXPECT_EQ(st.st_gid, gid);
            }
        } else {
            EXPECT_EQ(qvtest::CountOf(daemon.err(), c.line), 1u) << daemon.err();
            EXPECT_NE(daemon.err().find("with 0 extension agent(s)"), std::string::npos) << daemon.err();
        }
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    }
}

}  // namespace
