// The hidden WinSNMP notification window.
#include "notifywindow.h"

#include <string>

namespace {

// Held for the program's lifetime; the class name is kept to unregister it.
HWND g_window = nullptr;
std::string g_className;

}  // namespace

BOOL allocateNotificationHandle(LPCSTR className, LPCSTR title, WNDPROC windowProc) {
    if (g_window || !className || !*className || !windowProc) return FALSE;

    WNDCLASSA wc{};
    wc.style = 0;
    wc.lpfnWndProc = windowProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = nullptr;
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    wc.lpszMenuName = "";
    wc.lpszClassName = className;
    if (!RegisterClassA(&wc)) return FALSE;

    HWND window = CreateWindowExA(0, className, title ? title : "", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        // A class without its window would make the next attempt fail.
        DWORD error = GetLastError();
        UnregisterClassA(className, nullptr);
        SetLastError(error);
        return FALSE;
    }
    g_window = window;
    g_className = className;
    return TRUE;
}

BOOL freeNotificationHandle(void) {
    if (g_window) {
        DestroyWindow(g_window);
        g_window = nullptr;
    }
    if (!g_className.empty()) {
        UnregisterClassA(g_className.c_str(), nullptr);
        g_className.clear();
    }
    return TRUE;
}

HWND notificationHandle(void) { return g_window; }
