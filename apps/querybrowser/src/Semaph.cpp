// The three-light status lamp.
#include "Semaph.h"

#include <QPainter>

#include <cstdio>
#include <cstdlib>

#include "statusbar.h"

// Drives a three-light status lamp drawn on a status bar. Two pictures for each colour and for
// grey are loaded once, and a timer ticks a small state machine that picks the lit lights. Each
// tick either asks the client widget to repaint the lamp's area or, while the client holds an
// active painter, draws at once. PlaceLamp binds the lamp to a panel and spaces the lights across
// it; Draw caches the combined pictures for the current background.
static void InitLightResources() { Q_INIT_RESOURCE(lights); }

namespace treelume {
namespace {

// Pairs in red, yellow, green, grey order; LightPicture reads index pair*2 and pair*2+1, so this
// order must match the Light values and kGrey.
const char* const kPictureNames[8] = {"REDL_W",   "REDL_B",   "YELLOWL_W", "YELLOWL_B",
                                      "GREENL_W", "GREENL_B", "GRAYL_W",   "GRAYL_B"};
constexpr int kGrey = 3;   // index of the grey pair

// Aborts instead of returning a null image, because the lamp's sizes and drawing all come from
// these pictures.
QImage LoadPicture(const char* name) {
    QImage image(QStringLiteral(":/lights/%1.xpm").arg(QLatin1String(name)));
    if (image.isNull()) {
        std::fprintf(stderr, "Treelume: the light picture %s is missing from the build\n", name);
        std::abort();
    }
    return image.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TSemaphore::TSemaphore(QObject* owner) : QObject(owner) {
    InitLightResources();
    for (int i = 0; i < 8; ++i) pictures_[i] = LoadPicture(kPictureNames[i]);
    // Every light takes the first picture's size.
    lightHeight_ = pictures_[0].height();
    lightWidth_ = pictures_[0].width();
    work_ = QImage(lightWidth_, lightHeight_, QImage::Format_RGB32);
    lit_ = kYellow;
    state_ = SEM_IDLE;
    previous_ = SEM_IDLE;
    timer_ = new QTimer(this);
    timer_->setInterval(interval_);
    connect(timer_, &QTimer::timeout, this, [this] { TimerTick(timer_); });
    if (timerEnabled_) timer_->start();
    backColor_ = QColor(0xF0, 0xF0, 0xF0);
}

TSemaphore::~TSemaphore() { timer_->stop(); }

void TSemaphore::SetInterval(int interval) {
    if (interval == interval_) return;
    interval_ = interval;
    timer_->setInterval(interval);
}

void TSemaphore::SetSemaphoreState(TSemaphoreState state) {
    // An unchanged state keeps the blink phase; a new one restarts the timer and ticks at once so
    // the lamp changes without waiting.
    if (state == state_) return;
    state_ = state;
    timer_->stop();
    timer_->start();
    TimerTick(this);
}

void TSemaphore::TimerTick(QObject*) {
    // SEM_BROKEN sets kBrokenInterval on each tick; the first tick in any other state restores
    // kNormalInterval.
    if (interval_ != kNormalInterval) SetInterval(kNormalInterval);
    const bool entered = state_ != previous_;
    switch (state_) {
    case SEM_STOP: lit_ = kRed; break;
    case SEM_PREPARE_STOP: lit_ = kYellow; break;
    case SEM_PREPARE_GO: lit_ = kRed | kYellow; break;
    case SEM_GO: lit_ = kGreen; break;
    // Yellow alone blinks: lit yellow goes dark, anything else becomes yellow.
    case SEM_IDLE: lit_ = (lit_ & kYellow) ^ kYellow; break;
    case SEM_WORKING:
        // Red stays on while yellow blinks; on entry red|yellow is flipped to red alone for the
        // first tick.
        lit_ = entered ? (kRed | kYellow) : ((lit_ & kYellow) | kRed);
        lit_ ^= kYellow;
        break;
    case SEM_ERROR: lit_ = (lit_ & kRed) ^ kRed; break;
    case SEM_GO_WORKING:
        lit_ = entered ? (kYellow | kGreen) : ((lit_ & kYellow) | kGreen);
        lit_ ^= kYellow;
        break;
    case SEM_BROKEN:
        SetInterval(kBrokenInterval);
        if (entered) lit_ = kRed;
        // One light at a time cycles red, yellow, green; on entry red is set and this chain moves
        // it to yellow in the same tick.
        if (lit_ & kYellow) lit_ = (lit_ & ~kYellow) | kGreen;
        else if (lit_ & kGreen) lit_ = (lit_ & ~kGreen) | kRed;
        else if (lit_ & kRed) lit_ = (lit_ & ~kRed) | kYellow;
        break;
    default:
        state_ = SEM_ERROR;   // the lit set stays for this tick
        break;
    }
    previous_ = state_;
    Paint();
}

QImage TSemaphore::LightPicture(Light light, bool lit, const QColor& background) const {
    const int pair = lit ? static_cast<int>(light) : kGrey;
    QImage out(lightWidth_, lightHeight_, QImage::Format_RGB32);
    out.fill(background);
    QPainter p(&out);
    // The background is ORed with the second picture of the pair, then ANDed with the first.
    p.setCompositionMode(QPainter::RasterOp_SourceOrDestination);
    p.drawImage(0, 0, pictures_[pair * 2 + 1]);
    p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    p.drawImage(0, 0, pictures_[pair * 2]);
    return out;
}

void TSemaphore::Paint() {
    if (!client_) return;
    if (!client_->ActivePainter()) {
        QRect area;
        // Only the union of the three light rectangles is queued for repaint.
        for (QPoint pos : positions_) area |= QRect(pos, QSize(lightWidth_, lightHeight_));
        client_->update(area);
        return;
    }
    Draw();
}

// The combined pictures depend only on the light, lit or not, and the
// background: they are made again only when the background changed.
void TSemaphore::Draw() {
    if (!drawnBack_.isValid() || drawnBack_ != backColor_) {
        for (int light = Red; light <= Green; ++light) {
            combined_[light] = LightPicture(static_cast<Light>(light), true, backColor_);
        }
        // The grey picture serves every unlit light; Red is passed only because lit=false selects
        // kGrey.
        combined_[3] = LightPicture(Red, false, backColor_);
        drawnBack_ = backColor_;
    }
    QPainter* painter = client_->ActivePainter();
    for (int light = Red; light <= Green; ++light) {
        // Bit `light` of lit_ chooses the picture, e.g. lit_ = kRed|kYellow shows red and yellow
        // with green grey.
        work_ = (lit_ & (1u << light)) ? combined_[light] : combined_[3];
        painter->drawImage(positions_[light], work_);
    }
}

void PlaceLamp(TSemaphore& lamp, TStatusBar* bar, const QRect& panel) {
    lamp.SetClientHandle(bar);
    const int left = panel.left(), top = panel.top();
    const int right = panel.left() + panel.width(), bottom = panel.top() + panel.height();
    const int s = lamp.LightHeight();
    // Centres vertically: top 2, height 20, light 16 gives y = 2 + (20-16)/2 = 4.
    const int y = top + (std::abs(top - bottom) - s) / 2;
    // Centres red in the panel's left third plus one pixel, and the same margin spaces the rest:
    // left 100, width 90, light 16 gives x0 108, gap 8, yellow at 132, green at 156.
    const int x0 = left + (std::abs((right - left) / 3) - s) / 2 + 1;
    const int gap = std::abs(x0 - left);
    lamp.SetLightPosition(TSemaphore::Red, QPoint(x0, y));
    lamp.SetLightPosition(TSemaphore::Yellow, QPoint(x0 + s + gap, y));
    lamp.SetLightPosition(TSemaphore::Green, QPoint(x0 + 2 * (s + gap), y));
    lamp.Paint();
}

}  // namespace treelume
