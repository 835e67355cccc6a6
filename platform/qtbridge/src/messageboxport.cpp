// The default message boxes (QMessageBox) and the port's installation.
#include <qtbridge/messageboxport.h>

#include <QMessageBox>

namespace qtbridge {
namespace {

// Used when nothing is installed. Each call shows a blocking standard dialog and returns once it
// closes.
class QtMessageBoxPort final : public MessageBoxPort {
public:
    void Information(QWidget* parent, const QString& caption, const QString& text) override {
        QMessageBox::information(parent, caption, text, QMessageBox::Ok);
    }
    void Error(QWidget* parent, const QString& caption, const QString& text) override {
        QMessageBox::critical(parent, caption, text, QMessageBox::Ok);
    }
    bool Question(QWidget* parent, const QString& caption, const QString& text) override {
        // True only for OK, which is also the default button; any other answer gives false.
        return QMessageBox::question(parent, caption, text, QMessageBox::Ok | QMessageBox::Cancel,
                                     QMessageBox::Ok) == QMessageBox::Ok;
    }
};

MessageBoxPort* g_installed = nullptr;

}  // namespace

MessageBoxPort& MessageBoxPort::Current() {
    static QtMessageBoxPort standard;
    // An installed port takes precedence over the built-in one. Install(nullptr) returns to the
    // built-in port, and the installed port is not owned here.
    return g_installed ? *g_installed : standard;
}

void MessageBoxPort::Install(MessageBoxPort* port) { g_installed = port; }

}  // namespace qtbridge
