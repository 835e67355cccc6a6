// Scroll bars that copy their last drawing while it still holds.
#include <qtbridge/cachedscrollbar.h>

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QStyleOptionSlider>

namespace qtbridge {

CachedScrollBar::CachedScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CachedScrollBar::Install(QAbstractScrollArea* area) {
    area->setVerticalScrollBar(new CachedScrollBar(Qt::Vertical));
    area->setHorizontalScrollBar(new CachedScrollBar(Qt::Horizontal));
}

// A style's polish may take the attribute away again.
bool CachedScrollBar::event(QEvent* event) {
    const bool handled = QScrollBar::event(event);
    if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        drawing_ = QImage();   // a style sheet may change the look under the same style
    }
    return handled;
}

CachedScrollBar::Look CachedScrollBar::LookOf(const QStyleOptionSlider& option) const {
    Look look;
    look.rect = option.rect;
    look.slider = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    look.state = option.state;
    look.noRange = option.minimum == option.maximum;
    look.atMinimum = option.sliderPosition <= option.minimum;
    look.atMaximum = option.sliderPosition >= option.maximum;
    look.palette = option.palette.cacheKey();
    look.style = style();
    look.ratio = devicePixelRatio();
    return look;
}

// Onto what the bar's parent would show, as the bar paints on the screen.
void CachedScrollBar::Draw(const QStyleOptionSlider& option, const Look& look) {
    const qreal ratio = look.ratio;
    drawing_ = QImage(option.rect.size() * ratio, QImage::Format_RGB32);
    drawing_.setDevicePixelRatio(ratio);
    drawing_.fill(palette().color(backgroundRole()));
    QPainter painter(&drawing_);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    drawn_ = look;
    ++drawings_;
}

// Under the mouse or during a press the bar shows hovered or pressed parts:
// those paints are QScrollBar's own, and the drawing kept is given up.
void CachedScrollBar::paintEvent(QPaintEvent* event) {
    if (underMouse() || QGuiApplication::mouseButtons() != Qt::NoButton || isSliderDown()) {
        drawing_ = QImage();
        ++drawings_;
        QScrollBar::paintEvent(event);
        return;
    }
    QStyleOptionSlider option;
    initStyleOption(&option);
    option.subControls = QStyle::SC_All;
    option.activeSubControls = QStyle::SC_None;
    const Look look = LookOf(option);
    if (drawing_.isNull() || !(look == drawn_)) {
        Draw(option, look);
    } else {
        ++copies_;
    }
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), drawing_);
}

}  // namespace qtbridge
