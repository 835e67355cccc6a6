// What the trap receiver needs of the desktop, behind ports that tests
// replace: the notification-area icon and the beep.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

namespace pealix {

// Mouse messages that the icon's callback reports.
constexpr unsigned kTrayLeftButtonDown = 0x201;
constexpr unsigned kTrayRightButtonDown = 0x204;

class TrayIconPort {
public:
    virtual ~TrayIconPort() = default;

    // Whether a notification area exists to hold the icon.
    virtual bool IsAvailable() const = 0;
    virtual void Add(const QIcon& icon, const QString& tip) = 0;
    virtual void SetIcon(const QIcon& icon) = 0;
    virtual void SetTip(const QString& tip) = 0;
    virtual void Remove() = 0;

    // Called with kTrayLeftButtonDown or kTrayRightButtonDown on a click.
    std::function<void(unsigned mouseMessage)> onClick;
    // Called when the notification area was made anew and the icon must be
    // added again.
    std::function<void()> onRecreated;
};

// The icon on QSystemTrayIcon. The desktop's tray re-creation is handled by
// Qt itself, so this port never reports it.
std::unique_ptr<TrayIconPort> MakeSystemTrayIconPort();

class BeepPort {
public:
    virtual ~BeepPort() = default;
    virtual void Beep() = 0;
};

// QApplication::beep.
std::unique_ptr<BeepPort> MakeApplicationBeepPort();

}  // namespace pealix
