#include "startupreport.h"

#include <dllsupport/syserror.h>
#include <mibkit.h>
#include <registry/winreg.h>

#include <cstdarg>
#include <cstdio>

void ReportStartupProblem(const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    fprintf(stderr, "vendrasrv: %s\n", line);
    fflush(stderr);
}

std::string SystemErrorText(LONG code) {
    std::string text;
    if (LPSTR s = FormatSystemError(DWORD(code))) {
        text = s;
        LocalFree(s);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = "error " + std::to_string(code);
    return text;
}

std::string MibkitLastErrorText() {
    const DWORD code = MbkGetLastError();
    char buf[1024] = "";
    if (!MbkGetErrorText(code, buf, sizeof buf) || !buf[0])
        return "mibkit error " + std::to_string(code);
    return buf;
}

std::string TextValueProblem(LONG code, DWORD type) {
    switch (code) {
    case ERROR_SUCCESS:
        return "is not of type REG_SZ (type " + std::to_string(type) + ")";
    case ERROR_FILE_NOT_FOUND:
        return "is missing";
    case ERROR_MORE_DATA:
        return "is longer than " + std::to_string(SUBTREE_TEXT_BYTES - 1) + " bytes";
    default:
        return "cannot be read: " + SystemErrorText(code);
    }
}
