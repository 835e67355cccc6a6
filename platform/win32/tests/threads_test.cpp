// Threads, their handles and ends, thread notifications, TLS and critical
// sections.
#include <win32/windows.h>
#include <win32/criticalsectionlock.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>
#include <testsupport/threadstate.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The parameter travels in the pointer's value, so passing 42 gives exit code 42.
DWORD ReturnsParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST(Win32Threads, HandleIsSignalledWithTheExitCode) {
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnsParameter, reinterpret_cast<LPVOID>(42), 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);   // stays signalled
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Win32Threads, ExitThreadRunsDestructors) {
    // Static so that the captureless lambdas, converted to thread routines, can reach it.
    static std::atomic<bool> destroyed{false};
    struct Guard {
        ~Guard() { destroyed = true; }
    };
    // ExitThread does not return, so the body needs no return; the test checks that leaving
    // through it still runs Guard's destructor.
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        Guard g;
        ExitThread(7);
    }, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(destroyed);
    CloseHandle(t);
}

TEST(Win32Threads, TerminateEndsAThreadAtItsWait) {
    struct Case {
        const char* what;
        LPTHREAD_START_ROUTINE body;
    } cases[] = {
        {"wait", [](LPVOID p) -> DWORD {
             *static_cast<std::atomic<int>*>(p) = qvtest::ThreadId();
             HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             WaitForSingleObject(never, INFINITE);
             return 1;
         }},
        {"sleep", [](LPVOID p) -> DWORD {
             *static_cast<std::atomic<int>*>(p) = qvtest::ThreadId();
             Sleep(INFINITE);
             return 1;
         }},
        {"message loop", [](LPVOID p) -> DWORD {
             *static_cast<std::atomic<int>*>(p) = qvtest::ThreadId();
             MSG m;
             // Nothing posts to this thread, so GetMessageA stays blocked.
             while (GetMessageA(&m, nullptr, 0, 0) > 0) {
             }
             return 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> tid{0};
        HANDLE t = CreateThread(nullptr, 0, c.body, &tid, 0, nullptr);
        ASSERT_NE(t, nullptr);
        // Asleep in its wait, not on the way to it.
        EXPECT_TRUE(qvtest::WaitUntil(
            [&] { return tid && qvtest::BlockedSystemCall(tid) == qvtest::kLayerWaitSystemCall; }));
        // Before termination the exit code reads STILL_ACTIVE.
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, STILL_ACTIVE);
        // 0xFFFFFFFF checks that the full 32-bit exit code survives.
        EXPECT_TRUE(TerminateThread(t, 0xFFFFFFFF));
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0xFFFFFFFFu);
        CloseHandle(t);
    }
}

TEST(Win32Threads, PseudoHandlesAndIds) {
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)));
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    // The thread's own pseudo-handle is not signalled while it runs, and closing it still reports
    // success.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(Win32Threads, NotificationsComeFromTheThreadItself) {
    struct Seen {
        std::mutex m;
        std::vector<std::pair<DWORD, DWORD>> events;   // reason, thread id
    } seen;
    // The callback records reason and caller id under a lock; matching the new thread's id shows
    // it runs on that thread, not on the creator.
    DWORD cookie = QvAddThreadNotify([](void* ctx, DWORD reason) {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> lock(s->m);
        s->events.push_back({reason, GetCurrentThreadId()});
    }, &seen);
    ASSERT_NE(cookie, 0u);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ReturnsParameter, nullptr, 0, &id);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_TRUE(QvRemoveThreadNotify(cookie));
    // The second removal fails because the cookie is already gone.
    EXPECT_FALSE(QvRemoveThreadNotify(cookie));
    // Only the new thread's attach and detach are seen, in that order.
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0], std::make_pair(DWORD{DLL_THREAD_ATTACH}, id));
    EXPECT_EQ(seen.events[1], std::make_pair(DWORD{DLL_THREAD_DETACH}, id));
}

TEST(Win32Threads, TlsSlotsArePerThreadAndStartEmpty) {
    DWORD i = TlsAlloc();
    ASSERT_NE(i, TLS_OUT_OF_INDEXES);
    EXPECT_TRUE(TlsSetValue(i, &i));
    EXPECT_EQ(TlsGetValue(i), &i);
    void* other = &i;
    // Another thread sees its own empty slot, not this thread's value.
    std::thread([&] { other = TlsGetValue(i); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(TlsFree(i));
    DWORD j = TlsAlloc();
    EXPECT_EQ(TlsGetValue(j), nullptr);   // a reused slot does not show the old value
    EXPECT_TRUE(TlsFree(j));
    // After TlsFree the index is invalid, and setting it fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(TlsSetValue(j, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Win32Threads, CriticalSectionIsRecursive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The owner re-enters at once, nesting twice, while another thread's try fails.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    BOOL other = TRUE;
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    // Two leaves match the two entries; only then can another thread enter, and it leaves again so
    // the section is free before deletion.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

// The lock leaves the section on every way out of its scope, an exception's
// included; a null section holds nothing.
TEST(Win32Threads, CriticalSectionLockLeavesOnEveryWayOut) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The probe runs on another thread because the owner's own try would succeed through
    // recursion.
    auto freeForOthers = [&] {
        BOOL entered = FALSE;
        std::thread([&] {
            entered = TryEnterCriticalSection(&cs);
            if (entered) LeaveCriticalSection(&cs);
        }).join();
        return entered == TRUE;
    };
    {
        CriticalSectionLock lock(&cs);
        EXPECT_TRUE(lock);
        EXPECT_FALSE(freeForOthers());
    }
    EXPECT_TRUE(freeForOthers());
    try {
        CriticalSectionLock lock(&cs);
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(freeForOthers());
    CriticalSectionLock none(nullptr);
    EXPECT_FALSE(none);
    DeleteCriticalSection(&cs);
}

}  // namespace
