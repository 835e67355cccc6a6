#include "detach.h"

#include "log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace snmpsvc {

namespace {

constexpr char kServing = 'S';

// The starting process: waits for the report or for the daemon's end.
[[noreturn]] void AwaitReport(pid_t daemon, int report) {
    char c = 0;
    ssize_t n;
    do {
        n = read(report, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == kServing)
        _exit(0);
    // The daemon closed the pipe without serving: it is ending, or ended.
    int status = 0;
    while (waitpid(daemon, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

}  // namespace

bool Detachment::Begin() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Log(LogLevel::Error, "cannot detach: %s", strerror(errno));
        return false;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        Log(LogLevel::Error, "cannot detach: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid > 0) {
        close(fds[1]);
        AwaitReport(pid, fds[0]);
    }
    close(fds[0]);
    report_ = fds[1];
    setsid();
    if (chdir("/") != 0)
        Log(LogLevel::Warning, "cannot change to /: %s", strerror(errno));
    return true;
}

Detachment::~Detachment() {
    if (report_ >= 0)
        close(report_);
}

void Detachment::Serving() {
    if (report_ < 0)
        return;
    fflush(nullptr);
    // The caller's streams are let go before it is told, so that whoever
    // reads them sees their end as soon as the starting process exits.
    if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        close(null);
    }
    const char c = kServing;
    while (write(report_, &c, 1) < 0 && errno == EINTR) {
    }
    close(report_);
    report_ = -1;
}

}  // namespace snmpsvc
