// The tray handler's icon, blink, splash and options, and the built program.
#include "fixture.h"

#include <registry/inifile.h>
#include <testsupport/netsnmp.h>

#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <csignal>

using pealixtest::Pealix;
using pealixtest::TrayEvent;

namespace {

// An empty subclass, so the tests below are grouped as Tray while using the Pealix fixture's
// members (tray, trayHandler, console, about, MakeForms and the rest).
class Tray : public Pealix {};

}  // namespace

TEST_F(Tray, IconAndOptionsAtStart) {
    // The stored "0" turns beep off. "yes" is not a number, so the open-console option keeps its
    // checked default, as the check further down shows.
    MakeForms({{"Beep on notification", "0"}, {"Open console on notification", "yes"}});
    ASSERT_FALSE(tray->events.empty());
    // The first tray event must be the icon's Add, with the program's name as its text and no
    // alert flag. The tip separately carries the console's count in brackets.
    EXPECT_EQ(tray->events[0].kind, TrayEvent::Add);
    EXPECT_EQ(tray->events[0].text, "Quorvix Pealix");
    EXPECT_EQ(tray->tip, "Quorvix Pealix (0)") << "the console's count";
    EXPECT_FALSE(tray->events[0].alert);
    EXPECT_TRUE(trayHandler->iconAdded());
    EXPECT_FALSE(trayHandler->Beeponnotification1->isChecked());
    EXPECT_TRUE(trayHandler->Open1->isChecked()) << "not a number: the default";
    EXPECT_EQ(trayHandler->windowTitle(), "QV SNMP Notification Console");
    EXPECT_FALSE(trayHandler->isVisible());
    EXPECT_FALSE(trayHandler->Button1->isVisible());
    EXPECT_EQ(trayHandler->Button1->text(), "OK");

    QStringList items;
    // Separators are written as "-" so that one string shows the whole menu layout. The ampersands
    // in the expected text are part of the action texts.
    for (QAction* a : trayHandler->PopupMenu1->actions()) items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items.join("|").toStdString(),
              "&Popup Console On Notification|Beep On Notification|-|&Console|-|&About ...|-|E&xit Pealix");

    // Each click flips its option: beep goes from off to on, and open-console goes from on to off.
    // These are the inverted values that the registry must hold afterwards.
    trayHandler->Open1Click();
    trayHandler->Beeponnotification1Click();
    // Destroying the forms is what writes the options, so they are read back afterwards through a
    // fresh TRegIniFile on the same key.
    DestroyForms();
    TRegIniFile ini("SOFTWARE\\Quorvix\\Pealix\\1.0");
    EXPECT_EQ(ini.ReadString("Startup", "Beep on notification", ""), "1");
    EXPECT_EQ(ini.ReadString("Startup", "Open console on notification", ""), "0");
}

TEST_F(Tray, AlertBlinksAndStops) {
    MakeForms();
    // Drops the start-up Add events so that IconTrail reflects only the alert changes. In the
    // trail, A is the alert icon and N the normal one.
    tray->events.clear();
    trayHandler->SetAlert(true);
    trayHandler->SetAlert(true);   // already on: nothing more
    EXPECT_EQ(tray->IconTrail(), "A");
    EXPECT_TRUE(trayHandler->TimerAlert->isActive());
    EXPECT_EQ(trayHandler->TimerAlert->interval(), 1000);
    // Calls the timer slot directly instead of waiting out the 1000 ms interval. From "A", one
    // tick gives "AN" and the next "ANA".
    trayHandler->TimerAlertTimer();
    trayHandler->TimerAlertTimer();
    EXPECT_EQ(tray->IconTrail(), "ANA");
    trayHandler->SetAlert(false);
    EXPECT_EQ(tray->IconTrail(), "ANAN") << "stopping shows the normal icon at once";
    EXPECT_FALSE(trayHandler->TimerAlert->isActive());
    // The phase is left true after the stop, and a second SetAlert(false) changes nothing.
    EXPECT_TRUE(trayHandler->blinkPhase());
    trayHandler->SetAlert(false);
    EXPECT_EQ(tray->IconTrail(), "ANAN");
    trayHandler->SetAlert(true);
    EXPECT_EQ(tray->IconTrail(), "ANANA");
}

TEST_F(Tray, TipIsCutAndIconReAddedWhenTrayIsMadeAnew) {
    MakeForms();
    const QString long70(70, QLatin1Char('t'));
    // A 70-character tip is stored cut to its first 63 characters.
    trayHandler->SetTrayTip(long70);
    EXPECT_EQ(tray->tip, long70.left(63));
    tray->events.clear();
    // Simulates the notification area being made anew. Exactly one new Add, with the same text,
    // must follow.
    tray->onRecreated();
    ASSERT_EQ(tray->events.size(), 1u);
    EXPECT_EQ(tray->events[0].kind, TrayEvent::Add);
    EXPECT_EQ(tray->events[0].text, "Quorvix Pealix");
    DestroyForms();
}

