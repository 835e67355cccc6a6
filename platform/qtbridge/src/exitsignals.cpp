/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call on the Qt loop. The handler writes the signal
 * number to a non-blocking pipe, and a socket notifier on the read end drains it and runs the exit
 * callback. A second call replaces the notifier and callback but keeps the pipe. Destroying the
 * notifier restores the default handlers.
 */
#include <qtbridge/exitsignals.h>

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qtbridge {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Made once and kept: a handler may still write to it while the routine
// is replaced.
int g_pipe[2] = {-1, -1};
QPointer<QSocketNotifier> g_notifier;

// Keeps errno as it found it, since the interrupted code may be reading it.
void OnSignal(int sig) {
    const int saved = errno;
    const char c = static_cast<char>(sig);
    const ssize_t n = write(g_pipe[1], &c, 1);   // full pipe: a signal is already waiting
    (void)n;
    errno = saved;
}

bool Handle(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    // Every signal is tried even after one fails; the result is false if any failed.
    for (int sig : kSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

}  // namespace

bool RouteExitSignals(QObject* context, std::function<void()> exit) {
    if (g_notifier) {
        // The link is cut first so that deleting the old notifier does not reset the handlers in
        // between.
        QObject::disconnect(g_notifier, &QObject::destroyed, nullptr, nullptr);
        delete g_notifier.data();
    }
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    g_notifier = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [exit = std::move(exit)] {
        char pending[16];
        while (read(g_pipe[0], pending, sizeof pending) > 0) {
        }
        exit();
    });
    QObject::connect(notifier, &QObject::destroyed, [] { Handle(SIG_DFL); });
    if (Handle(OnSignal)) return true;
    delete notifier;
    return false;
}

}  // namespace qtbridge
