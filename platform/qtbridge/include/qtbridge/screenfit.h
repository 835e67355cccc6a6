// Window geometry read from settings, fitted to the screen before use. A
// stored size or position that no screen can show (a careless value in the
// registry, a screen that has since shrunk or gone) must neither cost the
// memory of a huge window nor put the window where its title bar cannot be
// reached. Every window that reads its geometry from settings goes through
// here; it writes back what it used, so a bad value does not survive.
#pragma once

#include <qtbridge/export.h>

#include <QRect>

class QWidget;

namespace qtbridge {

// A window's placement as the programs store it: the frame's top-left
// corner and the window's size, in pixels.
struct StoredGeometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const StoredGeometry&) const = default;
};

// `stored` fitted into the screen area `area`: width and height clamped to
// 1 ... the area's, then the window moved by the least distance that puts it
// wholly inside the area (so its title bar is on the screen). Any values are
// taken, negative and huge ones included. An empty `area` leaves `stored`
// as it is.
QTBRIDGE_API StoredGeometry FitToScreen(const StoredGeometry& stored, const QRect& area);

// The available area (without task bars and docks) of the screen that holds
// the stored top-left corner, else of the primary screen; empty when the
// application has no screen.
QTBRIDGE_API QRect ScreenAreaFor(const StoredGeometry& stored);

enum class Placement {
    PositionAndSize,
    SizeOnly,   // the system places the window when it first shows
};

// Fits `stored` to its screen (ScreenAreaFor, FitToScreen) and applies it to
// `window`: resize, then move unless `placement` is SizeOnly. Answers the
// fitted geometry; the window's own minimum and maximum sizes still apply,
// so the caller writes back the window's geometry, not this answer.
QTBRIDGE_API StoredGeometry PlaceWindow(QWidget& window, const StoredGeometry& stored,
                                        Placement placement = Placement::PositionAndSize);

}  // namespace qtbridge
