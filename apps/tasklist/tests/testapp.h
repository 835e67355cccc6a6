// One offscreen QApplication for the whole test binary, and waits that
// serve the Qt loop while they poll.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QTreeWidget>

#include <testsupport/testsupport.h>

#include <chrono>
#include <functional>

inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "tasklist_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// As a fixture's first member: the application exists before any widget.
struct AppReady {
    AppReady() { TestApp(); }
};

// Polls `cond` while serving Qt events, at most `limit`.
inline bool PumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return qvtest::WaitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return cond();
        },
        limit);
}

// The row of a list whose column `column` reads `text`, or null.
inline QTreeWidgetItem* RowWith(QTreeWidget* list, int column, const QString& text) {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(column) == text) return list->topLevelItem(i);
    return nullptr;
}
