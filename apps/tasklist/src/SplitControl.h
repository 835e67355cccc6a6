// Dragging a thin panel to resize its neighbour: an inverting line follows
// the mouse, and the neighbour takes the new size when the button is let go.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>

class SplitLineOverlay;

// The point `point` of `source`'s client area in `target`'s client
// coordinates (through the screen).
QPoint ConvertControlPoint(const QWidget* target, const QWidget* source, QPoint point);

class TSplitControl {
public:
    explicit TSplitControl(QWidget* owner) : owner_(owner) {}
    ~TSplitControl();
    TSplitControl(const TSplitControl&) = delete;
    TSplitControl& operator=(const TSplitControl&) = delete;

    // Starts a drag of `splitter` (grabbing the mouse) that will resize
    // `neighbour`: its height for a splitter wider than high, else its width.
    void BeginSplit(QWidget* splitter, QWidget* neighbour);
    // Moves the line to (x, y) of the splitter's coordinates.
    void MoveSplit(int x, int y);
    // Removes the line, lets the mouse go and resizes the neighbour so that
    // its edge lies where the line was.
    void EndSplit();
    QWidget* GetSplitter() const { return splitter_; }
    bool IsSplitting() const { return splitter_ != nullptr; }
    // Draws the line at its position; drawing the same line again removes it.
    void DrawSplitLine();

    // For tests: the lines now shown, in the owner's coordinates.
    int VisibleLines() const;
    QPoint LinePosition() const { return linePos_; }

private:
    QWidget* owner_;
    QPointer<QWidget> splitter_;
    QPointer<QWidget> neighbour_;
    bool horizontal_ = true;
    QPoint linePos_;
    SplitLineOverlay* overlay_ = nullptr;
};
