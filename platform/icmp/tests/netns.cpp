/*
 * Runs a test body in a forked child that first enters a private network namespace and applies the
 * requested loopback and ICMP settings. The child reports over a pipe with one tag byte, kDone or
 * kRefused, followed by the body's answer or the setup error. The parent reads until end of file,
 * reaps the child and turns the tag into a NetNsRun. SetUp finishes before the body starts, so the
 * body finds the namespace and settings already in place.
 */
#include "netns.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qvtest {
namespace {

// The first byte sent on the pipe; the rest is the body's answer or the setup error.
constexpr char kRefused = 'R';
constexpr char kDone = 'D';

// A single write call; a short write counts as failure.
bool WriteFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Reads errno, so it must be called right after the failing call.
std::string Why(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Enters a fresh network namespace: as root directly, else inside a user
// namespace that maps this user to root.
std::string EnterNamespace() {
    if (unshare(CLONE_NEWNET) == 0) return {};
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return Why("unshare");
    // An unprivileged process must deny setgroups before it may write gid_map; the gid_map write
    // below decides success.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return Why("user namespace maps");
    return {};
}

std::string SetUp(const NetNsSetup& s) {
    std::string err = EnterNamespace();
    if (!err.empty()) return err;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Why("socket");
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // The flags are read first, so setting IFF_UP keeps the others.
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (ok && s.loMtu) {
        ifr.ifr_mtu = s.loMtu;
        ok = ioctl(fd, SIOCSIFMTU, &ifr) == 0;
    }
    close(fd);
    if (!ok) return Why("loopback");
    std::string group = std::to_string(getgid());
    if (s.pingSockets && !WriteFile("/proc/sys/net/ipv4/ping_group_range", group + " " + group))
        return Why("ping_group_range");
    if (s.silent && !WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"))
        return Why("icmp_echo_ignore_all");
    if (s.dropRawCapability) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) return Why("capget");
        // Clears every set in both capability words, so the child keeps no capability, CAP_NET_RAW
        // included.
        for (auto& d : data) d.effective = d.permitted = d.inheritable = 0;
        if (syscall(SYS_capset, &header, data) != 0) return Why("capset");
    }
    return {};
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

NetNsRun RunInNetNs(const NetNsSetup& setup, const std::function<std::string()>& body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return {false, Why("pipe")};
    pid_t pid = fork();
    if (pid < 0) return {false, Why("fork")};
    if (pid == 0) {
        close(p[0]);
        std::string err = SetUp(setup);
        if (!err.empty()) {
            WriteAll(p[1], std::string(1, kRefused) + err);
            // _exit skips the atexit handlers and the stdio flushing that were copied from the
            // parent.
            _exit(0);
        }
        WriteAll(p[1], std::string(1, kDone) + body());
        _exit(0);
    }
    // The parent must close its write end, or read never sees end of file after the child exits.
    close(p[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The raw wait status, not decoded: a child killed by SIGSEGV without a core dump gives 11.
    if (text.empty()) return {true, "child ended with status " + std::to_string(status)};
    return {text[0] == kDone, text.substr(1)};
}

}  // namespace qvtest
