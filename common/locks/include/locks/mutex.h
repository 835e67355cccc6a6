// Process-local locks whose use clang checks: a mutex, its scoped holder, a
// reader-writer lock and a condition variable that waits on the mutex.
//
// Contract: Mutex is std::mutex (not recursive; unlock only by the thread
// that locked). MutexLock holds its mutex from construction to destruction,
// or between Unlock() and Lock() when a scope gives it up for a while.
// CondVar::Wait is called with the mutex held and returns with it held; it
// takes no predicate (the analysis cannot see into one): callers loop.
// AssertHeld() states what the analysis cannot see (a body called under the
// lock); a debug build checks it, as it keeps the owning thread.
#pragma once

#include "locks/thread_annotations.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace qv {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() {
        mu_.lock();
        Own();
    }
    void Unlock() RELEASE() {
        Disown();
        mu_.unlock();
    }
    bool TryLock() TRY_ACQUIRE(true) {
        if (!mu_.try_lock()) return false;
        Own();
        return true;
    }
    // Checked in a debug build: the calling thread holds the mutex.
    void AssertHeld() const ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
        assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
    }

    // BasicLockable, for std::scoped_lock of two mutexes.
    void lock() ACQUIRE() { Lock(); }
    void unlock() RELEASE() { Unlock(); }

private:
    friend class CondVar;
#ifndef NDEBUG
    void Own() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void Disown() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
    std::atomic<std::thread::id> owner_{};
#else
    void Own() {}
    void Disown() {}
#endif
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the mutex up inside the scope, and takes it again.
    void Unlock() RELEASE() {
        held_ = false;
        mu_.Unlock();
    }
    void Lock() ACQUIRE() {
        mu_.Lock();
        held_ = true;
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

// Lets a held mutex go for the rest of a scope, and takes it again when the
// scope ends, also on the way out of an exception.
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.Unlock(); }
    ~MutexUnlock() RELEASE() { mu_.Lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex& mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() ACQUIRE() { mu_.lock(); }
    void Unlock() RELEASE() { mu_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
    // For the analysis only: a reader-writer lock does not know its holders.
    void AssertHeld() const ASSERT_CAPABILITY(this) {}
    void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

private:
    std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
    ~WriterLock() RELEASE() { mu_.Unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
    ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mu_;
};

class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void Wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        mu.Disown();
        cv_.wait(lock);
        mu.Own();
        lock.release();
    }
    // False when the deadline passed first.
    template <class Clock, class Duration>
    bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        mu.Disown();
        const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        mu.Own();
        lock.release();
        return woken;
    }
    void Signal() { cv_.notify_one(); }
    void SignalAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace qv