TEST_F(Tray, SplashAndClicks) {
    MakeForms();
    EXPECT_TRUE(trayHandler->Timer1->isActive());
    // Timer1 first fires after 5 ms. That tick shows the about box as a splash and re-arms the
    // timer at 5000 ms, and the second tick hides the box and stops the timer.
    EXPECT_EQ(trayHandler->Timer1->interval(), 5);
    trayHandler->Timer1Timer();
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(trayHandler->splashing());
    EXPECT_EQ(trayHandler->Timer1->interval(), 5000);
    trayHandler->Timer1Timer();
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(trayHandler->Timer1->isActive());
    EXPECT_FALSE(trayHandler->splashing());
    // With a tray present, the console stays hidden after the splash.
    EXPECT_TRUE(console->isHidden());

    tray->onClick(pealix::kTrayLeftButtonDown);
    EXPECT_TRUE(about->isVisible()) << "a left click after the splash shows the about box";
    about->BitBtn1Click();
    EXPECT_FALSE(about->isVisible());

    tray->onClick(pealix::kTrayRightButtonDown);
    EXPECT_TRUE(trayHandler->PopupMenu1->isVisible());
    trayHandler->PopupMenu1->hide();

    trayHandler->Showconsole1Click();
    EXPECT_TRUE(console->isVisible());
}

TEST_F(Tray, LeftClickEndsTheSplash) {
    MakeForms();
    // Here nothing calls Timer1Timer by hand; RunUntil pumps the event loop until the 5 ms tick
    // has started the splash.
    ASSERT_TRUE(RunUntil([&] { return trayHandler->splashing(); })) << "the first tick comes from the loop";
    EXPECT_TRUE(about->isVisible());
    // A left click during the splash ends it at once: the box hides and Timer1 stops, with no wait
    // for the 5000 ms tick.
    tray->onClick(pealix::kTrayLeftButtonDown);
    EXPECT_FALSE(trayHandler->splashing());
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(trayHandler->Timer1->isActive());
}

// Without a notification area the console shows after the splash, and
// closing it ends the program.
TEST_F(Tray, WithoutTrayTheConsoleIsTheWindow) {
    // The forms are built by hand instead of through MakeForms, so the FakeTray can be marked
    // unavailable before the handler takes ownership of it. `tray` keeps a raw pointer to the
    // moved object.
    auto fake = std::make_unique<pealixtest::FakeTray>();
    fake->available = false;
    tray = fake.get();
    trayHandler = std::make_unique<TTrayHandler>(std::move(fake));
    console = std::make_unique<TNotificationConsole>(trayHandler.get(), &beep, pump.get());
    about = std::make_unique<TAboutBox>();
    trayHandler->SetForms(console.get(), about.get());
    int exits = 0;
    // Counts exitRequested signals; closing the console must raise exactly one.
    QObject::connect(trayHandler.get(), &TTrayHandler::exitRequested, [&] { ++exits; });

    // Two ticks: the splash goes on, then off, and with no tray the console is shown in its place.
    trayHandler->Timer1Timer();
    trayHandler->Timer1Timer();
    EXPECT_TRUE(console->isVisible());
    console->close();
    EXPECT_EQ(exits, 1);
}

// The built program: the inform is confirmed, and SIGTERM ends it through
// its exit command, which saves placement and options.
TEST_F(Tray, ProgramReceivesAndSavesOnSigterm) {
    // Runs the built binary on Qt's offscreen platform, so no display is needed.
    qvtest::Child pealix({qvtest::BinPath("pealix")}, {{"QT_QPA_PLATFORM", "offscreen"}});
    auto env = qvtest::NetSnmpToolEnv(toolDir->path());
    const std::string to = "127.0.0.1:" + std::to_string(trapPort);
    qvtest::RunResult inform;
    // Repeats snmpinform with no retries and a 1 s timeout until it succeeds, for up to 60 s,
    // because the program may not be listening yet. Exit code 0 means the inform was acknowledged.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        inform = qvtest::Run({"snmpinform", "-v2c", "-c", "public", "-m", "", "-r", "0", "-t", "1", to, "5",
                              "1.3.6.1.6.3.1.1.5.1"},
                             {}, std::chrono::seconds(10), env);
        // Stops waiting early if the program has exited, so the failure reports its stderr instead
        // of a 60 s timeout.
        return inform.exitCode == 0 || !pealix.running();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(inform.exitCode, 0) << inform.err << pealix.err();

    ::kill(pealix.pid(), SIGTERM);
    EXPECT_EQ(pealix.wait(std::chrono::seconds(30)), 0) << pealix.err();
    // Reads back the Startup key with the qvreg tool. Each of the six value names must appear in
    // its output.
    auto query = qvtest::Run({qvtest::BinPath("qvreg"), "query", "HKCU\\SOFTWARE\\Quorvix\\Pealix\\1.0\\Startup"});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    for (const char* name : {"Top", "Left", "Width", "Height", "Beep on notification", "Open console on notification"})
        EXPECT_NE(query.out.find(name), std::string::npos) << name << "\n" << query.out;
}
