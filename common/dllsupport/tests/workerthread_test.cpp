// The worker thread's handle set, its messages and its end.
#include <dllsupport/workerthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Records every signalled handle and message, on the worker thread.
class Recorder : public WorkerThread {
public:
    // Stop in the body ends the worker thread before m_ and the vectors are destroyed, so
    // OnMessage and Note cannot touch them afterwards.
    ~Recorder() override { Stop(); }
    int OnMessage(const MSG& m) override {
        std::lock_guard<std::mutex> lock(m_);
        messages.push_back(m.message);
        return 1;
    }
    void Note(HANDLE h) {
        std::lock_guard<std::mutex> lock(m_);
        signalled.push_back(h);
    }
    // Counts the matches rather than testing for presence, so a check for exactly 1 also catches a
    // handler that ran twice.
    size_t Signalled(HANDLE h) {
        std::lock_guard<std::mutex> lock(m_);
        size_t n = 0;
        for (HANDLE s : signalled) n += s == h;
        return n;
    }
    std::vector<UINT> Messages() {
        std::lock_guard<std::mutex> lock(m_);
        return messages;
    }

private:
    std::mutex m_;
    std::vector<HANDLE> signalled;
    std::vector<UINT> messages;
};

struct Handler : WaitHandler {
    Recorder* owner = nullptr;
    HANDLE addOnFirstCall = nullptr;
    Handler* addHandler = nullptr;
    std::atomic<int> calls{0};
    // The events are manual-reset, so each one is reset here or it would stay signalled and be
    // reported again. The first call adds the second handle from the worker thread itself.
    int OnSignalled(HANDLE* h) override {
        ResetEvent(*h);
        owner->Note(*h);
        if (calls++ == 0 && addOnFirstCall) owner->AddWaitHandle(addOnFirstCall, addHandler);
        return 0;
    }
};

// Polls up to 2000 times, 5 ms apart (about ten seconds), for a state that another thread reaches.
bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        Sleep(5);
    }
    return false;
}

TEST(WorkerThreadSet, HandlesAddedFromAnyThreadAreWaitedFor) {
    Recorder w;
    ASSERT_TRUE(w.Start());
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Handler ha, hb;
    ha.owner = hb.owner = &w;
    ha.addOnFirstCall = b;   // added on the worker thread, inside a handler
    ha.addHandler = &hb;
    // From this thread: the control event wakes the worker to take the set over.
    ASSERT_EQ(w.AddWaitHandle(a, &ha), 1);
    SetEvent(a);
    ASSERT_TRUE(Eventually([&] { return w.Signalled(a) == 1; }));
    SetEvent(b);
    ASSERT_TRUE(Eventually([&] { return w.Signalled(b) == 1; }));

    EXPECT_EQ(w.RemoveWaitHandle(b), 1);
    EXPECT_EQ(w.RemoveWaitHandle(b), 0);   // no longer in the set
    HANDLE control = nullptr;
    // A null handle is never in the set, so removing it answers 0.
    EXPECT_EQ(w.RemoveWaitHandle(control), 0);
    w.Stop();
    CloseHandle(a);
    CloseHandle(b);
}

TEST(WorkerThreadSet, ControlEventCannotBeRemovedAndTheSetHoldsAtMost63) {
    class Peek : public WorkerThread {
    public:
        ~Peek() override { Stop(); }
        // Index 0 of the active set holds the control event.
        HANDLE Control() const { return active_.handles.empty() ? nullptr : active_.handles[0]; }
    } w;
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(w.RemoveWaitHandle(w.Control()), 0);
    std::vector<HANDLE> events;
    // 62 events plus the control event fill the set to 63. So extra, a 64th handle, is refused
    // until events[10] leaves.
    for (int i = 0; i < 62; ++i) {
        events.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        ASSERT_EQ(w.AddWaitHandle(events.back(), nullptr), 1) << i;
    }
    HANDLE extra = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(w.AddWaitHandle(extra, nullptr), 0);
    EXPECT_EQ(w.RemoveWaitHandle(events[10]), 1);
    EXPECT_EQ(w.AddWaitHandle(extra, nullptr), 1);
    w.Stop();
    for (HANDLE h : events) CloseHandle(h);
    CloseHandle(extra);
}

TEST(WorkerThreadLoop, QuitMessageEndsRunAndOtherMessagesReachOnMessage) {
    Recorder w;
    ASSERT_TRUE(w.Start());
    DWORD id = w.ThreadId();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(PostThreadMessageA(id, WM_USER + 11, 0, 0));
    // The expectations show that only WM_USER with wParam 1024 and lParam 1024 ends the loop. This
    // message reaches OnMessage; the next does not, and the thread exits with code 0.
    ASSERT_TRUE(PostThreadMessageA(id, WM_USER, 1024, 1023));   // not the quit message
    ASSERT_TRUE(PostThreadMessageA(id, WM_USER, 1024, 1024));
    // The thread handle stays open after the thread ends, so the test can wait on it and read its
    // exit code.
    ASSERT_EQ(WaitForSingleObject(w.ThreadHandle(), 10000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(w.ThreadHandle(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(w.ThreadId(), 0u);   // cleared by OnExit
    EXPECT_EQ(w.Messages(), (std::vector<UINT>{WM_USER + 11, WM_USER}));
}

TEST(WorkerThreadLoop, TerminateEndsAThreadThatIgnoresMessages) {
    // A handler that never returns: the quit message is never looked at.
    struct Stuck : WaitHandler {
        std::atomic<bool> entered{false};
        int OnSignalled(HANDLE*) override {
            entered = true;
            HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, INFINITE);
            return 0;
        }
    } stuck;
    WorkerThread w;
    ASSERT_TRUE(w.Start());
    // Created signalled, so the handler is entered as soon as the worker waits on it, and it never
    // returns.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_EQ(w.AddWaitHandle(e, &stuck), 1);
    ASSERT_TRUE(Eventually([&] { return stuck.entered.load(); }));
    HANDLE thread = w.ThreadHandle();
    // Terminate answers 0 here and, as the checks below show, closes the thread handle and clears
    // both the handle and the id.
    EXPECT_EQ(w.Terminate(3), 0);
    EXPECT_EQ(w.ThreadHandle(), nullptr);
    EXPECT_EQ(w.ThreadId(), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);   // the handle was closed
    w.Stop();
    CloseHandle(e);
}

TEST(WorkerThreadLoop, ChannelThreadStartsAndIsItsOwnHandler) {
    class Channel : public ChannelThread {
    public:
        ~Channel() override { Stop(); }
        int OnSignalled(HANDLE* h) override {
            ResetEvent(*h);
            hits++;
            return 0;
        }
        std::atomic<int> hits{0};
    } c;
    // A ChannelThread's Start answers 1 and Self gives the object itself, which is then passed as
    // the handler of its own event.
    EXPECT_EQ(c.Start(), 1);
    EXPECT_EQ(c.Self(), &c);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(c.AddWaitHandle(e, &c), 1);
    SetEvent(e);
    EXPECT_TRUE(Eventually([&] { return c.hits.load() == 1; }));
    c.Stop();
    CloseHandle(e);
}

}  // namespace
