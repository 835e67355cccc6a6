// Scoped mutex lock.
#include <dllsupport/mutexlock.h>

// Acquire releases any mutex already held, then holds the new one when the wait reports it
// signalled or abandoned. Otherwise it returns 0 with nothing held.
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
