/*
 * Tests Win32QueuePump, which serves the thread's Win32 message queue from inside the Qt event
 * loop: single posted messages, messages queued before the pump or posted from another thread,
 * window timers, floods worked in budgeted passes, a spacing that gathers trickling messages, and
 * stepping with runPass including WM_QUIT. Each test gets a message-only window whose procedure
 * counts kPing and WM_TIMER into the fixture's Seen, reached through g_seen, and waits with a
 * bounded Qt loop.
 */
#include "qtapp.h"

#include <qtbridge/win32queuepump.h>

#include <win32/window.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <memory>

#include <vector>

namespace {

// A message id in the WM_USER range, so the procedure tells test pings from system messages.
constexpr UINT kPing = WM_USER + 7;

struct Seen {
    int messages = 0;
    int timerTicks = 0;
    std::vector<LPARAM> params;
};
// A plain window procedure has no user pointer here, so the fixture publishes its Seen through
// this global; while it is null every message goes to DefWindowProcA.
Seen* g_seen = nullptr;

// Records each ping's lParam in arrival order, so tests can compare it with the posting order.
LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPing && g_seen) {
        ++g_seen->messages;
        g_seen->params.push_back(lParam);
        return 0;
    }
    if (message == WM_TIMER && g_seen) {
        ++g_seen->timerTicks;
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

class Win32QueuePumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        g_seen = &seen_;
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = "QtBridgePumpTest";
        // The class stays registered for the process, so later registrations fail and the result
        // is ignored.
        RegisterClassA(&wc);  // already there after the first test
        // HWND_MESSAGE makes a message-only window: it gets posted messages and timers but is
        // never shown.
        window_ = CreateWindowExA(0, "QtBridgePumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window_);
        g_seen = nullptr;
    }

    // Runs the Qt loop until done() holds, or at most 5 s.
    template <typename Done>
    bool RunUntil(Done done) {
        QEventLoop loop;
        QTimer poll;
        // done() is polled every millisecond from a timer; the 5 s single shot quits the loop
        // regardless, and the final done() tells which happened.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

    Seen seen_;
    HWND window_ = nullptr;
};

TEST_F(Win32QueuePumpTest, PostedMessageReachesWindowProcedureFromQtLoop) {
    qtbridge::Win32QueuePump pump;
    ASSERT_TRUE(pump.isWatching());
    ASSERT_TRUE(PostMessageA(window_, kPing, 0, 42));
    EXPECT_TRUE(RunUntil([&] { return seen_.messages == 1; }));
    // The lParam of 42 comes back unchanged in params.
    EXPECT_EQ(seen_.params, std::vector<LPARAM>{42});
}

TEST_F(Win32QueuePumpTest, MessagesPostedBeforeThePumpAreServed) {
    // Posted before the pump exists, so the pump must serve messages already waiting, not only
    // wake on new ones.
    ASSERT_TRUE(PostMessageA(window_, kPing, 0, 1));
    qtbridge::Win32QueuePump pump;
    EXPECT_TRUE(RunUntil([&] { return seen_.messages == 1; }));
}

TEST_F(Win32QueuePumpTest, MessageFromAnotherThreadWakesThePump) {
    qtbridge::Win32QueuePump pump;
    HWND target = window_;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            PostMessageA(static_cast<HWND>(arg), kPing, 0, 9);
            return 0;
        },
        target, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(RunUntil([&] { return seen_.messages == 1; }));
    // The thread is joined before its handle is closed and before TearDown destroys the window it
    // posts to.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST_F(Win32QueuePumpTest, WindowTimerTicksFromQtLoop) {
    qtbridge::Win32QueuePump pump;
    // Timer id 1 every 5 ms; two ticks show WM_TIMER is generated and dispatched while only the Qt
    // loop runs.
    ASSERT_NE(SetTimer(window_, 1, 5, nullptr), 0u);
    EXPECT_TRUE(RunUntil([&] { return seen_.timerTicks >= 2; }));
    KillTimer(window_, 1);
}

