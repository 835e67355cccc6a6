// Entry dispatch, version export, file mapping, mutex lock, system libraries
// and error texts.
#include <dllsupport/dllsupport.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstring>
#include <thread>

namespace {
// Calls per hook, indexed by the DLL_* reason code each hook bumps, so the test can check that the
// reason given to DllMain reached the matching hook.
int g_hookCalls[4];
int g_answer = 1;
}  // namespace

// This program's own hooks, for the dispatch table below.
BOOL OnProcessAttach(HINSTANCE) { g_hookCalls[DLL_PROCESS_ATTACH]++; return g_answer; }
BOOL OnProcessDetach(void) { g_hookCalls[DLL_PROCESS_DETACH]++; return g_answer; }
BOOL OnThreadAttach(void) { g_hookCalls[DLL_THREAD_ATTACH]++; return g_answer; }
BOOL OnThreadDetach(void) { g_hookCalls[DLL_THREAD_DETACH]++; return g_answer; }

// The values DllGetVersion writes in this program: RecordSizes expects major 1, minor 0 and build
// 90 in the record's second to fourth words.
void GetVersionValues(DWORD* major, DWORD* minor, DWORD* build, BOOL* windowsFlag, BOOL* ntFlag,
                      DWORD* extra) {
    *major = 1;
    *minor = 0;
    *build = 90;
    *windowsFlag = TRUE;
    *ntFlag = FALSE;
    *extra = 7;
}

namespace {

TEST(DllEntry, DllMainDispatchesByReason) {
    for (DWORD reason : {DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH}) {
        SCOPED_TRACE(reason);
        memset(g_hookCalls, 0, sizeof g_hookCalls);
        g_answer = 1;
        EXPECT_TRUE(DllMain(nullptr, reason, nullptr));
        EXPECT_EQ(g_hookCalls[reason], 1);
        g_answer = 2;   // TRUE only when the hook answered exactly 1
        EXPECT_FALSE(DllMain(nullptr, reason, nullptr));
    }
    g_answer = 1;
    // Reason 4 is none of the four codes handled above, and DllMain answers FALSE for it.
    EXPECT_FALSE(DllMain(nullptr, 4, nullptr));
    EXPECT_TRUE(DllNotifyHook());
}

TEST(DllEntry, LibraryHearsItsLoadThreadsAndUnload) {
    qvtest::TempDir dir;
    // The module's detach hook writes into the file this variable names. Once the library is freed
    // its counters can no longer be read, so that file is the only evidence that detach ran.
    qvtest::ScopedEnv marker("QV_DLLTEST_MARKER", dir.file("detached").c_str());
    std::string path = qvtest::LibPath("libdllsupport_testmodule.so");
    HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, 0);
    ASSERT_NE(lib, nullptr) << path;
    auto counts = reinterpret_cast<void (*)(int*, int*, int*, HINSTANCE*)>(GetProcAddress(lib, "TestModuleCounts"));
    ASSERT_NE(counts, nullptr);
    int attach, threadAttach, threadDetach;
    HINSTANCE instance;
    // Read before the thread is made, so the checks below see exactly one more attach and one more
    // detach for that thread, whatever threads came before.
    counts(&attach, &threadAttach, &threadDetach, &instance);
    EXPECT_EQ(attach, 1);
    EXPECT_EQ(instance, lib);
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    int ta2, td2;
    counts(&attach, &ta2, &td2, &instance);
    EXPECT_EQ(ta2, threadAttach + 1);
    EXPECT_EQ(td2, threadDetach + 1);

    auto getVersion = reinterpret_cast<HRESULT (*)(DLLVERSIONINFO*)>(GetProcAddress(lib, "DllGetVersion"));
    ASSERT_NE(getVersion, nullptr);
    DLLVERSIONINFO v{};
    v.cbSize = sizeof v;
    // With cbSize set to the full record, the call answers 0 and fills in the module's own version
    // values.
    EXPECT_EQ(getVersion(&v), 0);
    EXPECT_EQ(v.dwBuildNumber, 90u);
    EXPECT_EQ(GetProcAddress(lib, "DllMain"), nullptr);   // not in its version script

    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(qvtest::ReadFile(dir.file("detached")), "detached");
}

