// System error texts.
#include <dllsupport/syserror.h>

// Has FormatMessageA allocate the system's text for the code in the neutral default language. The
// caller frees it with LocalFree, and a zero-length result gives null. FormatLastError does the
// same for GetLastError.
LPSTR FormatSystemError(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (!n) {
        if (text) LocalFree(text);
        return nullptr;
    }
    return text;
}

LPSTR FormatLastError(void) { return FormatSystemError(GetLastError()); }
