// The worker thread's loop over its handle set and its thread messages.
#include <dllsupport/syserror.h>
#include <dllsupport/workerthread.h>
#include <algorithm>
#include <cassert>

namespace {

// Closes the control event if Start throws before the set has taken it.
struct EventCloser {
    void operator()(HANDLE event) const { CloseHandle(event); }
};

}  // namespace

int WaitHandler::OnSignalled(HANDLE* signalled) {
    (void)signalled;
    return 0;
}

WorkerThread::WorkerThread() = default;

// The qualified call runs the base Stop; the derived part no longer exists by now.
WorkerThread::~WorkerThread() { WorkerThread::Stop(); }

// Resets every set under the lock, then puts a new auto-reset event in slot 0 as the control event
// with no handler. Only then is the thread created, so the worker never waits on an empty set.
// Returns 0 when either the event or the thread cannot be made.
int WorkerThread::Start() {
    HANDLE control = nullptr;
    {
        // Scoped: growing the set may throw bad_alloc.
        CriticalSectionHold lock(lock_);
        pending_.reset();
        waitTimeout_ = INFINITE;
        active_ = HandleSet{};
        retired_ = HandleSet{};
        // Owned here until the set holds it: should making room throw, the
        // event is closed on the way out.
        std::unique_ptr<void, EventCloser> event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (event) {
            active_.handles.reserve(1);
            active_.handlers.reserve(1);
            active_.handles.push_back(event.get());
            active_.handlers.push_back(nullptr);
            control = event.release();
        }
    }
    if (!control) return 0;
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, &WorkerThread::ThreadProc, this, 0, &id);
    // Stored as 0 on failure, so Terminate and OnWorkerOrIdle see no worker.
    threadId_.store(thread_ ? id : 0);
    return thread_ != nullptr;
}

// Ends the worker before closing the control event, so nothing still waits on it. Only slot 0 is
// closed here; the other handles in the set are not.
void WorkerThread::Stop() {
    if (thread_) Terminate(3);
    CriticalSectionHold lock(lock_);
    if (!active_.handles.empty() && active_.handles[0]) CloseHandle(active_.handles[0]);
    active_ = HandleSet{};
    retired_ = HandleSet{};
    pending_.reset();
}

void WorkerThread::OnThreadStart() {}
void WorkerThread::OnLoop() {}
int WorkerThread::OnMessage(const MSG& message) {
    (void)message;
    return 0;
}
void WorkerThread::OnTimeout() {}

DWORD WorkerThread::ThreadProc(LPVOID object) {
    auto* self = static_cast<WorkerThread*>(object);
    self->OnThreadStart();
    self->Run();
    self->OnExit();
    return 0;
}

// Each round clears retired_, whose handler has returned by now. It then calls OnLoop and waits on
// the active handles plus posted, sent and timer messages. An index equal to count means messages:
// the queue is drained, and the quit message with both parameters 1024 ends the loop. A lower
// index is a signalled handle; with 3 handles, 0 is the control event and 1 or 2 go to their
// handlers.
DWORD WorkerThread::Run() {
    for (;;) {
        retired_ = HandleSet{};
        OnLoop();
        const DWORD count = static_cast<DWORD>(active_.handles.size());
        DWORD r = MsgWaitForMultipleObjects(count, active_.handles.data(), FALSE, waitTimeout_,
                                            QS_POSTMESSAGE | QS_TIMER | QS_SENDMESSAGE);
        if (r == WAIT_FAILED) {
            LocalFree(FormatLastError());
            // A wait that keeps failing must not spin the processor.
            Sleep(10);
            continue;
        }
        if (r == WAIT_TIMEOUT) {
            OnTimeout();
            continue;
        }
        if (r == WAIT_OBJECT_0 + count) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == MSG_THREAD_QUIT_MESSAGE && msg.wParam == MSG_THREAD_QUIT_PARAM &&
                    msg.lParam == MSG_THREAD_QUIT_PARAM)
                    return 1024;
                if (!OnMessage(msg)) DispatchMessageA(&msg);
            }
            continue;
        }
        if (r < WAIT_OBJECT_0 + count) OnHandleSignalled(r - WAIT_OBJECT_0);
        // Anything else (an abandoned wait): wait again.
    }
}

// Slot 0 means another thread staged a set, so it is taken over now. A handler may replace the set
// while it runs; the old one then stays in retired_ until the next round, so its slot pointer
// stays valid.
int WorkerThread::OnHandleSignalled(DWORD index) {
    if (index == 0) {
        SwapPendingHandles();
        return 1;
    }
    if (index >= active_.handles.size()) return 0;
    WaitHandler* handler = active_.handlers[index];
    if (!handler) return 0;
    handler->OnSignalled(&active_.handles[index]);
    return 1;
}