// A flood is worked in passes of at most the budget's messages, with
// passEnded after each, and the Qt loop gets its turn between passes.
TEST_F(Win32QueuePumpTest, FloodIsWorkedInBoundedPasses) {
    constexpr int kFlood = 2000;
    // Ten seconds and 300 messages per pass: here the count, not the time, ends each pass.
    qtbridge::Win32QueuePump pump(qtbridge::Win32QueuePump::Budget{std::chrono::seconds(10), 300});
    std::vector<int> atPassEnd;
    QObject::connect(&pump, &qtbridge::Win32QueuePump::passEnded,
                     [&] { atPassEnd.push_back(seen_.messages); });
    int atQtEvent = -1;
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(PostMessageA(window_, kPing, 0, i));
    // Queued before the loop runs: it must not wait for the whole flood.
    QTimer::singleShot(0, [&] { atQtEvent = seen_.messages; });

    ASSERT_TRUE(RunUntil([&] { return seen_.messages == kFlood && atQtEvent >= 0; }));
    // 2000 messages at most 300 a pass need at least 2000 / 300 = 6 passes in integer division.
    ASSERT_GE(atPassEnd.size(), size_t{kFlood / 300});
    int previous = 0;
    for (int count : atPassEnd) {
        // The difference between counts at consecutive passEnded signals is one pass's messages,
        // each at most 300.
        EXPECT_LE(count - previous, 300);
        previous = count;
    }
    EXPECT_EQ(atPassEnd.back(), kFlood);
    EXPECT_LT(atQtEvent, kFlood);
    // Each lParam equals its posting index, so order holds across passes.
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(seen_.params[i], i) << "order kept";
}

// With a spacing, messages that come soon after a pass wait for one pass
// together; a backlog left by the budget is not held back by it.
TEST_F(Win32QueuePumpTest, SpacingGathersTricklingMessagesButNotABacklog) {
    qtbridge::Win32QueuePump::Budget gather;
    gather.spacing = std::chrono::seconds(1);
    // A default budget except for a one-second spacing.
    auto pump = std::make_unique<qtbridge::Win32QueuePump>(gather);
    std::vector<int> perPass;
    int seenAtLastPass = 0;
    auto record = [&] {
        // Passes that handled nothing are skipped, so perPass lists only the sizes of passes that
        // worked.
        if (seen_.messages != seenAtLastPass) perPass.push_back(seen_.messages - seenAtLastPass);
        seenAtLastPass = seen_.messages;
    };
    QObject::connect(pump.get(), &qtbridge::Win32QueuePump::passEnded, record);
    ASSERT_TRUE(PostMessageA(window_, kPing, 0, 0));
    ASSERT_TRUE(RunUntil([&] { return seen_.messages == 1; }));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageA(window_, kPing, 0, i));
    ASSERT_TRUE(RunUntil([&] { return seen_.messages == 4; }));
    // The first ping is handled alone; the three posted within the next second wait and come in
    // one pass of 3.
    EXPECT_EQ(perPass, (std::vector<int>{1, 3}));

    // Two messages a pass and an hour's spacing: five pings need three passes, which would take
    // hours if the spacing held back the backlog.
    qtbridge::Win32QueuePump::Budget small{std::chrono::seconds(10), 2, std::chrono::hours(1)};
    pump = std::make_unique<qtbridge::Win32QueuePump>(small);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageA(window_, kPing, 0, i));
    // seen_ carries over from the first half: 4 + 5 = 9.
    EXPECT_TRUE(RunUntil([&] { return seen_.messages == 9; }));
}

TEST_F(Win32QueuePumpTest, RunPassStepsTheQueueAndReportsQuit) {
    qtbridge::Win32QueuePump pump(qtbridge::Win32QueuePump::Budget{std::chrono::seconds(10), 2});
    int passes = 0;
    int quitCode = -1;
    QObject::connect(&pump, &qtbridge::Win32QueuePump::passEnded, [&] { ++passes; });
    QObject::connect(&pump, &qtbridge::Win32QueuePump::quitMessage, [&](int code) { quitCode = code; });
    for (int i = 0; i < 3; ++i) PostMessageA(window_, kPing, 0, i);

    // runPass handles at most the budget's 2 and returns the count: 3 pings give 2, then 1, then
    // 0, and passEnded fires for each of the three passes, the empty one too.
    EXPECT_EQ(pump.runPass(), 2);
    EXPECT_EQ(seen_.messages, 2);
    EXPECT_EQ(pump.runPass(), 1);
    EXPECT_EQ(pump.runPass(), 0);
    EXPECT_EQ(passes, 3);

    // WM_QUIT counts as one handled message and its exit code 5 goes out through quitMessage; the
    // queue is empty after.
    PostQuitMessage(5);
    EXPECT_EQ(pump.runPass(), 1);
    EXPECT_EQ(quitCode, 5);
    EXPECT_EQ(pump.runPass(), 0);
}

}  // namespace
