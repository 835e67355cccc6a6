// Thread queues, hidden windows, timers and the queue's descriptor.
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

// One procedure call. thread records which thread ran it.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};
// Shared by all tests; SetUp clears it.
std::vector<Seen> g_seen;

// WM_USER + 9 answers 1234, so the send tests can check that the result comes back to the sender.
LRESULT RecordingProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    g_seen.push_back({m, wp, lp, GetCurrentThreadId()});
    if (m == WM_USER + 9) return 1234;
    return DefWindowProcA(w, m, wp, lp);
}

// Each test gets a freshly registered class and window. TearDown destroys both and drains the
// queue, so no message spills into the next test.
class Win32Windows : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
        wc.lpszMenuName = "";
        wc.lpszClassName = "QV_TEST_CLASS";
        ASSERT_NE(RegisterClassA(&wc), 0);
        window = CreateWindowExA(0, "QV_TEST_CLASS", "hidden", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        if (IsWindow(window)) {
            EXPECT_TRUE(DestroyWindow(window));
        }
        // Succeeds only after the window is gone, because a class that still has windows cannot be
        // unregistered.
        EXPECT_TRUE(UnregisterClassA("QV_TEST_CLASS", nullptr));
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    bool Has(UINT message) const {
        for (const auto& s : g_seen)
            if (s.message == message) return true;
        return false;
    }
    HWND window = nullptr;
};

TEST_F(Win32Windows, ClassLifecycle) {
    EXPECT_TRUE(Has(WM_CREATE));
    // The handle fits in 32 bits and survives the round trip through the conversion macros.
    EXPECT_LE(QV_HWND_TO_U32(window), 0xFFFFFFFFu);
    EXPECT_EQ(QV_U32_TO_HWND(QV_HWND_TO_U32(window)), window);
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "qv_test_class";   // names compare without case
    EXPECT_EQ(RegisterClassA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_FALSE(UnregisterClassA("QV_TEST_CLASS", nullptr));   // still has a window
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_TRUE(Has(WM_DESTROY));
    EXPECT_FALSE(IsWindow(window));
    // Posting to a destroyed window fails with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(CreateWindowExA(0, "NO_SUCH_CLASS", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Window messages and thread messages share one queue and come out in the order they were posted.
TEST_F(Win32Windows, PostedMessagesAreDispatchedInOrder) {
    ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 10, 20));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 30, 40));
    ASSERT_TRUE(PostMessageA(window, WM_USER + 3, 50, 60));
    // Cleared so that only the dispatches below are counted.
    g_seen.clear();
    MSG m;
    std::vector<UINT> order;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        order.push_back(m.message);
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
    ASSERT_EQ(g_seen.size(), 2u);   // the thread message has no window procedure
    EXPECT_EQ(g_seen[0].message, WM_USER + 1u);
    EXPECT_EQ(g_seen[0].wParam, 10u);
    EXPECT_EQ(g_seen[1].lParam, 60);
    // Filters and PM_NOREMOVE.
    PostMessageA(window, WM_USER + 4, 0, 0);
    // The range 5 to 6 excludes WM_USER + 4, so nothing matches. PM_NOREMOVE then finds it and
    // leaves it in place, the exact range removes it, and the queue is empty afterwards.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER + 5, WM_USER + 6, PM_REMOVE));
    EXPECT_TRUE(PeekMessageA(&m, window, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 4, WM_USER + 4, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Win32Windows, SendFromAnotherThreadRunsOnTheOwner) {
    LRESULT answer = 0;
    DWORD owner = GetCurrentThreadId();
    std::thread sender([&] { answer = SendMessageA(window, WM_USER + 9, 1, 2); });
    // The owner's wait reports the sent message; its next peek runs it.
    const HANDLE none[1] = {nullptr};
    // With no handles, WAIT_OBJECT_0 means queue input of the requested kind, here a message sent
    // to this thread.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, none, FALSE, 20000, QS_SENDMESSAGE), WAIT_OBJECT_0);
    MSG m;
    // The peek runs the sent message inside the call and returns FALSE, because sent messages are
    // not handed back as MSGs.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    sender.join();
    EXPECT_EQ(answer, 1234);
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen.back().message, WM_USER + 9u);
    EXPECT_EQ(g_seen.back().thread, owner);
    EXPECT_EQ(SendMessageA(window, WM_USER + 9, 0, 0), 1234);   // same thread: direct call
}

TEST_F(Win32Windows, TimersPostWmTimerUntilKilled) {
    // With a window, the timer id is the one passed in.
    ASSERT_EQ(SetTimer(window, 77, 20, nullptr), 77u);
    MSG m;
    int timers = 0;
    // Three timer messages from one SetTimer call show that the timer repeats.
    for (int i = 0; i < 3; ++i) {
        ASSERT_GT(GetMessageA(&m, nullptr, 0, 0), 0);
        if (m.message == WM_TIMER) {
            EXPECT_EQ(m.hwnd, window);
            EXPECT_EQ(m.wParam, 77u);
            ++timers;
        }
    }
    EXPECT_EQ(timers, 3);
    EXPECT_TRUE(KillTimer(window, 77));
    EXPECT_FALSE(KillTimer(window, 77));
    // Once the timer is killed, nothing is due for 100 ms.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_TIMER), WAIT_TIMEOUT);
    // A thread timer with a callback runs it at dispatch.
    static int calls = 0;
    // With no window, a new nonzero id is chosen, and dispatching the WM_TIMER calls the callback
    // instead of a window procedure.
    UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
    ASSERT_NE(id, 0u);
    ASSERT_GT(GetMessageA(&m, nullptr, 0, 0), 0);
    DispatchMessageA(&m);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
}

