// The query browser's walk of qvTestTable (15,000 objects) through its main
// window, shown and hidden, from the Query click to the end of the walk, in
// pairs with snmpwalk -v1 of the same subtree on the same agent, with the
// SNMP service daemon and with net-snmp's snmpd as the agent; on the
// offscreen platform and, when a display is there (DISPLAY), the shown walks
// again on it. And what one results line costs when appended alone and when
// appended with the other lines of its pump pass; and a discovery of
// 127.0.0.0 to 127.0.0.255 with three agents in it; and the memory of a
// shown main window whose walk gets one large value a reply from an agent
// without end, and of an information window polling a system group without
// end.
#include <benchmark/benchmark.h>
#include <benchrun.h>
#include <stats.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <mibkit.h>
#include <qtbridge/cachedscrollbar.h>
#include <qtbridge/framepacer.h>
#include <qtbridge/lineview.h>
#include <qtbridge/paintcounter.h>
#include <qtbridge/messageboxport.h>
#include <qtbridge/win32queuepump.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include "Discover.h"
#include "Info.h"
#include "Treelume.h"
#include "fakeagent.h"
#include "rowtables.h"
#include "statusbar.h"

namespace {

using treelume::TFormTL32;

QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_querybrowser";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the loop as the program's own does, asleep until an event comes (the
// form of processEvents with a time limit never sleeps: it would spin). The
// tick wakes it to look at the limit.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// CPU time used so far by this process (all its threads) or by its ended
// children, in microseconds.
double CpuMicros(int who) {
    rusage u{};
    getrusage(who, &u);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// The two agents, each serving 15,000 objects under qvTestTable: the SNMP
// service daemon with the agent server (5,000 rows of three columns made by
// snmpset) and net-snmp's snmpd (7,500 rows of its own table, which serves
// two of the columns).
struct Agents {
    qvbench::Daemon daemon{false, false};
    qvtest::Snmpd snmpd{SnmpdTable(7500), 0, QV_BENCH_MIB_PATH, "QUORVIX-TEST-MIB"};
    bool ok = false;

    static std::string SnmpdTable(unsigned rows) {
        std::string conf = "rwcommunity private 127.0.0.1\ndontLogTCPWrappersConnects yes\ntable qvTestTable\n";
        for (unsigned i = 1; i <= rows; ++i) conf += "add_row qvTestTable " + std::to_string(i) + " \"r\" 7\n";
        return conf;
    }

    Agents() {
        ok = daemon.ok && daemon.Fill(qvbench::kSmallEntry, 5000) && snmpd.started();
        if (!ok) std::fprintf(stderr, "agents did not start: %s\n", snmpd.output().c_str());
    }
    int Port(int agent) const { return agent == 0 ? daemon.port : snmpd.port(); }
    std::string Target(int agent) const { return agent == 0 ? daemon.target : snmpd.address(); }
    const char* Name(int agent) const { return agent == 0 ? "snmpsvc" : "snmpd"; }
};

Agents& TheAgents() {
    static Agents a;
    return a;
}

// The main window as the program makes it (its queue pump and frame
// pacer), contacted to one agent with qvTestTable selected.
struct Browser {
    std::unique_ptr<qtbridge::Win32QueuePump> pump;
    std::unique_ptr<qtbridge::FramePacer> pacer;
    std::unique_ptr<TFormTL32> form;
    int contacted = -1;

    Browser() {
        App();
        setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
        MbkLoadModule("QUORVIX-TEST-MIB");
        pump = std::make_unique<qtbridge::Win32QueuePump>();
        pacer = std::make_unique<qtbridge::FramePacer>();
        form = std::make_unique<TFormTL32>(pump.get());
        form->CheckBoxExitConfirmation->setChecked(false);
        form->EditCommunity->setText("private");
    }

    bool Contact(int agent) {
        if (contacted == agent) return true;
        contacted = -1;
        setenv("QUORVIX_SNMP_PORT", std::to_string(TheAgents().Port(agent)).c_str(), 1);
        form->SpeedButtonContactClick();
        if (!RunUntil([&] { return form->State() == TFormTL32::kContacted; }, std::chrono::seconds(10))) return false;
        QList<QTreeWidgetItem*> items =
            form->MibTreeView->findItems("qvTestTable", Qt::MatchExactly | Qt::MatchRecursive);
        if (items.isEmpty()) return false;
        form->MibTreeView->clearSelection();
        items.first()->setSelected(true);
        contacted = agent;
        return true;
    }

    // One walk from the Query click to the end; its seconds, or a negative
    // number when it did not end.
    double Walk() {
        const auto start = std::chrono::steady_clock::now();
        form->SpeedButtonClearClick();
        form->SpeedButtonQueryClick();
        if (!RunUntil([&] { return form->State() == TFormTL32::kFinished; }, std::chrono::seconds(120))) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

Browser& TheBrowser() {
    static Browser b;
    return b;
}

double SnmpwalkV1(int agent) {
    const auto start = std::chrono::steady_clock::now();
    qvtest::RunResult r = qvtest::Run({"snmpwalk", "-m", "", "-On", "-v1", "-c", "private", TheAgents().Target(agent),
                                       qvbench::Dotted({1, 3, 6, 1, 4, 1, 32473, 3, 1, 3})},
                                      {}, std::chrono::seconds(120),
                                      qvtest::NetSnmpToolEnv(TheAgents().daemon.tmp.path()));
    if (r.exitCode != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pairs in turn: the browser's walk of qvTestTable (the iteration's time),
// then snmpwalk -v1 of the same subtree on the same agent. Arguments: the
// agent (0 snmpsvc, 1 snmpd) and whether the window is shown.
void BM_WalkPairs(benchmark::State& state) {
    const int agent = int(state.range(0));
    const bool shown = state.range(1) != 0;
    Agents& agents = TheAgents();
    Browser& b = TheBrowser();
    if (!agents.ok || !b.Contact(agent)) {
        state.SkipWithError("agents or contact failed");
        return;
    }
    if (shown) {
        b.form->show();
    } else {
        b.form->hide();
    }
    RunUntil([] { return true; }, std::chrono::seconds(1));
    qtbridge::PaintCounter statusPaints(b.form->StatusBar1);
    qtbridge::PaintCounter memoPaints(b.form->MemoBResult->viewport());
    qtbridge::PaintCounter windowPaints(b.form.get());
    auto* bar = qobject_cast<qtbridge::CachedScrollBar*>(b.form->MemoBResult->verticalScrollBar());
    const long barDrawings = bar ? bar->Drawings() : 0;
    double browser = 0, snmpwalk = 0, cpu = 0;
    std::vector<double> pairRatios;
    for (auto _ : state) {
        const double before = CpuMicros(RUSAGE_SELF);
        const double walk = b.Walk();
        cpu += CpuMicros(RUSAGE_SELF) - before;
        const double reference = SnmpwalkV1(agent);
        if (walk < 0 || reference < 0) {
            state.SkipWithError("a walk did not finish");
            return;
        }
        state.SetIterationTime(walk);
        pairRatios.push_back(walk / reference);
        browser += walk;
        snmpwalk += reference;
    }
    const double n = double(state.iterations());
    state.SetLabel(std::string(agents.Name(agent)) + (shown ? " shown " : " hidden ") +
                   QGuiApplication::platformName().toStdString());
    state.counters["lines"] = double(b.form->ResultLines().size());
    state.counters["requests"] = double(b.form->QueryCount());
    state.counters["snmpwalk_ms"] = snmpwalk / n * 1e3;
    state.counters["ratio"] = snmpwalk > 0 ? browser / snmpwalk : 0;
    state.counters["ratio_median"] = qvbench::Median(pairRatios);
    state.counters["status_paints"] = double(statusPaints.paints) / n;
    // The memo's paints a second of walking, the main window's own paints
    // (under a child that is not opaque) and the memo's vertical bar drawn
    // anew, a walk.
    state.counters["memo_paints_per_s"] = browser > 0 ? double(memoPaints.paints) / browser : 0;
    state.counters["window_paints"] = double(windowPaints.paints) / n;
    state.counters["bar_drawings"] = bar ? double(bar->Drawings() - barDrawings) / n : -1;
    state.counters["cpu_us_per_request"] = cpu / n / double(b.form->QueryCount());
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_WalkPairs)
    ->ArgNames({"agent", "shown"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseManualTime();

// 10,000 binding-like lines into a shown results view, `perAppend` at a
// time: the standard text view set up as the memo it replaced (0), beside
// the line view the window uses (1).
void AppendTenThousand(QWidget& view, int perAppend, const std::function<void(const QStringList&)>& append) {
    const QString line = QStringLiteral("qvTestRowDescr.1234 **** (octets) r");
    view.resize(320, 120);
    view.show();
    for (int i = 0; i < 10000; i += perAppend) {
        QStringList batch;
        for (int j = 0; j < perAppend; ++j) batch << line;
        append(batch);
        QCoreApplication::processEvents();
    }
}

void BM_MemoAppend(benchmark::State& state) {
    App();
    const int perAppend = int(state.range(0));
    const bool lineView = state.range(1) != 0;
    for (auto _ : state) {
        if (lineView) {
            qtbridge::LineView view;
            AppendTenThousand(view, perAppend, [&](const QStringList& lines) { view.AppendLines(lines); });
        } else {
            QPlainTextEdit view;
            view.setReadOnly(true);
            view.setUndoRedoEnabled(false);
            view.setLineWrapMode(QPlainTextEdit::NoWrap);
            AppendTenThousand(view, perAppend, [&](const QStringList& lines) { view.appendPlainText(lines.join('\n')); });
        }
    }
    state.SetLabel(lineView ? "line view" : "plain text edit");
    state.counters["us_per_line"] =
        benchmark::Counter(10000.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemoAppend)
    ->ArgNames({"per_append", "line_view"})
    ->ArgsProduct({{1, 32}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// net-snmp's snmpd on 127.0.0.2 and .3 and the service daemon with the agent
// server on .4, all on one port; a main window and the discovery window in
// a registry of their own.
struct Discovery {
    qvtest::IsolatedSystem system;
    int port = qvtest::FreeUdpPort();
    qvtest::Snmpd alpha{Config("alpha"), port, "/dev/null", "", "127.0.0.2"};
    qvtest::Snmpd beta{Config("beta"), port, "/dev/null", "", "127.0.0.3"};
    qvtest::AgentDaemon daemon{"127.0.0.4", port};
    std::unique_ptr<qtbridge::Win32QueuePump> pump;
    std::unique_ptr<TFormTL32> form;
    std::unique_ptr<treelume::TFormDiscover> discover;
    bool ok = false;

    static std::string Config(const std::string& name) {
        return "view sys included .1.3.6.1.2.1.1\nrocommunity public default -V sys\nsysName " + name + "\n";
    }

    Discovery() {
        if (!alpha.started() || !beta.started()) return;
        daemon.registerAgent();
        daemon.addSubtree("test", {"1.3.6.1.4.1.32473.3", "test", "QUORVIX-TEST-MIB"});
        App();
        setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
        if (!daemon.start()) return;
        setenv("QUORVIX_SNMP_PORT", std::to_string(port).c_str(), 1);
        pump = std::make_unique<qtbridge::Win32QueuePump>();
        form = std::make_unique<TFormTL32>(pump.get());
        form->CheckBoxExitConfirmation->setChecked(false);
        form->EditCommunity->setText("public");
        // A budget of ten ticks (one second).
        form->EditRetransmit->setText("1");
        form->EditTimeout->setText("100");
        discover = std::make_unique<treelume::TFormDiscover>();
        discover->ComboBoxStartDiscover->setEditText("127.0.0.0");
        discover->ComboBoxStopDiscover->setEditText("127.0.0.255");
        discover->show();
        ok = true;
    }
    ~Discovery() {
        discover.reset();
        form.reset();
    }
};

// The time to send the 256 requests (the Start handler), until the three
// rows stand, and until "Discovery finished." (the iteration's time).
void BM_Discover256(benchmark::State& state) {
    static Discovery d;
    if (!d.ok) {
        state.SkipWithError("an agent did not start");
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
    double sent = 0, rows = 0;
    for (auto _ : state) {
        d.discover->SpeedButtonClearDiscoverListViewClick();
        const Clock::time_point start = Clock::now();
        d.discover->SpeedButtonStartDiscoverClick();
        const Clock::time_point requestsOut = Clock::now();
        if (!RunUntil([&] { return d.discover->RepliesListed() >= 3; }, std::chrono::seconds(30))) {
            state.SkipWithError("three rows did not come");
            return;
        }
        const Clock::time_point rowsStand = Clock::now();
        if (!RunUntil([&] { return d.discover->StatusBar1->PanelAt(2).text == "Discovery finished."; },
                      std::chrono::seconds(30))) {
            state.SkipWithError("the discovery did not finish");
            return;
        }
        const Clock::time_point finished = Clock::now();
        sent += ms(requestsOut - start);
        rows += ms(rowsStand - start);
        state.SetIterationTime(std::chrono::duration<double>(finished - start).count());
    }
    state.counters["send_ms"] = benchmark::Counter(sent, benchmark::Counter::kAvgIterations);
    state.counters["rows_ms"] = benchmark::Counter(rows, benchmark::Counter::kAvgIterations);
    state.counters["budget_ms"] = double(d.discover->Budget() * treelume::TFormDiscover::kTickMs);
}
BENCHMARK(BM_Discover256)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The shown walks again on the display (DISPLAY), from a second run of this
// program on the display's platform.
void RunOnDisplay(const char* self) {
    if (!std::getenv("DISPLAY") || std::getenv("QT_QPA_PLATFORM") != std::string("offscreen")) return;
    std::printf("\non the display %s:\n", std::getenv("DISPLAY"));
    std::fflush(stdout);
    qvtest::RunResult r = qvtest::Run({self, "--benchmark_filter=BM_WalkPairs/agent:./shown:1"}, {},
                                      std::chrono::minutes(10), {{"QT_QPA_PLATFORM", "xcb"}});
    std::fputs(r.out.c_str(), stdout);
    if (r.exitCode != 0) std::fprintf(stderr, "the run on the display failed: %s\n", r.err.c_str());
}

// The resident set of this process, in MiB.
double ResidentMiB() {
    return double(qvtest::ResidentKb()) / 1024.0;
}

// A walk of `replies` replies, each of one OCTET STRING of `bytes` zero
// bytes (shown in hex) under sysDescr.N, N counting up without end, through
// a shown main window: the resident set before the walk and after it, and
// what the results memo holds.
void BM_HugeValueWalkMemory(benchmark::State& state) {
    const int replies = int(state.range(0));
    const size_t bytes = size_t(state.range(1));
    App();
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    qvtest::IsolatedSystem system;
    treelume::FakeAgent agent([bytes](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        const snmpber::Oid& asked = r.bindings.at(0).oid;
        if (asked == treelume::kSysUpTime)
            return {treelume::FakeAgent::Reply(
                r, {{treelume::kSysUpTime0, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 1)}})};
        return {treelume::FakeAgent::EndlessDescr(r, bytes, 0)};
    });
    setenv("QUORVIX_SNMP_PORT", std::to_string(agent.port()).c_str(), 1);
    auto pump = std::make_unique<qtbridge::Win32QueuePump>();
    auto form = std::make_unique<TFormTL32>(pump.get());
    form->CheckBoxExitConfirmation->setChecked(false);
    form->EditCommunity->setText("public");
    form->show();
    form->SpeedButtonContactClick();
    if (!RunUntil([&] { return form->State() == TFormTL32::kContacted; }, std::chrono::seconds(10))) {
        state.SkipWithError("contact failed");
        return;
    }
    const double before = ResidentMiB();
    for (auto _ : state) {
        form->SpeedButtonQueryClick();
        if (!RunUntil([&] { return form->QueryCount() >= replies; }, std::chrono::seconds(600))) {
            state.SkipWithError("the walk stopped");
            return;
        }
        form->SpeedButtonAbortClick();
        form->FlushResults();
        QCoreApplication::processEvents();
    }
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = ResidentMiB();
    state.counters["memo_lines"] = double(form->MemoBResult->LineCount());
    state.counters["memo_chars"] = double(form->MemoBResult->CharCount());
    form.reset();
}
BENCHMARK(BM_HugeValueWalkMemory)
    ->Args({3000, 65000})
    ->Args({30000, 65000})
    ->Args({30000, 10})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// An information window polls an agent whose system group has no end:
// twenty bindings a reply, each a value of 2,500 bytes under a name of 128
// sub-identifiers. The resident set before the first poll and after the
// last, and the rows of the last.
void BM_EndlessPollMemory(benchmark::State& state) {
    const int polls = int(state.range(0));
    App();
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    qvtest::IsolatedSystem system;
    treelume::FakeAgent agent([](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        return {treelume::FakeAgent::EndlessSystemGroup(r, 20, 2500)};
    });
    setenv("QUORVIX_SNMP_PORT", std::to_string(agent.port()).c_str(), 1);
    auto pump = std::make_unique<qtbridge::Win32QueuePump>();
    auto form = std::make_unique<TFormTL32>(pump.get());
    form->CheckBoxExitConfirmation->setChecked(false);
    const double before = ResidentMiB();
    form->SpeedButtonInfoClick();
    treelume::TInfoForm* w = treelume::InfoForms.forms[0];
    if (!w) {
        state.SkipWithError("no information window");
        return;
    }
    for (auto _ : state) {
        for (int p = 1; p <= polls; ++p) {
            if (!RunUntil([&] { return w->PollCount() >= p; }, std::chrono::seconds(120))) {
                state.SkipWithError("a poll did not complete");
                return;
            }
            // The next poll at once, as the countdown would start it.
            w->InfoTimer->stop();
            for (int i = 0; i < 700 && w->Idle(); ++i) w->InfoTimerTimer();
        }
    }
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = ResidentMiB();
    state.counters["rows"] = w->InfoListView->topLevelItemCount();
    form.reset();
}
BENCHMARK(BM_EndlessPollMemory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const int status = qvbench::RunBenchmarks();
    RunOnDisplay(argv[0]);
    benchmark::Shutdown();
    return status;
}
