// File mapping holder, scoped mutex lock, system error texts.
#include <dllsupport/filemapping.h>
#include <dllsupport/mutexlock.h>
#include <dllsupport/syserror.h>

// Holds the file mapping, scoped mutex lock and system error text helpers. The destructor releases
// the view, the mapping and an owned file. Map drops any current view before mapping another, so a
// failed Map leaves none. Acquire releases what it held first, then treats a signalled or
// abandoned wait as acquired; a timeout or failure returns 0 with nothing held. FormatSystemError
// returns the system's allocated text, or null when none is found.
FileMapping::~FileMapping() {
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    if (ownsFile && file != INVALID_HANDLE_VALUE && file) CloseHandle(file);
}

int FileMapping::Map(DWORD access, DWORD offset, DWORD length) {
    if (!length) length = size;
    if (view) {
        UnmapViewOfFile(view);
        view = nullptr;
    }
    view = MapViewOfFile(mapping, access, 0, offset, length);
    return view != nullptr;
}

int MutexLock::Acquire(HANDLE mutex) {
    return Acquire(mutex, INFINITE);
}

int MutexLock::Acquire(HANDLE mutex, DWORD timeoutMs) {
    Release();
    DWORD r = WaitForSingleObject(mutex, timeoutMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
        held_ = mutex;
        return 1;
    }
    return 0;
}

void MutexLock::Release() {
    if (held_) {
        ReleaseMutex(held_);
        held_ = nullptr;
    }
}

LPSTR FormatSystemError(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (!n) {
        if (text) LocalFree(text);
        return nullptr;
    }
    return text;
}

LPSTR FormatLastError(void) { return FormatSystemError(GetLastError()); }
