// The trap receiver under load: pre-encoded SNMPv2c and SNMPv1 traps sent at
// a set rate to the console with the standard modules loaded, its queue pump
// and frame pacer set up as the program sets them.
//
//   bench_trapreceiver                  the standard runs
//   bench_trapreceiver RATE SECONDS     one run, console shown
//   bench_trapreceiver cpu              the CPU comparison only
//   bench_trapreceiver lossless         the 20,000/s burst only
//   bench_trapreceiver flood [SECONDS]  10,000/s with clicks and a close
//   bench_trapreceiver --help           the usage
//
// The standard runs: the CPU time per trap at 1,000 and 10,000 traps/s of
// the console shown, hidden and of net-snmp's snmptrapd taking the same
// traps, in turn; a 2 s burst at 20,000/s to each; the highest lossless rate; a long run at 10,000/s with
// clicks and a close posted to the shown console; a run at 50,000/s. On the
// offscreen platform; when a display is there (DISPLAY), the shown figures
// again on it, from a second run of this program.
//
// Reports per run: sent, counted, lost (count + lost = sent), nodes and top
// nodes of the tree, the send-to-node delay (p50, p99, measured at the end
// of the pass that added the node), the lag of a 10 ms timer (p99) and the
// resident memory at each fifth of the run.
#include "deliveries.h"
#include "measures.h"
#include "notify.h"
#include "ports.h"
#include "tray.h"

#include <qtbridge/framepacer.h>
#include <qtbridge/recordingmessageboxport.h>
#include <qtbridge/win32queuepump.h>
#include <snmpber/ber.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace trapbench;
using Clock = std::chrono::steady_clock;
using snmpber::Syntax;
using snmpber::Value;

class QuietTray : public pealix::TrayIconPort {
public:
    bool IsAvailable() const override { return true; }
    void Add(const QIcon&, const QString&) override {}
    void SetIcon(const QIcon&) override {}
    void SetTip(const QString&) override {}
    void Remove() override {}
};

class QuietBeep : public pealix::BeepPort {
public:
    void Beep() override {}
};

// The sequence number travels as the value of sysName.0 (Binding #3 of the
// SNMPv2c form, #1 of the SNMPv1 one), written at a fixed place in the
// pre-encoded datagram.
struct Template {
    std::vector<uint8_t> bytes;
    size_t seqOffset = 0;
};

