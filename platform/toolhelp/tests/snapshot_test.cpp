// Snapshots of real processes: the tests' own children.
#include <toolhelp/tlhelp32.h>

#include <gtest/gtest.h>
#include <taskchildren.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qvtest::TaskChild;

// Walks a snapshot of every process and returns the entry whose id is `pid`, or an empty optional
// when none is listed; a failed snapshot handle is only reported through EXPECT, not returned.
std::optional<PROCESSENTRY32> FindProcess(DWORD pid) {
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(s, INVALID_HANDLE_VALUE);
    auto e = std::make_unique<PROCESSENTRY32>();
    e->dwSize = sizeof(PROCESSENTRY32);
    std::optional<PROCESSENTRY32> found;
    // The loop does not stop at a match, so the walk always reaches its end and the next check can
    // see the end-of-walk error.
    for (BOOL ok = Process32First(s, e.get()); ok; ok = Process32Next(s, e.get()))
        if (e->th32ProcessID == pid) found = *e;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(s);
    return found;
}

// `extra` is OR-ed into the snapshot flags; QV_TH32CS_GLOBALUSAGE is what makes GlblcntUsage
// filled in. A snapshot that cannot be made yields an empty vector, the same as a process with no
// modules. Pid 0 names the calling process, as WalkErrors checks.
std::vector<MODULEENTRY32> Modules(DWORD pid, DWORD extra = 0) {
    std::vector<MODULEENTRY32> out;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | extra, pid);
    if (s == INVALID_HANDLE_VALUE) return out;
    auto e = std::make_unique<MODULEENTRY32>();
    e->dwSize = sizeof(MODULEENTRY32);
    for (BOOL ok = Module32First(s, e.get()); ok; ok = Module32Next(s, e.get())) out.push_back(*e);
    CloseHandle(s);
    return out;
}

// Keeps only rows owned by `pid`; the result's size is the thread count the tests compare.
std::vector<THREADENTRY32> Threads(DWORD pid) {
    std::vector<THREADENTRY32> out;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, pid);
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e))
        if (e.th32OwnerProcessID == pid) out.push_back(e);
    CloseHandle(s);
    return out;
}

