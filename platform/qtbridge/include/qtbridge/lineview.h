// A read-only view of text lines for a log that grows by thousands of lines
// a second.
//
// The standard text views put every line into a document: each added line
// costs a block's insertion, and every append lays out the page it shows.
// This view keeps its lines in a list and lays out only the lines it
// paints, when it paints them, so an append costs a list push and a scroll
// bar's range. Lines are drawn as they are, one row each (no wrapping), in
// the widget's font and palette (base, text, highlight).
//
// What a user does with it is what a read-only memo allows: scroll with
// the bars, the wheel and the keys (arrows, page up and down, Ctrl+Home and
// Ctrl+End); select with the mouse (drag, held past an edge to scroll;
// Shift+click; double-click for a word) or select all (Ctrl+A, context
// menu); copy the selection (Ctrl+C, context menu). Shortcuts of the window
// around it come first, as they do for a read-only text view. Copying is the
// view's own business only through those keys and the menu; the owner
// decides what its own copy buttons copy. The selection shows in the
// palette's active highlight while the view has the focus, else inactive.
//
// Positions are (line, column), the column counted in UTF-16 units of the
// line's text. A line's break belongs to it: the characters of a line, as
// `CharCount` counts them, are its length plus one.
#pragma once

#include <qtbridge/export.h>

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <array>
#include <compare>
#include <deque>

namespace qtbridge {

class QTBRIDGE_API LineView : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit LineView(QWidget* parent = nullptr);

    // Adds `lines` after the last line, in order (an empty list adds none).
    // A view scrolled to its last line before the call stays at its last
    // line; elsewhere it keeps showing the lines it showed.
    void AppendLines(const QStringList& lines);
    // Removes the `count` oldest lines, every line when `count` is at least
    // LineCount(); a count below one removes none. The lines that stay keep
    // their place on the screen (unless the view was at its last line, where
    // it stays), and a selection keeps what is left of it.
    void RemoveOldest(qsizetype count);
    // Removes every line and the selection, and scrolls to the start.
    void Clear();

    qsizetype LineCount() const { return static_cast<qsizetype>(lines_.size()); }
    // Every line's length plus one for its break.
    qint64 CharCount() const { return chars_; }
    // Line `i`, 0 <= i < LineCount().
    const QString& Line(qsizetype i) const { return lines_[static_cast<size_t>(i)]; }
    QStringList Lines() const;
    // The lines joined by '\n' (no break after the last).
    QString Text() const;

    bool HasSelection() const { return anchor_ != caret_; }
    // The selected text, lines joined by '\n'; empty without a selection.
    QString SelectedText() const;
    void SelectAll();
    // Empties the selection and shows the first line from its start.
    void SelectNoneAtStart();

signals:
    // After every call or user action that added or removed lines.
    void TextChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    static constexpr int kMargin = 4;   // between the frame and the text

    struct Spot {
        qsizetype line = 0;
        qsizetype column = 0;
        auto operator<=>(const Spot&) const = default;
    };

    int LineHeight() const;
    int VisibleLines() const;
    qreal Prefix(const QString& text, qsizetype count) const;
    void MeasureFont();
    void UpdateBars();
    void KeepingTheEnd(void (LineView::*change)());
    qsizetype TopLine() const;
    Spot SpotAt(QPoint point) const;
    Spot Clamped(Spot spot) const;
    void Select(Spot anchor, Spot caret);
    void DragTo(QPoint point);
    void PublishSelection() const;
    void CopySelection() const;
    void PaintLine(QPainter& painter, qsizetype line, int y) const;

    std::deque<QString> lines_;
    qint64 chars_ = 0;
    qreal widest_ = 0;                  // the widest line added since the last clear
    std::array<qreal, 128> advance_{};  // the font's ASCII advances, for widths
    Spot anchor_, caret_;               // the selection runs between them
    bool selecting_ = false;            // a mouse drag is extending the selection
    QPoint dragAt_;                     // where the drag's mouse was last
    QBasicTimer dragScroll_;            // scrolls while the drag is held past an edge
};

}  // namespace qtbridge