Template Encoded(bool v1) {
    snmpber::Message m;
    m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    const snmpber::VarBind seq{{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Int(0x5A5A5A5A)};
    const snmpber::VarBind ifIndex{{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 2}, Value::Int(2)};
    const snmpber::VarBind admin{{1, 3, 6, 1, 2, 1, 2, 2, 1, 7, 2}, Value::Int(1)};
    if (v1) {
        m.version = snmpber::kVersion1;
        m.pduType = snmpber::kTrapV1;
        m.enterprise = {1, 3, 6, 1, 4, 1, 32473, 2};
        m.agentAddress = {127, 0, 0, 1};
        m.genericTrap = 3;
        m.timeStamp = 4242;
        m.bindings = {seq, ifIndex, admin};
    } else {
        m.pduType = snmpber::kTrapV2;
        m.requestId = 1;
        m.bindings = {{{1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::Unsigned(Syntax::TimeTicks, 4242)},
                      {{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, Value::ObjectId({1, 3, 6, 1, 6, 3, 1, 1, 5, 4})},
                      seq, ifIndex, admin};
    }
    Template t;
    snmpber::encode(m, t.bytes);
    const uint8_t mark[] = {0x02, 0x04, 0x5A, 0x5A, 0x5A, 0x5A};
    auto it = std::search(t.bytes.begin(), t.bytes.end(), std::begin(mark), std::end(mark));
    t.seqOffset = static_cast<size_t>(it - t.bytes.begin()) + 2;
    return t;
}

struct Result {
    long sent = 0;
    int64_t counted = 0, lost = 0;
    int64_t shown = 0;                // seen in the tree at the end of the pass that took it
    long kernelDrops = -1;            // the receiving socket's, -1 unknown
    int nodes = 0, tops = 0;
    double delayP50 = 0, delayP99 = 0, lagP99 = 0, lagMax = 0;
    std::vector<long> rssKb;
    double cpuPerTrapUs = 0;          // the receiver's, the sender's left out
    std::vector<double> clickMs;      // posted click to clicked()
    // How long each delivery of the loop took, by kind (runs with input).
    std::array<std::vector<double>, TimedApplication::kKinds> heldMs;
    double closeMs = -1;              // posted close to the close event
};

// The console, shown or hidden, with a tray and a beep that do nothing;
// message boxes are recorded and printed.
struct Rig {
    qtbridge::RecordingMessageBoxPort boxes;
    qtbridge::Win32QueuePump pump{TNotificationConsole::PumpBudget()};
    qtbridge::FramePacer pacer;
    QuietBeep beep;
    TTrayHandler tray{std::make_unique<QuietTray>()};
    TNotificationConsole console{&tray, &beep, &pump};

    explicit Rig(bool shown) {
        tray.SetForms(&console, nullptr);
        tray.Timer1->stop();
        if (shown) console.show();
        for (const auto& b : boxes.Boxes()) std::fprintf(stderr, "box: %s\n", b.text.toUtf8().constData());
    }
};

// The sequence number, big-endian, in the value of sysName.0.
void StampSequence(Template& t, uint32_t seq) {
    t.bytes[t.seqOffset] = static_cast<uint8_t>(seq >> 24);
    t.bytes[t.seqOffset + 1] = static_cast<uint8_t>(seq >> 16);
    t.bytes[t.seqOffset + 2] = static_cast<uint8_t>(seq >> 8);
    t.bytes[t.seqOffset + 3] = static_cast<uint8_t>(seq);
}

// The sender thread's work: sentAt.size() traps at `rate` a second, the two
// forms in turn, each one's send time in sentAt and the count sent so far in
// `sent`.
// Answers the thread's CPU time in microseconds.
double SendOnSchedule(int rate, int trapPort, std::vector<Clock::time_point>& sentAt, std::atomic<long>& sent) {
    const long total = static_cast<long>(sentAt.size());
    Template forms[2] = {Encoded(false), Encoded(true)};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(trapPort));
    const auto start = Clock::now();
    for (long i = 0; i < total;) {
        // Catch up with the schedule every 200 microseconds.
        const auto now = Clock::now();
        const long due = std::min(total, static_cast<long>(
            std::chrono::duration<double>(now - start).count() * rate) + 1);
        for (; i < due; ++i) {
            Template& t = forms[i % 2];
            StampSequence(t, static_cast<uint32_t>(i));
            sentAt[static_cast<size_t>(i)] = Clock::now();
            sendto(fd, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sent.store(i + 1, std::memory_order_release);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
    return ThreadCpuMicros();
}

// What is measured while the console runs: the send-to-node delay of each
// notification at the end of the pass that added it, the lag of a 10 ms
// timer, and the resident memory at each fifth of the run.
class Meters {
public:
    Meters(Rig& rig, const std::vector<Clock::time_point>& sentAt, int seconds) : rig_(rig), sentAt_(sentAt) {
        delays_.reserve(sentAt.size());
        QObject::connect(&rig.pump, &qtbridge::Win32QueuePump::passEnded, &context_, [this] { OnPassEnded(); });
        tick_.start();
        QObject::connect(&lagTimer_, &QTimer::timeout, [this] {
            lags_.push_back(std::max<double>(0, static_cast<double>(tick_.nsecsElapsed()) / 1e6 - 10));
            tick_.restart();
        });
        lagTimer_.start(10);
        QObject::connect(&memory_, &QTimer::timeout, [this] { rssKb_.push_back(qvtest::ResidentKb()); });
        memory_.start(seconds * 1000 / 5);
    }

    void Report(Result& r) const {
        r.rssKb = rssKb_;
        r.rssKb.push_back(qvtest::ResidentKb());
        r.delayP50 = Percentile(delays_, 0.50);
        r.delayP99 = Percentile(delays_, 0.99);
        r.lagP99 = Percentile(lags_, 0.99);
        r.lagMax = Percentile(lags_, 1.0);
        r.shown = static_cast<int64_t>(delays_.size());
    }

private:
    void OnPassEnded() {
        const auto now = Clock::now();
        const int64_t added = rig_.console.notificationCount() - seenCount_;
        seenCount_ = rig_.console.notificationCount();
        QTreeWidget* tree = rig_.console.NotifyTreeView;
        const int tops = tree->topLevelItemCount();
        for (int i = std::max<int>(0, tops - static_cast<int>(added)); i < tops; ++i) {
            const long seq = SequenceOf(tree->topLevelItem(i));
            if (seq >= 0 && seq < static_cast<long>(sentAt_.size()))
                delays_.push_back(
                    std::chrono::duration<double, std::milli>(now - sentAt_[static_cast<size_t>(seq)]).count());
        }
    }

    // The sequence number a notification's bindings show; -1 without one.
    static long SequenceOf(QTreeWidgetItem* top) {
        QTreeWidgetItem* bindings = top->child(top->childCount() - 1);
        for (int b = 0; b < bindings->childCount(); ++b) {
            const QString text = bindings->child(b)->text(0);
            const int at = text.indexOf("sysName.0 *** (int32) ");
            if (at >= 0) return text.mid(at + 22).toLong();
        }
        return -1;
    }

    Rig& rig_;
    const std::vector<Clock::time_point>& sentAt_;
    QObject context_;   // ends the pass connection with the meters
    int64_t seenCount_ = 0;
    std::vector<double> delays_, lags_;
    std::vector<long> rssKb_;
    QElapsedTimer tick_;
    QTimer lagTimer_, memory_;
};

// Runs the event loop until the sender is done and every trap sent is
// counted or lost, or 20 s past the run's length.
void RunUntilSettled(const Rig& rig, const std::atomic<bool>& done, const std::atomic<long>& sent, int seconds) {
    QEventLoop loop;
    QTimer check;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 20);
    QObject::connect(&check, &QTimer::timeout, [&] {
        const bool settled = done && rig.console.notificationCount() + rig.console.lostCount() >= sent.load();
        if (settled || Clock::now() > deadline) loop.quit();
    });
    check.start(20);
    loop.exec();
}

// Clicks posted to the Acknowledge button every 250 ms, as input comes to
// the loop, and one close posted to the console near the end of the run;
// the time each took to be handled, and what held the loop meanwhile. The
// console is shown again after the close.
class Input {
public:
    Input(Rig& rig, TimedApplication& app, int seconds) : rig_(rig), app_(app) {
        app.SetPump(&rig.pump);
        app.SetTree(rig.console.NotifyTreeView);
        app.Reset();
        QToolButton* button = rig.console.SpeedButtonAlarmAcknowledge;
        QObject::connect(button, &QToolButton::clicked, &context_, [this] {
            if (clickPosted_.isValid()) clicks_.push_back(double(clickPosted_.nsecsElapsed()) / 1e6);
            clickPosted_.invalidate();
        });
        QObject::connect(&clicker_, &QTimer::timeout, [this, button] {
            const QPointF at = QRectF(button->rect()).center();
            clickPosted_.start();
            for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(button, new QMouseEvent(type, at, button->mapToGlobal(at), Qt::LeftButton,
                                                                    type == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                                                     : Qt::NoButton,
                                                                    Qt::NoModifier));
        });
        clicker_.start(250);
        rig.console.installEventFilter(&closeWatch_);
        QTimer::singleShot(std::max(1, seconds - 1) * 1000, &context_, [this] {
            closeWatch_.posted.start();
            QCoreApplication::postEvent(&rig_.console, new QCloseEvent);
        });
    }

    ~Input() {
        app_.SetPump(nullptr);
        app_.SetTree(nullptr);
    }

    void Report(Result& r) const {
        r.clickMs = clicks_;
        r.closeMs = closeWatch_.ms;
        for (int k = 0; k < TimedApplication::kKinds; ++k)
            r.heldMs[static_cast<size_t>(k)] = app_.Times(static_cast<TimedApplication::Kind>(k));
    }

private:
    struct CloseWatch : QObject {
        QElapsedTimer posted;
        double ms = -1;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Close && posted.isValid()) {
                ms = double(posted.nsecsElapsed()) / 1e6;
                posted.invalidate();
                QTimer::singleShot(0, watched, [w = static_cast<QWidget*>(watched)] { w->show(); });
            }
            return false;
        }
    };

    Rig& rig_;
    TimedApplication& app_;
    QObject context_;
    QTimer clicker_;
    QElapsedTimer clickPosted_;
    std::vector<double> clicks_;
    CloseWatch closeWatch_;
};

struct RunKind {
    bool shown = true;
    bool meters = true;   // delays, timer lag, memory
    bool input = false;   // clicks and a close
};

// Runs in which nothing arrived, or snmptrapd did not start: the program's
// status says so.
int g_failedRuns = 0;

Result RunOnce(int rate, int seconds, int trapPort, RunKind kind = {}) {
    Rig rig(kind.shown);
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(static_cast<long>(rate) * seconds));
    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    double senderCpu = 0;
    std::unique_ptr<Meters> meters;
    if (kind.meters) meters = std::make_unique<Meters>(rig, sentAt, seconds);
    std::unique_ptr<Input> input;
    if (kind.input)
        input = std::make_unique<Input>(rig, *static_cast<TimedApplication*>(QCoreApplication::instance()), seconds);
    const UdpDropCount drops(trapPort);
    const double cpuBefore = ProcessCpuMicros();
    std::thread sender([&] {
        senderCpu = SendOnSchedule(rate, trapPort, sentAt, sent);
        done = true;
    });
    RunUntilSettled(rig, done, sent, seconds);
    sender.join();
    const double cpu = ProcessCpuMicros() - cpuBefore - senderCpu;

    Result r;
    if (meters) meters->Report(r);
    if (input) input->Report(r);
    r.sent = sent.load();
    r.kernelDrops = drops.Since();
    r.counted = rig.console.notificationCount();
    r.lost = rig.console.lostCount();
    r.nodes = rig.console.nodeCount();
    r.tops = rig.console.NotifyTreeView->topLevelItemCount();
    r.cpuPerTrapUs = r.sent > 0 ? cpu / double(r.sent) : 0;
    if (r.counted == 0) ++g_failedRuns;
    return r;
}

// The same traps at the same rate to snmptrapd, printing one line a trap:
// its CPU time per trap and the traps it printed.
Result RunSnmptrapd(int rate, int seconds) {
    Result r;
    qvtest::Snmptrapd trapd(0, "trap-seen\n");
    if (!trapd.started()) {
        std::fprintf(stderr, "snmptrapd did not start: %s\n", trapd.err().c_str());
        ++g_failedRuns;
        return r;
    }
    std::vector<Clock::time_point> sentAt(static_cast<size_t>(static_cast<long>(rate) * seconds));
    std::atomic<long> sent{0};
    const double before = ChildCpuMicros(trapd.pid());
    const UdpDropCount drops(trapd.port());
    SendOnSchedule(rate, trapd.port(), sentAt, sent);
    auto printed = [&] {
        const std::string out = trapd.out();
        long n = 0;
        for (size_t at = out.find("trap-seen"); at != std::string::npos; at = out.find("trap-seen", at + 1)) ++n;
        return n;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Settled once the count holds still for half a second.
    for (long last = -1; Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now = printed();
        if (now == last || now >= sent.load()) break;
        last = now;
    }
    r.sent = sent.load();
    r.kernelDrops = drops.Since();
    r.counted = printed();
    r.lost = r.sent - r.counted;
    r.cpuPerTrapUs = r.sent > 0 ? (ChildCpuMicros(trapd.pid()) - before) / double(r.sent) : 0;
    return r;
}

void Print(int rate, int seconds, const Result& r) {
    std::printf("rate %6d/s for %2d s: sent %7ld counted %7lld lost %6lld (sum %s) tree %6d nodes %5d tops"
                "  delay p50 %7.2f ms p99 %7.2f ms  timer lag p99 %6.2f ms  rss MB",
                rate, seconds, r.sent, static_cast<long long>(r.counted), static_cast<long long>(r.lost),
                r.counted + r.lost == r.sent ? "ok" : "MISMATCH", r.nodes, r.tops, r.delayP50, r.delayP99, r.lagP99);
    for (long kb : r.rssKb) std::printf(" %ld", kb / 1024);
    std::printf("  cpu %.1f us/trap  load %.1f\n", r.cpuPerTrapUs, LoadAverage());
    std::printf("    shown %lld, kernel drops %ld, timer lag max %.2f ms\n", static_cast<long long>(r.shown),
                r.kernelDrops, r.lagMax);
    if (!r.clickMs.empty())
        std::printf("    %zu clicks handled after p50 %.2f ms, p90 %.2f ms, max %.2f ms; close handled after %.2f ms\n",
                    r.clickMs.size(), Percentile(r.clickMs, 0.5), Percentile(r.clickMs, 0.9),
                    Percentile(r.clickMs, 1.0), r.closeMs);
    if (!r.clickMs.empty()) {
        std::printf("    the loop held by (count, p99, max ms):");
        for (size_t k = 0; k < r.heldMs.size(); ++k)
            std::printf(" %s %zu %.1f %.1f;", TimedApplication::kNames[k], r.heldMs[k].size(),
                        Percentile(r.heldMs[k], 0.99), Percentile(r.heldMs[k], 1.0));
        std::printf("\n");
    }
    std::fflush(stdout);
}

// CPU per trap of the console shown and hidden and of snmptrapd, in turn,
// at the two rates; ratios against snmptrapd's of the same round.
void CompareCpu(int port, bool withHidden) {
    std::printf("CPU per trap (receiver only), %s platform\n", qPrintable(QGuiApplication::platformName()));
    std::printf("%8s %12s %12s %12s %10s %s\n", "rate/s", "shown us", "hidden us", "snmptrapd us", "shown/trapd",
                "lost (shown, hidden, trapd)  load");
    const RunKind shown{true, false, false}, hidden{false, false, false};
    for (int rate : {1000, 10000}) {
        const Result s = RunOnce(rate, 5, port, shown);
        const Result h = withHidden ? RunOnce(rate, 5, port, hidden) : Result{};
        const Result t = RunSnmptrapd(rate, 5);
        std::printf("%8d %12.1f %12.1f %12.1f %9.2fx %lld %lld %lld  %.1f\n", rate, s.cpuPerTrapUs, h.cpuPerTrapUs,
                    t.cpuPerTrapUs, t.cpuPerTrapUs > 0 ? s.cpuPerTrapUs / t.cpuPerTrapUs : 0.0,
                    static_cast<long long>(s.lost), static_cast<long long>(h.lost), static_cast<long long>(t.lost),
                    LoadAverage());
        std::fflush(stdout);
    }
}

// A short burst at twice the flood rate, to the console shown, hidden and to
// snmptrapd in turn: what each counted and showed of what was sent, and
// which part of a loss the kernel's socket buffer dropped.
void CompareLossless(int port, bool withHidden) {
    constexpr int kRate = 20000, kSeconds = 2;
    std::printf("%d traps/s for %d s, %s platform\n", kRate, kSeconds, qPrintable(QGuiApplication::platformName()));
    std::printf("%-10s %8s %8s %8s %8s %13s  %s\n", "receiver", "sent", "counted", "shown", "lost", "kernel drops",
                "load");
    auto line = [](const char* who, const Result& r, bool hasShown) {
        std::printf("%-10s %8ld %8lld %8s %8lld %13ld  %.1f\n", who, r.sent, static_cast<long long>(r.counted),
                    hasShown ? std::to_string(r.shown).c_str() : "-", static_cast<long long>(r.sent - r.counted),
                    r.kernelDrops, LoadAverage());
        std::fflush(stdout);
    };
    line("shown", RunOnce(kRate, kSeconds, port, RunKind{true, true, false}), true);
    if (withHidden) line("hidden", RunOnce(kRate, kSeconds, port, RunKind{false, true, false}), true);
    line("snmptrapd", RunSnmptrapd(kRate, kSeconds), false);
}

// This program again on the display, the shown figures only.
void RunOnDisplay(const char* self) {
    if (!std::getenv("DISPLAY")) return;
    std::printf("\non the display %s:\n", std::getenv("DISPLAY"));
    std::fflush(stdout);
    qvtest::RunResult r = qvtest::Run({self, "display"}, {}, std::chrono::minutes(5), {{"QT_QPA_PLATFORM", "xcb"}});
    std::fputs(r.out.c_str(), stdout);
    if (r.exitCode != 0) {
        std::fprintf(stderr, "the run on the display failed: %s\n", r.err.c_str());
        ++g_failedRuns;
    }
}

void Usage(std::FILE* f) {
    std::fputs("usage: bench_trapreceiver [RATE SECONDS | cpu | lossless | flood [SECONDS]]\n"
               "  (none)            the standard runs (several minutes)\n"
               "  RATE SECONDS      one run at RATE traps/s, console shown\n"
               "  cpu               the CPU comparison with snmptrapd only\n"
               "  lossless          the 20,000/s burst only\n"
               "  flood [SECONDS]   10,000/s with clicks and a close (default 30 s)\n"
               "  -h, --help        this text\n",
               f);
}

// True when the command line names one of the runs above.
bool KnownRun(int argc, char** argv) {
    if (argc == 1) return true;
    const std::string mode = argv[1];
    if (argc == 2) return mode == "cpu" || mode == "lossless" || mode == "flood" || mode == "display";
    if (argc == 3) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        Usage(stdout);
        return 0;
    }
    if (!KnownRun(argc, argv)) {
        Usage(stderr);
        return 2;
    }
    qvtest::TempDir registry;
    setenv("QUORVIX_REGISTRY_DIR", registry.path().c_str(), 1);
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const int port = qvtest::FreeUdpPort();
    setenv("QUORVIX_SNMP_TRAP_PORT", std::to_string(port).c_str(), 1);
    int qtArgc = 1;
    TimedApplication app(qtArgc, argv);

    if (argc == 3 && std::string(argv[1]) != "flood") {
        const int rate = std::atoi(argv[1]), seconds = std::atoi(argv[2]);
        Print(rate, seconds, RunOnce(rate, seconds, port));
        return g_failedRuns ? 1 : 0;
    }
    if (argc == 2 && std::string(argv[1]) == "cpu") {
        CompareCpu(port, true);
        return g_failedRuns ? 1 : 0;
    }
    if (argc == 2 && std::string(argv[1]) == "lossless") {
        CompareLossless(port, true);
        return g_failedRuns ? 1 : 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "flood") {
        const int seconds = argc == 3 ? std::max(2, std::atoi(argv[2])) : 30;
        Print(10000, seconds, RunOnce(10000, seconds, port, RunKind{true, true, true}));
        return g_failedRuns ? 1 : 0;
    }
    if (argc == 2 && std::string(argv[1]) == "display") {
        CompareCpu(port, false);
        CompareLossless(port, false);
        Print(10000, 10, RunOnce(10000, 10, port, RunKind{true, true, true}));
        return g_failedRuns ? 1 : 0;
    }
    CompareCpu(port, true);
    CompareLossless(port, true);
    // The highest lossless rate in steps, then the two standard runs.
    int best = 0;
    for (int rate = 10000; rate <= 60000; rate += 10000) {
        Result r = RunOnce(rate, 5, port);
        Print(rate, 5, r);
        if (r.lost != 0) break;
        best = rate;
    }
    std::printf("highest lossless rate tried: %d/s\n", best);
    Print(10000, 30, RunOnce(10000, 30, port, RunKind{true, true, true}));
    Print(50000, 10, RunOnce(50000, 10, port));
    RunOnDisplay(argv[0]);
    return g_failedRuns ? 1 : 0;
}
