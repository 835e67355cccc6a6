// Helpers of the console programs: the usage printer and the FileVersion
// reader for the start banner.
#pragma once

#include <stddef.h>

#include <win32/types.h>

// Writes the lines of `lines` to standard output, in order, up to the first
// empty one (or a null entry), and ends the program with exit code 0.
[[noreturn]] void PrintUsage(const char* const* lines);

// Copies the FileVersion text of the file's version resource into `buffer`,
// cut to bufferSize - 1 characters and terminated. Non-zero on success; 0
// when the file has no version block, no translation or no FileVersion text
// (the buffer is then left untouched and the caller shows its fallback).
BOOL GetFileVersionString(const char* fileName, char* buffer, DWORD bufferSize);
