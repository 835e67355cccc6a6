// The desktop ports on Qt.
#include "ports.h"

#include <QApplication>
#include <QSystemTrayIcon>

namespace pealix {
namespace {

// Turns Qt activation reasons into the port's mouse messages: a click or double click is a
// left-button press, a context request is a right-button press, and any other reason is nothing;
// with no onClick set, every activation is ignored.
class SystemTrayIconPort final : public TrayIconPort {
public:
    SystemTrayIconPort() {
        QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            if (!onClick) return;
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                onClick(kTrayLeftButtonDown);
            else if (reason == QSystemTrayIcon::Context)
                onClick(kTrayRightButtonDown);
        });
    }
    bool IsAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void Add(const QIcon& icon, const QString& tip) override {
        icon_.setIcon(icon);
        icon_.setToolTip(tip);
        icon_.show();
    }
    void SetIcon(const QIcon& icon) override { icon_.setIcon(icon); }
    void SetTip(const QString& tip) override { icon_.setToolTip(tip); }
    // Remove only hides the icon; a later Add shows it again with the icon and tip it is given.
    void Remove() override { icon_.hide(); }

private:
    QSystemTrayIcon icon_;
};

class ApplicationBeepPort final : public BeepPort {
public:
    void Beep() override { QApplication::beep(); }
};

}  // namespace

// Each call makes a new port that the caller owns.
std::unique_ptr<TrayIconPort> MakeSystemTrayIconPort() { return std::make_unique<SystemTrayIconPort>(); }

std::unique_ptr<BeepPort> MakeApplicationBeepPort() { return std::make_unique<ApplicationBeepPort>(); }

}  // namespace pealix
