// The query browser's start.
#include "programstart.h"

#include <QApplication>

#include <memory>

#include <qtbridge/exitsignals.h>
#include <qtbridge/framepacer.h>
#include <qtbridge/win32queuepump.h>

#include "Discover.h"
#include "Treelume.h"
#include "about.h"

namespace treelume {

int ProgramStart(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Treelume"));
    // The session windows' messages come through the thread's queue.
    qtbridge::Win32QueuePump pump;
    // A walk changes the status bar with every reply: it paints once a frame.
    qtbridge::FramePacer pacer;
    auto form = std::make_unique<TFormTL32>(&pump);
    auto discover = std::make_unique<TFormDiscover>();
    auto about = std::make_unique<TAboutBox>();
    AboutBox = about.get();
    // Closing the main window ends the program, whatever else is open.
    about->setAttribute(Qt::WA_QuitOnClose, false);
    // A signal ends the program as closing the main window does, without
    // asking first (quit would close the windows, which asks): the main
    // form's end below saves the settings.
    qtbridge::RouteExitSignals(form.get(), [] { QCoreApplication::exit(0); });
    form->show();
    const int code = application.exec();
    AboutBox = nullptr;
    about.reset();
    discover.reset();
    form.reset();
    return code;
}

}  // namespace treelume
