// Starting the desktop's opener for a web address: xdg-open, found in PATH,
// run with an argument vector in a detached grandchild.
//
// The caller may have threads, so everything is made before the fork and
// the two child processes run only async-signal-safe calls until exec. The
// middle process ends at once and is reaped here; the opener is orphaned,
// so the caller never gets a child to reap and nothing waits for the
// browser. The opener reports a failed exec through a close-on-exec pipe:
// end of file means it started.
#include "webopen.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr const char* kOpenerName = "xdg-open";
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The first opener in PATH, or "" when there is none. Relative and empty
// entries are skipped, so that a file in the current folder cannot pose as
// the opener.
std::string FindOpener() {
    const char* env = getenv("PATH");
    std::string_view path = env ? env : kDefaultSearchPath;
    while (!path.empty()) {
        size_t end = path.find(':');
        std::string_view entry = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (entry.empty() || entry.front() != '/') continue;
        std::string candidate = std::string(entry) + "/" + kOpenerName;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

// What the child processes use, all made before the fork.
struct Launch {
    char* argv[3];
    char** envp;
    int nullFd;     // standard input of the opener
    int reportFd;   // write end of the close-on-exec pipe
};

void ReportErrno(int fd) {
    int error = errno;
    ssize_t n = write(fd, &error, sizeof error);
    (void)n;   // the reader takes a short report as a failure too
}

// The opener's process: starts as a fresh program would, with default
// signal handling, nothing blocked, input from /dev/null and no descriptor
// beyond 0-2.
[[noreturn]] void ExecOpener(const Launch& launch) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (dup2(launch.nullFd, STDIN_FILENO) == STDIN_FILENO && close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        execve(launch.argv[0], launch.argv, launch.envp);
    ReportErrno(launch.reportFd);
    _exit(127);
}

// The middle process: starts the opener and ends. _Fork, unlike fork, runs
// no fork handlers, which are not safe in the child of a threaded process.
[[noreturn]] void StartDetached(const Launch& launch) {
    pid_t pid = _Fork();
    if (pid == 0) ExecOpener(launch);
    if (pid < 0) ReportErrno(launch.reportFd);
    _exit(pid < 0 ? 127 : 0);
}

// Runs `opener` with `address`; answers whether its exec succeeded.
bool StartOpener(const std::string& opener, const std::string& address) {
    // The pipe takes the lowest free descriptors, so /dev/null does not land
    // on 0, where dup2 would leave it marked close-on-exec.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    Launch launch = {{const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()), nullptr},
                     environ,
                     open("/dev/null", O_RDONLY | O_CLOEXEC),
                     pipeFds[1]};
    pid_t middle = -1;
    if (launch.nullFd >= 0) {
        // No handler of the caller may run in the children before exec.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        middle = fork();
        if (middle == 0) StartDetached(launch);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close(launch.nullFd);
    }
    close(pipeFds[1]);

    bool started = false;
    if (middle > 0) {
        // ECHILD is fine: a caller that ignores SIGCHLD, or reaps in its own
        // handler, has had the middle process reaped already.
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        int error = 0;
        ssize_t n;
        while ((n = read(pipeFds[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        started = n == 0;
    }
    close(pipeFds[0]);
    return started;
}

}  // namespace

// The desktop picks the handler of a web address, whatever the extension of
// the page: `extension` has no say here.
int LaunchDefaultBrowser(const char* /*extension*/, const std::string& address) {
    std::string opener = FindOpener();
    if (!opener.empty() && StartOpener(opener, address)) return 1;
    // Title, ": ", text, in one call so that threads do not mix their lines.
    fprintf(stderr,
            "Warning from urlkick.dll: Windows can't locate the default WEB browser!\n"
            "Please visit the URL %s\n",
            address.c_str());
    return 0;
}