TEST(DllVersion, RecordSizes) {
    // Sizes 20 and 24 are accepted and answer 0. Any other size, zero included, answers 1 and
    // leaves the record untouched.
    struct Case {
        DWORD size;
        HRESULT result;
        bool written;
    } cases[] = {{20, 0, true}, {24, 0, true}, {16, 1, false}, {28, 1, false}, {32, 1, false}, {0, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        DWORD words[8];
        // Every word starts as this fill pattern, so a word the call did not write still holds it
        // afterwards.
        for (auto& w : words) w = 0xAAAAAAAAu;
        words[0] = c.size;
        EXPECT_EQ(DllGetVersion(reinterpret_cast<DLLVERSIONINFO*>(words)), c.result);
        if (c.written) {
            EXPECT_EQ(words[1], 1u);
            EXPECT_EQ(words[2], 0u);
            EXPECT_EQ(words[3], 90u);
            EXPECT_EQ(words[4], 1u);
            EXPECT_EQ(words[5], c.size == 24 ? 0u : 0xAAAAAAAAu);   // the sixth word only in the long form
        } else {
            for (int i = 1; i < 8; ++i) EXPECT_EQ(words[i], 0xAAAAAAAAu);
        }
        EXPECT_EQ(words[6], 0xAAAAAAAAu);
    }
    EXPECT_EQ(DllGetVersion(nullptr), 1);
}

TEST(FileMappingHolder, MapsAndReleasesEverything) {
    qvtest::IsolatedSystem sys;
    {
        FileMapping fm;
        fm.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "QV_FM");
        fm.size = 8192;
        ASSERT_NE(fm.mapping, nullptr);
        // A length of 0 gives a view of all 8192 bytes set in size.
        ASSERT_TRUE(fm.Map(FILE_MAP_WRITE, 0, 0));
        static_cast<char*>(fm.view)[8191] = 'x';   // the whole size is mapped
        FileMapping other;
        other.mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "QV_FM");
        // Offset 4096 plus index 4095 is byte 8191, the one written through the first view, so
        // both views see the same memory.
        ASSERT_TRUE(other.Map(FILE_MAP_READ, 4096, 4096));
        EXPECT_EQ(static_cast<char*>(other.view)[4095], 'x');
        // A view of 16384 bytes is more than the 8192-byte mapping holds, and Map fails.
        EXPECT_FALSE(other.Map(FILE_MAP_READ, 0, 16384));
    }
    // Both holders gave their handles and views back: the mapping is gone.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "QV_FM"), nullptr);
}

TEST(MutexLockScope, AcquiresAbandonedAndReleasesAtScopeExit) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    // The thread ends without ReleaseMutex, so the mutex is abandoned. Acquire below still reports
    // 1 for it.
    std::thread([m] { WaitForSingleObject(m, INFINITE); }).join();   // ends holding it
    {
        MutexLock lock;
        EXPECT_EQ(lock.Acquire(m), 1);
        EXPECT_EQ(lock.Held(), m);
        DWORD other = 0;
        std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
        EXPECT_EQ(other, WAIT_TIMEOUT);
    }
    DWORD after = 0;
    // After the scope another thread takes the mutex at once, so the lock's destructor released
    // it. That thread releases it again before CloseHandle.
    std::thread([&] {
        after = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
    }).join();
    EXPECT_EQ(after, WAIT_OBJECT_0);
    CloseHandle(m);
    MutexLock none;
    EXPECT_EQ(none.Acquire(m), 0);   // a closed handle
    EXPECT_EQ(none.Held(), nullptr);
}

TEST(SystemLibrariesTable, LoadsWhatExists) {
    SystemLibraries libs;
    // Load answers 1 although the management library is absent. The missing library only leaves
    // its entry unloaded, with a null handle.
    EXPECT_EQ(libs.Load(), 1);
    EXPECT_TRUE(libs.versionRead);
    EXPECT_EQ(libs.version.dwOSVersionInfoSize, 148u);
    EXPECT_FALSE(libs.mgmtApi.loaded);   // no counterpart here
    EXPECT_EQ(libs.mgmtApi.handle, nullptr);
    EXPECT_TRUE(libs.kernel.loaded);
    libs.Free();
    EXPECT_FALSE(libs.kernel.loaded);
    EXPECT_FALSE(libs.snmpApi.loaded);
}

TEST(SystemErrors, TextsAreAllocated) {
    // The text is allocated for the caller, who frees it with LocalFree.
    LPSTR text = FormatSystemError(ERROR_ACCESS_DENIED);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 0u);
    LocalFree(text);
    // A code with no system text gives a null pointer, not an empty string.
    EXPECT_EQ(FormatSystemError(0xDEADBEEF), nullptr);
    SetLastError(ERROR_INVALID_HANDLE);
    text = FormatLastError();
    ASSERT_NE(text, nullptr);
    LocalFree(text);
}

}  // namespace
