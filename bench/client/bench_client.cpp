// WsvdGetData and WsvdSetData round trips per second against the agent
// server in the SNMP service daemon, and an snmpget whose value an
// EVT_PRE_GET callback of this process refreshes (the tool's own start-up
// is part of that figure).
#include <vendracli.h>

#include <testsupport/testsupport.h>
#include <winreg.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
const std::string kSubtrees = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";

void SetValue(const std::string& key, const std::string& name, DWORD type, const void* data, DWORD size) {
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) ==
        ERROR_SUCCESS) {
        RegSetValueExA(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(h);
    }
}
void SetText(const std::string& key, const std::string& name, const std::string& text) {
    SetValue(key, name, REG_SZ, text.c_str(), DWORD(text.size() + 1));
}

std::atomic<long> g_refreshes{0};
SubtreeHandle g_subtree = 0;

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
    int port = qvtest::FreeUdpPort();
    std::unique_ptr<qvtest::Child> daemon;
    AgentHandle agent = 0;
    DataHandle rw = 0;       // qvTestIntegerRW, refreshed on every Get
    DataHandle plain = 0;    // qvTestGaugeRW, no subscription

    Agent() {
        SetText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixBench\\Vendra");
        SetText("SOFTWARE\\QuorvixBench\\Vendra", "Pathname", qvtest::LibPath("libvendrasrv.so"));
        DWORD ro = 4;
        SetValue(kParams + "\\ValidCommunities", "public", REG_DWORD, &ro, sizeof ro);
        const std::string key = "SOFTWARE\\QuorvixBench\\Subtree";
        SetText(kSubtrees, "test", key);
        SetText(key, "MIB Subtree Root OID", "1.3.6.1.4.1.32473.3");
        SetText(key, "MIB Subtree Identity", "bench");
        SetText(key, "MIB Subtree Mibkit Module Identity", "QUORVIX-TEST-MIB");
        daemon = std::make_unique<qvtest::Child>(std::vector<std::string>{
            qvtest::BinPath("snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)});
        if (!daemon->waitForOutput("listening on") || !WsvdStartup()) return;
        agent = WsvdConnectAgent("bench", nullptr, 0, &Refresh);
        std::vector<smiUINT32> root = {1, 3, 6, 1, 4, 1, 32473, 3};
        smiOID r{smiUINT32(root.size()), root.data()};
        g_subtree = WsvdOpenSubtree(agent, &r);
        std::vector<smiUINT32> a = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 1};
        std::vector<smiUINT32> b = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 2, 5};
        smiOID oa{smiUINT32(a.size()), a.data()}, ob{smiUINT32(b.size()), b.data()};
        rw = WsvdGetDataHandle(agent, g_subtree, &oa);
        plain = WsvdGetDataHandle(agent, g_subtree, &ob);
        WsvdSetDataOptions(agent, g_subtree, rw, EVT_PRE_GET, 1);
    }
    ~Agent() {
        if (agent) WsvdDisconnectAgent(agent);
        WsvdCleanup();
        if (daemon) {
            kill(daemon->pid(), SIGTERM);
            daemon->wait();
        }
    }
    bool ready() const { return agent && g_subtree && rw && plain; }
};

Agent* g_agent = nullptr;

void BM_SetData(benchmark::State& state) {
    if (!g_agent->ready()) return state.SkipWithError("agent not running");
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_GAUGE32;
    for (auto _ : state) {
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
        benchmark::DoNotOptimize(v.value.uNumber);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetData)->UseRealTime();

void BM_SnmpGetThroughPreGetCallback(benchmark::State& state) {
    if (!g_agent->ready()) return state.SkipWithError("agent not running");
    const std::vector<std::string> argv = {"snmpget", "-m", "", "-On", "-v", "2c", "-c", "public",
                                           "127.0.0.1:" + std::to_string(g_agent->port), ".1.3.6.1.4.1.32473.3.1.2.1.0"};
    const std::map<std::string, std::string> env = {
        {"SNMPCONFPATH", "/nonexistent"}, {"SNMP_PERSISTENT_DIR", g_agent->tmp.path()}, {"MIBS", ""}};
    const long before = g_refreshes;
    for (auto _ : state) {
        auto r = qvtest::Run(argv, {}, std::chrono::seconds(30), env);
        if (r.exitCode != 0 || r.out.find("INTEGER:") == std::string::npos) return state.SkipWithError("snmpget failed");
    }
    state.counters["refreshes"] = double(g_refreshes - before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnmpGetThroughPreGetCallback)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QV_BUILD_DIR", QV_BENCH_BUILD_DIR, 0);
    setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
    benchmark::Initialize(&argc, argv);
    {
        Agent agent;
        g_agent = &agent;
        benchmark::RunSpecifiedBenchmarks();
        g_agent = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
