// The hidden window of a browser form that owns a WinSNMP session: its
// handle goes to SnmpOpen, and its procedure hands the session's message
// to the form. One class for every such window of the program.
#pragma once

#include <functional>

#include <win32/windows.h>

namespace treelume {

class SessionWindow {
public:
    using Handler = std::function<void(WPARAM wParam, LPARAM lParam)>;

    // A window of the calling thread that calls `handler` for `message`.
    SessionWindow(UINT message, Handler handler);
    ~SessionWindow();
    SessionWindow(const SessionWindow&) = delete;
    SessionWindow& operator=(const SessionWindow&) = delete;

    // NULL when the window could not be made.
    HWND Handle() const { return window_; }
    UINT Message() const { return message_; }

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    UINT message_;
    Handler handler_;
    HWND window_ = nullptr;
};

}  // namespace treelume
