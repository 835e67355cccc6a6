// Hidden session windows: one registered class, kept while any window lives.
#include "sessionwindow.h"

namespace treelume {
namespace {

constexpr char kClassName[] = "QvBrowserSessionWindow";
// Counts the live windows of the class. The first window registers the class, and the class is
// unregistered when the count returns to zero.
int g_windows = 0;

}  // namespace

SessionWindow::SessionWindow(UINT message, Handler handler) : message_(message), handler_(std::move(handler)) {
    if (g_windows == 0) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &SessionWindow::Procedure;
        wc.lpszClassName = kClassName;
        // A failure other than an existing registration leaves window_ null and the count
        // unchanged.
        if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    }
    window_ = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!window_) {
        if (g_windows == 0) UnregisterClassA(kClassName, nullptr);
        return;
    }
    // The object's address lets the static procedure reach this handler; copying is deleted so
    // that the address stays valid.
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ++g_windows;
}

SessionWindow::~SessionWindow() {
    if (!window_) return;
    // Cleared first, so that messages sent while the window is being destroyed go to
    // DefWindowProcA.
    SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    if (--g_windows == 0) UnregisterClassA(kClassName, nullptr);
}

LRESULT SessionWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<SessionWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self && message == self->message_) {
        self->handler_(wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace treelume