// Returns field 22 of /proc/PID/stat, the start time in clock ticks after boot. The name field
// sits in parentheses and may itself hold spaces or ')', so parsing starts after the last ')'; the
// +2 skips ") ". For "123 (a b) S 1 ..." the stream then begins at "S", which is field 3, and
// reading fields 3 to 22 leaves the 22nd in `field`.
ULONGLONG StatStartTime(pid_t pid) {
    std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

// Resolves symlinks so that paths compare equal to those a snapshot reports; when realpath fails,
// the path comes back unchanged.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Each child runs 3 extra threads plus its main thread, hence 4. The first extra thread sits at
// nice 5 while the process stays at nice 0, and both children load the same probe library.
TEST(Snapshots, ProcessesModulesAndThreadsOfTwoChildren) {
    const std::vector<std::string> options{"name", "qvtask-probe", "threads", "3",
                                           "threadnice", "5", "lib", qvtest::TaskProbePath()};
    TaskChild a(options), b(options);
    ASSERT_TRUE(a.ready && b.ready);
    const std::string exe = RealPath(qvtest::TaskChildPath());
    const std::string lib = RealPath(qvtest::TaskProbePath());
    // Maps each module path to the module id first seen for it, across both children, so the same
    // file must carry the same id in each process.
    std::map<std::string, DWORD> libIds;
    for (TaskChild* c : {&a, &b}) {
        SCOPED_TRACE(c->pid());
        auto p = FindProcess(static_cast<DWORD>(c->pid()));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->cntThreads, 4u);
        EXPECT_EQ(p->szExeFile, exe);
        EXPECT_EQ(p->QvStartTime, StatStartTime(c->pid()));
        EXPECT_EQ(p->th32ParentProcessID, static_cast<DWORD>(getpid()));
        // A process at nice 0 reports base priority 9; NiceGivesTheBasePriority covers other nice
        // values.
        EXPECT_EQ(p->pcPriClassBase, 9);

        auto mods = Modules(static_cast<DWORD>(c->pid()));
        ASSERT_GE(mods.size(), 3u);
        EXPECT_STREQ(mods[0].szExePath, exe.c_str());   // the executable first
        EXPECT_STREQ(mods[0].szModule, "taskchild");
        EXPECT_EQ(mods[0].th32ModuleID, p->th32ModuleID);
        for (const auto& m : mods) {
            EXPECT_EQ(m.th32ProcessID, static_cast<DWORD>(c->pid()));
            EXPECT_EQ(m.GlblcntUsage, 0u);   // only counted when asked for
            EXPECT_GE(m.ProccntUsage, 1u);
            // The first sighting of a path stores its id; every later one, in either child, is
            // then compared against it.
            libIds[m.szExePath] = libIds.count(m.szExePath) ? libIds[m.szExePath] : m.th32ModuleID;
            EXPECT_EQ(libIds[m.szExePath], m.th32ModuleID) << m.szExePath;   // equal in both
        }
        ASSERT_TRUE(libIds.count(lib));

        auto threads = Threads(static_cast<DWORD>(c->pid()));
        ASSERT_EQ(threads.size(), 4u);
        std::multiset<LONG> deltas;
        for (const auto& t : threads) {
            EXPECT_EQ(t.tpBasePri, 9);
            deltas.insert(t.tpDeltaPri);
        }
        // The thread at nice 5 gets a delta of process nice minus thread nice, 0 - 5 = -5, which
        // is clamped to the lowest delta, -2.
        EXPECT_EQ(deltas, (std::multiset<LONG>{-2, 0, 0, 0}));   // nice 5 clamps to -2
    }
    // Only with the global-usage flag are counts across processes filled in. The executable and
    // the library are each loaded by both children, so each is expected to count at least 2.
    for (const auto& m : Modules(static_cast<DWORD>(a.pid()), QV_TH32CS_GLOBALUSAGE))
        if (m.szExePath == lib || m.szExePath == exe) {
            EXPECT_GE(m.GlblcntUsage, 2u) << m.szExePath;
        }
}

// A snapshot limited to one process must give the same rows, in the same order, as a whole-system
// snapshot filtered to that owner. 2 threads plus the main thread make 3, and the main thread's id
// equals the process id.
TEST(Snapshots, ThreadSnapshotOfOneProcessShowsTheSameRows) {
    TaskChild c({"threads", "2"});
    ASSERT_TRUE(c.ready);
    const DWORD pid = static_cast<DWORD>(c.pid());
    auto rows = [](DWORD snapshotPid) {
        std::vector<std::pair<DWORD, DWORD>> out;   // owner, thread
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, snapshotPid);
        THREADENTRY32 e{};
        e.dwSize = sizeof e;
        for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e))
            out.push_back({e.th32OwnerProcessID, e.th32ThreadID});
        CloseHandle(s);
        return out;
    };
    auto limited = rows(pid);
    std::vector<std::pair<DWORD, DWORD>> fromAll;
    for (auto r : rows(0))
        if (r.first == pid) fromAll.push_back(r);
    ASSERT_EQ(limited.size(), 3u);
    EXPECT_EQ(limited, fromAll);
    EXPECT_EQ(limited.front().second, pid);   // the main thread first
}

TEST(Snapshots, NiceGivesTheBasePriority) {
    struct Case {
        const char* nice;
        LONG base;
    };
    // Nice 0 and 9 map to base 9, 10 and 15 to base 4, -9 to base 9, and -15 to base 13.
    for (Case c : {Case{"0", 9}, Case{"9", 9}, Case{"10", 4}, Case{"15", 4}, Case{"-9", 9},
                   Case{"-15", 13}}) {
        SCOPED_TRACE(c.nice);
        // Lowering nice below 0 needs root; otherwise taskchild exits with 3 before printing
        // "ready", so those cases are skipped.
        if (c.nice[0] == '-' && getuid() != 0) continue;
        TaskChild child({"nice", c.nice});
        ASSERT_TRUE(child.ready);
        auto p = FindProcess(static_cast<DWORD>(child.pid()));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->pcPriClassBase, c.base);
        auto threads = Threads(static_cast<DWORD>(child.pid()));
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0].tpBasePri, c.base);
        EXPECT_EQ(threads[0].tpDeltaPri, 0);
    }
}