void WorkerThread::OnExit() {
    threadId_.store(0);
    ExitThread(0);
}

// Each try posts the quit message and waits up to a second for the thread to end, so 3 tries allow
// about 3 s before TerminateThread. A zero thread id skips the post but still waits.
int WorkerThread::Terminate(int tries) {
    if (!thread_) return 0;
    for (int i = 0; i < tries; ++i) {
        DWORD id = threadId_.load();
        if (id) PostThreadMessageA(id, MSG_THREAD_QUIT_MESSAGE, MSG_THREAD_QUIT_PARAM, MSG_THREAD_QUIT_PARAM);
        if (WaitForSingleObject(thread_, 1000) == WAIT_OBJECT_0) {
            CloseHandle(thread_);
            thread_ = nullptr;
            threadId_.store(0);
            return 0;
        }
    }
    TerminateThread(thread_, 0xFFFFFFFF);
    // The layer ends the thread at its next wait; give it the time to get there
    // before its object goes away.
    WaitForSingleObject(thread_, 5000);
    CloseHandle(thread_);
    thread_ = nullptr;
    threadId_.store(0);
    return 0;
}

// Only the worker, or any thread while none runs, may take the pending set over. The old active
// set moves to retired_ instead of being freed.
void WorkerThread::SwapPendingHandles() {
    assert(OnWorkerOrIdle());
    CriticalSectionHold lock(lock_);
    if (pending_) {
        retired_ = std::move(active_);
        active_ = std::move(*pending_);
        pending_.reset();
        assert(SetIsSound(active_) && !active_.handles.empty());
    }
}

int WorkerThread::AddWaitHandle(HANDLE handle, WaitHandler* handler) {
    return ReplaceHandles([&](const HandleSet& newest) -> std::unique_ptr<HandleSet> {
        // An empty set means Start never ran, so nothing is staged. A set already at 63 handles
        // refuses the add.
        if (newest.handles.size() >= kMaxHandles || newest.handles.empty()) return nullptr;
        auto next = std::make_unique<HandleSet>(newest);
        next->handles.push_back(handle);
        next->handlers.push_back(handler);
        return next;
    });
}

int WorkerThread::RemoveWaitHandle(HANDLE handle) {
    return ReplaceHandles([&](const HandleSet& newest) -> std::unique_ptr<HandleSet> {
        // Slot 0, the control event, is never removed.
        const auto first = newest.handles.empty() ? newest.handles.end() : newest.handles.begin() + 1;
        const auto found = std::find(first, newest.handles.end(), handle);
        if (found == newest.handles.end()) return nullptr;
        const auto at = found - newest.handles.begin();
        auto next = std::make_unique<HandleSet>(newest);
        next->handles.erase(next->handles.begin() + at);
        next->handlers.erase(next->handlers.begin() + at);
        return next;
    });
}

int WorkerThread::ReplaceHandles(const std::function<std::unique_ptr<HandleSet>(const HandleSet& newest)>& make) {
    HANDLE control = nullptr;
    {
        // Scoped: the copy of the set may throw bad_alloc.
        CriticalSectionHold lock(lock_);
        // Builds on the pending set when one is staged, so two changes made before the worker
        // wakes both survive: adding A and then B stages a set with both.
        std::unique_ptr<HandleSet> next = make(pending_ ? *pending_ : active_);
        if (!next) return 0;
        // A set is staged only from a started one, which holds its control event.
        assert(SetIsSound(*next) && !next->handles.empty() && !active_.handles.empty());
        pending_ = std::move(next);
        // The control event is read under the lock, and the worker is woken only after the lock is
        // left.
        control = active_.handles[0];
    }
    // On the worker itself no wait is running to see the event, so the swap happens right away.
    if (GetCurrentThreadId() == threadId_.load())
        SwapPendingHandles();
    else
        SetEvent(control);
    return 1;
}

bool WorkerThread::SetIsSound(const HandleSet& set) {
    return set.handles.size() == set.handlers.size() && set.handles.size() <= kMaxHandles &&
           (set.handlers.empty() || set.handlers[0] == nullptr);
}

// A zero id means no worker runs: before Start, after OnExit, or after Terminate.
bool WorkerThread::OnWorkerOrIdle() const {
    const DWORD id = threadId_.load();
    return id == 0 || id == GetCurrentThreadId();
}

// Turns the base result into 1 or 0.
int ChannelThread::Start() { return WorkerThread::Start() ? 1 : 0; }

ChannelThread* ChannelThread::Self() { return this; }
