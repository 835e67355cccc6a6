// The worker thread's loop over its handle set and its thread messages.
#include <dllsupport/syserror.h>
#include <dllsupport/workerthread.h>
#include <win32/criticalsectionlock.h>

int WaitHandler::OnSignalled(HANDLE* signalled) {
    (void)signalled;
    return 0;
}

WorkerThread::WorkerThread() { InitializeCriticalSection(&lock_); }

WorkerThread::~WorkerThread() {
    WorkerThread::Stop();
    DeleteCriticalSection(&lock_);
}

int WorkerThread::Start() {
    HANDLE control = nullptr;
    {
        // Scoped: growing the set may throw bad_alloc.
        CriticalSectionLock lock(&lock_);
        pending_.reset();
        waitTimeout_ = INFINITE;
        active_ = HandleSet{};
        retired_ = HandleSet{};
        control = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (control) {
            active_.handles.push_back(control);
            active_.handlers.push_back(nullptr);
        }
    }
    if (!control) return 0;
    DWORD id = 0;
    thread_ = CreateThread(nullptr, 0, &WorkerThread::ThreadProc, this, 0, &id);
    threadId_.store(thread_ ? id : 0);
    return thread_ != nullptr;
}

void WorkerThread::Stop() {
    if (thread_) Terminate(3);
    EnterCriticalSection(&lock_);
    if (!active_.handles.empty() && active_.handles[0]) CloseHandle(active_.handles[0]);
    active_ = HandleSet{};
    retired_ = HandleSet{};
    pending_.reset();
    LeaveCriticalSection(&lock_);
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

void WorkerThread::SwapPendingHandles() {
    EnterCriticalSection(&lock_);
    if (pending_) {
        retired_ = std::move(active_);
        active_ = std::move(*pending_);
        pending_.reset();
    }
    LeaveCriticalSection(&lock_);
}

int WorkerThread::AddWaitHandle(HANDLE handle, WaitHandler* handler) {
    HANDLE control = nullptr;
    {
        // Scoped: the copy of the set may throw bad_alloc.
        CriticalSectionLock lock(&lock_);
        const HandleSet& base = pending_ ? *pending_ : active_;
        if (base.handles.size() >= kMaxHandles || base.handles.empty()) return 0;
        auto next = std::make_unique<HandleSet>(base);
        next->handles.push_back(handle);
        next->handlers.push_back(handler);
        pending_ = std::move(next);
        control = active_.handles[0];
    }
    if (GetCurrentThreadId() == threadId_.load())
        SwapPendingHandles();
    else
        SetEvent(control);
    return 1;
}

int WorkerThread::RemoveWaitHandle(HANDLE handle) {
    HANDLE control = nullptr;
    {
        // Scoped: the copy of the set may throw bad_alloc.
        CriticalSectionLock lock(&lock_);
        const HandleSet& base = pending_ ? *pending_ : active_;
        size_t found = 0;
        for (size_t i = 1; i < base.handles.size(); ++i) {
            if (base.handles[i] == handle) {
                found = i;
                break;
            }
        }
        if (!found) return 0;
        auto next = std::make_unique<HandleSet>(base);
        next->handles.erase(next->handles.begin() + static_cast<long>(found));
        next->handlers.erase(next->handlers.begin() + static_cast<long>(found));
        pending_ = std::move(next);
        control = active_.handles[0];
    }
    if (GetCurrentThreadId() == threadId_.load())
        SwapPendingHandles();
    else
        SetEvent(control);
    return 1;
}

int ChannelThread::Start() { return WorkerThread::Start() ? 1 : 0; }

ChannelThread* ChannelThread::Self() { return this; }
