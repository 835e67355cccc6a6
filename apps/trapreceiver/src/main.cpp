// pealix: the trap receiver. Lives in the notification area; the console
// shows what arrives on the trap port.
#include "about.h"
#include "images.h"
#include "notify.h"
#include "ports.h"
#include "tray.h"

#include <qtbridge/displaycheck.h>
#include <qtbridge/framepacer.h>
#include <qtbridge/win32queuepump.h>

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
    const char c = static_cast<char>(sig);
    ssize_t n = write(g_signalPipe[1], &c, 1);
    (void)n;
}

// SIGTERM, SIGINT and SIGHUP end the program the way "E&xit Pealix" does,
// so that placement and options are saved.
void RouteSignalsToExit(TTrayHandler& tray) {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &tray);
    QObject::connect(notifier, &QSocketNotifier::activated, &tray, [&tray] {
        char buf[16];
        while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        tray.N31Click();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qtbridge::DisplayAvailable("pealix", argc, argv)) return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("QV-WinSNMP TRAP Notification Console");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(pealix::NormalTrayIcon());

    qtbridge::Win32QueuePump pump(TNotificationConsole::PumpBudget());
    // A flood changes the console on every pass: it paints once a frame.
    qtbridge::FramePacer pacer;
    auto beep = pealix::MakeApplicationBeepPort();
    TTrayHandler tray(pealix::MakeSystemTrayIconPort());
    // Before the console registers for traps: from then on a sender can see
    // the program answer, and a SIGTERM must already take the exit path.
    RouteSignalsToExit(tray);
    TNotificationConsole console(&tray, beep.get(), &pump);
    TAboutBox about;
    tray.SetForms(&console, &about);
    QObject::connect(&tray, &TTrayHandler::exitRequested, &app, &QApplication::quit, Qt::QueuedConnection);

    const int code = QApplication::exec();
    tray.SetForms(nullptr, nullptr);
    return code;
}
