// mibkit figures: loading RFC1213-MIB + SNMPv2-MIB + IF-MIB, one
// MbkMapOidToNode, a longest-prefix search, a pre-order walk of the tree.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include "mibkit.h"

namespace {

// Loaded in this order by LoadAll and unloaded in the same order by UnloadAll.
const char* const kModules[] = {"RFC1213-MIB", "SNMPv2-MIB", "IF-MIB"};

// The variable is written only when it is absent, so a path already set in the environment wins
// over the built-in QV_BENCH_MIB_PATH.
void UsePath() {
    if (!std::getenv("QUORVIX_MIB_PATH")) setenv("QUORVIX_MIB_PATH", QV_BENCH_MIB_PATH, 1);
}

// Stops at the first module that fails, leaving the modules before it loaded; UnloadAll still
// visits all three.
bool LoadAll() {
    for (const char* m : kModules)
        if (!MbkLoadModule(m)) return false;
    return true;
}

void UnloadAll() {
    for (const char* m : kModules) MbkUnloadModule(m);
}

// Each round starts from an empty tree, so the parser reads every file.
void BM_LoadStandardModules(benchmark::State& state) {
    UsePath();
    for (auto _ : state) {
        if (!LoadAll()) {
            state.SkipWithError("a module did not load");
            break;
        }
        // The unload is left out of the timed part, so each round measures only the three loads.
        state.PauseTiming();
        UnloadAll();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadStandardModules)->Unit(benchmark::kMillisecond);

// Loads the modules for the length of one benchmark function and unloads them when it returns,
// whether or not the load succeeded.
struct Loaded {
    Loaded() {
        UsePath();
        ok = LoadAll();
    }
    ~Loaded() { UnloadAll(); }
    bool ok;
};

void BM_MapOidToNode(benchmark::State& state) {
    Loaded l;
    smiUINT32 ifInOctets[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10};
    smiOID oid{10, ifInOctets};
    for (auto _ : state) benchmark::DoNotOptimize(MbkMapOidToNode(&oid));
    // Checked once after the timed loop, so a missing node marks the run as an error without
    // slowing the loop.
    if (!MbkMapOidToNode(&oid)) state.SkipWithError("ifInOctets not found");
}
BENCHMARK(BM_MapOidToNode);

// The agent's search for a binding: shorten until a node is found.
void BM_LongestPrefix(benchmark::State& state) {
    Loaded l;
    smiUINT32 instance[] = {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 12};  // ifHCInOctets.12
    for (auto _ : state) {
        HMBKNODE n = nullptr;
        // Tries all 12 sub-identifiers first, then 11 (dropping the instance 12), and so on. The
        // loop ends at the first node found, or with n still null once the one-element prefix also
        // fails.
        for (smiUINT32 len = 12; len > 0 && !n; --len) {
            smiOID oid{len, instance};
            n = MbkMapOidToNode(&oid);
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_LongestPrefix);

void BM_PreOrderWalk(benchmark::State& state) {
    Loaded l;
    size_t nodes = 0;
    for (auto _ : state) {
        nodes = 0;
        for (HMBKNODE n = MbkMapStrToNode(nullptr); n;) {
            ++nodes;
            HMBKNODE next = MbkFindNodeChild(n);
            // Pre-order: the child comes first. Otherwise the loop climbs through the parents,
            // taking the first next sibling it meets. The walk ends when the climb passes the top
            // with none found.
            for (HMBKNODE cur = n; !next && cur; cur = MbkFindNodeParent(cur)) next = MbkFindNodeNextSibling(cur);
            n = next;
        }
        benchmark::DoNotOptimize(nodes);
    }
    // The count from the last round, since each round recounts from zero.
    state.counters["nodes"] = double(nodes);
    state.SetItemsProcessed(int64_t(state.iterations() * nodes));
}
BENCHMARK(BM_PreOrderWalk)->Unit(benchmark::kMicrosecond);

void BM_MapStrToNode(benchmark::State& state) {
    Loaded l;
    for (auto _ : state) benchmark::DoNotOptimize(MbkMapStrToNode("ifHCInOctets"));
}
BENCHMARK(BM_MapStrToNode);

}  // namespace

QV_BENCHMARK_MAIN()
