// Whether a window program has somewhere to show its windows, asked before
// Qt is: Qt aborts when its platform cannot start, which reads as a crash.
#pragma once

#include <qtbridge/export.h>

namespace qtbridge {

// True when the command line (-platform NAME) or the environment
// (QT_QPA_PLATFORM, WAYLAND_DISPLAY or DISPLAY, not empty) names a display
// or platform. Otherwise writes the one line
// "<program>: no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for no windows"
// to standard error and answers false; the program then ends with status 1.
QTBRIDGE_API bool DisplayAvailable(const char* program, int argc, char** argv);

}  // namespace qtbridge
