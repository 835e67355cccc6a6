// The main of a build step that writes a program's icon, drawn by the
// program's own code, to a PNG file for the desktop's icon theme.
#pragma once

#include <qtbridge/export.h>

#include <QPixmap>

#include <functional>

namespace qtbridge {

// Usage: NAME FILE.png SIZE. Draws the icon without a display and writes
// it; status 0, or 1 with a line on standard error when the picture is not
// SIZE pixels square or the file cannot be written, 2 for a bad command line.
QTBRIDGE_API int WriteIconFile(int argc, char** argv, const std::function<QPixmap()>& draw);

}  // namespace qtbridge
