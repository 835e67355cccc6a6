// Dispatch calls of a control (a property get by name and by DISPID), a
// CSnmpAgent::GetDataHandle hit among 10,000 cached texts (against the fake
// command-window server), and SetValue by OID text against the raw
// WsvdGetData + WsvdSetData pair it wraps (against the agent server in the
// SNMP service daemon), and the control's SetTableValue by name through
// Invoke against the three raw round trips a cell write with handles takes.
#include <vendrax.h>
#include <vendraxctrl.h>

#include <ole/container.h>
#include <ole/control.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/fakeserver.h>
#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qvole;

// Interface ids for the bench control's dispatch table and event table.
constexpr IID kBenchIid = {0xBE7C0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr IID kBenchEventsIid = {0xBE7C0002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const std::string kRoot = "1.3.6.1.4.1.32473.3";

// A control with one long property.
class BenchControl final : public COleControl {
public:
    BenchControl() : COleControl(nullptr, nullptr, Table(), Events()) {}
    // A function-local static table. The lambda-initialised bool makes the Add run only on the
    // first call. The getter casts the void* to COleControl* first, then down to BenchControl*,
    // matching the base the table is called with.
    static DispatchTable& Table() {
        static DispatchTable t(kBenchIid, "_DBench");
        static const bool built = [] {
            t.Add({1, "Count", MemberKind::Property, VT_I4, {}}, [](void* o, DispCall& c) {
                c.ReturnLong(static_cast<BenchControl*>(static_cast<COleControl*>(o))->count);
            });
            return true;
        }();
        (void)built;
        return t;
    }
    static DispatchTable& Events() {
        static DispatchTable t(kBenchEventsIid, "_DBenchEvents");
        return t;
    }
    LONG count = 42;
};

void BM_InvokeGetByName(benchmark::State& state) {
    // Looks up the name on every iteration; the next benchmark calls DISPID 1 directly for
    // comparison.
    auto* control = new BenchControl();
    COleDispatchDriver d(static_cast<IDispatch*>(control));
    control->Release();
    Variant result;
    for (auto _ : state) {
        if (FAILED(d.InvokeByName("count", DISPATCH_PROPERTYGET, {}, &result))) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(result.lVal);
    }
}

void BM_InvokeGetByDispid(benchmark::State& state) {
    auto* control = new BenchControl();
    IDispatch* d = control;
    Variant result;
    for (auto _ : state) {
        if (FAILED(d->Invoke(1, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr)))
            return state.SkipWithError("failed");
        benchmark::DoNotOptimize(result.lVal);
    }
    control->Release();
}

// Splits i into two OID components: 9999 gives kRoot + ".1.9.99.99" and 0 gives ".1.9.0.0", so 0
// to 9999 are 10,000 distinct texts.
std::string Text(int i) { return kRoot + ".1.9." + std::to_string(i / 100) + "." + std::to_string(i % 100); }

// Runs `f` with the wrapper's trace lines out of the benchmark's output.
template <typename F>
void Quiet(F f) {
    // Flushes first so pending output still reaches the real stdout. After f, flushes again so f's
    // buffered lines go to /dev/null before the saved descriptor is put back.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    f();
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

struct CachePhase {
    qvtest::IsolatedSystem sys;
    qvtest::FakeServer server;
    std::unique_ptr<CSnmpAgent> agent = std::make_unique<CSnmpAgent>();
    bool ready = false;
    CachePhase() {
        Quiet([&] {
            // Connects to the fake server, then fills the cache with 10,000 handles. `ready` stops
            // the loop at the first failure.
            ready = agent->Startup(kRoot, "QUORVIX-TEST-MIB", nullptr, "bench") == TRUE;
            for (int i = 0; ready && i < 10000; ++i) ready = agent->GetDataHandle(Text(i).c_str()) != 0;
        });
    }
    ~CachePhase() {
        Quiet([&] { agent.reset(); });  // its destructor ends the connection
    }
};

// One phase at a time: the cache phase's fake server and the daemon phase's
// agent server would both claim the command window.
std::unique_ptr<CachePhase> g_cachePhase;
// Forward declarations, so Cache() can reset the other phases before their types are defined.
struct DaemonPhase;
std::unique_ptr<DaemonPhase> g_daemonPhase;
struct TablePhase;
std::unique_ptr<TablePhase> g_tablePhase;

// Destroys the other phases first, so their servers give up the command window before the fake
// server is created. An existing cache phase is reused.
CachePhase* Cache() {
    if (!g_cachePhase) {
        g_daemonPhase.reset();
        g_tablePhase.reset();
        g_cachePhase = std::make_unique<CachePhase>();
    }
    return g_cachePhase.get();
}

void BM_GetDataHandleHit(benchmark::State& state) {
    CachePhase* g_cache = Cache();
    if (!g_cache->ready) return state.SkipWithError("no cache");
    const std::string last = Text(9999);
    // The server's command count is compared before and after; any change means a lookup went past
    // the cache, and the run is flagged.
    const size_t before = g_cache->server.CommandCount();
    for (auto _ : state) benchmark::DoNotOptimize(g_cache->agent->GetDataHandle(last.c_str()));
    if (g_cache->server.CommandCount() != before) state.SkipWithError("a hit reached the server");
}

struct DaemonPhase {
    qvtest::IsolatedSystem sys;
    qvtest::AgentDaemon daemon;
    std::unique_ptr<CSnmpAgent> agent = std::make_unique<CSnmpAgent>();
    DataHandle gauge = 0;
    bool ready = false;
    DaemonPhase() {
        daemon.registerAgent();
        daemon.addSubtree("test", {kRoot, "bench", "QUORVIX-TEST-MIB"});
        // Registers the agent, adds the "test" subtree and starts the daemon. If it fails to
        // start, `ready` stays false.
        if (!daemon.start(QV_BENCH_MIB_PATH)) return;
        Quiet([&] { ready = agent->Startup(kRoot, "QUORVIX-TEST-MIB", nullptr, "bench") == TRUE; });
        gauge = agent->GetDataHandle((kRoot + ".1.2.5").c_str());
        // Ready only if Startup succeeded and the gauge at suffix 1.2.5 has a handle.
        ready = ready && gauge;
    }
    ~DaemonPhase() {
        Quiet([&] { agent.reset(); });  // its destructor ends the connection
        daemon.stop();
    }
};

// Same as Cache(): the other phases are torn down first, and an existing daemon phase is reused.
DaemonPhase* Daemon() {
    if (!g_daemonPhase) {
        g_cachePhase.reset();
        g_tablePhase.reset();
        g_daemonPhase = std::make_unique<DaemonPhase>();
    }
    return g_daemonPhase.get();
}

void BM_RawGetAndSetData(benchmark::State& state) {
    DaemonPhase* g_daemon = Daemon();
    if (!g_daemon->ready) return state.SkipWithError("agent not running");
    smiVALUE v{};
    for (auto _ : state) {
        // Uses CSnmpAgent's static handles directly, making two round trips per iteration: a get,
        // then a set of the incremented gauge.
        if (!WsvdGetData(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, g_daemon->gauge, &v))
            return state.SkipWithError("get failed");
        ++v.value.uNumber;
        if (!WsvdSetData(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, g_daemon->gauge, &v))
            return state.SkipWithError("set failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SetValueByOidText(benchmark::State& state) {
    DaemonPhase* g_daemon = Daemon();
    if (!g_daemon->ready) return state.SkipWithError("agent not running");
    const std::string oid = kRoot + ".1.2.5";
    int n = 0;
    for (auto _ : state)
        if (!g_daemon->agent->SetValue(oid.c_str(), ++n)) return state.SkipWithError("set failed");
    state.SetItemsProcessed(state.iterations());
}

// The control, created the way a container does, serving one row of the
// beep module's frequency table.
struct TablePhase {
    static constexpr const char* kBeepRoot = "1.3.6.1.4.1.32473.99";
    static constexpr const char* kEntry = "1.3.6.1.4.1.32473.99.1.9.1";
    qvtest::IsolatedSystem sys;
    qvtest::AgentDaemon daemon;
    CVDFrameworkXCtrl* control = nullptr;
    COleDispatchDriver driver;
    TableEntryHandle entry = 0;
    TableEntryInstanceHandle row = 0;
    bool ready = false;
    TablePhase() {
        daemon.registerAgent();
        daemon.addSubtree("beep", {kBeepRoot, "bench", "QUORVIX-QVBEEP-MIB"});
        if (!daemon.start(QV_BENCH_MIB_PATH)) return;
        // The control is given its subtree and module before InitAgent connects it. The driver
        // holds its IUnknown for the Invoke benchmark.
        control = CVDFrameworkXCtrl::Create();
        control->m_Subtree = kBeepRoot;
        control->m_Module = "QUORVIX-QVBEEP-MIB";
        driver.Attach(control->GetUnknown());
        Quiet([&] {
            // Connects, then writes 440 to column 3 of row "1", with trace lines silenced.
            ready = control->InitAgent("bench tables") &&
                    control->Agent().SetTableValue(kEntry, "1", 3, Variant(LONG(440)));
        });
        CSnmpTable* table = control->Agent().GetTableEntryHandle(kEntry, nullptr, 0);
        ready = ready && table->m_hEntry && !table->m_Instances.empty() && table->m_Instances[0]->m_hInstance;
        if (ready) {
            // Keeps the entry handle and the first row's instance handle for the raw cell
            // benchmark.
            entry = table->m_hEntry;
            row = table->m_Instances[0]->m_hInstance;
        }
    }
    ~TablePhase() {
        // Releases the driver's reference, then the control's own (its trace is silenced), and
        // only then stops the daemon.
        driver.Release();
        if (control) Quiet([&] { control->Release(); });  // its end runs Cleanup
        daemon.stop();
    }
};

// Same scheme as Cache() and Daemon(): one phase at a time, reused while it exists.
TablePhase* Tables() {
    if (!g_tablePhase) {
        g_cachePhase.reset();
        g_daemonPhase.reset();
        g_tablePhase = std::make_unique<TablePhase>();
    }
    return g_tablePhase.get();
}

void BM_RawTableCellRoundTrips(benchmark::State& state) {
    TablePhase* t = Tables();
    if (!t->ready) return state.SkipWithError("agent not running");
    smiVALUE v{};
    for (auto _ : state) {
        // Three round trips per iteration: look up column 3's handle for the row, read it, then
        // write it back.
        const DataHandle cell =
            WsvdGetTableDataHandle(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, t->entry, 3, t->row);
        if (!cell || !WsvdGetData(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, cell, &v))
            return state.SkipWithError("get failed");
        // Keeps the value between 37 and 1036: a read of 440 gives 37 + 441 % 1000 = 478.
        v.value.sNumber = 37 + (v.value.sNumber + 1) % 1000;
        if (!WsvdSetData(CSnmpAgent::m_hAgent, CSnmpAgent::m_hSubtree, cell, &v))
            return state.SkipWithError("set failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SetTableValueByNameThroughInvoke(benchmark::State& state) {
    TablePhase* t = Tables();
    if (!t->ready) return state.SkipWithError("agent not running");
    // The entry, index and column arguments are built once; only the value changes per iteration.
    Variant entry{std::string_view(TablePhase::kEntry)}, index{std::string_view("1")}, column{LONG(3)};
    Variant result;
    LONG n = 0;
    bool ok = true;
    Quiet([&] {  // each write traces a line
        for (auto _ : state) {
            // % binds tighter than +, so n = 1 gives 38 and n = 1000 gives 37.
            Variant value(LONG(37 + ++n % 1000));
            if (FAILED(t->driver.InvokeByName("SetTableValue", DISPATCH_METHOD, {entry, index, column, value},
                                              &result)) ||
                !result.boolVal) {
                // Breaks out instead of skipping inside the lambda. The skip is reported only
                // after Quiet has restored stdout.
                ok = false;
                break;
            }
        }
    });
    if (!ok) return state.SkipWithError("SetTableValue failed");
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    benchmark::Initialize(&argc, argv);
    // Explicit registration keeps this order. For example, the first raw run builds the daemon
    // phase, the next three runs reuse it, and the first table run tears it down and builds the
    // table phase.
    benchmark::RegisterBenchmark("BM_InvokeGetByName", BM_InvokeGetByName);
    benchmark::RegisterBenchmark("BM_InvokeGetByDispid", BM_InvokeGetByDispid);
    benchmark::RegisterBenchmark("BM_GetDataHandleHit/10000", BM_GetDataHandleHit);
    // Alternating runs in the same process, so both see the same machine.
    for (int round = 0; round < 2; ++round) {
        benchmark::RegisterBenchmark("BM_RawGetAndSetData", BM_RawGetAndSetData)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SetValueByOidText", BM_SetValueByOidText)->UseRealTime();
    }
    for (int round = 0; round < 2; ++round) {
        benchmark::RegisterBenchmark("BM_RawTableCellRoundTrips", BM_RawTableCellRoundTrips)->UseRealTime();
        benchmark::RegisterBenchmark("BM_SetTableValueByNameThroughInvoke", BM_SetTableValueByNameThroughInvoke)
            ->UseRealTime();
    }
    const int status = qvbench::RunBenchmarks();
    // Phases are reset before Shutdown, so daemons stop and connections end here instead of at
    // static destruction.
    g_cachePhase.reset();
    g_daemonPhase.reset();
    g_tablePhase.reset();
    benchmark::Shutdown();
    return status;
}
