/*
 * Writes the server's diagnostic lines to standard error and turns error codes into readable text.
 * Each line gets the "vendrasrv: " prefix and is flushed at once. Peer-caused lines first pass a
 * LineLimiter keyed by their source, and it may release a pending count line before them.
 */
#include "startupreport.h"

#include <dllsupport/syserror.h>
#include <mibkit.h>
#include <registry/winreg.h>

#include <cstdarg>
#include <cstdio>

namespace {

void WriteLine(const char* line) {
    fprintf(stderr, "vendrasrv: %s\n", line);
    fflush(stderr);
}

void WriteFormatted(const char* format, va_list ap) {
    char line[1024];
    // Text beyond 1023 characters is cut by vsnprintf, and the line stays terminated.
    vsnprintf(line, sizeof line, format, ap);
    WriteLine(line);
}

}  // namespace

void ReportStartupProblem(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    WriteFormatted(format, ap);
    va_end(ap);
}

void ReportPeerProblem(ratelimit::LineLimiter& kind, const std::string& source, const char* format, ...) {
    std::string report;
    // A refused line is dropped here. An admitted one may bring the limiter's summary of earlier
    // dropped lines in `report`.
    if (!kind.Admit(source, ratelimit::Clock::now(), report))
        return;
    if (!report.empty())
        WriteLine(report.c_str());
    va_list ap;
    va_start(ap, format);
    WriteFormatted(format, ap);
    va_end(ap);
}

std::string SystemErrorText(LONG code) {
    std::string text;
    if (LPSTR s = FormatSystemError(DWORD(code))) {
        text = s;
        LocalFree(s);
    }
    // System messages end in a line break, which would split the one-line report.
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
        // Success here means the value was read but QueryText rejected its type.
        return "is not of type REG_SZ (type " + std::to_string(type) + ")";
    case ERROR_FILE_NOT_FOUND:
        return "is missing";
    case ERROR_MORE_DATA:
        // With 2048 bytes of room this reads "is longer than 2047 bytes", the terminator taking
        // the last byte.
        return "is longer than " + std::to_string(SUBTREE_TEXT_BYTES - 1) + " bytes";
    default:
        return "cannot be read: " + SystemErrorText(code);
    }
}