// A child is started as root, then another user's process checks it. That process must see the
// child listed with its name in brackets and must get ERROR_ACCESS_DENIED for its modules, while
// its own modules stay readable. Return codes 1 to 4 tell which check failed.
TEST(Snapshots, UnprivilegedSeesRootsProcessButNotItsModules) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    TaskChild c({"name", "qvtask-root"});
    ASSERT_TRUE(c.ready);
    DWORD pid = static_cast<DWORD>(c.pid());
    int rc = qvtest::RunUnprivileged([pid] {
        HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 e{};
        e.dwSize = sizeof e;
        bool listed = false;
        for (BOOL ok = Process32First(s, &e); ok; ok = Process32Next(s, &e))
            if (e.th32ProcessID == pid) listed = std::string(e.szExeFile) == "[qvtask-root]";
        CloseHandle(s);
        if (!listed) return 1;
        if (CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid) != INVALID_HANDLE_VALUE) return 2;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 3;
        return Modules(0).empty() ? 4 : 0;   // its own modules it can read
    });
    EXPECT_EQ(rc, 0);
}

// Runs a copy of the executable whose name holds a space, then deletes it once it is running. The
// process and its first module must then show the path with the " (deleted)" suffix, and their
// module ids must still match.
TEST(Snapshots, DeletedExecutableStillMatchesItsModule) {
    qvtest::TempDir dir;
    const std::string copy = dir.file("doomed child");
    // The single quotes keep the space in the path from splitting the shell arguments.
    ASSERT_EQ(system(("cp '" + qvtest::TaskChildPath() + "' '" + copy + "'").c_str()), 0);
    qvtest::Child child({copy});
    // Waiting for "ready" ensures the executable is running before its file is removed.
    ASSERT_TRUE(child.waitForOutput("ready "));
    unlink(copy.c_str());
    auto p = FindProcess(static_cast<DWORD>(child.pid()));
    ASSERT_TRUE(p);
    const std::string shown = RealPath(dir.path()) + "/doomed child (deleted)";
    EXPECT_EQ(p->szExeFile, shown);
    auto mods = Modules(static_cast<DWORD>(child.pid()));
    ASSERT_FALSE(mods.empty());
    EXPECT_EQ(mods[0].szExePath, shown);
    EXPECT_STREQ(mods[0].szModule, "doomed child (deleted)");
    EXPECT_EQ(mods[0].th32ModuleID, p->th32ModuleID);
}

// dwSize one byte short fails with ERROR_BAD_LENGTH, and restoring it makes the walk work again. A
// null entry fails with ERROR_INVALID_PARAMETER. A snapshot made without the module flag has no
// module rows, and a closed handle fails with ERROR_INVALID_HANDLE.
TEST(Snapshots, WalkErrors) {
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    auto e = std::make_unique<PROCESSENTRY32>();
    e->dwSize = sizeof(PROCESSENTRY32) - 1;
    EXPECT_FALSE(Process32First(s, e.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    e->dwSize = sizeof(PROCESSENTRY32);
    EXPECT_TRUE(Process32First(s, e.get()));
    EXPECT_FALSE(Process32Next(s, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    MODULEENTRY32 m{};
    m.dwSize = sizeof m;
    EXPECT_FALSE(Module32First(s, &m));   // no modules asked for
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(CloseHandle(s));
    EXPECT_FALSE(Process32Next(s, e.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // The test expects this process id to name no process, which fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0u), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto own = Modules(0);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own[0].th32ProcessID, static_cast<DWORD>(getpid()));
}

}  // namespace
