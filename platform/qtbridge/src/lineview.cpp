// The line view's lines, scroll bars and painting.
#include <qtbridge/lineview.h>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>

#include <algorithm>
#include <cassert>
#include <cmath>

namespace qtbridge {

LineView::LineView(QWidget* parent) : QAbstractScrollArea(parent) {
    viewport()->setCursor(Qt::IBeamCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Fills the advance table and sets the bars before any line exists.
    MeasureFont();
}

void LineView::AppendLines(const QStringList& lines) {
    if (lines.isEmpty()) return;
    QScrollBar* bar = verticalScrollBar();
    // Whether the view showed the last line before the append; if so, it follows the new end.
    const bool atEnd = bar->value() >= bar->maximum();
    // One past the last row shown, a partial row included. Example: top 10 and 20 visible gives
    // 31; with 40 lines already, the new lines are below the view and need no repaint here.
    const qsizetype shownEnd = TopLine() + VisibleLines() + 1;
    const bool appearsNow = LineCount() < shownEnd;
    for (const QString& line : lines) {
        lines_.push_back(line);
        // Each line counts with its break, so Text() needs chars_ - 1.
        chars_ += line.size() + 1;
        widest_ = std::max(widest_, Prefix(line, line.size()));
    }
    // Each line counts its break: at least one character per line.
    assert(chars_ >= LineCount());
    UpdateBars();
    // Done after UpdateBars has raised the maximum.
    if (atEnd) bar->setValue(bar->maximum());
    if (appearsNow) viewport()->update();
    emit TextChanged();
}

void LineView::RemoveOldest(qsizetype count) {
    if (count <= 0 || lines_.empty()) return;
    // Removing as many lines as there are, or more, empties the view through Clear.
    if (count >= LineCount()) {
        Clear();
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    // Example: top 30 with 10 removed (not at the end) keeps the same text at top 20; a top of 5
    // becomes 0.
    const int top = bar->value();
    for (qsizetype i = 0; i < count; ++i) {
        chars_ -= lines_.front().size() + 1;
        lines_.pop_front();
    }
    assert(!lines_.empty() && chars_ >= LineCount());
    // A selection end in a removed line moves to the start; the others move up by count. Example:
    // count 3 turns {5,2} into {2,2} and {1,4} into {0,0}.
    auto shift = [count](Spot s) { return s.line < count ? Spot{} : Spot{s.line - count, s.column}; };
    anchor_ = shift(anchor_);
    caret_ = shift(caret_);
    UpdateBars();
    bar->setValue(atEnd ? bar->maximum() : std::max<qsizetype>(0, top - count));
    viewport()->update();
    emit TextChanged();
}

// Emits TextChanged only when there were lines, so clearing an empty view is silent.
void LineView::Clear() {
    const bool had = !lines_.empty();
    lines_.clear();
    chars_ = 0;
    widest_ = 0;
    anchor_ = caret_ = Spot{};
    selecting_ = false;
    UpdateBars();
    viewport()->update();
    if (had) emit TextChanged();
}

QStringList LineView::Lines() const {
    return QStringList(lines_.begin(), lines_.end());
}

QString LineView::Text() const {
    QString text;
    // Every line with its break, minus the last break. Example: "ab" and "c" give chars_ 5 and
    // reserve 4.
    text.reserve(static_cast<qsizetype>(std::max<qint64>(0, chars_ - 1)));
    for (const QString& line : lines_) {
        // Compares addresses, so a later line with the same text as the first still gets its
        // break.
        if (&line != &lines_.front()) text += QLatin1Char('\n');
        text += line;
    }
    return text;
}

QString LineView::SelectedText() const {
    if (!HasSelection()) return {};
    // Orders the two ends, so the result is the same whichever way the selection was dragged.
    const Spot from = std::min(anchor_, caret_);
    const Spot to = std::max(anchor_, caret_);
    if (from.line == to.line) return Line(from.line).mid(from.column, to.column - from.column);
    QString text = Line(from.line).mid(from.column);
    for (qsizetype i = from.line + 1; i < to.line; ++i) text += QLatin1Char('\n') + Line(i);
    return text + QLatin1Char('\n') + Line(to.line).left(to.column);
}

void LineView::SelectAll() {
    if (lines_.empty()) return;
    // The end column is the last line's length, one past its last character.
    Select(Spot{}, Spot{LineCount() - 1, lines_.back().size()});
    PublishSelection();
}

// Drops the selection and scrolls both bars to their start; the clipboard is left as it is.
void LineView::SelectNoneAtStart() {
    Select(Spot{}, Spot{});
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
}

// ---- geometry ----

int LineView::LineHeight() const {
    // At least 1, so the divisions by it below are never by zero.
    return std::max(1, fontMetrics().lineSpacing());
}

// Lines that fit whole below the top margin, at least one.
int LineView::VisibleLines() const {
    // Example: a 200-pixel viewport with a 4-pixel margin and 15-pixel lines shows 196/15 = 13
    // lines.
    return std::max(1, (viewport()->height() - kMargin) / LineHeight());
}

// The width of the first `count` characters of `text`, as the unshaped
// line is drawn: the sum of their advances. Text beyond ASCII is measured
// by the font instead.
qreal LineView::Prefix(const QString& text, qsizetype count) const {
    qreal width = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t c = text[i].unicode();
        // A character outside the table sends the whole prefix to the font, and the sum so far is
        // dropped.
        if (c >= advance_.size()) return QFontMetricsF(font()).horizontalAdvance(text.left(count));
        width += advance_[c];
    }
    return width;
}

// The advances and the widest line in the widget's font, and the bars
// that follow from them.
void LineView::MeasureFont() {
    const QFontMetricsF metrics(font());
    // One advance for each code unit below the table's size, each measured alone.
    for (size_t i = 0; i < advance_.size(); ++i) advance_[i] = metrics.horizontalAdvance(QChar(char16_t(i)));
    widest_ = 0;
    // Widths depend on the font, so the widest line is found again.
    for (const QString& line : lines_) widest_ = std::max(widest_, Prefix(line, line.size()));
    UpdateBars();
}

void LineView::UpdateBars() {
    const int visible = VisibleLines();
    QScrollBar* v = verticalScrollBar();
    // Example: 100 lines with 13 visible gives a range of 0 to 87, so the last line can sit at the
    // bottom but no lower.
    v->setRange(0, static_cast<int>(std::max<qsizetype>(0, LineCount() - visible)));
    v->setPageStep(visible);
    v->setSingleStep(1);
    QScrollBar* h = horizontalScrollBar();
    const int room = viewport()->width();
    // The content is the widest line plus a margin on each side; the range is what exceeds the
    // viewport. Example: widest 500.2, margin 4 and room 400 give 501 + 8 - 400 = 109.
    h->setRange(0, std::max(0, int(std::ceil(widest_)) + 2 * kMargin - room));
    h->setPageStep(room);
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
}

// The vertical bar's value is the index of the first line shown.
qsizetype LineView::TopLine() const {
    return verticalScrollBar()->value();
}

// Runs `change` on the geometry; a view at its last line stays there.
void LineView::KeepingTheEnd(void (LineView::*change)()) {
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    (this->*change)();
    if (atEnd) bar->setValue(bar->maximum());
}

void LineView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A resize changes how many lines fit, and so the vertical maximum.
    KeepingTheEnd(&LineView::UpdateBars);
}

void LineView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        KeepingTheEnd(&LineView::MeasureFont);
        viewport()->update();
    }
}

