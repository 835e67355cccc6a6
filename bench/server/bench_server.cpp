// Cost of Get and GetNext through the server module's exports on a table of
// 1,000 rows (qvTestTable) and one of 10,000 rows (qvTestRowTable), rows
// made by SNMP Set as a manager makes them; and a bulk walk of both tables
// through the SNMP service daemon with net-snmp's snmpbulkwalk.
//
// A walk of the large table should cost about ten times a walk of the small
// one: each GetNext costs a logarithm of the rows.
#include <vendrasrv/agentserver.h>
#include <vendrasrv/exports.h>

#include <dllsupport/dllentry.h>
#include <testsupport/testsupport.h>
#include <winreg.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Ids = std::vector<UINT>;

const Ids kSmallEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 3, 1};   // 3 columns
const Ids kLargeEntry = {1, 3, 6, 1, 4, 1, 32473, 3, 1, 4, 1};   // 4 columns
const std::string kSubtrees = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";
const std::string kParams = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";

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

void WriteSubtreeList() {
    const std::string key = "SOFTWARE\\QuorvixBench\\Subtree";
    SetText(kSubtrees, "test", key);
    SetText(key, "MIB Subtree Root OID", "1.3.6.1.4.1.32473.3");
    SetText(key, "MIB Subtree Identity", "bench");
    SetText(key, "MIB Subtree Mibkit Module Identity", "QUORVIX-TEST-MIB");
}

// One binding in the service's memory forms.
struct One {
    SnmpVarBind vb{};
    SnmpVarBindList list{&vb, 1};
    explicit One(const Ids& oid) {
        AsnObjectIdentifier src{UINT(oid.size()), const_cast<UINT*>(oid.data())};
        SnmpUtilOidCpy(&vb.name, &src);
        vb.value.asnType = ASN_NULL;
    }
    ~One() { SnmpUtilVarBindFree(&vb); }
    Ids Oid() const { return Ids(vb.name.ids, vb.name.ids + vb.name.idLength); }
};

Ids Cat(Ids a, std::initializer_list<UINT> b) {
    a.insert(a.end(), b);
    return a;
}

// The server in this process, with both tables filled.
struct InProcess {
    std::unique_ptr<qvtest::IsolatedSystem> sys;
    bool ok = false;
    InProcess() {
        setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
        sys = std::make_unique<qvtest::IsolatedSystem>();
        WriteSubtreeList();
        OnProcessAttach(nullptr);
        HANDLE trap = nullptr;
        AsnObjectIdentifier view{0, nullptr};
        if (!SnmpExtensionInit(0, &trap, &view))
            return;
        ok = Fill(kSmallEntry, 3, 1000) && Fill(kLargeEntry, 2, 10000);
    }
    ~InProcess() { OnProcessDetach(); }
    // Rows 1 .. n, made by a Set of one column each.
    static bool Fill(const Ids& entry, UINT column, UINT n) {
        for (UINT i = 1; i <= n; ++i) {
            One b(Cat(entry, {column, i}));
            if (column == 3) {
                b.vb.value.asnType = ASN_INTEGER;
                b.vb.value.asnValue.number = AsnInteger32(i);
            } else {
                b.vb.value.asnType = ASN_OCTETSTRING;
            }
            AsnInteger32 st = 0, ix = 0;
            if (!SnmpExtensionQuery(SNMP_PDU_SET, &b.list, &st, &ix) || st != 0)
                return false;
        }
        return true;
    }
};

InProcess& Server() {
    static InProcess s;
    return s;
}

const Ids& EntryFor(int64_t rows) {
    return rows == 1000 ? kSmallEntry : kLargeEntry;
}

