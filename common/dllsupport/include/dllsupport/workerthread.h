// Worker threads with a message loop that also waits on a set of handles:
// the base of the server's and the client library's threads.
//
// Threads: the worker runs the loop and owns the active set (it alone
// changes it while it runs, always under the critical section, and reads it
// without); any thread stages a new set as the pending one under the
// critical section. The critical section is a leaf: nothing else is locked
// under it, and no handler or hook runs inside it.
#pragma once

#include <win32/windows.h>
#include <locks/thread_annotations.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The thread message that ends WorkerThread::Run.
#define MSG_THREAD_QUIT_MESSAGE WM_USER
#define MSG_THREAD_QUIT_PARAM 1024

// A critical section that the thread-safety analysis knows as a lock.
class CAPABILITY("mutex") CriticalSectionMutex {
public:
    CriticalSectionMutex() { InitializeCriticalSection(&section_); }
    ~CriticalSectionMutex() { DeleteCriticalSection(&section_); }
    CriticalSectionMutex(const CriticalSectionMutex&) = delete;
    CriticalSectionMutex& operator=(const CriticalSectionMutex&) = delete;

    void Enter() ACQUIRE() { EnterCriticalSection(&section_); }
    void Leave() RELEASE() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class SCOPED_CAPABILITY CriticalSectionHold {
public:
    explicit CriticalSectionHold(CriticalSectionMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Enter(); }
    ~CriticalSectionHold() RELEASE() { mu_.Leave(); }
    CriticalSectionHold(const CriticalSectionHold&) = delete;
    CriticalSectionHold& operator=(const CriticalSectionHold&) = delete;

private:
    CriticalSectionMutex& mu_;
};

// Called on the worker thread when its handle in the set is signalled.
class WaitHandler {
public:
    virtual ~WaitHandler() = default;
    // `signalled` points at the handle's slot in the active set; valid until
    // the handler returns. The loop ignores the result.
    virtual int OnSignalled(HANDLE* signalled);
};

class WorkerThread {
public:
    // The most handles a set holds, the control event included: the most a
    // wait for handles and messages together takes.
    static constexpr DWORD kMaxHandles = 63;

    WorkerThread();
    // Derived classes that override the hooks call Stop in their own
    // destructor: by the time this one runs, their part is gone.
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Non-zero when the thread runs.
    virtual int Start();
    virtual void Stop();
    // Called first on the new thread.
    virtual void OnThreadStart();
    // The loop; 1024 when the quit message arrived.
    virtual DWORD Run();
    // Called before every wait.
    virtual void OnLoop();
    // Non-zero when handled; 0 lets the loop dispatch the message.
    virtual int OnMessage(const MSG& message);
    virtual int OnHandleSignalled(DWORD index);
    virtual void OnTimeout();
    // Ends the thread (on the worker thread).
    virtual void OnExit();
    // Asks the thread to quit, up to `tries` times a second apart, then ends
    // it forcibly (TerminateThread: the thread ends at its next wait of the
    // win32 layer; it is given 5 s to get there). Always 0.
    virtual int Terminate(int tries);

    // From any thread while running (0 before Start). Refused (0) when the set
    // already holds kMaxHandles. The worker takes the change over at once when
    // it makes it itself, otherwise when the control event wakes it.
    int AddWaitHandle(HANDLE handle, WaitHandler* handler);
    // 0 when the handle is not in the set; the control event is never removed.
    int RemoveWaitHandle(HANDLE handle);
    void SwapPendingHandles() EXCLUDES(lock_);
    static DWORD ThreadProc(LPVOID object);

    HANDLE ThreadHandle() const { return thread_; }
    DWORD ThreadId() const { return threadId_.load(); }
    // Handles of the active set (slot 0 the control event); worker thread only.
    DWORD ActiveCount() const { return static_cast<DWORD>(active_.handles.size()); }

protected:
    struct HandleSet {
        std::vector<HANDLE> handles;
        std::vector<WaitHandler*> handlers;
    };

    // Stages the set that `make` builds from the newest one (null: nothing
    // changes, 0) and has the worker take it over, at once when called on the
    // worker itself, else when its control event wakes it; 1 when staged.
    int ReplaceHandles(const std::function<std::unique_ptr<HandleSet>(const HandleSet& newest)>& make)
        EXCLUDES(lock_);
    // For asserts: the arrays pair up, the set fits a wait, and slot 0 (the
    // control event) has no handler.
    static bool SetIsSound(const HandleSet& set);
    // For asserts: the calling thread may change the active set (the
    // worker, or any thread while no worker runs).
    bool OnWorkerOrIdle() const;

    HANDLE thread_ = nullptr;
    std::atomic<DWORD> threadId_{0};
    DWORD waitTimeout_ = INFINITE;
    CriticalSectionMutex lock_;
    std::unique_ptr<HandleSet> pending_ GUARDED_BY(lock_);
    // Changed under lock_ by the worker (or while none runs), read by the
    // worker without it and by other threads under it.
    HandleSet active_;
    // A set replaced while one of its handlers runs stays here until the
    // next round, so that the handler's slot address stays valid. The
    // worker's own.
    HandleSet retired_;
};

// A worker thread with a wait handler beside it.
class ChannelThread : public WorkerThread, public WaitHandler {
public:
    // Starts the worker thread; 1 or 0.
    int Start() override;
    virtual ChannelThread* Self();
};
