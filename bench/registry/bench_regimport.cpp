// Import of the registry's text form with one large hex: value, written the
// way the tool's own export writes it (continued lines of 25 bytes). The
// argument is the size of the hex text in MiB; time and peak memory should
// grow in step with it.
#include <regtext.h>

#include <testsupport/testsupport.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace {

// A text of about `textBytes` bytes: the export line of 25 bytes takes 80
// characters.
std::string ImportFile(size_t textBytes) {
    const size_t bytes = textBytes / 80 * 25;
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + 7);
    std::string line;
    qvregtool::FormatValueLine("blob", REG_BINARY, data, line);
    return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quorvix\\BenchImport]\n" + line + "\n";
}

// The peak resident size since the last ResetPeak, from /proc.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void BM_ImportHexValue(benchmark::State& state) {
    static qvtest::IsolatedSystem sys;
    const std::string text = ImportFile(static_cast<size_t>(state.range(0)) << 20);
    ResetPeak();
    for (auto _ : state) {
        std::string error;
        if (!qvregtool::ImportText(text, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    // With the text itself, which the importer is handed.
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_ImportHexValue)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
