#include "keyinput.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings before we changed them; restored on every way
// out, a fatal signal included, so the shell gets its echo back.
struct termios g_saved;
volatile sig_atomic_t g_changed = 0;
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void Restore() {
    if (g_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
        g_changed = 0;
    }
}

void OnFatalSignal(int sig) {
    Restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

KeyInput::KeyInput() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct termios raw = g_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &sa, &g_previous[i]);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_changed = 1;
}

KeyInput::~KeyInput() {
    Restore();
    if (isatty(STDIN_FILENO))
        for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &g_previous[i], nullptr);
}

bool KeyInput::Wait(int milliseconds) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, milliseconds);
    if (r < 0) {
        // Interrupted: no key yet. Anything else: nothing will ever come.
        return errno != EINTR;
    }
    return r > 0;   // readable, hung up or not open: Read tells which
}

int KeyInput::Read() {
    for (;;) {
        unsigned char c = 0;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        // A non-blocking input with nothing in it yet.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNoKey;
        return kEndOfInput;
    }
}
