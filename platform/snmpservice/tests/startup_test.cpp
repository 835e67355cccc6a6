// The daemon's start as a service manager sees it: a hive it cannot read
// stops it with the registry's reason, a hive without settings does not,
// and readiness is announced on the notification socket.
#include "fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace snmpsvc::test {
namespace {

const std::string kCannotOpen = "snmpsvc: error: cannot open HKEY_LOCAL_MACHINE\\" + kParams + ": ";

std::vector<std::string> DaemonArgs(int port) {
    return {qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)};
}

TEST(SnmpSvcStart, AHiveThatCannotBeReadStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const std::string& hive)> spoil;
        std::string reason;
    } cases[] = {
        {"corrupt", [](const std::string& hive) { qvtest::WriteFile(hive, std::string(4096, 'x')); },
         "The structure of a registry file is corrupt.\n"},
        {"a folder in its place", [](const std::string& hive) { mkdir(hive.c_str(), 0755); },
         "The configuration key could not be opened.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::IsolatedSystem sys;
        c.spoil(sys.registryDir() + "/machine.db");
        auto r = qvtest::Run(DaemonArgs(qvtest::FreeUdpPort()), {}, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(kCannotOpen + c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("snmpsvc: error: the registry hive cannot be read: not started\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
    }
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" after `limit`.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(limit.count())) != 1)
            return {};
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(SnmpSvcStart, AHiveWithoutSettingsRunsAndSaysItIsReady) {
#if !QV_HAVE_SYSTEMD
    GTEST_SKIP() << "built without libsystemd: the daemon notifies nobody";
#endif
    qvtest::IsolatedSystem sys;   // no hive file at all
    qvtest::TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    const int port = qvtest::FreeUdpPort();
    qvtest::Child daemon(DaemonArgs(port), {{"NOTIFY_SOCKET", dir.file("notify")}});
    const std::string ready = manager.Receive();
    EXPECT_EQ(ready, "READY=1\nSTATUS=listening on port " + std::to_string(port) + " with 0 extension agent(s)")
        << daemon.err();
    // Ready is said only once the port is bound.
    EXPECT_NE(daemon.err().find("listening on"), std::string::npos) << daemon.err();
    EXPECT_NE(daemon.err().find("snmpsvc: warning: running without settings"), std::string::npos) << daemon.err();
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace snmpsvc::test
