/*
 * Drives the one hidden window through allocateNotificationHandle, notificationHandle and
 * freeNotificationHandle, using two window procedures: one logs every message it gets in g_seen,
 * the other refuses creation. The fixture empties the log before each test and frees the window
 * after it, also after a failed assertion, so the one-per-program state never passes into the next
 * test. The window belongs to the test thread, so posted messages are pulled off with PeekMessageA
 * and dispatched by hand.
 */
#include "notifywindow.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Seen {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<Seen> g_seen;

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    g_seen.push_back({window, message, wParam, lParam});
    // A distinct answer for this message lets the test see that DispatchMessageA returns the
    // procedure's own value.
    if (message == WM_USER + 1) return 77;
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK RefusingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Answering -1 to WM_CREATE makes CreateWindowExA fail, which drives the path that unregisters
    // the class again.
    if (message == WM_CREATE) return -1;
    return DefWindowProcA(window, message, wParam, lParam);
}

bool Seen(UINT message) {
    for (const auto& s : g_seen)
        if (s.message == message) return true;
    return false;
}

class NotificationWindow : public ::testing::Test {
protected:
    void SetUp() override { g_seen.clear(); }
    void TearDown() override { freeNotificationHandle(); }
};

TEST_F(NotificationWindow, MadeWithTheCallersClassAndProcedure) {
    ASSERT_EQ(notificationHandle(), nullptr);
    ASSERT_EQ(allocateNotificationHandle("TEST_NOTIFY_CLASS", "never seen", RecordingProc), TRUE);
    HWND w = notificationHandle();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
    EXPECT_TRUE(Seen(WM_CREATE));

    // A posted notification reaches the procedure through the thread's loop,
    // with its parameters unchanged.
    ASSERT_TRUE(PostMessageA(w, WM_USER + 1, 0, 1234));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    TranslateMessage(&msg);
    EXPECT_EQ(DispatchMessageA(&msg), 77);
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen.back().window, w);
    EXPECT_EQ(g_seen.back().message, WM_USER + 1);
    EXPECT_EQ(g_seen.back().wParam, 0u);
    EXPECT_EQ(g_seen.back().lParam, 1234);

    // The class is the program's: the same name cannot be registered beside it.
    WNDCLASSA other{};
    other.lpfnWndProc = RecordingProc;
    other.lpszClassName = "TEST_NOTIFY_CLASS";
    EXPECT_EQ(RegisterClassA(&other), 0);

    EXPECT_EQ(freeNotificationHandle(), TRUE);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(Seen(WM_DESTROY));
    EXPECT_EQ(notificationHandle(), nullptr);
    // Unregistered: the name is free again.
    ATOM again = RegisterClassA(&other);
    EXPECT_NE(again, 0);
    if (again) UnregisterClassA("TEST_NOTIFY_CLASS", nullptr);
}

TEST_F(NotificationWindow, OnePerProgram) {
    ASSERT_EQ(allocateNotificationHandle("TEST_NOTIFY_ONE", "t", RecordingProc), TRUE);
    HWND first = notificationHandle();
    // A second call fails while the first window lives, even under a new class name, and it leaves
    // the first window in place.
    EXPECT_EQ(allocateNotificationHandle("TEST_NOTIFY_TWO", "t", RecordingProc), FALSE);
    EXPECT_EQ(notificationHandle(), first);
    EXPECT_TRUE(IsWindow(first));
    EXPECT_EQ(freeNotificationHandle(), TRUE);
    // Freeing twice is harmless; afterwards a new one can be made.
    EXPECT_EQ(freeNotificationHandle(), TRUE);
    ASSERT_EQ(allocateNotificationHandle("TEST_NOTIFY_TWO", "t", RecordingProc), TRUE);
    EXPECT_TRUE(IsWindow(notificationHandle()));
}

TEST_F(NotificationWindow, FailuresLeaveNothingBehind) {
    // The class name is taken already.
    WNDCLASSA taken{};
    taken.lpfnWndProc = RecordingProc;
    taken.lpszClassName = "TEST_NOTIFY_TAKEN";
    ASSERT_NE(RegisterClassA(&taken), 0);
    // Registration fails on the taken name, so no window is made. The class stays the test's own
    // to unregister.
    EXPECT_EQ(allocateNotificationHandle("TEST_NOTIFY_TAKEN", "t", RecordingProc), FALSE);
    EXPECT_EQ(notificationHandle(), nullptr);
    EXPECT_TRUE(UnregisterClassA("TEST_NOTIFY_TAKEN", nullptr));

    // The window cannot be made: its class does not stay registered.
    EXPECT_EQ(allocateNotificationHandle("TEST_NOTIFY_REFUSED", "t", RefusingProc), FALSE);
    EXPECT_EQ(notificationHandle(), nullptr);
    WNDCLASSA refused{};
    refused.lpfnWndProc = RecordingProc;
    refused.lpszClassName = "TEST_NOTIFY_REFUSED";
    // This registration succeeds only because the failed call unregistered the class it had
    // registered.
    ATOM a = RegisterClassA(&refused);
    EXPECT_NE(a, 0);
    if (a) UnregisterClassA("TEST_NOTIFY_REFUSED", nullptr);

    // A null class name or a null procedure is turned away before anything is registered.
    EXPECT_EQ(allocateNotificationHandle(nullptr, "t", RecordingProc), FALSE);
    EXPECT_EQ(allocateNotificationHandle("TEST_NOTIFY_NOPROC", "t", nullptr), FALSE);
    EXPECT_EQ(notificationHandle(), nullptr);
}

}  // namespace
