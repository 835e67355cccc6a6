// The trap receiver's main form, never shown: the notification-area icon
// and its menu, the blinking alert, the start-up splash, and the two
// notification options.
#pragma once

#include "ports.h"

#include <QIcon>
#include <QWidget>

#include <memory>

class QAction;
class QMenu;
class QPushButton;
class QTimer;
class TAboutBox;
class TNotificationConsole;

class TTrayHandler : public QWidget {
    Q_OBJECT

public:
    static constexpr unsigned kTrayIconId = 100;
    static constexpr unsigned kTrayCallbackMessage = 0x401;
    static constexpr int kTipLength = 63;

    explicit TTrayHandler(std::unique_ptr<pealix::TrayIconPort> tray, QWidget* parent = nullptr);
    ~TTrayHandler() override;

    // The other two forms, made after this one; both must outlive it or be
    // set back to nullptr.
    void SetForms(TNotificationConsole* console, TAboutBox* about);

    // Handlers.
    void FormCreate();
    void FormDestroy();
    void Button1Click();
    void Timer1Timer();
    void TimerAlertTimer();
    void Open1Click();
    void Beeponnotification1Click();
    void Showconsole1Click();
    void N21Click();
    void N31Click();

    // Operations.
    void WMTrayIcon(unsigned mouseMessage);
    void WndProc(unsigned message);
    void AddTrayIcon();
    void SetTrayTip(const QString& text);
    void SetTrayIcon(const QIcon& icon);
    void SetAlert(bool on);
    void LoadTraySettings();
    void SaveTraySettings();

    // The per-notification popup: shows a hidden console without taking
    // the focus from what the user is doing.
    void PopupConsole();

    bool trayAvailable() const { return tray_->IsAvailable(); }
    bool splashing() const { return splash_; }
    bool blinkPhase() const { return blinkPhase_; }
    bool iconAdded() const { return iconAdded_; }
    const QIcon& normalIcon() const { return normal_; }
    const QIcon& alertIcon() const { return alert_; }

    QMenu* PopupMenu1 = nullptr;
    QAction* Open1 = nullptr;
    QAction* Beeponnotification1 = nullptr;
    QAction* Showconsole1 = nullptr;
    QAction* N21 = nullptr;
    QAction* N31 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* TimerAlert = nullptr;
    QPushButton* Button1 = nullptr;

signals:
    // "E&xit Pealix": the program ends.
    void exitRequested();

private:
    std::unique_ptr<pealix::TrayIconPort> tray_;
    TNotificationConsole* console_ = nullptr;
    TAboutBox* about_ = nullptr;
    QIcon normal_, alert_;
    bool splash_ = false;
    bool blinkPhase_ = true;
    bool iconAdded_ = false;
    unsigned taskbarCreated_ = 0;
    bool destroyed_ = false;
};
