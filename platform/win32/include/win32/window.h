// Thread message queues, hidden windows with window procedures, and timers.
//
// HWND: window handles are 32-bit values of this layer, issued from a
// process-wide table (never addresses). The type is a pointer-sized opaque
// so that NULL and comparisons work as in Win32 code; every value fits in 32
// bits, and QV_HWND_TO_U32 / QV_U32_TO_HWND convert to and from the 32-bit
// form that records crossing a process boundary carry.
//
// Every thread gets a message queue on its first call of a message function
// (threads made by CreateThread have one from their start). PostMessageA and
// PostThreadMessageA work within the process; SendMessageA to a window of
// another thread waits until that thread takes the message in one of its
// message calls (GetMessageA, PeekMessageA; MsgWaitForMultipleObjects with
// QS_SENDMESSAGE reports it), or
// until that thread ends (the answer is then 0). A window belongs to the
// thread that made it; when that thread ends, its windows, timers and queue
// go with it (no WM_DESTROY is sent then). Windows are never shown: there is
// no screen.
#pragma once

#include <win32/types.h>
#include <win32/export.h>
#include <win32/kernel.h>

typedef struct HWND__* HWND;
typedef struct HICON__* HICON;
typedef struct HCURSOR__* HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef void* HGDIOBJ;
typedef WORD ATOM;

#define QV_HWND_TO_U32(h) ((uint32_t)(uintptr_t)(h))
#define QV_U32_TO_HWND(v) ((HWND)(uintptr_t)(uint32_t)(v))

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG, *PMSG;

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *LPWNDCLASSA;

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA;

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// PeekMessageA options.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Wake masks of MsgWaitForMultipleObjects. This layer has no input devices
// and no painting: only posted messages, timers and sent messages occur.
#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

// Window styles and positions (kept, without effect).
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_CAPTION 0x00C00000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(intptr_t)-3)

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

// Class icons, cursors and brushes are inert handles.
#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)(WORD)(i))
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
QV_API HICON LoadIconA(HINSTANCE instance, LPCSTR name);
QV_API HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
QV_API HGDIOBJ GetStockObject(int object);

// Thread messages and the message loop. GetMessageA answers 0 for WM_QUIT,
// -1 on error, otherwise non-zero. Messages from other threads that were sent
// with SendMessageA are run by these calls (and by MsgWaitForMultipleObjects'
// caller's next PeekMessageA) before posted ones are looked at; WM_TIMER
// comes when no posted message is waiting.
QV_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
QV_API BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove);
QV_API BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
QV_API BOOL TranslateMessage(const MSG* msg);
QV_API LRESULT DispatchMessageA(const MSG* msg);
QV_API void PostQuitMessage(int exitCode);

// A file descriptor of the calling thread's queue that is readable while a
// posted or sent message waits or a timer is due, so that another event loop
// (Qt's QSocketNotifier) can pump the queue with PeekMessageA. The descriptor
// belongs to the queue: do not close it. -1 on failure.
QV_API int QvGetMessageQueueFd(void);

// A descriptor that the thread owning `window` reads itself, so that what
// arrives on it reaches the window without passing through another thread.
// Only a queue served through its descriptor can take one: the descriptor
// is then also readable while `fd` is, and PeekMessageA with PM_REMOVE,
// finding no message waiting, calls `proc(context)` on that thread and
// looks again (what `proc` posts is taken by the same call). `proc` runs
// with no lock of the queue held, whether or not `fd` is readable: it reads
// without blocking and may find nothing.
// GetMessageA and MsgWaitForMultipleObjects do not watch `fd`: whoever adds
// one must still read it when the thread does not.
// FALSE with ERROR_INVALID_WINDOW_HANDLE for an unknown window,
// ERROR_NOT_SUPPORTED when its queue has no descriptor yet,
// ERROR_ALREADY_EXISTS for a descriptor it holds already.
typedef void (*QVQUEUESOURCEPROC)(void* context);
QV_API BOOL QvAddQueueSource(HWND window, int fd, QVQUEUESOURCEPROC proc, void* context);
// Takes `fd` off whichever queue holds it, before it is closed. Called from
// another thread, `proc` may still be running, or run once more, after this
// returns: its context should be a handle, not memory that is freed next.
QV_API void QvRemoveQueueSource(int fd);

// Window classes and windows. A class name registered twice fails with
// ERROR_CLASS_ALREADY_EXISTS; the instance is not part of a class's identity.
QV_API ATOM RegisterClassA(const WNDCLASSA* wc);
QV_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
QV_API HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param);
#define CreateWindowA(c, n, s, x, y, w, h, p, m, i, a) \
    CreateWindowExA(0, c, n, s, x, y, w, h, p, m, i, a)
QV_API BOOL DestroyWindow(HWND window);
QV_API BOOL IsWindow(HWND window);
QV_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
QV_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
QV_API LONG_PTR GetWindowLongPtrA(HWND window, int index);
QV_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
QV_API LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wParam,
                               LPARAM lParam);
QV_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
QV_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Timers of a window (or, with window NULL, of the calling thread: the id is
// then chosen by the layer). A due timer yields one WM_TIMER.
QV_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
QV_API BOOL KillTimer(HWND window, UINT_PTR id);

// Message numbers 0xC000 to 0xFFFF, the same for the same text (case does
// not matter) within the process.
QV_API UINT RegisterWindowMessageA(LPCSTR text);
