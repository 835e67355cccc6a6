// The message boxes a program shows, behind a port that tests replace.
//
// Current() answers the installed port, or the default one, which shows
// modal QMessageBoxes (and so runs a nested event loop until answered).
// Install() is not thread-safe: call it and the boxes from the UI thread.
// The installed port is not owned; it must outlive its installation.
#pragma once

#include <qtbridge/export.h>

#include <QString>

class QWidget;

namespace qtbridge {

class QTBRIDGE_API MessageBoxPort {
public:
    virtual ~MessageBoxPort() = default;

    // A box with an information icon and an OK button.
    virtual void Information(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A box with an error icon and an OK button.
    virtual void Error(QWidget* parent, const QString& caption, const QString& text) = 0;
    // A box with a question icon and OK and Cancel; true for OK. Closing
    // the box without a choice answers Cancel.
    virtual bool Question(QWidget* parent, const QString& caption, const QString& text) = 0;

    static MessageBoxPort& Current();
    // port nullptr restores the default.
    static void Install(MessageBoxPort* port);
};

}  // namespace qtbridge
