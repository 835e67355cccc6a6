// What the benchmark programs share: the build folder found from the
// program's own place (buildfolder.cpp, compiled into each), and a run of
// Google Benchmark whose exit status says whether a benchmark failed.
#pragma once

#include <benchmark/benchmark.h>

namespace qvbench {

// Runs the benchmarks the command line selected, shown by `display` (the
// console's when null): 1 when one of them ended with an error, else 0.
int RunBenchmarks(benchmark::BenchmarkReporter* display = nullptr);

// A whole main: the options, the run, and its status (2 for an option
// Google Benchmark does not know).
int Main(int argc, char** argv);

}  // namespace qvbench

#define QV_BENCHMARK_MAIN() \
    int main(int argc, char** argv) { return qvbench::Main(argc, argv); }
