// What the benchmark programs share: the build folder found from the
// program's own place (buildfolder.cpp, compiled into each), and a run of
// Google Benchmark whose exit status says whether a benchmark failed, and
// small statistics.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace qvbench {

// Runs the benchmarks the command line selected, shown by `display` (the
// console's when null): 1 when one of them ended with an error, else 0.
int RunBenchmarks(benchmark::BenchmarkReporter* display = nullptr);

// The middle value (the mean of the two middle ones for an even count); 0
// for none. Against a peer whose speed drifts, the median of per-pair ratios
// is steadier than the ratio of the sums.
inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A whole main: the options, the run, and its status (2 for an option
// Google Benchmark does not know).
int Main(int argc, char** argv);

}  // namespace qvbench

#define QV_BENCHMARK_MAIN() \
    int main(int argc, char** argv) { return qvbench::Main(argc, argv); }
