// The status lamp: three round lights in a row (red, yellow, green) painted
// into an owner-drawn panel of a status bar, with a timer of its own that
// lets lights blink or run.
//
// Qt paints only in paint events: Paint() asks the client bar for a repaint,
// except inside the bar's paint event, where the bar's panel handler places
// the lights (PlaceLamp) and Paint() draws them with the bar's painter.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QTimer>

#include <array>
#include <stdint.h>

namespace treelume {

class TStatusBar;

enum TSemaphoreState : uint8_t {
    SEM_STOP = 0,           // red
    SEM_PREPARE_STOP = 1,   // yellow
    SEM_PREPARE_GO = 2,     // red and yellow
    SEM_GO = 3,             // green
    SEM_IDLE = 4,           // yellow blinks
    SEM_WORKING = 5,        // red, yellow blinks
    SEM_ERROR = 6,          // red blinks
    SEM_GO_WORKING = 7,     // green, yellow blinks
    SEM_BROKEN = 8,         // one light runs red, yellow, green every 100 ms
};

class TSemaphore : public QObject {
    Q_OBJECT
public:
    enum Light { Red = 0, Yellow = 1, Green = 2 };
    // Bits of the lit set.
    static constexpr unsigned kRed = 1u << Red;
    static constexpr unsigned kYellow = 1u << Yellow;
    static constexpr unsigned kGreen = 1u << Green;
    static constexpr int kNormalInterval = 1000;
    static constexpr int kBrokenInterval = 100;

    // Starts idle with the lit set {yellow}; the timer runs from here on.
    // The pictures are built into the program: a missing one is a build
    // fault and aborts.
    explicit TSemaphore(QObject* owner);
    ~TSemaphore() override;

    int Interval() const { return interval_; }
    void SetInterval(int interval);
    TStatusBar* ClientHandle() const { return client_; }
    void SetClientHandle(TStatusBar* client) { client_ = client; }
    int LightHeight() const { return lightHeight_; }
    int LightWidth() const { return lightWidth_; }
    TSemaphoreState SemaphoreState() const { return state_; }
    // Nothing when the state is the current one; else the timer restarts
    // and the new picture shows at once.
    void SetSemaphoreState(TSemaphoreState state);
    void SetBackColor(const QColor& color) { backColor_ = color; }

    // The timer's handler: the next picture from the state, then Paint().
    void TimerTick(QObject* sender);
    // Paints the lights as the lit set says into the client bar (see above).
    void Paint();

    void SetLightPosition(Light light, QPoint topLeft) { positions_[light] = topLeft; }
    QPoint LightPosition(Light light) const { return positions_[light]; }
    unsigned LitSet() const { return lit_; }
    TSemaphoreState PreviousState() const { return previous_; }
    const QTimer& Timer() const { return *timer_; }

    // The picture of one light on `background`: the "_B" picture combined
    // by OR, then the "_W" picture by AND.
    QImage LightPicture(Light light, bool lit, const QColor& background) const;

private:
    void Draw();

    int interval_ = kNormalInterval;
    TStatusBar* client_ = nullptr;
    int lightHeight_ = 0;
    int lightWidth_ = 0;
    TSemaphoreState state_ = SEM_IDLE;
    TSemaphoreState previous_ = SEM_IDLE;
    std::array<QPoint, 3> positions_{};
    bool timerEnabled_ = true;
    QColor backColor_;
    unsigned lit_ = kYellow;
    QTimer* timer_ = nullptr;
    std::array<QImage, 8> pictures_;   // REDL_W, REDL_B, ..., GRAYL_W, GRAYL_B
    QImage work_;
    std::array<QImage, 4> combined_;   // red, yellow, green lit; grey
    QColor drawnBack_;
};

// Places the three lights in an owner-drawn panel (a column each, the red
// one centred in the first, one pixel right of centre) and paints them.
void PlaceLamp(TSemaphore& lamp, TStatusBar* bar, const QRect& panel);

}  // namespace treelume
