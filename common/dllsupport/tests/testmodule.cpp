// A library with the entry dispatch and the version export, as the suite's
// libraries have them; it counts what its hooks were told.
#include <dllsupport/dllsupport.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Atomic because the thread hooks run on each attaching or detaching thread, while
// TestModuleCounts may read the counts on another.
std::atomic<int> g_attach{0}, g_threadAttach{0}, g_threadDetach{0};
HINSTANCE g_instance = nullptr;
}  // namespace

BOOL OnProcessAttach(HINSTANCE instance) {
    g_attach++;
    g_instance = instance;
    return DllNotifyHook();
}

BOOL OnProcessDetach(void) {
    // The test cannot call into the module once it is unloaded, so detach is reported by writing
    // into the file the environment variable names, when it is set.
    if (const char* marker = getenv("QV_DLLTEST_MARKER")) {
        if (FILE* f = fopen(marker, "w")) {
            fputs("detached", f);
            fclose(f);
        }
    }
    return TRUE;
}

// Runs on each new thread. TestModuleCounts lets the test see this count rise by one.
BOOL OnThreadAttach(void) {
    g_threadAttach++;
    return DllNotifyHook();
}

BOOL OnThreadDetach(void) {
    g_threadDetach++;
    return TRUE;
}

void GetVersionValues(DWORD* major, DWORD* minor, DWORD* build, BOOL* windowsFlag, BOOL* ntFlag,
                      DWORD* extra) {
    *major = 1;
    *minor = 0;
    *build = 90;
    *windowsFlag = TRUE;
    *ntFlag = FALSE;
    *extra = 0;
}

QV_DLL_ENTRY_POINT()
QV_DLL_VERSION_EXPORT()

QV_API void TestModuleCounts(int* attach, int* threadAttach, int* threadDetach, HINSTANCE* instance) {
    *attach = g_attach;
    *threadAttach = g_threadAttach;
    *threadDetach = g_threadDetach;
    *instance = g_instance;
}
