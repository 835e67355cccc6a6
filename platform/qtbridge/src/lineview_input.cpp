// The line view's selection and what the keys, the mouse and the context
// menu do with it.
#include <qtbridge/lineview.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimerEvent>

#include <algorithm>

namespace qtbridge {

namespace {

bool InWord(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// How often a drag held past an edge scrolls the view a step.
constexpr int kDragScrollMs = 50;

// Moves `bar` a step towards `at` when `at` lies before `low` or past `high`.
void StepTowards(QScrollBar* bar, int at, int low, int high) {
    if (at < low) bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    if (at > high) bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
}

}  // namespace

// The line under `point` (the first or last when above or below them) and
// the column whose left edge is nearest the point.
LineView::Spot LineView::SpotAt(QPoint point) const {
    if (lines_.empty()) return {};
    const qsizetype row = point.y() < 0 ? -1 : std::max(0, point.y() - kMargin) / LineHeight();
    const qsizetype line = std::clamp<qsizetype>(TopLine() + row, 0, LineCount() - 1);
    const QString& text = Line(line);
    const qreal x = point.x() - kMargin + horizontalScrollBar()->value();
    qreal left = 0;
    bool ascii = true;   // so far: the prefix's width is a sum of advances
    for (qsizetype column = 0; column < text.size(); ++column) {
        const char16_t c = text[column].unicode();
        ascii = ascii && c < advance_.size();
        const qreal right = ascii ? left + advance_[c] : Prefix(text, column + 1);
        if (x < (left + right) / 2) return {line, column};
        left = right;
    }
    return {line, text.size()};
}

LineView::Spot LineView::Clamped(Spot spot) const {
    if (lines_.empty()) return {};
    spot.line = std::clamp<qsizetype>(spot.line, 0, LineCount() - 1);
    spot.column = std::clamp<qsizetype>(spot.column, 0, Line(spot.line).size());
    return spot;
}

void LineView::Select(Spot anchor, Spot caret) {
    anchor = Clamped(anchor);
    caret = Clamped(caret);
    if (anchor == anchor_ && caret == caret_) return;
    anchor_ = anchor;
    caret_ = caret;
    viewport()->update();
}

// What a selection holds is offered to the desktop's middle-click paste.
void LineView::PublishSelection() const {
    QClipboard* clipboard = QApplication::clipboard();
    if (HasSelection() && clipboard->supportsSelection()) clipboard->setText(SelectedText(), QClipboard::Selection);
}

void LineView::CopySelection() const {
    if (HasSelection()) QApplication::clipboard()->setText(SelectedText());
}

void LineView::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::Copy) {
        CopySelection();
    } else if (event == QKeySequence::SelectAll) {
        SelectAll();
    } else if (event == QKeySequence::MoveToStartOfDocument) {
        bar->setValue(bar->minimum());
    } else if (event == QKeySequence::MoveToEndOfDocument) {
        bar->setValue(bar->maximum());
    } else {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

void LineView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const Spot spot = SpotAt(event->position().toPoint());
    Select(event->modifiers() & Qt::ShiftModifier ? anchor_ : spot, spot);
    selecting_ = true;
}

// The drag's far end follows the mouse; past an edge the view scrolls,
// on the spot and then every few moments while the mouse stays there.
void LineView::DragTo(QPoint point) {
    dragAt_ = point;
    const bool outside = !viewport()->rect().contains(point);
    if (outside) {
        StepTowards(verticalScrollBar(), point.y(), 0, viewport()->height());
        StepTowards(horizontalScrollBar(), point.x(), 0, viewport()->width());
        if (!dragScroll_.isActive()) dragScroll_.start(kDragScrollMs, this);
    } else {
        dragScroll_.stop();
    }
    Select(anchor_, SpotAt(point));
}

void LineView::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return;
    DragTo(event->position().toPoint());
}

void LineView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != dragScroll_.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    if (selecting_) {
        DragTo(dragAt_);
    } else {
        dragScroll_.stop();
    }
}

void LineView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) return;
    selecting_ = false;
    dragScroll_.stop();
    PublishSelection();
}

void LineView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || lines_.empty()) return;
    const Spot spot = SpotAt(event->position().toPoint());
    const QString& text = Line(spot.line);
    qsizetype start = spot.column, end = spot.column;
    while (start > 0 && InWord(text[start - 1])) --start;
    while (end < text.size() && InWord(text[end])) ++end;
    Select({spot.line, start}, {spot.line, end});
    selecting_ = false;
    PublishSelection();
}

void LineView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, [this] { CopySelection(); });
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(HasSelection());
    menu.addSeparator();
    QAction* all = menu.addAction(tr("Select All"), this, [this] { SelectAll(); });
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!lines_.empty());
    menu.exec(event->globalPos());
}

// The highlight's colours follow the focus.
void LineView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void LineView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

}  // namespace qtbridge
