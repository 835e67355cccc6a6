// The query browser's walk of qvTestRowTable (10,000 rows on the SNMP
// service daemon with the agent server) through its headless main window,
// from the node's selection to the end of the walk, against snmpwalk -v1 of
// the same subtree on the same agent; and what one results line costs when
// appended alone and when appended with the other lines of its pump pass.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <mibkit.h>
#include <qtbridge/messageboxport.h>
#include <qtbridge/win32queuepump.h>

#include "Treelume.h"
#include "rowtables.h"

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

// The daemon with the large table, and a main window contacted to it with
// the table's node selected.
struct Browser {
    qvbench::Daemon daemon{false, true};
    std::unique_ptr<qtbridge::Win32QueuePump> pump;
    std::unique_ptr<TFormTL32> form;
    bool ok = false;

    Browser() {
        if (!daemon.ok) return;
        App();
        setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
        setenv("QUORVIX_SNMP_PORT", std::to_string(daemon.port).c_str(), 1);
        MbkLoadModule("QUORVIX-TEST-MIB");
        pump = std::make_unique<qtbridge::Win32QueuePump>();
        form = std::make_unique<TFormTL32>(pump.get());
        form->CheckBoxExitConfirmation->setChecked(false);
        form->EditCommunity->setText("private");
        form->SpeedButtonContactClick();
        if (!RunUntil([&] { return form->State() == TFormTL32::kContacted; }, std::chrono::seconds(10))) return;
        QList<QTreeWidgetItem*> items =
            form->MibTreeView->findItems("qvTestRowTable", Qt::MatchExactly | Qt::MatchRecursive);
        if (items.isEmpty()) return;
        items.first()->setSelected(true);
        ok = true;
    }
};

Browser& TheBrowser() {
    static Browser b;
    return b;
}

void BM_TreelumeWalk(benchmark::State& state) {
    Browser& b = TheBrowser();
    if (!b.ok) {
        state.SkipWithError("daemon, rows or contact failed");
        return;
    }
    qsizetype lines = 0;
    for (auto _ : state) {
        b.form->SpeedButtonClearClick();
        b.form->SpeedButtonQueryClick();
        if (!RunUntil([&] { return b.form->State() == TFormTL32::kFinished; }, std::chrono::seconds(120))) {
            state.SkipWithError("walk did not finish");
            return;
        }
        lines = b.form->ResultLines().size();
    }
    state.counters["lines"] = double(lines);
    state.counters["requests"] = double(b.form->QueryCount());
}
BENCHMARK(BM_TreelumeWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SnmpwalkV1(benchmark::State& state) {
    Browser& b = TheBrowser();
    if (!b.ok) {
        state.SkipWithError("daemon, rows or contact failed");
        return;
    }
    size_t lines = 0;
    for (auto _ : state) {
        qvtest::RunResult r = qvtest::Run({"snmpwalk", "-m", "", "-On", "-v1", "-c", "private", b.daemon.target,
                                           qvbench::Dotted({1, 3, 6, 1, 4, 1, 32473, 3, 1, 4})},
                                          {}, std::chrono::seconds(120), qvbench::ToolEnv(b.daemon.tmp.path()));
        if (r.exitCode != 0) {
            state.SkipWithError("snmpwalk failed");
            return;
        }
        lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_SnmpwalkV1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 10,000 binding-like lines into a results memo, `perAppend` at a time.
void BM_MemoAppend(benchmark::State& state) {
    App();
    const int perAppend = int(state.range(0));
    const QString line = QStringLiteral("qvTestRowDescr.1234 **** (octets) r");
    for (auto _ : state) {
        QPlainTextEdit memo;
        memo.setReadOnly(true);
        memo.resize(320, 120);
        memo.show();
        for (int i = 0; i < 10000; i += perAppend) {
            QStringList batch;
            for (int j = 0; j < perAppend; ++j) batch << line;
            memo.appendPlainText(batch.join('\n'));
            QCoreApplication::processEvents();
        }
    }
    state.counters["us_per_line"] =
        benchmark::Counter(10000.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemoAppend)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
