// pealix: the trap receiver. Lives in the notification area; the console
// shows what arrives on the trap port.
#include "about.h"
#include "images.h"
#include "notify.h"
#include "ports.h"
#include "tray.h"

#include <qtbridge/displaycheck.h>
#include <qtbridge/exitsignals.h>
#include <qtbridge/framepacer.h>
#include <qtbridge/win32queuepump.h>

#include <QApplication>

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
    // the program answer, and a SIGTERM must already take the exit path,
    // "E&xit Pealix", which saves placement and options.
    qtbridge::RouteExitSignals(&tray, [&tray] { tray.N31Click(); });
    TNotificationConsole console(&tray, beep.get(), &pump);
    TAboutBox about;
    tray.SetForms(&console, &about);
    QObject::connect(&tray, &TTrayHandler::exitRequested, &app, &QApplication::quit, Qt::QueuedConnection);

    const int code = QApplication::exec();
    tray.SetForms(nullptr, nullptr);
    return code;
}
