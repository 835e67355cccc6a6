// The system's text for an error code.
#pragma once

#include <win32/windows.h>

// A text the caller frees with LocalFree, or NULL when none is known.
LPSTR FormatSystemError(DWORD code);
LPSTR FormatLastError(void);