// Both bars' values are read when painting, so any scroll only needs a repaint.
void LineView::scrollContentsBy(int, int) {
    viewport()->update();
}

// ---- painting ----

void LineView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setFont(font());
    const int height = LineHeight();
    const QRect dirty = event->rect();
    const qsizetype top = TopLine();
    const int y = kMargin;
    // Only lines touching the dirty rectangle are painted. Example: top 10, margin 4, 15-pixel
    // lines and dirty rows 50 to 80 give first 10 + 46/15 = 13 and last 10 + 76/15 = 15.
    const qsizetype first = top + std::max(0, dirty.top() - y) / height;
    // Capped at the last line, so an empty view paints nothing.
    const qsizetype last = std::min(LineCount() - 1, top + std::max(0, dirty.bottom() - y) / height);
    for (qsizetype i = first; i <= last; ++i) PaintLine(painter, i, y + int(i - top) * height);
}

// The line's text, and over its selected part the highlight with the text
// drawn again in the highlight's colour. A selection that runs on past the
// line's end shows its break as a space.
void LineView::PaintLine(QPainter& painter, qsizetype line, int y) const {
    const QString& text = Line(line);
    // The text shifts left by the horizontal bar's value.
    const int x = kMargin - horizontalScrollBar()->value();
    const int baseline = y + fontMetrics().ascent();
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(x, baseline, text);
    const Spot from = std::min(anchor_, caret_);
    const Spot to = std::max(anchor_, caret_);
    if (!HasSelection() || line < from.line || line > to.line) return;
    const qreal left = x + Prefix(text, line == from.line ? from.column : 0);
    qreal right = x + Prefix(text, line == to.line ? to.column : text.size());
    // A selection that goes on to a later line shows the break as the width of a space.
    if (line < to.line) right += advance_[' '];
    // An unfocused view draws the selection in the palette's inactive colours.
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    const QRectF band(left, y, right - left, LineHeight());
    painter.fillRect(band, palette().brush(group, QPalette::Highlight));
    painter.save();
    // The clip keeps the second drawing inside the band, so unselected text keeps the normal pen.
    painter.setClipRect(band);
    painter.setPen(palette().color(group, QPalette::HighlightedText));
    painter.drawText(x, baseline, text);
    painter.restore();
}

}  // namespace qtbridge
