// Process handles, thread priorities, handles of other layers, memory status.
#include <win32/windows.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qvtest::Child;

// Field 22 of the process's stat line, counted from the last ")".
ULONGLONG StatStartTime(pid_t pid) {
    // The command name in the stat line may hold spaces or parentheses, so parsing starts after
    // the last ")"; the +2 skips it and the following space, leaving field 3 first.
    std::string stat = qvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Reads fields 3 through 22, so `field` ends holding the start time in clock ticks since boot.
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

TEST(Win32Processes, OpenTerminateAndWait) {
    Child child({"/bin/sleep", "60"});
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetProcessId(h), static_cast<DWORD>(child.pid()));
    ULONGLONG start = 0;
    ASSERT_TRUE(QvGetProcessStartTime(h, &start));
    // The layer must report the raw field 22 value, in the same units.
    EXPECT_EQ(start, StatStartTime(child.pid()));
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(h, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(h, 0));
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_NE(child.wait(), 0);   // ended by the signal, not by an exit code
    // Reaped and its id free for another: the handle still names the old one.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // On the ended process the handle can no longer terminate, failing with ERROR_ACCESS_DENIED,
    // while waiting on it still succeeds.
    EXPECT_FALSE(TerminateProcess(h, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Win32Processes, RightsAndBadIds) {
    Child child({"/bin/sleep", "60"});
    DWORD pid = static_cast<DWORD>(child.pid());
    HANDLE killOnly = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    HANDLE syncOnly = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(killOnly, nullptr);
    ASSERT_NE(syncOnly, nullptr);
    // Each handle carries only its own right: waiting needs SYNCHRONIZE and terminating needs
    // PROCESS_TERMINATE; lacking it gives ERROR_ACCESS_DENIED and the child keeps running.
    EXPECT_EQ(WaitForSingleObject(killOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(TerminateProcess(syncOnly, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(child.running());
    CloseHandle(killOnly);
    CloseHandle(syncOnly);

    // Id 0 and 0x7FFFFFF0 are both refused with a null handle and ERROR_INVALID_PARAMETER.
    for (DWORD bad : {0u, 0x7FFFFFF0u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, bad), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A handle of another kind, here an event, is rejected as ERROR_INVALID_HANDLE rather than
    // access denied.
    EXPECT_FALSE(TerminateProcess(event, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST(Win32Processes, WaitAmongOtherObjects) {
    Child child({"/bin/sleep", "60"});
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE proc = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(proc, nullptr);
    HANDLE both[2] = {event, proc};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(proc, 0));
    // After termination only the process is signalled, so the wait-any answers with its array
    // index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    CloseHandle(proc);
    CloseHandle(event);
}

TEST(Win32Processes, UnprivilegedCannotKillRootsProcess) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    Child child({"/bin/sleep", "60"});
    DWORD pid = static_cast<DWORD>(child.pid());
    // The lambda runs without root's rights; each failing step returns its own code 1 to 4, and 0
    // means the kill was refused while the process stayed waitable and unsignalled.
    int rc = qvtest::RunUnprivileged([pid] {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!h) return 1;
        if (TerminateProcess(h, 0)) return 2;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 3;
        return WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(child.running());
}

// Runs a body on a thread of this layer and hands back its answer.
DWORD OnThread(DWORD (*body)(LPVOID)) {
    HANDLE t = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // Starts as 99, a value none of the bodies return.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code;
}

TEST(Win32ThreadPriority, StepsAreNiceValuesAgainstTheProcess) {
    // Each step sets, then reads back; 0 means all as expected.
    DWORD code = OnThread([](LPVOID) -> DWORD {
        HANDLE self = GetCurrentThread();
        // A new thread starts at normal priority.
        if (GetThreadPriority(self) != THREAD_PRIORITY_NORMAL) return 1;
        for (int p : {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                      THREAD_PRIORITY_IDLE}) {
            if (!SetThreadPriority(self, p) || GetThreadPriority(self) != p) return 2;
        }
        // 7 is not a valid step and must fail with ERROR_INVALID_PARAMETER.
        if (SetThreadPriority(self, 7) || GetLastError() != ERROR_INVALID_PARAMETER) return 3;
        // Raising above normal is checked only when running as root.
        if (getuid() == 0 &&
            (!SetThreadPriority(self, THREAD_PRIORITY_HIGHEST) ||
             GetThreadPriority(self) != THREAD_PRIORITY_HIGHEST))
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0u);
    // 0x400 is no handle of this process, so the call fails with ERROR_INVALID_HANDLE.
    EXPECT_EQ(SetThreadPriority(reinterpret_cast<HANDLE>(0x400), 0), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32ThreadPriority, RaisingWithoutTheRightLeavesTheThread) {
    int rc = qvtest::RunUnprivileged([] {
        return static_cast<int>(OnThread([](LPVOID) -> DWORD {
            HANDLE self = GetCurrentThread();
            // Without the right, raising fails with ERROR_ACCESS_DENIED and leaves the priority at
            // normal, while lowering still succeeds.
            if (SetThreadPriority(self, THREAD_PRIORITY_HIGHEST)) return 1;
            if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
            if (GetThreadPriority(self) != THREAD_PRIORITY_NORMAL) return 3;
            return SetThreadPriority(self, THREAD_PRIORITY_LOWEST) ? 0 : 4;
        }));
    });
    EXPECT_EQ(rc, 0);
}

int g_destroyed = 0;
// The two kinds are told apart by address only; their char values play no part.
const char kKindA = 'a', kKindB = 'b';

TEST(Win32ForeignHandles, LookUpByKindAndDestroyOnClose) {
    static int object = 7;
    g_destroyed = 0;
    // The destroy callback checks it gets back the very object and counts its calls in
    // g_destroyed.
    HANDLE h = QvCreateObjectHandle(&object, &kKindA, [](void* o) {
        EXPECT_EQ(o, &object);
        ++g_destroyed;
    });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QvObjectFromHandle(h, &kKindA), &object);
    // Lookup matches the kind pointer, so the same handle asked for as kind B gives null and
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(QvObjectFromHandle(h, &kKindB), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A foreign handle is not a waitable object.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(g_destroyed, 0);
    // The callback runs exactly once, at the first close; a second close fails and the handle no
    // longer resolves.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(QvObjectFromHandle(h, &kKindA), nullptr);
    // A null object gives no handle.
    EXPECT_EQ(QvCreateObjectHandle(nullptr, &kKindA, nullptr), nullptr);
}

TEST(Win32MemoryStatus, PhysicalMemoryFromMeminfo) {
    MEMORYSTATUS ms{};
    GlobalMemoryStatus(&ms);
    // 56 is the 64-bit layout: two DWORDs followed by six 8-byte SIZE_T fields.
    EXPECT_EQ(ms.dwLength, 56u);
    std::ifstream in("/proc/meminfo");
    std::string name;
    unsigned long long kb = 0;
    in >> name >> kb;
    ASSERT_EQ(name, "MemTotal:");
    EXPECT_EQ(ms.dwTotalPhys, kb * 1024);
    EXPECT_GT(ms.dwAvailPhys, 0u);
    EXPECT_LE(ms.dwAvailPhys, ms.dwTotalPhys);
    EXPECT_GE(ms.dwTotalPageFile, ms.dwTotalPhys);
    EXPECT_LE(ms.dwMemoryLoad, 100u);
    EXPECT_GT(ms.dwTotalVirtual, SIZE_T{1} << 40);   // no 4 GB cap
    EXPECT_LT(ms.dwAvailVirtual, ms.dwTotalVirtual);
}

}  // namespace
