// A scoped lock on a mutex handle.
#pragma once

#include <win32/windows.h>

class MutexLock {
public:
    MutexLock() = default;
    ~MutexLock() { Release(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits without time-out. An abandoned mutex counts as acquired. 1 or 0.
    int Acquire(HANDLE mutex);
    // The same, waiting at most `timeoutMs`: 0 when the time ran out.
    int Acquire(HANDLE mutex, DWORD timeoutMs);
    void Release();
    HANDLE Held() const { return held_; }

private:
    HANDLE held_ = nullptr;
};
