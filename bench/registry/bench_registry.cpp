// Registry speed on a fresh hive in a scratch folder: value reads and
// writes per second, and the open-read-close of a key that settings code does.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <string>

namespace {

// All benchmarks share this key in one scratch hive, so values written by one stay there for the
// ones after it.
const char kKey[] = "Software\\Quorvix\\Bench";

// One scratch registry for the whole run.
qvtest::IsolatedSystem& System() {
    // Static, so the scratch registry is made on the first call and lasts until the program exits.
    static qvtest::IsolatedSystem sys;
    return sys;
}

// Creates the key or opens it if it already exists. The caller owns the handle and must close it.
HKEY BenchKey() {
    System();
    HKEY k = nullptr;
    RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    return k;
}

void BM_SetDword(benchmark::State& state) {
    HKEY k = BenchKey();
    DWORD v = 0;
    for (auto _ : state) {
        ++v;
        // Any nonzero return is a Win32 error code, and it ends the run.
        if (RegSetValueExA(k, "counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v)) {
            state.SkipWithError("RegSetValueExA failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(k);
}
BENCHMARK(BM_SetDword)->UseRealTime();

void BM_SetNewValues(benchmark::State& state) {
    HKEY k = BenchKey();
    const std::string data(static_cast<size_t>(state.range(0)), 'x');
    long n = 0;
    for (auto _ : state) {
        // Names count up from v0 in every run. The 4096-byte run therefore first rewrites the
        // names the 16-byte run left, then adds new ones.
        std::string name = "v" + std::to_string(n++);
        if (RegSetValueExA(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()))) {
            state.SkipWithError("RegSetValueExA failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    RegCloseKey(k);
}
BENCHMARK(BM_SetNewValues)->Arg(16)->Arg(4096)->UseRealTime();

void BM_QueryValue(benchmark::State& state) {
    HKEY k = BenchKey();
    const char text[] = "127.0.0.1";
    // sizeof includes the terminating null, so 10 bytes are stored for the 9 characters.
    RegSetValueExA(k, "Agent", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    char buf[64];
    for (auto _ : state) {
        // Both are reset each round because the query writes the stored size and type back into
        // them.
        DWORD cb = sizeof buf, type = 0;
        if (RegQueryValueExA(k, "Agent", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb)) {
            state.SkipWithError("RegQueryValueExA failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(k);
}
BENCHMARK(BM_QueryValue);

void BM_OpenReadClose(benchmark::State& state) {
    HKEY setup = BenchKey();
    const char text[] = "1";
    RegSetValueExA(setup, "Beep on notification", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    RegCloseKey(setup);
    char buf[16];
    for (auto _ : state) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k)) {
            state.SkipWithError("RegOpenKeyExA failed");
            break;
        }
        DWORD cb = sizeof buf;
        // The result is not checked; only a failed open ends the run.
        RegQueryValueExA(k, "Beep on notification", nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &cb);
        RegCloseKey(k);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenReadClose);

void BM_EnumValues(benchmark::State& state) {
    HKEY k = BenchKey();
    HKEY list = nullptr;
    RegCreateKeyExA(k, "List", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &list, nullptr);
    // Values named "1" to "100", each holding its own name; the size passed counts the terminating
    // null.
    for (int i = 0; i < state.range(0); ++i) {
        std::string name = std::to_string(i + 1);
        RegSetValueExA(list, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1));
    }
    char name[32];
    BYTE data[32];
    for (auto _ : state) {
        // Each call is given fresh buffer sizes, since it overwrites them. The index runs until
        // the call returns nonzero, which happens after the last value.
        for (DWORD i = 0;; ++i) {
            DWORD cch = sizeof name, cb = sizeof data;
            if (RegEnumValueA(list, i, name, &cch, nullptr, nullptr, data, &cb)) break;
        }
    }
    // With Arg(100), each round counts as 100 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    RegCloseKey(list);
    RegCloseKey(k);
}
BENCHMARK(BM_EnumValues)->Arg(100);

}  // namespace

QV_BENCHMARK_MAIN()
