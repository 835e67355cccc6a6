// The daemon's start as a service manager and a shell see it: a hive it
// cannot read stops it with the registry's reason first, so does an access
// setting it cannot read, a hive without
// settings does not, readiness is announced on the notification socket, a
// detached start exits with the daemon's outcome and lets go of the
// caller's streams, and lines carry their priority into the journal.
#include "fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace snmpsvc::test {
namespace {

// The start of the first line printed when the hive cannot be opened; the registry's own reason
// follows it.
const std::string kCannotOpen = "snmpsvc: error: cannot open HKEY_LOCAL_MACHINE\\" + kParams + ": ";

// -f keeps the daemon from detaching; DetachedArgs is the same list without it.
std::vector<std::string> DaemonArgs(int port) {
    return {qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)};
}

// The first line names the hive's fault: nothing else was tried on it.
TEST(SnmpSvcStart, AHiveThatCannotBeReadStopsTheStart) {
    // spoil replaces the hive file before the start. reason is the text the registry gives for
    // that fault.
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
        // rfind(prefix, 0) == 0 means the output starts with the prefix, so the cannot-open line
        // is printed first.
        EXPECT_EQ(r.err.rfind(kCannotOpen + c.reason, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("snmpsvc: error: the registry hive cannot be read: not started\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
    }
}

// The table of settings_test.cpp shows each form; here the program's exit.
TEST(SnmpSvcStart, AnAccessSettingThatCannotBeReadStopsTheStart) {
    qvtest::IsolatedSystem sys;
    SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
    // The permitted manager is stored as a REG_DWORD rather than as text, which the daemon refuses
    // at start with status 1.
    SetRegistryNumber(kParams + "\\PermittedManagers", "1", 0x0100007f);
    auto r = qvtest::Run(DaemonArgs(qvtest::FreeUdpPort()), {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("snmpsvc: error: PermittedManagers value \"1\" (REG_DWORD, 4 bytes) is not a host name or "
                         "IPv4 address in REG_SZ\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("snmpsvc: error: an access setting cannot be read: not started\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
    // Binds a Unix datagram socket at path. The copy stops one byte short of sun_path, so the
    // zeroed last byte ends the name. bound_ stays false if either socket or bind failed.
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
        // Removing the socket file lets a later test bind the same path again.
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The next message, or "" after `limit`.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 1 only when a message arrived within the limit; a timeout or an error gives
        // "".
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
    // NOTIFY_SOCKET is the systemd notification address, so the daemon reports READY and STOPPING
    // to this socket.
    qvtest::Child daemon(DaemonArgs(port), {{"NOTIFY_SOCKET", dir.file("notify")}});
    const std::string ready = manager.Receive();
    // The status carries the port from DaemonArgs and zero agents, since no hive exists.
    EXPECT_EQ(ready, "READY=1\nSTATUS=listening on port " + std::to_string(port) + " with 0 extension agent(s)")
        << daemon.err();
    // Ready is said only once the port is bound.
    EXPECT_NE(daemon.err().find("listening on"), std::string::npos) << daemon.err();
    EXPECT_NE(daemon.err().find("snmpsvc: warning: running without settings"), std::string::npos) << daemon.err();
    // SIGTERM must be reported as STOPPING before a clean exit with status 0.
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The processes this one adopts as a subreaper: a detached daemon whose
// starting process has ended becomes its child, so the test can end it by id.
class AdoptedDaemons {
public:
    // The snapshot is taken before becoming a subreaper, so processes that were already children
    // are not counted as adopted. As a subreaper, this process receives orphaned descendants, such
    // as a daemon whose starting process has exited.
    AdoptedDaemons() : before_(Children()) { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Stops any daemon still adopted, so a failed case does not leave one running, then gives up
    // the subreaper role.
    ~AdoptedDaemons() {
        for (pid_t pid : Adopted())
            Stop(pid);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // Children of this process that were not there at construction.
    std::vector<pid_t> Adopted() const {
        std::vector<pid_t> out;
        for (pid_t pid : Children()) {
            if (!before_.count(pid))
                out.push_back(pid);
        }
        return out;
    }
    // SIGTERM and the exit status.
    static int Stop(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        // -1 when waitpid fails or the process ended by a signal instead of exiting.
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Scans /proc for processes whose parent is this one. Names that are not numbers give atoi 0
    // and are skipped. The fields are read after the last ')' because the command name may itself
    // hold spaces or parentheses. Zombies are left out, since they no longer run.
    static std::set<pid_t> Children() {
        std::set<pid_t> out;
        DIR* proc = opendir("/proc");
        while (dirent* e = proc ? readdir(proc) : nullptr) {
            const pid_t pid = pid_t(atoi(e->d_name));
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos)
                continue;
            // pid (comm) state ppid ...
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            char state = 0;
            pid_t ppid = 0;
            if (rest >> state >> ppid && ppid == getpid() && state != 'Z')
                out.insert(pid);
        }
        if (proc)
            closedir(proc);
        return out;
    }
    std::set<pid_t> before_;
};

std::vector<std::string> DetachedArgs(int port) {
    return {qvtest::BinPath("snmpsvc"), "-a", "127.0.0.1", "-p", std::to_string(port)};
}

TEST(SnmpSvcStart, ADetachedStartExitsWithTheOutcome) {
    qvtest::IsolatedSystem sys;
    SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
    // The socket is held for the whole test, so binding its port fails with "Address already in
    // use".
    const LoopbackSocket taken;
    ASSERT_TRUE(taken.bound());
    const int busyPort = taken.port();
    const std::string sbin = qvtest::BinPath("snmpsvc");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string line;
    } cases[] = {
        {"port in use", DetachedArgs(busyPort), 1,
         "snmpsvc: error: cannot bind 127.0.0.1:" + std::to_string(busyPort) + ": Address already in use\n"},
        {"not an address", {sbin, "-a", "notanip"}, 2, "snmpsvc: bad address \"notanip\": not an IPv4 address\n"},
        {"a low port without the right", {"setpriv", "--bounding-set=-net_bind_service", sbin, "-a", "127.0.0.1", "-p", "161"}, 1,
         "snmpsvc: error: cannot bind 127.0.0.1:161: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdoptedDaemons adopted;
        const auto r = qvtest::Run(c.argv, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
        // Nothing adopted means that no daemon was left running after its start failed.
        EXPECT_TRUE(adopted.Adopted().empty());
    }
}

// `out=$(snmpsvc ...)` returns once the daemon serves, and the daemon holds
// none of the caller's streams.
TEST(SnmpSvcStart, ADetachedDaemonServesWithoutTheCallersStreams) {
    qvtest::IsolatedSystem sys;
    SetRegistryNumber(kParams + "\\ValidCommunities", "public", 4);
    AdoptedDaemons adopted;
    const int port = qvtest::FreeUdpPort();
    // Command substitution returns only once every writer of the pipe has closed it. The shell's
    // status therefore depends on the detached daemon releasing stdout and stderr within the time
    // limit.
    std::string line = "out=$(";
    for (const auto& arg : DetachedArgs(port))
        line += "'" + arg + "' ";
    line += "2>&1); echo \"status $?\"; echo \"$out\"";
    const auto r = qvtest::Run({"/bin/sh", "-c", line}, {}, std::chrono::seconds(20));
    ASSERT_EQ(r.exitCode, 0) << "the caller's stream is still held\n" << r.out << r.err;
    // The starting process's own exit status, which is printed first.
    EXPECT_EQ(r.out.rfind("status 0\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("snmpsvc: info: listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.out;

    const auto daemons = adopted.Adopted();
    ASSERT_EQ(daemons.size(), 1u);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = "";
        const std::string link = "/proc/" + std::to_string(daemons[0]) + "/fd/" + std::to_string(fd);
        // readlink does not add a terminator, so n gives the length; a failed read gives "".
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, n > 0 ? size_t(n) : 0), "/dev/null") << link;
    }
    // The adopted daemon exits with status 0 on SIGTERM.
    EXPECT_EQ(AdoptedDaemons::Stop(daemons[0]), 0);
}

// Standard error is the journal when JOURNAL_STREAM names it: each line then
// starts with its priority; anywhere else the lines are as they always are.
TEST(SnmpSvcStart, LinesCarryTheirPriorityIntoTheJournalOnly) {
    qvtest::IsolatedSystem sys;
    // Two agents, one of which points at a key that is never stored. Together with the taken port,
    // the run logs lines of three levels.
    SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixTest\\A");
    SetRegistryText("SOFTWARE\\QuorvixTest\\A", "Pathname", AgentLib("a"));
    SetRegistryText(kParams + "\\ExtensionAgents", "2", "SOFTWARE\\QuorvixTest\\Absent");
    qvtest::TempDir dir;
    const std::string log = dir.file("stderr");
    // The port is taken: an info, a warning and an error, then the end.
    const LoopbackSocket taken;
    ASSERT_TRUE(taken.bound());
    const int port = taken.port();
    std::string daemon;
    for (const auto& arg : DaemonArgs(port))
        daemon += "'" + arg + "' ";
    const std::map<std::string, std::string> prefixes = {
        {"error", "<3>"}, {"warning", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "the journal" : "another stream");
        // JOURNAL_STREAM names the device and inode of stderr, as systemd sets it. stat gives the
        // log file's own pair, while "1:1" matches nothing.
        const std::string stream = journal ? "$(stat -c %d:%i '" + log + "')" : "1:1";
        const auto r = qvtest::Run(
            {"/bin/sh", "-c", "exec 2>'" + log + "'; JOURNAL_STREAM=" + stream + " exec " + daemon}, {},
            std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 1);
        std::istringstream lines(qvtest::ReadFile(log));
        std::set<std::string> levels;
        for (std::string l; std::getline(lines, l);) {
            const size_t at = l.find("snmpsvc: ");
            ASSERT_NE(at, std::string::npos) << l;
            // The level is the text between "snmpsvc: " (9 characters) and the next colon: for
            // "<4>snmpsvc: warning: …", at is 3, the level is "warning" and the prefix is "<4>".
            const std::string level = l.substr(at + 9, l.find(':', at + 9) - at - 9);
            levels.insert(level);
            // at() throws on an unknown level, which also fails the test; outside the journal,
            // nothing may come before "snmpsvc: ".
            EXPECT_EQ(l.substr(0, at), journal ? prefixes.at(level) : "") << l;
        }
        EXPECT_EQ(levels, (std::set<std::string>{"error", "warning", "info"}));
    }
}

// Help goes to stdout with status 0, and argument errors go to stderr with status 2. An empty
// expected text matches any output, so it checks nothing.
TEST(SnmpSvcStart, CommandLineUsageAndItsErrors) {
    const std::string sbin = qvtest::BinPath("snmpsvc");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: snmpsvc [-f]", ""},
        {{"-h"}, 0, "usage: snmpsvc [-f]", ""},
        {{"-f", "-a", "notanip"}, 2, "", "snmpsvc: bad address \"notanip\": not an IPv4 address\n"},
        {{"-f", "-a", "127.0.0.1", "-c", "/nonexistent"}, 2, "",
         "snmpsvc: registry folder \"/nonexistent\": No such file or directory\n"},
        {{"-f", "-c", "/dev/null"}, 2, "", "snmpsvc: registry folder \"/dev/null\": Not a directory\n"},
        {{"-f", "-p", "70000"}, 2, "", "snmpsvc: bad port \"70000\"\n"},
        {{"-f", "--bogus"}, 2, "", "usage: snmpsvc"},
        {{"-f", "extra"}, 2, "", "usage: snmpsvc"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {sbin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qvtest::Run(argv, {}, std::chrono::seconds(20));
        // The trace names the second argument, or the only one.
        SCOPED_TRACE(c.args[c.args.size() > 1 ? 1 : 0]);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        // rfind(text, 0) == 0 requires stdout to start with the expected text, while stderr only
        // has to contain its text somewhere.
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace snmpsvc::test
