// Import of the registry's text form with one large hex: value, written the
// way the tool's own export writes it (continued lines of 25 bytes). The
// time per byte should stay the same from 64 KiB to 4 MiB.
#include <regtext.h>

#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string ImportFile(size_t bytes) {
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + 7);
    std::string line;
    qvregtool::FormatValueLine("blob", REG_BINARY, data, line);
    return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quorvix\\BenchImport]\n" + line + "\n";
}

void BM_ImportHexValue(benchmark::State& state) {
    static qvtest::IsolatedSystem sys;
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::string text = ImportFile(bytes);
    for (auto _ : state) {
        std::string error;
        if (!qvregtool::ImportText(text, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportHexValue)->Arg(64 << 10)->Arg(256 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
