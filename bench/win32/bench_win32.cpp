// Event ping-pong and mutex hand-over between two processes, and the cost of
// an uncontended named mutex.
//
//   bench_win32 [benchmark options]
//
// The second process is this program started again with "--peer".
#include <win32/windows.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string g_self;

// The peer ends by itself when its parent is gone.
bool ParentGone(pid_t parent) { return getppid() != parent; }

int PeerPingPong(const std::string& prefix, pid_t parent) {
    HANDLE ping = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (prefix + "PING").c_str());
    HANDLE pong = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (prefix + "PONG").c_str());
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "READY").c_str());
    if (!ping || !pong || !ready) return 2;
    SetEvent(ready);
    while (!ParentGone(parent)) {
        if (WaitForSingleObject(ping, 500) == WAIT_OBJECT_0) SetEvent(pong);
    }
    return 0;
}

int PeerMutex(const std::string& prefix, pid_t parent) {
    HANDLE a = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (prefix + "A").c_str());
    HANDLE b = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (prefix + "B").c_str());
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "READY").c_str());
    if (!a || !b || !ready) return 2;
    if (WaitForSingleObject(b, 5000) != WAIT_OBJECT_0) return 3;
    SetEvent(ready);
    // Hand-over loop: take A, give B back, take B, give A back.
    while (!ParentGone(parent)) {
        if (WaitForSingleObject(a, 500) != WAIT_OBJECT_0) continue;
        ReleaseMutex(b);
        while (WaitForSingleObject(b, 500) != WAIT_OBJECT_0)
            if (ParentGone(parent)) return 0;
        ReleaseMutex(a);
    }
    return 0;
}

class Peer {
public:
    Peer(const char* kind, const std::string& prefix) {
        std::string parent = std::to_string(getpid());
        const char* argv[] = {g_self.c_str(), "--peer", kind, prefix.c_str(), parent.c_str(), nullptr};
        if (posix_spawn(&pid_, g_self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string Prefix(const char* what) {
    return "QV_BENCH_" + std::to_string(getpid()) + "_" + what + "_";
}

// Starts the peer of `kind` and waits for it to say it is ready; nullptr,
// the benchmark skipped, when it does not.
std::unique_ptr<Peer> StartPeer(benchmark::State& state, const char* kind, const std::string& prefix, HANDLE ready) {
    auto peer = std::make_unique<Peer>(kind, prefix);
    if (!peer->ok() || WaitForSingleObject(ready, 10000) != WAIT_OBJECT_0) {
        state.SkipWithError("peer did not start");
        return nullptr;
    }
    return peer;
}

// Times one round trip per iteration and reports their median. A round trip
// answers nullptr, or what went wrong, which ends the run.
template <typename RoundTrip>
void TimeRoundTrips(benchmark::State& state, const char* name, RoundTrip roundTrip) {
    std::vector<double> ns;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (const char* failure = roundTrip()) {
            state.SkipWithError(failure);
            break;
        }
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    double median = ns[ns.size() / 2];
    state.counters["median_us"] = median / 1000.0;
    printf("%s: median round trip %.2f us over %zu round trips\n", name, median / 1000.0, ns.size());
}

void BM_EventPingPong(benchmark::State& state) {
    std::string prefix = Prefix("EVT");
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, (prefix + "PING").c_str());
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, (prefix + "PONG").c_str());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (prefix + "READY").c_str());
    if (auto peer = StartPeer(state, "pingpong", prefix, ready)) {
        TimeRoundTrips(state, "event ping-pong", [&]() -> const char* {
            SetEvent(ping);
            return WaitForSingleObject(pong, 10000) == WAIT_OBJECT_0 ? nullptr : "no answer";
        });
    }
    CloseHandle(ping);
    CloseHandle(pong);
    CloseHandle(ready);
}

void BM_MutexHandOver(benchmark::State& state) {
    std::string prefix = Prefix("MTX");
    HANDLE a = CreateMutexA(nullptr, TRUE, (prefix + "A").c_str());
    HANDLE b = CreateMutexA(nullptr, FALSE, (prefix + "B").c_str());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (prefix + "READY").c_str());
    if (auto peer = StartPeer(state, "mutex", prefix, ready)) {
        TimeRoundTrips(state, "mutex hand-over", [&]() -> const char* {
            ReleaseMutex(a);
            if (WaitForSingleObject(b, 10000) != WAIT_OBJECT_0)
                return "B not handed over";
            ReleaseMutex(b);
            return WaitForSingleObject(a, 10000) == WAIT_OBJECT_0 ? nullptr : "A not handed back";
        });
    }
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(ready);
}

// One uncontended take and release of a named mutex, through the handle of
// its creator (arg 0) or of another opener (arg 1): the cost a holder pays
// to show other processes that it owns the mutex.
void BM_MutexUncontended(benchmark::State& state) {
    const std::string name = Prefix("UNC") + "M";
    HANDLE created = CreateMutexA(nullptr, FALSE, name.c_str());
    HANDLE opened = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    HANDLE m = state.range(0) == 0 ? created : opened;
    for (auto _ : state) {
        if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) {
            state.SkipWithError("not taken");
            break;
        }
        ReleaseMutex(m);
    }
    state.SetLabel(state.range(0) == 0 ? "creator" : "opener");
    CloseHandle(opened);
    CloseHandle(created);
}

BENCHMARK(BM_EventPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MutexUncontended)->Arg(0)->Arg(1)->MinTime(0.5);
BENCHMARK(BM_MutexHandOver)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    g_self.assign(self, n > 0 ? static_cast<size_t>(n) : 0);
    if (argc == 5 && !strcmp(argv[1], "--peer")) {
        pid_t parent = static_cast<pid_t>(atoi(argv[4]));
        return !strcmp(argv[2], "pingpong") ? PeerPingPong(argv[3], parent) : PeerMutex(argv[3], parent);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int status = qvbench::RunBenchmarks();
    benchmark::Shutdown();
    return status;
}
