// The usage printer and the FileVersion reader of the console programs.
#include "console.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include <win32/windows.h>

// A null array prints nothing; the loop stops at the first null or empty entry, and the program
// always ends with code 0.
void PrintUsage(const char* const* lines) {
    if (lines) {
        // fputs adds no newline, so each line has to carry its own.
        for (const char* const* line = lines; *line && **line; ++line) fputs(*line, stdout);
    }
    // exit() flushes what is buffered.
    exit(0);
}

BOOL GetFileVersionString(const char* fileName, char* buffer, DWORD bufferSize) {
    if (!fileName || !buffer || bufferSize == 0) return FALSE;

    DWORD handle = 0;
    // Zero means the size could not be read, for example when the file has no version resource.
    DWORD size = GetFileVersionInfoSizeA(fileName, &handle);
    if (size == 0) return FALSE;
    // nothrow new turns an allocation failure into FALSE instead of an exception.
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    if (!block) return FALSE;
    if (!GetFileVersionInfoA(fileName, handle, size, block.get())) return FALSE;

    LPVOID translation = nullptr;
    UINT translationLength = 0;
    if (!VerQueryValueA(block.get(), "\\VarFileInfo\\Translation", &translation,
                        &translationLength) ||
        !translation || translationLength < sizeof(DWORD)) {
        return FALSE;
    }
    DWORD first = 0;
    // Copied with memcpy rather than read through a cast; only the first language and code page
    // pair is used.
    memcpy(&first, translation, sizeof first);
    char path[512];
    // The low word comes first, then the high word, four hex digits each: first = 0x00020001 gives
    // "00010002".
    snprintf(path, sizeof path, "\\StringFileInfo\\%04hX%04hX\\FileVersion",
             static_cast<unsigned short>(LOWORD(first)), static_cast<unsigned short>(HIWORD(first)));

    LPVOID text = nullptr;
    UINT textLength = 0;
    if (!VerQueryValueA(block.get(), path, &text, &textLength) || !text || textLength == 0)
        return FALSE;
    const char* version = static_cast<const char*>(text);
    // Bounded by textLength, since the text need not end within the returned length.
    size_t n = strnlen(version, textLength);
    if (n == 0) return FALSE;
    // bufferSize is at least 1 here, so with bufferSize 4 the text "1.2.3" is cut to "1.2" plus
    // the terminator.
    if (n > bufferSize - 1) n = bufferSize - 1;
    memcpy(buffer, version, n);
    buffer[n] = '\0';
    return TRUE;
}
