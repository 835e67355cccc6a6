// The hidden window of a console program or control that opens a WinSNMP
// session: WinSNMP posts a session's events to a window, so a program
// without one makes this one. It is never shown. One per program.
#pragma once

#include <win32/windows.h>

// Registers the class `className` with `windowProc` and makes one hidden
// window of it titled `title`; the window belongs to the calling thread,
// whose message loop runs `windowProc`. 1 when the class is registered and
// the window made, 0 otherwise (a class registered for a window that could
// not be made is unregistered again). While a window made here lives, a
// further call fails.
BOOL allocateNotificationHandle(LPCSTR className, LPCSTR title, WNDPROC windowProc);

// Destroys the window and unregisters its class; 1 (also when there was
// nothing to free).
BOOL freeNotificationHandle(void);

// The window to pass to SnmpOpen; NULL while none is made.
HWND notificationHandle(void);
