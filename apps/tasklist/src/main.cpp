// Taskory: the task list tool.
#include "About.h"
#include "TaskoryUnit.h"

#include <qtbridge/displaycheck.h>
#include <qtbridge/exitsignals.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QThread>

int main(int argc, char** argv) {
    if (!qtbridge::DisplayAvailable("Taskory", argc, argv)) return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(TMainForm::kTitle);
    QApplication::setWindowIcon(QIcon(AppIconPixmap()));
    // Closing the main form ends the program, even with the about box open.
    QApplication::setQuitOnLastWindowClosed(false);
    TMainForm form;
    TAboutBox about;
    form.SetAboutBox(&about);
    QObject::connect(&form, &TMainForm::closed, &app, &QCoreApplication::quit);
    // A signal closes the form as the user does, which saves the settings.
    qtbridge::RouteExitSignals(&form, [&form] { form.close(); });
    form.show();
    const int rc = app.exec();
    about.hide();
    // A stopped icon thread may wait on a drawing step: serve it, at most 1 s.
    QElapsedTimer waited;
    waited.start();
    while (TMoveIcon::RunningThreads() > 0 && waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}
