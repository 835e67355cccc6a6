// Cost of Get and GetNext through the server module's exports on a table of
// 1,000 rows (qvTestTable) and one of 10,000 rows (qvTestRowTable), rows
// made by SNMP Set as a manager makes them; and a bulk walk of both tables
// through the SNMP service daemon with net-snmp's snmpbulkwalk.
//
// A walk of the large table should cost about ten times a walk of the small
// one: each GetNext costs a logarithm of the rows.
#include "agentserver.h"
#include <vendrasrv/exports.h>

#include "rowtables.h"

#include <dllsupport/dllentry.h>
#include <testsupport/testsupport.h>
#include <registry/winreg.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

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

using namespace qvbench;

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
        if (!AgentServer_Init(0, &trap, &view, nullptr))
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

// One request of `pdu` after another, each for the next row's column 2.
void QueryRows(benchmark::State& state, BYTE pdu) {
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
        SnmpExtensionQuery(pdu, &b.list, &st, &ix);
        benchmark::DoNotOptimize(st);
    }
}

void BM_Get(benchmark::State& state) { QueryRows(state, SNMP_PDU_GET); }
BENCHMARK(BM_Get)->Arg(1000)->Arg(10000);

void BM_GetNext(benchmark::State& state) { QueryRows(state, SNMP_PDU_GETNEXT); }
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

const qvtest::ManagerOptions kBulkWalker = {
    .community = "private", .timeoutSeconds = 10, .retries = 1, .extra = {"-Oq", "-Cr25"}};

void BM_DaemonBulkWalk(benchmark::State& state) {
    static Daemon d;
    if (!d.ok) {
        state.SkipWithError("daemon did not start or rows were not made");
        return;
    }
    const Ids& entry = EntryFor(state.range(0));
    for (auto _ : state) {
        auto r = qvtest::RunManagerTool("snmpbulkwalk", d.target, {Dotted(entry)}, d.tmp.path(), kBulkWalker,
                                        std::chrono::seconds(120));
        if (r.exitCode != 0) {
            state.SkipWithError("snmpbulkwalk failed");
            return;
        }
        benchmark::DoNotOptimize(r.out.size());
    }
}
BENCHMARK(BM_DaemonBulkWalk)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

QV_BENCHMARK_MAIN()
