/*
 * Supplies the trap receiver tests with one process-wide Qt application, a tray fake that records
 * calls, and the Pealix fixture. SetUp prepares an isolated system, a free trap port exported
 * through an environment variable, a tool directory and the queue pump. MakeForms then writes
 * settings and builds the tray handler, console and about box, and TearDown takes them down before
 * the pump.
 */
#include "fixture.h"

#include "settings.h"
#include "StaticFunctions.h"

#include <registry/inifile.h>
#include <testsupport/netsnmp.h>

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pealixtest {

// Static locals create the application once per process and never delete it. argc and argv are
// static because QApplication keeps referring to them.
QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "pealix_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Add and Tip events are skipped: Add(alert), Icon(normal), Tip, Icon(alert) gives "NA".
std::string FakeTray::IconTrail() const {
    std::string trail;
    for (const auto& e : events)
        if (e.kind == TrayEvent::Icon) trail += e.alert ? 'A' : 'N';
    return trail;
}

void Pealix::SetUp() {
    TestApp();
    system = std::make_unique<qvtest::IsolatedSystem>();
    trapPort = qvtest::FreeUdpPort();
    trapPortEnv = std::make_unique<qvtest::ScopedEnv>("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    toolDir = std::make_unique<qvtest::TempDir>();
    pump = std::make_unique<qtbridge::Win32QueuePump>();
}

void Pealix::TearDown() {
    // The forms go before the pump because the console was handed a pointer to it.
    DestroyForms();
    pump.reset();
}

void Pealix::MakeForms(const Settings& settings) {
    {
        // The block closes the ini file before any form exists, so every setting is already
        // written under kStartupSection.
        TRegIniFile ini(pealix::kSettingsKey);
        for (const auto& [name, value] : settings) ini.WriteString(pealix::kStartupSection, name, value);
    }
    auto fake = std::make_unique<FakeTray>();
    // The pointer is taken before the move, because from here on the tray handler owns the fake.
    tray = fake.get();
    trayHandler = std::make_unique<TTrayHandler>(std::move(fake));
    tray->alertIcon = &trayHandler->alertIcon();
    console = std::make_unique<TNotificationConsole>(trayHandler.get(), &beep, pump.get());
    about = std::make_unique<TAboutBox>();
    trayHandler->SetForms(console.get(), about.get());
}

void Pealix::DestroyForms() {
    // The forms are unhooked from the handler first, and the console goes before the handler it
    // points to. A second call does nothing more.
    if (trayHandler) trayHandler->SetForms(nullptr, nullptr);
    about.reset();
    console.reset();
    trayHandler.reset();
    tray = nullptr;
}

bool Pealix::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // A condition that already holds returns without running the loop. Otherwise it is polled
    // every 2 ms until it holds or the single-shot timer quits at `limit`, and the final check is
    // the result.
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    poll.start(2);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

void Pealix::SendToTrapPort(const std::vector<uint8_t>& datagram) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(trapPort));
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
}

qvtest::RunResult Pealix::RunTool(const std::vector<std::string>& options, const std::vector<std::string>& rest) {
    std::vector<std::string> argv = options;
    argv.insert(argv.end(), {"-m", "", "127.0.0.1:" + std::to_string(trapPort)});
    argv.insert(argv.end(), rest.begin(), rest.end());
    return qvtest::Run(argv, {}, std::chrono::seconds(20), qvtest::NetSnmpToolEnv(toolDir->path()));
}

std::string Pealix::FullTreeMasked() const {
    QString text = TreeText(*console->NotifyTreeView, kCopyFull);
    // The patterns turn "received from: h at anything" into "received from: h at TIME" and "Port:
    // 162" into "Port: P", so tests can compare exact text.
    static const QRegularExpression when(QStringLiteral("(received from: \\S+) at [^\r\n]*"));
    static const QRegularExpression agentPort(QStringLiteral("(Agent address: \\S+ Port: )\\d+"));
    text.replace(when, QStringLiteral("\\1 at TIME"));
    text.replace(agentPort, QStringLiteral("\\1P"));
    return text.toStdString();
}

}  // namespace pealixtest
