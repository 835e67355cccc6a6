// WsvdGetData and WsvdSetData round trips per second against the agent
// server in the SNMP service daemon, and an snmpget whose value an
// EVT_PRE_GET callback of this process refreshes (the tool's own start-up
// is part of that figure). Beside them, in the same run, the floor of a
// command round trip: a raw futex ping-pong between two processes.
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Registry keys where the daemon looks for extension agents and communities, and the list of MIB
// subtrees.
const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
const std::string kSubtrees = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";

// Counts the values Refresh has written. The snmpget benchmark reports its growth across its own
// iterations.
std::atomic<long> g_refreshes{0};
// Global because Refresh needs the subtree handle and receives no other route to it.
SubtreeHandle g_subtree = 0;

// Ignores every event but EVT_PRE_GET. On that event it writes the next count as an INT into the
// handle passed as `data`, so the first get reads 1, the next 2, and so on. It always returns 0.
LONG Refresh(AgentHandle agent, TableEntryInstanceHandle, DWORD data, UINT, DWORD event, DWORD) {
    if (event != EVT_PRE_GET) return 0;
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_INT;
    v.value.sNumber = static_cast<smiINT>(++g_refreshes);
    WsvdSetData(agent, g_subtree, data, &v);
    return 0;
}

// The daemon with the test module, and this process connected to it.
struct Agent {
    qvtest::IsolatedSystem sys;
    qvtest::TempDir tmp;
    // A free UDP port, picked before the daemon is started on it.
    int port = qvtest::FreeUdpPort();
    std::unique_ptr<qvtest::Child> daemon;
    AgentHandle agent = 0;
    DataHandle rw = 0;       // qvTestIntegerRW, refreshed on every Get
    DataHandle plain = 0;    // qvTestGaugeRW, no subscription

    Agent() {
        // Registers the server library as extension agent "1" and gives community "public" the
        // number held in `ro`.
        qvtest::SetRegistryText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixBench\\Vendra");
        qvtest::SetRegistryText("SOFTWARE\\QuorvixBench\\Vendra", "Pathname", qvtest::LibPath("libvendrasrv.so"));
        DWORD ro = 4;
        qvtest::SetRegistryNumber(kParams + "\\ValidCommunities", "public", ro);
        const std::string key = "SOFTWARE\\QuorvixBench\\Subtree";
        // Lists a subtree named "test" whose key holds the root OID, identity and MIB module that
        // the daemon loads.
        qvtest::SetRegistryText(kSubtrees, "test", key);
        qvtest::SetRegistryText(key, "MIB Subtree Root OID", "1.3.6.1.4.1.32473.3");
        qvtest::SetRegistryText(key, "MIB Subtree Identity", "bench");
        qvtest::SetRegistryText(key, "MIB Subtree Mibkit Module Identity", "QUORVIX-TEST-MIB");
        daemon = std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)});
        // If the daemon never prints "listening on" or WsvdStartup fails, the handles stay 0,
        // ready() is false, and every benchmark skips.
        if (!daemon->waitForOutput("listening on") || !WsvdStartup()) return;
        agent = WsvdConnectAgent("bench", nullptr, 0, &Refresh);
        std::vector<smiUINT32> root = {1, 3, 6, 1, 4, 1, 32473, 3};
        smiOID r{smiUINT32(root.size()), root.data()};
        g_subtree = WsvdOpenSubtree(agent, &r);
        std::vector<smiUINT32> a = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 1};
        std::vector<smiUINT32> b = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 5};
        smiOID oa{smiUINT32(a.size()), a.data()}, ob{smiUINT32(b.size()), b.data()};
        // `rw` is the object at suffix 1.2.1 and `plain` the one at 1.2.5. These are the two
        // handles the fields describe.
        rw = WsvdGetDataHandle(agent, g_subtree, &oa);
        plain = WsvdGetDataHandle(agent, g_subtree, &ob);
        // Only `rw` gets EVT_PRE_GET, so gets of `plain` never reach Refresh. The snmpget
        // benchmark targets instance .0 of `rw`.
        WsvdSetDataOptions(agent, g_subtree, rw, EVT_PRE_GET, 1);
    }
    // Disconnects and cleans up the client side first, then sends SIGTERM to the daemon and waits
    // for it so it is reaped.
    ~Agent() {
        if (agent) WsvdDisconnectAgent(agent);
        WsvdCleanup();
        if (daemon) {
            kill(daemon->pid(), SIGTERM);
            daemon->wait();
        }
    }
    // True only when the connection, the subtree and both data handles are non-zero.
    bool ready() const { return agent && g_subtree && rw && plain; }
};

// Set by main only while its Agent is alive; the benchmarks dereference it without a check.
Agent* g_agent = nullptr;

