// The trap receiver's forms in the test process: an offscreen application,
// a fresh registry, a free trap port, fake tray and beep ports, a recording
// message-box port, and the queue pump.
#pragma once

#include "about.h"
#include "notify.h"
#include "ports.h"
#include "tray.h"

#include <qtbridge/recordingmessageboxport.h>
#include <qtbridge/win32queuepump.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pealixtest {

QApplication& TestApp();

struct TrayEvent {
    enum Kind { Add, Icon, Tip, Remove } kind;
    QString text;   // the tip of Add and Tip
    bool alert;     // Add and Icon: the alert icon was shown
};

class FakeTray : public pealix::TrayIconPort {
public:
    bool available = true;
    std::vector<TrayEvent> events;
    QString tip;
    const QIcon* alertIcon = nullptr;   // set by the fixture to tell icons apart

    bool IsAvailable() const override { return available; }
    void Add(const QIcon& icon, const QString& t) override {
        tip = t;
        events.push_back({TrayEvent::Add, t, IsAlert(icon)});
    }
    void SetIcon(const QIcon& icon) override { events.push_back({TrayEvent::Icon, {}, IsAlert(icon)}); }
    void SetTip(const QString& t) override {
        tip = t;
        events.push_back({TrayEvent::Tip, t, false});
    }
    void Remove() override { events.push_back({TrayEvent::Remove, {}, false}); }

    // The icons shown by Icon events, oldest first ("A" alert, "N" normal).
    std::string IconTrail() const;

private:
    bool IsAlert(const QIcon& icon) const { return alertIcon && icon.cacheKey() == alertIcon->cacheKey(); }
};

class FakeBeep : public pealix::BeepPort {
public:
    int beeps = 0;
    void Beep() override { ++beeps; }
};

// Settings written before the forms are made.
using Settings = std::vector<std::pair<std::string, std::string>>;

class Pealix : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the forms as the program does (tray, console, about box).
    void MakeForms(const Settings& settings = {});
    void DestroyForms();

    // Runs the Qt loop until `done` holds or `limit` passes.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Sends a datagram to the trap port from a socket of its own.
    void SendToTrapPort(const std::vector<uint8_t>& datagram);
    // Runs a net-snmp tool: `options`, the trap port's address, `rest`.
    qvtest::RunResult RunTool(const std::vector<std::string>& options, const std::vector<std::string>& rest);

    // The copied full tree with the date and time of every top node masked.
    std::string FullTreeMasked() const;

    std::unique_ptr<qvtest::IsolatedSystem> system;
    std::unique_ptr<qvtest::ScopedEnv> trapPortEnv;
    std::unique_ptr<qvtest::TempDir> toolDir;
    int trapPort = 0;
    qtbridge::RecordingMessageBoxPort boxes;
    FakeTray* tray = nullptr;   // owned by the tray handler
    FakeBeep beep;
    std::unique_ptr<qtbridge::Win32QueuePump> pump;
    std::unique_ptr<TTrayHandler> trayHandler;
    std::unique_ptr<TNotificationConsole> console;
    std::unique_ptr<TAboutBox> about;
};

}  // namespace pealixtest
