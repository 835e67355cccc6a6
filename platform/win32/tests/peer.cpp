// The second process of the two-process tests: one small command per run.
#include <win32/windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Prints the failing call and GetLastError's code, flushed at once; exit code 2 keeps these
// failures apart from bad usage (64) and from a wait that did not succeed (1).
int Fail(const char* what) {
    printf("%s failed: %u\n", what, GetLastError());
    fflush(stdout);
    return 2;
}

// Flushed at once so the line is out while the process still holds or waits on its object, not
// only at exit.
void Ready(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Without both a command and an object name the run ends with 64 before any object is touched.
    if (argc < 3) return 64;
    const char* cmd = argv[1];
    const char* name = argv[2];
    if (!strcmp(cmd, "hold-mutex")) {
        // Takes the mutex and then exits or waits to be killed, never releasing it.
        HANDLE m = CreateMutexA(nullptr, FALSE, name);
        if (!m) return Fail("CreateMutexA");
        // A mutex that already exists and is held elsewhere blocks here until it is free, so
        // "held" is printed only once this process owns it.
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return Fail("wait");
        Ready("held");
        // With "exit" the process ends still owning the mutex; otherwise it sleeps about 60
        // seconds (600 × 100 ms) waiting to be killed, and returns 1 if it never is.
        if (argc > 3 && !strcmp(argv[3], "exit")) return 0;
        for (int i = 0; i < 600; ++i) Sleep(100);
        return 1;
    }
    if (!strcmp(cmd, "try-mutex")) {
        // Tries the mutex once, tells what the wait answered and lets it go.
        HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
        if (!m) return Fail("OpenMutexA");
        // A zero timeout makes this a single probe: WAIT_TIMEOUT while another process holds the
        // mutex, WAIT_ABANDONED_0 if its owner ended holding it.
        const DWORD r = WaitForSingleObject(m, 0);
        printf("result %u\n", r);
        // Both answers that grant ownership are released, so the probe leaves the mutex free.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) ReleaseMutex(m);
        CloseHandle(m);
        return 0;
    }
    if (!strcmp(cmd, "set-event")) {
        HANDLE e = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
        if (!e) return Fail("OpenEventA");
        if (!SetEvent(e)) return Fail("SetEvent");
        CloseHandle(e);
        return 0;
    }
    if (!strcmp(cmd, "wait-event")) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (!e) return Fail("OpenEventA");
        Ready("waiting");
        // An optional third argument is the timeout in milliseconds; the exit code is 0 only when
        // the event was signalled.
        DWORD r = WaitForSingleObject(e, argc > 3 ? static_cast<DWORD>(atoi(argv[3])) : INFINITE);
        printf("result %u\n", r);
        return r == WAIT_OBJECT_0 ? 0 : 1;
    }
    if (!strcmp(cmd, "write-mapping")) {
        HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        if (!m) return Fail("OpenFileMappingA");
        char* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
        if (!view) return Fail("MapViewOfFile");
        // The text is copied with its terminating zero to the start of the view; with no text just
        // a zero byte is written.
        strcpy(view, argc > 3 ? argv[3] : "");
        UnmapViewOfFile(view);
        CloseHandle(m);
        return 0;
    }
    if (!strcmp(cmd, "create-objects")) {
        // Makes a named event and mapping and waits to be killed holding them.
        HANDLE e = CreateEventA(nullptr, TRUE, FALSE, name);
        // The mapping is named after the event with "_MAP" appended, so one argument names both
        // objects.
        std::string mapName = std::string(name) + "_MAP";
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      mapName.c_str());
        if (!e || !m) return Fail("create");
        Ready("ready");
        for (int i = 0; i < 600; ++i) Sleep(100);
        return 1;
    }
    if (!strcmp(cmd, "open-event")) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (!e) return Fail("OpenEventA");
        // Success means the name still resolves to an event.
        return 0;
    }
    return 64;
}
