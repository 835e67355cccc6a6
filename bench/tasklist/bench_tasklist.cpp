// Snapshots as the task list takes them, beside a bare loop over the same
// /proc files and `ps`, with a crowd of idle children.
//
//   bench_tasklist [--children N] [benchmark options]
//
// The children die with this process (parent-death signal) and are ended
// by id at the end.
#include <TaskoryUnit.h>
#include <toolhelp/tlhelp32.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <QApplication>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Pids of the sleep children: StartChildren fills it and EndChildren kills and reaps them.
std::vector<pid_t> g_children;

void StartChildren(int count) {
    const pid_t parent = getpid();
    // A failed fork is not recorded, so fewer children than asked may run.
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent's pid is taken before the fork; if the parent died before prctl, the
            // death signal would never come, so the child exits.
            if (getppid() != parent) _exit(0);
            execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
            // Reached only when exec fails; _exit skips the atexit handlers and stdio flushes
            // copied from the parent.
            _exit(127);
        }
        if (pid > 0) g_children.push_back(pid);
    }
}

void EndChildren() {
    // All children are killed first and then each is reaped, so none is left as a zombie.
    for (pid_t pid : g_children) kill(pid, SIGKILL);
    for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
}

// As FillProcessList: a process snapshot, and a module snapshot per process
// to find its own module.
void BM_ProcessAndModuleSnapshots(benchmark::State& state) {
    auto p = std::make_unique<PROCESSENTRY32>();
    auto m = std::make_unique<MODULEENTRY32>();
    size_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        p->dwSize = sizeof(PROCESSENTRY32);
        // rows is reset each iteration, so the counter shows the process count of the last
        // snapshot.
        for (BOOL ok = Process32First(s, p.get()); ok; ok = Process32Next(s, p.get())) {
            ++rows;
            HANDLE ms = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, p->th32ProcessID);
            // A process whose module snapshot fails is still counted and its modules skipped.
            if (ms == INVALID_HANDLE_VALUE) continue;
            m->dwSize = sizeof(MODULEENTRY32);
            for (BOOL mok = Module32First(ms, m.get()); mok; mok = Module32Next(ms, m.get()))
                if (m->th32ModuleID == p->th32ModuleID) break;
            CloseHandle(ms);
        }
        CloseHandle(s);
    }
    state.counters["processes"] = static_cast<double>(rows);
}

// Reads the whole file and doubles the buffer whenever it fills, so the next read has room; a full
// 64 KiB buffer grows to 128 KiB. Returns the bytes read, 0 when the file cannot be opened.
size_t Slurp(const std::string& path, std::vector<char>& buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t used = 0;
    for (ssize_t n; (n = read(fd, buf.data() + used, buf.size() - used)) > 0;) {
        used += static_cast<size_t>(n);
        if (used == buf.size()) buf.resize(buf.size() * 2);
    }
    close(fd);
    return used;
}

// The same files read with no parsing: stat, the exe link and maps.
void BM_BareLoop(benchmark::State& state) {
    std::vector<char> buf(1 << 16);
    char link[PATH_MAX];
    size_t bytes = 0;
    for (auto _ : state) {
        DIR* d = opendir("/proc");
        while (dirent* e = readdir(d)) {
            // Only names starting with a digit from 1 to 9 are taken as process folders.
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            std::string dir = std::string("/proc/") + e->d_name;
            bytes += Slurp(dir + "/stat", buf);
            // A failed readlink returns -1, which is clamped to 0.
            bytes += static_cast<size_t>(std::max<ssize_t>(0, readlink((dir + "/exe").c_str(), link, sizeof link)));
            bytes += Slurp(dir + "/maps", buf);
        }
        closedir(d);
    }
    // Using the byte total keeps the compiler from dropping the reads.
    benchmark::DoNotOptimize(bytes);
}

void BM_Ps(benchmark::State& state) {
    for (auto _ : state) {
        // The shell runs ps with its output discarded; a non-zero status marks the run as failed.
        if (system("ps -eo pid,ni,nlwp,comm,args > /dev/null") != 0) state.SkipWithError("ps failed");
    }
}

// The Global column: one module snapshot that reads every process's maps.
void BM_GlobalCount(benchmark::State& state) {
    for (auto _ : state) {
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | QV_TH32CS_GLOBALUSAGE, 0);
        CloseHandle(s);
    }
}

void BM_ThreadSnapshot(benchmark::State& state) {
    for (auto _ : state) {
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        CloseHandle(s);
    }
}

// The form is built once, outside the timed loop; rows holds the list's size after the last
// refresh.
void BM_RefreshLists(benchmark::State& state) {
    TMainForm form;
    int rows = 0;
    for (auto _ : state) {
        form.RefreshLists();
        rows = form.ProcessListView->topLevelItemCount();
    }
    state.counters["rows"] = rows;
}

}  // namespace

// Only the aggregates of the seven repetitions are reported, not each repetition.
BENCHMARK(BM_ProcessAndModuleSnapshots)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GlobalCount)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ThreadSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RefreshLists)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    int children = 1000;
    std::vector<char*> rest{argv[0]};
    // --children N is taken out before the library sees the arguments; the default is 1,000.
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--children") && i + 1 < argc) children = atoi(argv[++i]);
        else rest.push_back(argv[i]);
    }
    // The children are started before Qt and the benchmarks, so every benchmark sees the same
    // crowd.
    StartChildren(children);
    // The last argument 0 keeps a value already set; offscreen lets the form run without a
    // display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication gets only the program's name, leaving the benchmark options to the library.
    int qargc = 1;
    QApplication app(qargc, argv);
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    const int status = qvbench::RunBenchmarks();
    benchmark::Shutdown();
    // The children are ended only after every benchmark has finished.
    EndChildren();
    return status;
}
