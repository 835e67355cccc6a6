#include <qtbridge/screenfit.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdint>

namespace qtbridge {
namespace {

// The start of a span of `length` (at most the room's) on the axis from
// `roomStart` for `roomLength`, moved the least from `start`. 64-bit, so
// that no stored value can overflow.
int FitSpan(int start, int length, int roomStart, int roomLength) {
    const int64_t last = int64_t{roomStart} + roomLength - length;
    return static_cast<int>(std::clamp<int64_t>(start, roomStart, last));
}

}  // namespace

StoredGeometry FitToScreen(const StoredGeometry& stored, const QRect& area) {
    if (area.isEmpty()) return stored;
    StoredGeometry fitted;
    fitted.width = std::clamp(stored.width, 1, area.width());
    fitted.height = std::clamp(stored.height, 1, area.height());
    fitted.left = FitSpan(stored.left, fitted.width, area.left(), area.width());
    fitted.top = FitSpan(stored.top, fitted.height, area.top(), area.height());
    return fitted;
}

QRect ScreenAreaFor(const StoredGeometry& stored) {
    QScreen* screen = QGuiApplication::screenAt(QPoint(stored.left, stored.top));
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

StoredGeometry PlaceWindow(QWidget& window, const StoredGeometry& stored, Placement placement) {
    const StoredGeometry fitted = FitToScreen(stored, ScreenAreaFor(stored));
    window.resize(fitted.width, fitted.height);
    if (placement == Placement::PositionAndSize) window.move(fitted.left, fitted.top);
    return fitted;
}

}  // namespace qtbridge
