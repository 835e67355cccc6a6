/*
 * Runs a splitter drag: BeginSplit grabs the mouse and lays a see-through overlay over the owner,
 * MoveSplit takes the line away at its old place and draws it at the new one, and EndSplit takes
 * it away, deletes the overlay, lets the mouse go and resizes the neighbour. The overlay toggles
 * lines, so each drawn line needs a second draw of the same line to vanish. The splitter's shape
 * picks the axis: wider than high moves the line up and down and sets the neighbour's height.
 */
#include "SplitControl.h"

#include <QLine>
#include <QPainter>
#include <QPaintEvent>
#include <vector>

// The owner's drawing surface while a drag runs: a see-through widget over
// the whole form that shows the lines drawn on it. Drawing a line that is
// shown takes it away, as an inverting pen would.
class SplitLineOverlay : public QWidget {
public:
    SplitLineOverlay(QWidget* owner, int thickness) : QWidget(owner), thickness_(thickness) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(owner->rect());
        raise();
        show();
    }
    // Equality is exact, so the second draw must use the very same end points. Any other line,
    // even one shifted by a pixel, is added instead.
    void Toggle(const QLine& line) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (*it == line) {
                lines_.erase(it);
                update();
                return;
            }
        }
        lines_.push_back(line);
        update();
    }
    int Count() const { return static_cast<int>(lines_.size()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // With a white pen the difference mode inverts what lies below, so the line shows on any
        // background.
        p.setCompositionMode(QPainter::CompositionMode_Difference);
        p.setPen(QPen(Qt::white, thickness_, Qt::SolidLine, Qt::FlatCap));
        for (const QLine& l : lines_) p.drawLine(l);
    }

private:
    int thickness_;
    std::vector<QLine> lines_;
};

QPoint ConvertControlPoint(const QWidget* target, const QWidget* source, QPoint point) {
    return target->mapFromGlobal(source->mapToGlobal(point));
}

// Ending a running drag here lets the mouse go and deletes the overlay, which the owner would
// otherwise keep on top.
TSplitControl::~TSplitControl() {
    if (IsSplitting()) EndSplit();
}

void TSplitControl::BeginSplit(QWidget* splitter, QWidget* neighbour) {
    if (IsSplitting()) EndSplit();
    splitter_ = splitter;
    neighbour_ = neighbour;
    splitter->grabMouse();
    horizontal_ = splitter->width() > splitter->height();
    linePos_ = QPoint(0, 0);
    // The pen is as thick as the splitter across the drag axis; for a 6-pixel-high splitter the
    // pen is 6 pixels.
    overlay_ = new SplitLineOverlay(owner_, horizontal_ ? splitter->height() : splitter->width());
    DrawSplitLine();
}

void TSplitControl::DrawSplitLine() {
    if (!splitter_ || !overlay_) return;
    // The pen is as thick as the splitter: its middle runs half a thickness in.
    QPoint half = horizontal_ ? QPoint(0, splitter_->height() / 2) : QPoint(splitter_->width() / 2, 0);
    // linePos_ keeps the drag offset in splitter coordinates: only y moves for a horizontal
    // splitter, only x for a vertical one.
    QPoint from = ConvertControlPoint(overlay_, splitter_, linePos_ + half);
    QLine line;
    if (horizontal_) {
        QPoint end = ConvertControlPoint(overlay_, splitter_, QPoint(splitter_->width(), 0));
        line = QLine(from.x(), from.y(), end.x(), from.y());
    } else {
        QPoint end = ConvertControlPoint(overlay_, splitter_, QPoint(0, splitter_->height()));
        line = QLine(from.x(), from.y(), from.x(), end.y());
    }
    overlay_->Toggle(line);
}

void TSplitControl::MoveSplit(int x, int y) {
    if (!IsSplitting()) return;
    // Takes the shown line away before the position changes; drawing it again afterwards puts it
    // at the new place.
    DrawSplitLine();
    if (horizontal_) linePos_.setY(y);
    else linePos_.setX(x);
    DrawSplitLine();
}

void TSplitControl::EndSplit() {
    if (!splitter_) return;
    DrawSplitLine();
    QWidget* splitter = splitter_;
    // Mapped before the splitter is let go. With the splitter at y=230 and the neighbour at y=30
    // in the same parent, a line at splitter y=-40 becomes neighbour y 160, the new height.
    QPoint inNeighbour = neighbour_ ? ConvertControlPoint(neighbour_, splitter, linePos_) : QPoint();
    splitter->releaseMouse();
    splitter_ = nullptr;
    delete overlay_;
    overlay_ = nullptr;
    if (!neighbour_) return;
    if (horizontal_) neighbour_->resize(neighbour_->width(), inNeighbour.y());
    else neighbour_->resize(inNeighbour.x(), neighbour_->height());
}

int TSplitControl::VisibleLines() const { return overlay_ ? overlay_->Count() : 0; }
