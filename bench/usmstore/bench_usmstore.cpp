// The datastore's speed in a scratch registry and key folder.
#include "usmstore.h"
#include "usmtest.h"

#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <string>

namespace {

using namespace usmtest;

// The size of the saved store and of each full-update round; BM_GetUser picks its names inside
// this range.
constexpr int kUsers = 10000;

// A function-local static, so the isolated system is built on the first call and kept until the
// process ends; each benchmark calls it before it opens a handle.
qvtest::IsolatedSystem& System() {
    static qvtest::IsolatedSystem sys;
    return sys;
}

std::string UserName(int i) { return "user" + std::to_string(i); }

// Adds user0 up to user(count-1), each with the tag as security name and auth and priv secrets
// built from its index, so a new tag makes every entry differ from what is stored; failed adds are
// not reported.
void AddUsers(LCDUSM_HANDLE h, int count, const std::string& tag) {
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.user(UserName(i)).security(tag).engine({127, 0, 0, 1}, 161);
        e.auth(kSha, B("auth-" + std::to_string(i))).priv(kAes, B("priv-" + std::to_string(i)));
        SnmpV3LcdUsmAddUser(h, &e.e, TRUE);
    }
}

// A store of 10,000 users saved once, for the open, read and update runs.
void SavedStore() {
    // Lets whichever of the open, read and update runs comes first write the 10,000 users, and
    // makes the later calls return at once.
    static bool saved = false;
    if (saved) return;
    System();
    LCDUSM_HANDLE h = nullptr;
    SnmpV3LcdUsmOpen(&h, 0, nullptr);
    AddUsers(h, kUsers, "base");
    SnmpV3LcdUsmUpdate(h);
    SnmpV3LcdUsmClose(h);
    saved = true;
}

// Times one add of user "bob" per iteration with the given auth protocol; the secret is expanded
// once, before the loop, so only the add is measured, and the first failing add ends the run.
void BM_DeriveKey(benchmark::State& state, const Oid& protocol) {
    System();
    LCDUSM_HANDLE h = nullptr;
    SnmpV3LcdUsmOpen(&h, 0, nullptr);
    Bytes secret = Expand("maplesyrup");
    for (auto _ : state) {
        Entry e;
        e.user("bob").auth(protocol, secret);
        if (!SnmpV3LcdUsmAddUser(h, &e.e, TRUE)) {
            state.SkipWithError("add failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    SnmpV3LcdUsmClose(h);
}
BENCHMARK_CAPTURE(BM_DeriveKey, md5_1MiB, kMd5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeriveKey, sha1_1MiB, kSha)->Unit(benchmark::kMillisecond);

void BM_GetUser(benchmark::State& state) {
    SavedStore();
    LCDUSM_HANDLE h = nullptr;
    SnmpV3LcdUsmOpen(&h, 0, nullptr);
    // Prepared before timing, with names spread as i * 151 % 10000: entry 1 asks for user151, and
    // entry 63 asks for user9513.
    std::vector<Entry> entries(64);
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i].user(UserName(static_cast<int>(i * 151 % kUsers))).wantUser();
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the 64 entries, so iteration 64 asks for user0 again.
        Entry& e = entries[i++ % entries.size()];
        // Sets the mask of the nine fields each get asks for, before every get.
        e.e.outMask = ~0u & (LCDUSM_SECURITY_NAME | LCDUSM_AUTH_PROTOCOL | LCDUSM_PRIV_PROTOCOL | LCDUSM_AUTH_KEY |
                              LCDUSM_PRIV_KEY | LCDUSM_CONTEXT_NAME | LCDUSM_CONTEXT_ENGINE_ID |
                              LCDUSM_TRANSPORT_PORT | LCDUSM_APPLICATION_FLAGS);
        if (!SnmpV3LcdUsmGetUser(h, &e.e)) {
            state.SkipWithError("get failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    SnmpV3LcdUsmClose(h);
}
BENCHMARK(BM_GetUser);

void BM_Open(benchmark::State& state) {
    SavedStore();
    for (auto _ : state) {
        LCDUSM_HANDLE h = nullptr;
        // Each iteration opens and closes the saved store, so the time covers loading all 10,000
        // users.
        if (!SnmpV3LcdUsmOpen(&h, 0, nullptr)) state.SkipWithError("open failed");
        SnmpV3LcdUsmClose(h);
    }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3);

// An update that changes every user, and one that changes none.
void BM_Update(benchmark::State& state) {
    SavedStore();
    // Arg 1 rewrites all users before each update, while arg 0 updates a store that was just
    // opened and not changed.
    bool changeAll = state.range(0) != 0;
    int round = 0;
    for (auto _ : state) {
        // Timing is paused around the open, the adds and the close, so only SnmpV3LcdUsmUpdate is
        // measured.
        state.PauseTiming();
        LCDUSM_HANDLE h = nullptr;
        SnmpV3LcdUsmOpen(&h, 0, nullptr);
        // ++round gives each iteration a new tag ("round1", then "round2"), so every user really
        // changes and the update has to write them all.
        if (changeAll) AddUsers(h, kUsers, "round" + std::to_string(++round));
        state.ResumeTiming();
        if (!SnmpV3LcdUsmUpdate(h)) state.SkipWithError("update failed");
        state.PauseTiming();
        SnmpV3LcdUsmClose(h);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Update)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

QV_BENCHMARK_MAIN()