// The queue's descriptor polls readable exactly while a posted message or a due timer is waiting,
// and not otherwise.
TEST_F(Win32Windows, QueueDescriptorIsReadableWhileAMessageWaits) {
    int fd = QvGetMessageQueueFd();
    ASSERT_GE(fd, 0);
    auto readable = [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };
    EXPECT_FALSE(readable(0));
    DWORD me = GetCurrentThreadId();
    // The join ensures the post is done before polling. The 10 s bound only limits how long a
    // failing run waits.
    std::thread([me] { PostThreadMessageA(me, WM_USER + 7, 0, 0); }).join();
    EXPECT_TRUE(readable(10000));
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(readable(0));
    ASSERT_NE(SetTimer(window, 1, 10, nullptr), 0u);
    EXPECT_TRUE(readable(10000));   // a due timer
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_TIMER);
    KillTimer(window, 1);
    // With the timer killed, nothing becomes readable within 50 ms.
    EXPECT_FALSE(readable(50));
}

// A source posts what it reads; the test counts where and when it ran.
struct SourceReader {
    int fd;
    HWND window;
    int calls = 0;
    DWORD thread = 0;

    // Called by the queue with `context`. Each call is counted. An empty nonblocking eventfd makes
    // the read fail, and the call returns there. Otherwise the call posts the counter's value,
    // plus a second message when the value is above 1.
    static void Read(void* context) {
        auto* r = static_cast<SourceReader*>(context);
        ++r->calls;
        r->thread = GetCurrentThreadId();
        uint64_t v = 0;
        if (read(r->fd, &v, sizeof v) != sizeof v) return;
        PostMessageA(r->window, WM_USER + 5, static_cast<WPARAM>(v), 0);
        if (v > 1) PostMessageA(r->window, WM_USER + 6, 0, 0);
    }
};

TEST_F(Win32Windows, QueueSourcesAreReadOnTheQueuesThreadWhenNothingElseWaits) {
    // Nonblocking, so Read returns at once when nothing has been signalled.
    const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(ev, 0);
    SourceReader reader{ev, window};
    // Adds n to the eventfd counter.
    auto signal = [ev](uint64_t n) { ASSERT_EQ(write(ev, &n, sizeof n), static_cast<ssize_t>(sizeof n)); };
    // A queue that no outside loop serves takes no source.
    std::thread([&] {
        HWND w = CreateWindowExA(0, "QV_TEST_CLASS", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        // Added on a plain worker thread, the source is refused with ERROR_NOT_SUPPORTED.
        EXPECT_FALSE(QvAddQueueSource(w, ev, SourceReader::Read, &reader));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        DestroyWindow(w);
    }).join();
    EXPECT_FALSE(QvAddQueueSource(nullptr, ev, SourceReader::Read, &reader));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    const int fd = QvGetMessageQueueFd();
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    ASSERT_TRUE(QvAddQueueSource(window, ev, SourceReader::Read, &reader));
    // Adding the same descriptor again fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(QvAddQueueSource(window, ev, SourceReader::Read, &reader));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));   // it finds nothing to read
    // The removing peek ran the source once, even though nothing was pending.
    EXPECT_EQ(reader.calls, 1);

    std::thread([&] { signal(3); }).join();
    EXPECT_TRUE(readable());
    ASSERT_TRUE(PostMessageA(window, WM_USER + 4, 0, 0));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 4));   // what waits comes first
    // The posted message is returned without running the source.
    EXPECT_EQ(reader.calls, 1);
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));   // what the source posts, same call
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 5));
    // The value is the eventfd count of 3. Because it is above 1, Read also posted WM_USER + 6.
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(reader.calls, 2);
    EXPECT_EQ(reader.thread, GetCurrentThreadId());
    EXPECT_TRUE(readable());   // the second message it posted still waits
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 6));
    EXPECT_FALSE(readable());
    // A look that takes nothing leaves the source to the loop.
    signal(1);
    // A non-removing look leaves the source unread, so the count stays at 2.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(reader.calls, 2);
    // A removing peek runs the source: its third call reads 1 and posts only one message.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(readable());

    QvRemoveQueueSource(ev);
    signal(1);
    // Once the source is removed, a signal no longer makes the queue readable, and peeks never
    // call Read again.
    EXPECT_FALSE(readable());
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(reader.calls, 3);
    close(ev);
}

TEST(Win32Messages, QuitEndsGetMessageAndQueuesStayPerThread) {
    DWORD worker = 0;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<UINT> got;
    std::thread t([&] {
        worker = GetCurrentThreadId();
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);   // makes the queue
        SetEvent(ready);
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            got.push_back(m.message);
            // PostQuitMessage(3) makes the next GetMessage return 0, with wParam 3 pushed as the
            // last entry.
            if (m.message == WM_USER + 2) PostQuitMessage(3);
        }
        got.push_back(static_cast<UINT>(m.wParam));
    });
    // Waits until the worker's id is set and its queue exists before posting to it.
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageA(worker, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(worker, WM_USER + 2, 0, 0));
    t.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, 3}));
    EXPECT_FALSE(PostThreadMessageA(worker, WM_USER, 0, 0));   // its queue ended with it
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    CloseHandle(ready);
}

TEST(Win32Messages, RegisteredMessagesAreStable) {
    UINT a = RegisterWindowMessageA("TaskbarCreated");
    EXPECT_GE(a, 0xC000u);
    // Registered names compare without case, so both spellings map to one id.
    EXPECT_EQ(RegisterWindowMessageA("taskbarcreated"), a);
    EXPECT_NE(RegisterWindowMessageA("Another"), a);
}

}  // namespace
