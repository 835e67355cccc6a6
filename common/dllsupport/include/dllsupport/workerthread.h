// Worker threads with a message loop that also waits on a set of handles:
// the base of the server's and the client library's threads.
#pragma once

#include <win32/windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The thread message that ends WorkerThread::Run.
#define MSG_THREAD_QUIT_MESSAGE WM_USER
#define MSG_THREAD_QUIT_PARAM 1024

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
    void SwapPendingHandles();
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
    int ReplaceHandles(const std::function<std::unique_ptr<HandleSet>(const HandleSet& newest)>& make);

    HANDLE thread_ = nullptr;
    std::atomic<DWORD> threadId_{0};
    DWORD waitTimeout_ = INFINITE;
    CRITICAL_SECTION lock_;
    std::unique_ptr<HandleSet> pending_;
    HandleSet active_;
    // A set replaced while one of its handlers runs stays here until the
    // next round, so that the handler's slot address stays valid.
    HandleSet retired_;
};

// A worker thread with a wait handler beside it.
class ChannelThread : public WorkerThread, public WaitHandler {
public:
    // Starts the worker thread; 1 or 0.
    int Start() override;
    virtual ChannelThread* Self();
};
