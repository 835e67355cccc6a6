// A scroll bar that draws an unchanged look by copying its last drawing.
//
// A view that grows line by line sets its scroll bars' range and value on
// every append, and each change repaints the whole bar, even when the
// slider stays on the same pixels (a long document's slider at the bottom
// does not move). The style's drawing of a bar is dear: its gradients and
// tall lines are filled in pieces by other threads. This bar keeps its last
// drawing while the mouse is away from it, and paints by copying it as long
// as what the style is given stays the same (size, slider and groove,
// states, palette, style); otherwise it draws anew. What shows is the same
// as QScrollBar's; range, value, signals and input are QScrollBar's own.
//
// It is opaque (the styles fill the whole rectangle), so the widgets under
// it are not painted again with it.
#pragma once

#include <qtbridge/export.h>

#include <QImage>
#include <QRect>
#include <QScrollBar>
#include <QStyle>

class QAbstractScrollArea;
class QStyleOptionSlider;

namespace qtbridge {

class QTBRIDGE_API CachedScrollBar : public QScrollBar {
    Q_OBJECT

public:
    explicit CachedScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    // Gives `area` cached scroll bars in both directions (its policies stay).
    static void Install(QAbstractScrollArea* area);

    // Paints since construction that drew anew, and that copied.
    long Drawings() const { return drawings_; }
    long Copies() const { return copies_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the style is given, as far as it shows.
    struct Look {
        QRect rect, slider;
        QStyle::State state{};
        bool noRange = false, atMinimum = false, atMaximum = false;
        qint64 palette = 0;
        const QStyle* style = nullptr;
        qreal ratio = 1;
        bool operator==(const Look&) const = default;
    };
    Look LookOf(const QStyleOptionSlider& option) const;
    void Draw(const QStyleOptionSlider& option, const Look& look);

    QImage drawing_;
    Look drawn_;
    long drawings_ = 0;
    long copies_ = 0;
};

}  // namespace qtbridge
