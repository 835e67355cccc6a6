// The tray handler: icon, alert, splash and options.
#include "tray.h"

#include "about.h"
#include "images.h"
#include "notify.h"
#include "settings.h"

#include <win32/windows.h>

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace {

// Milliseconds between blink ticks; each tick swaps the normal and alert icons.
constexpr int kAlertInterval = 1000;
// Timer1 first fires 5 ms after FormCreate to show the about box as a splash, then fires again
// kSplashLength ms later to close it.
constexpr int kSplashStart = 5;
constexpr int kSplashLength = 5000;
constexpr const char* kBeepOption = "Beep on notification";
constexpr const char* kOpenOption = "Open console on notification";

// A missing icon image falls back to the application's window icon, so the tray is never given a
// null icon.
QIcon OrApplicationIcon(const QIcon& icon) { return icon.isNull() ? QApplication::windowIcon() : icon; }

}  // namespace

TTrayHandler::TTrayHandler(std::unique_ptr<pealix::TrayIconPort> tray, QWidget* parent)
    : QWidget(parent), tray_(std::move(tray)) {
    setObjectName("TTrayHandler");
    setWindowTitle("QV SNMP Notification Console");
    setWindowState(Qt::WindowMinimized);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    // Adds a named menu action; handler is null for the two check items, which toggle without a
    // slot.
    auto item = [&](const char* name, const char* text, void (TTrayHandler::*handler)()) {
        QAction* a = PopupMenu1->addAction(text);
        a->setObjectName(name);
        if (handler) connect(a, &QAction::triggered, this, handler);
        return a;
    };
    // A check item of the menu toggles itself; Open1Click and
    // Beeponnotification1Click do the same for callers outside the menu.
    Open1 = item("Open1", "&Popup Console On Notification", nullptr);
    Open1->setCheckable(true);
    Beeponnotification1 = item("Beeponnotification1", "Beep On Notification", nullptr);
    Beeponnotification1->setCheckable(true);
    PopupMenu1->addSeparator();
    Showconsole1 = item("Showconsole1", "&Console", &TTrayHandler::Showconsole1Click);
    PopupMenu1->addSeparator();
    N21 = item("N21", "&About ...", &TTrayHandler::N21Click);
    PopupMenu1->addSeparator();
    N31 = item("N31", "E&xit Pealix", &TTrayHandler::N31Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    connect(Timer1, &QTimer::timeout, this, &TTrayHandler::Timer1Timer);
    TimerAlert = new QTimer(this);
    TimerAlert->setObjectName("TimerAlert");
    TimerAlert->setInterval(kAlertInterval);
    connect(TimerAlert, &QTimer::timeout, this, &TTrayHandler::TimerAlertTimer);

    Button1 = new QPushButton("OK", this);
    Button1->setObjectName("Button1");
    Button1->setDefault(true);
    Button1->setVisible(false);
    connect(Button1, &QPushButton::clicked, this, &TTrayHandler::Button1Click);

    // The port's callbacks are wired before FormCreate adds the icon, so clicks on it reach
    // WMTrayIcon from the start.
    tray_->onClick = [this](unsigned mouseMessage) { WMTrayIcon(mouseMessage); };
    // A re-created notification area is passed to WndProc as the registered message, so re-adding
    // goes through the same iconAdded_ check.
    tray_->onRecreated = [this] { WndProc(taskbarCreated_); };
    taskbarCreated_ = RegisterWindowMessageA("TaskbarCreated");
    FormCreate();
}

TTrayHandler::~TTrayHandler() { FormDestroy(); }

void TTrayHandler::SetForms(TNotificationConsole* console, TAboutBox* about) {
    console_ = console;
    about_ = about;
}

// The options are loaded before the icon is added; iconAdded_ is set last, and from then on
// WndProc may re-add the icon.
void TTrayHandler::FormCreate() {
    hide();
    blinkPhase_ = true;
    TimerAlert->stop();
    LoadTraySettings();
    normal_ = OrApplicationIcon(pealix::NormalTrayIcon());
    alert_ = OrApplicationIcon(pealix::AlertTrayIcon());
    tray_->Add(normal_, "Quorvix Pealix");
    splash_ = false;
    Timer1->setInterval(kSplashStart);
    Timer1->start();
    iconAdded_ = true;
}

void TTrayHandler::FormDestroy() {
    // destroyed_ makes the body run once, whether FormDestroy is called directly or from the
    // destructor; clearing iconAdded_ stops a later re-creation from adding the removed icon back.
    if (destroyed_) return;
    destroyed_ = true;
    iconAdded_ = false;
    tray_->Remove();
    SaveTraySettings();
}

void TTrayHandler::LoadTraySettings() {
    TRegIniFile ini(pealix::kSettingsKey);
    Beeponnotification1->setChecked(pealix::ReadOption(ini, kBeepOption, true));
    Open1->setChecked(pealix::ReadOption(ini, kOpenOption, true));
}

void TTrayHandler::SaveTraySettings() {
    TRegIniFile ini(pealix::kSettingsKey);
    ini.WriteBool(pealix::kStartupSection, kBeepOption, Beeponnotification1->isChecked());
    ini.WriteBool(pealix::kStartupSection, kOpenOption, Open1->isChecked());
}

// Two ticks: the first shows the about box and lengthens the interval to kSplashLength; the second
// closes the box, stops the timer and ends the splash.
void TTrayHandler::Timer1Timer() {
    if (!splash_) {
        if (about_) about_->show();
        splash_ = true;
        Timer1->setInterval(kSplashLength);
        hide();
        return;
    }
    if (about_ && about_->isVisible()) about_->close();
    Timer1->stop();
    splash_ = false;
    // Without a notification area the console is the program's only window.
    if (!tray_->IsAvailable() && console_) Showconsole1Click();
}

void TTrayHandler::WMTrayIcon(unsigned mouseMessage) {
    if (mouseMessage == pealix::kTrayRightButtonDown) {
        PopupMenu1->popup(QCursor::pos());
    } else if (mouseMessage == pealix::kTrayLeftButtonDown) {
        // During the splash a left click ends it; after the splash the same click opens the about
        // box.
        if (splash_)
            Button1Click();
        else
            N21Click();
    }
}

void TTrayHandler::Button1Click() {
    hide();
    // A click during the splash ends it at once.
    if (splash_) {
        // Stopping Timer1 here means its second tick never comes, so the splash is not closed
        // twice.
        Timer1->stop();
        if (about_ && about_->isVisible()) about_->close();
    }
    splash_ = false;
}

void TTrayHandler::WndProc(unsigned message) {
    // The icon is re-added only while it is meant to be present: from FormCreate until
    // FormDestroy.
    if (message == taskbarCreated_ && iconAdded_) AddTrayIcon();
}

void TTrayHandler::AddTrayIcon() { tray_->Add(normal_, "Quorvix Pealix"); }

// Tips are cut to kTipLength, which is 63 characters.
void TTrayHandler::SetTrayTip(const QString& text) { tray_->SetTip(text.left(kTipLength)); }

void TTrayHandler::SetTrayIcon(const QIcon& icon) { tray_->SetIcon(icon); }

// Switching on starts the blink and, when the next phase is the alert, ticks at once so the alert
// icon shows without a second's wait. Switching off stops the blink, forces the normal phase and
// ticks, which shows the normal icon and leaves blinkPhase_ true for the next alert. A repeated
// call with the same value does nothing.
void TTrayHandler::SetAlert(bool on) {
    if (on) {
        if (TimerAlert->isActive()) return;
        TimerAlert->start();
        if (blinkPhase_) TimerAlertTimer();
        return;
    }
    if (!TimerAlert->isActive()) return;
    TimerAlert->stop();
    blinkPhase_ = false;
    TimerAlertTimer();
}

// A true blinkPhase_ shows the alert icon and a false one shows the normal icon; the phase then
// flips.
void TTrayHandler::TimerAlertTimer() {
    SetTrayIcon(blinkPhase_ ? alert_ : normal_);
    blinkPhase_ = !blinkPhase_;
}

void TTrayHandler::Open1Click() { Open1->setChecked(!Open1->isChecked()); }

void TTrayHandler::Beeponnotification1Click() { Beeponnotification1->setChecked(!Beeponnotification1->isChecked()); }

void TTrayHandler::Showconsole1Click() {
    if (!console_) return;
    console_->show();
    console_->raise();
    console_->activateWindow();
}

// Unlike Showconsole1Click, this neither raises nor activates the console, and it leaves an
// already visible console alone.
void TTrayHandler::PopupConsole() {
    if (console_ && console_->isHidden()) console_->show();
}

void TTrayHandler::N21Click() {
    if (about_) about_->show();
}

void TTrayHandler::N31Click() {
    close();
    emit exitRequested();
}
