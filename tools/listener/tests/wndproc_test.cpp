// The hidden window's procedure of askwatch, called directly.
#include <gtest/gtest.h>

#include <string>

#include <notifywindow.h>
#include <win32/windows.h>

#include "listener.h"

namespace {

class AskwatchWindow : public ::testing::Test {
protected:
    // Each test starts from a freshly allocated window whose procedure is NotificationWndProc, and
    // stops at once if allocation does not return TRUE.
    void SetUp() override {
        ASSERT_EQ(allocateNotificationHandle(ASKWATCH_WINDOW_CLASS, ASKWATCH_WINDOW_TITLE, NotificationWndProc),
                  TRUE);
    }
    void TearDown() override {
        // The global context is cleared before the window is freed, so no later test sees a
        // pointer to a context that lived on an earlier test's stack.
        g_listenContext = nullptr;
        freeNotificationHandle();
    }
};

TEST_F(AskwatchWindow, NotificationsWithoutAContextAreAnsweredAndNotHandled) {
    HWND w = notificationHandle();
    g_listenContext = nullptr;
    // With no context set, codes 0 and 5 must print nothing at all.
    testing::internal::CaptureStdout();
    EXPECT_EQ(NotificationWndProc(w, ASKWATCH_NOTIFICATION_MESSAGE, 0, 0), 0);
    EXPECT_EQ(NotificationWndProc(w, ASKWATCH_NOTIFICATION_MESSAGE, 5, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(NotificationWndProc(w, WM_CREATE, 0, 0), 0);
    EXPECT_EQ(NotificationWndProc(w, WM_DESTROY, 0, 0), 0);
    // Calling the procedure with WM_DESTROY does not itself destroy the window, so it must still
    // exist.
    EXPECT_TRUE(IsWindow(w));
}

TEST_F(AskwatchWindow, OtherMessagesReachTheDefaultProcedure) {
    HWND w = notificationHandle();
    // The default procedure destroys a window on WM_CLOSE.
    EXPECT_EQ(NotificationWndProc(w, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(AskwatchWindow, AsynchronousErrorsOfWinSnmp) {
    CListenContext context(notificationHandle(), ASKWATCH_NOTIFICATION_MESSAGE);
    g_listenContext = &context;
    // The expected output shows that the no-op and timeout codes are silent, while the other codes
    // print their number.
    struct Case {
        WPARAM code;
        const char* printed;
    } cases[] = {
        {SNMPAPI_NOOP, ""},
        {SNMPAPI_TL_TIMEOUT, ""},
        {SNMPAPI_TL_UNDELIVERABLE, "\nMessage received ... Unhandled WinSNMP error 104."},
        {SNMPAPI_OTHER_ERROR, "\nMessage received ... Unhandled WinSNMP error 99."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(NotificationWndProc(notificationHandle(), ASKWATCH_NOTIFICATION_MESSAGE, c.code, 0), 0);
        // Flushing makes buffered output reach the capture before it is read.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.code;
    }
    // None of the error codes may add a request to the context.
    EXPECT_EQ(context.requestCount(), 0u);
    g_listenContext = nullptr;
}

}  // namespace