void BM_Get(benchmark::State& state) {
    if (!Server().ok) {
        state.SkipWithError("server did not start");
        return;
    }
    const UINT rows = UINT(state.range(0));
    const Ids& entry = EntryFor(rows);
    UINT i = 0;
    for (auto _ : state) {
        One b(Cat(entry, {2, (i++ % rows) + 1}));
        AsnInteger32 st = 0, ix = 0;
        SnmpExtensionQuery(SNMP_PDU_GET, &b.list, &st, &ix);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_Get)->Arg(1000)->Arg(10000);

void BM_GetNext(benchmark::State& state) {
    if (!Server().ok) {
        state.SkipWithError("server did not start");
        return;
    }
    const UINT rows = UINT(state.range(0));
    const Ids& entry = EntryFor(rows);
    UINT i = 0;
    for (auto _ : state) {
        One b(Cat(entry, {2, (i++ % rows) + 1}));
        AsnInteger32 st = 0, ix = 0;
        SnmpExtensionQuery(SNMP_PDU_GETNEXT, &b.list, &st, &ix);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_GetNext)->Arg(1000)->Arg(10000);

// A GetNext walk of one column from its start to its end.
void BM_WalkColumn(benchmark::State& state) {
    if (!Server().ok) {
        state.SkipWithError("server did not start");
        return;
    }
    const UINT rows = UINT(state.range(0));
    const Ids column = Cat(EntryFor(rows), {2});
    size_t steps = 0;
    for (auto _ : state) {
        Ids at = column;
        for (UINT n = 0; n <= rows; ++n) {
            One b(at);
            AsnInteger32 st = 0, ix = 0;
            SnmpExtensionQuery(SNMP_PDU_GETNEXT, &b.list, &st, &ix);
            at = b.Oid();
            ++steps;
            if (at.size() < column.size() || !std::equal(column.begin(), column.end(), at.begin()))
                break;
        }
    }
    state.counters["getnexts"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WalkColumn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Through the SNMP service daemon.

std::map<std::string, std::string> ToolEnv(const std::string& dir) {
    return {{"SNMPCONFPATH", "/nonexistent"}, {"SNMP_PERSISTENT_DIR", dir}, {"MIBS", ""}, {"MIBDIRS", "/nonexistent"}};
}

struct Daemon {
    std::unique_ptr<qvtest::IsolatedSystem> sys;
    qvtest::TempDir tmp;
    std::unique_ptr<qvtest::Child> child;
    std::string target;
    bool ok = false;

    Daemon() {
        const std::string build = QV_BENCH_BUILD_DIR;
        setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 0);
        sys = std::make_unique<qvtest::IsolatedSystem>();
        WriteSubtreeList();
        SetText(kParams + "\\ExtensionAgents", "1", "SOFTWARE\\QuorvixBench\\Vendra");
        SetText("SOFTWARE\\QuorvixBench\\Vendra", "Pathname", build + "/lib/libvendrasrv.so");
        DWORD rw = 8;
        SetValue(kParams + "\\ValidCommunities", "private", REG_DWORD, &rw, sizeof rw);
        const int port = qvtest::FreeUdpPort();
        target = "127.0.0.1:" + std::to_string(port);
        child = std::make_unique<qvtest::Child>(
            std::vector<std::string>{build + "/bin/snmpsvc", "-f", "-a", "127.0.0.1", "-p", std::to_string(port)});
        if (!child->waitForOutput("listening on"))
            return;
        ok = Fill(kSmallEntry, 1000) && Fill(kLargeEntry, 10000);
    }
    ~Daemon() {
        if (child) {
            kill(child->pid(), SIGTERM);
            child->wait();
        }
    }
    static std::string Dotted(const Ids& o) {
        std::string s;
        for (UINT v : o)
            s += "." + std::to_string(v);
        return s;
    }
    // Rows made by snmpset, forty to a request.
    bool Fill(const Ids& entry, UINT n) {
        for (UINT first = 1; first <= n; first += 40) {
            std::vector<std::string> argv = {"snmpset", "-m", "", "-On", "-Oq", "-t", "5", "-r", "1",
                                             "-v", "2c", "-c", "private", target};
            for (UINT i = first; i < first + 40 && i <= n; ++i) {
                argv.push_back(Dotted(Cat(entry, {2, i})));
                argv.push_back("s");
                argv.push_back("r");
            }
            if (qvtest::Run(argv, {}, std::chrono::seconds(30), ToolEnv(tmp.path())).exitCode != 0)
                return false;
        }
        return true;
    }
};

void BM_DaemonBulkWalk(benchmark::State& state) {
    static Daemon d;
    if (!d.ok) {
        state.SkipWithError("daemon did not start or rows were not made");
        return;
    }
    const Ids& entry = EntryFor(state.range(0));
    for (auto _ : state) {
        auto r = qvtest::Run({"snmpbulkwalk", "-m", "", "-On", "-Oq", "-t", "10", "-r", "1", "-Cr25", "-v", "2c",
                              "-c", "private", d.target, Daemon::Dotted(entry)},
                             {}, std::chrono::seconds(120), ToolEnv(d.tmp.path()));
        if (r.exitCode != 0) {
            state.SkipWithError("snmpbulkwalk failed");
            return;
        }
        benchmark::DoNotOptimize(r.out.size());
    }
}
BENCHMARK(BM_DaemonBulkWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
