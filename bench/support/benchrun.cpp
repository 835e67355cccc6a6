/*
 * Runs Google Benchmark through a reporter that forwards each call to the display reporter and
 * records whether any run ended with an error, which becomes the exit status. Main wraps this with
 * the library's option parsing and shutdown.
 */
#include "benchrun.h"

#include <memory>

namespace qvbench {

namespace {

// Passes everything to the display reporter and notes the runs that failed.
class FailureWatch : public benchmark::BenchmarkReporter {
public:
    explicit FailureWatch(benchmark::BenchmarkReporter& display) : display_(display) {}
    bool ReportContext(const Context& context) override { return display_.ReportContext(context); }
    // Every run in the batch is checked before forwarding, so one failed run marks the whole
    // program failed.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) failed_ = true;
        display_.ReportRuns(runs);
    }
    void Finalize() override { display_.Finalize(); }
    bool failed() const { return failed_; }

private:
    benchmark::BenchmarkReporter& display_;
    bool failed_ = false;
};

}  // namespace

int RunBenchmarks(benchmark::BenchmarkReporter* display) {
    std::unique_ptr<benchmark::BenchmarkReporter> console;
    // The default console reporter lives in this function and is destroyed after the run.
    if (!display) {
        console = std::make_unique<benchmark::ConsoleReporter>();
        display = console.get();
    }
    FailureWatch watch(*display);
    benchmark::RunSpecifiedBenchmarks(&watch);
    return watch.failed() ? 1 : 0;
}

int Main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown options end the program with status 2 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const int status = RunBenchmarks();
    benchmark::Shutdown();
    return status;
}

}  // namespace qvbench