void BM_SetData(benchmark::State& state) {
    if (!g_agent->ready()) return state.SkipWithError("agent not running");
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_GAUGE32;
    for (auto _ : state) {
        // Bumps the gauge so each set carries a new value; a failed set ends the run with an
        // error.
        ++v.value.uNumber;
        if (!WsvdSetData(g_agent->agent, g_subtree, g_agent->plain, &v)) return state.SkipWithError("set failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetData)->UseRealTime();

void BM_GetData(benchmark::State& state) {
    if (!g_agent->ready()) return state.SkipWithError("agent not running");
    smiVALUE v{};
    for (auto _ : state) {
        if (!WsvdGetData(g_agent->agent, g_subtree, g_agent->plain, &v)) return state.SkipWithError("get failed");
        // Keeps the read value alive, so the get cannot be optimised away.
        benchmark::DoNotOptimize(v.value.uNumber);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetData)->UseRealTime();

void BM_SnmpGetThroughPreGetCallback(benchmark::State& state) {
    if (!g_agent->ready()) return state.SkipWithError("agent not running");
    // Each iteration starts a new snmpget process, so its start-up is included in the time, which
    // is why the unit is milliseconds. -On asks for numeric OIDs in the output.
    const std::vector<std::string> argv = {"snmpget", "-m", "", "-On", "-v", "2c", "-c", "public",
                                           "127.0.0.1:" + std::to_string(g_agent->port), ".1.3.6.1.4.1.32473.3.1.2.1.0"};
    const std::map<std::string, std::string> env = qvtest::NetSnmpToolEnv(g_agent->tmp.path());
    const long before = g_refreshes;
    for (auto _ : state) {
        auto r = qvtest::Run(argv, {}, std::chrono::seconds(30), env);
        if (r.exitCode != 0 || r.out.find("INTEGER:") == std::string::npos) return state.SkipWithError("snmpget failed");
    }
    // The number of Refresh callbacks during this call's iterations, reported next to the get
    // count.
    state.counters["refreshes"] = double(g_refreshes - before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnmpGetThroughPreGetCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two processes hand a turn word back and forth through a shared mapping,
// each sleeping on the futex until it is its turn: one iteration is one
// round trip with two cross-process wake-ups, as a command of the client
// library needs (the request's event, then the reply's).
class PingPong {
public:
    PingPong() {
        // A shared anonymous mapping, so the forked child sees the same word. If it fails, turn_
        // stays null and child_ stays -1, so ok() is false.
        void* m = mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED)
            return;
        // The word starts as kServer: no request is pending until the first Ask.
        turn_ = new (m) std::atomic<uint32_t>(kServer);
        const pid_t parent = getpid();
        child_ = fork();
        if (child_ == 0) {
            // The child is killed if the parent dies. The getppid check covers a parent that died
            // before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            Serve();
        }
    }
    ~PingPong() {
        if (child_ > 0) {
            // kStop makes the child's Await return and Serve exit; waitpid then reaps it before
            // the mapping goes away.
            Pass(kStop);
            int status = 0;
            waitpid(child_, &status, 0);
        }
        if (turn_)
            munmap(turn_, sizeof *turn_);
    }
    bool ok() const { return child_ > 0; }
    // One round trip.
    void Ask() {
        // The client hands the turn to the child and sleeps until the child passes kServer back.
        Pass(kClient);
        Await(kServer);
    }

private:
    static constexpr uint32_t kServer = 0, kClient = 1, kStop = 2;
    void Pass(uint32_t to) {
        // The release store pairs with the acquire load in Await. The wake then rouses every
        // sleeper on the word.
        turn_->store(to, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(turn_), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    // Sleeps until the turn is `mine` or the end has come; the turn.
    uint32_t Await(uint32_t mine) {
        for (;;) {
            const uint32_t v = turn_->load(std::memory_order_acquire);
            if (v == mine || v == kStop)
                return v;
            // FUTEX_WAIT sleeps only while the word still equals v, so a Pass between the load and
            // this call is not missed. The loop rechecks after every wake, including spurious
            // ones.
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(turn_), FUTEX_WAIT, v, nullptr, nullptr, 0);
        }
    }
    [[noreturn]] void Serve() {
        // The child answers each kClient with kServer until it sees kStop.
        while (Await(kClient) != kStop)
            Pass(kServer);
        _exit(0);
    }

    std::atomic<uint32_t>* turn_ = nullptr;
    pid_t child_ = -1;
};

void BM_FutexPingPongBetweenProcesses(benchmark::State& state) {
    // A PingPong is built on each call, so every repetition forks its own child.
    PingPong p;
    if (!p.ok()) return state.SkipWithError("no second process");
    for (auto _ : state)
        p.Ask();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FutexPingPongBetweenProcesses)->UseRealTime();

// The round trip of a command beside the futex ping-pong, after the run.
class SideBySide : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (!r.error_occurred && r.iterations > 0)
                micros_[r.benchmark_name()] = r.real_accumulated_time * 1e6 / double(r.iterations);
        }
    }
    void PrintTable() const {
        // Returns the first entry whose name starts with the prefix (rfind at position 0), or 0.0
        // when none does. Names may carry suffixes such as the real-time marker.
        auto get = [&](const std::string& prefix) {
            for (const auto& [name, us] : micros_) {
                if (name.rfind(prefix, 0) == 0)
                    return us;
            }
            return 0.0;
        };
        const double set = get("BM_SetData"), ping = get("BM_FutexPingPongBetweenProcesses");
        printf("\nround trip                                   microseconds\n");
        printf("command (WsvdSetData through the agent server) %8.1f\n", set);
        printf("raw futex ping-pong between two processes      %8.1f\n", ping);
        // The ratio is printed only when both benchmarks ran: 20.0 against 5.0 prints 4.0x.
        if (set > 0 && ping > 0)
            printf("command / ping-pong                            %8.1fx\n", set / ping);
    }

private:
    std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps any value the caller already set.
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    benchmark::Initialize(&argc, argv);
    SideBySide reporter;
    int status = 0;
    {
        // The Agent lives only around the run, so the daemon is stopped and g_agent cleared before
        // the table is printed.
        Agent agent;
        g_agent = &agent;
        status = qvbench::RunBenchmarks(&reporter);
        g_agent = nullptr;
    }
    reporter.PrintTable();
    benchmark::Shutdown();
    return status;
}
