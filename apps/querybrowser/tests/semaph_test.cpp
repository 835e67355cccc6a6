// The status lamp, stepped by calling TimerTick instead of waiting.
#include <gtest/gtest.h>

#include <QEvent>
#include <QImage>

#include "Semaph.h"
#include "qtapp.h"
#include "statusbar.h"

namespace treelume {
namespace {

// Short aliases for the lamp's light constants; the tests combine them with `|` to spell the set
// of lights that `LitSet()` should report, so `R | Y` means red and yellow both lit and 0 means
// all dark.
constexpr unsigned R = TSemaphore::kRed, Y = TSemaphore::kYellow, G = TSemaphore::kGreen;

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returns false so each event still reaches the widget; the filter only counts paints.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

class LampTest : public ::testing::Test {
protected:
    // Makes sure the binary's one QApplication exists, since `TestApp` creates it only on its
    // first call and the tests build widgets.
    LampTest() { TestApp(); }
    TSemaphore lamp{nullptr};

    // Calls `TimerTick` directly and records `LitSet()` after each call, so a test sees the blink
    // sequence at once instead of waiting for the timer.
    std::vector<unsigned> Ticks(int n) {
        std::vector<unsigned> seen;
        for (int i = 0; i < n; ++i) {
            lamp.TimerTick(nullptr);
            seen.push_back(lamp.LitSet());
        }
        return seen;
    }
};

TEST_F(LampTest, NewLampStartsIdleAllGreyThenYellow) {
    EXPECT_EQ(lamp.SemaphoreState(), SEM_IDLE);
    EXPECT_EQ(lamp.LitSet(), Y);
    EXPECT_EQ(lamp.LightWidth(), 13);
    EXPECT_EQ(lamp.LightHeight(), 13);
    EXPECT_TRUE(lamp.Timer().isActive());
    EXPECT_EQ(lamp.Timer().interval(), 1000);
    // An idle lamp starts with yellow lit, then each tick toggles it: dark, yellow, dark.
    EXPECT_EQ(Ticks(3), (std::vector<unsigned>{0, Y, 0}));
}

TEST_F(LampTest, EachStateShowsItsPictures) {
    struct Case {
        TSemaphoreState state;
        unsigned atOnce;
        std::vector<unsigned> next;
    };
    const Case cases[] = {
        {SEM_STOP, R, {R, R}},
        {SEM_PREPARE_STOP, Y, {Y, Y}},
        {SEM_PREPARE_GO, R | Y, {R | Y}},
        {SEM_GO, G, {G, G}},
        {SEM_WORKING, R, {R | Y, R, R | Y}},
        {SEM_ERROR, 0, {R, 0, R}},   // red was on: it goes out first
        {SEM_GO_WORKING, G, {G | Y, G, G | Y}},
        {SEM_BROKEN, Y, {G, R, Y, G}},
    };
    for (const Case& c : cases) {
        // Moves to a different state first, so setting `c.state` is always a real change; setting
        // the same state again changes nothing, as the paint test shows. `SEM_STOP` goes through
        // `SEM_GO` because going through itself would do nothing.
        lamp.SetSemaphoreState(SEM_STOP == c.state ? SEM_GO : SEM_STOP);
        lamp.SetSemaphoreState(c.state);
        EXPECT_EQ(lamp.LitSet(), c.atOnce) << int(c.state);
        // `next` lists the lit set after each following tick. For example, `SEM_WORKING` shows red
        // at once, then alternates between red with yellow and red alone.
        EXPECT_EQ(Ticks(static_cast<int>(c.next.size())), c.next) << int(c.state);
    }
}

TEST_F(LampTest, BrokenRunsAtTenthSecondUntilTheNextTickAfterLeaving) {
    lamp.SetSemaphoreState(SEM_BROKEN);
    // The broken state blinks at 100 ms and sets the timer to match.
    EXPECT_EQ(lamp.Interval(), 100);
    EXPECT_EQ(lamp.Timer().interval(), 100);
    lamp.SetSemaphoreState(SEM_GO);   // its own tick restores the rate
    EXPECT_EQ(lamp.Interval(), 1000);
    EXPECT_EQ(lamp.Timer().interval(), 1000);
    // An explicit interval reaches the timer at once, but the next tick outside the broken state
    // sets `Interval()` back to 1000.
    lamp.SetInterval(250);
    EXPECT_EQ(lamp.Timer().interval(), 250);
    lamp.TimerTick(nullptr);
    EXPECT_EQ(lamp.Interval(), 1000);
}

TEST_F(LampTest, ValueAboveEightBecomesErrorOnTheNextTick) {
    lamp.SetSemaphoreState(SEM_GO);
    // Nine is past the last state. The test expects it to read back as `SEM_ERROR` at once, while
    // the lights change only on the next tick, which lights red and then goes dark.
    lamp.SetSemaphoreState(static_cast<TSemaphoreState>(9));
    EXPECT_EQ(lamp.SemaphoreState(), SEM_ERROR);
    EXPECT_EQ(lamp.LitSet(), G);   // unchanged for that tick
    EXPECT_EQ(Ticks(2), (std::vector<unsigned>{R, 0}));
}

TEST_F(LampTest, SameStateTwiceNeitherRestartsNorPaints) {
    TStatusBar bar;
    bar.resize(200, 20);
    bar.SetPanels({{-1, QString(), false}, {56, QString(), true}});
    // The lamp takes its place from whatever panel rectangle the bar passes to its draw callback,
    // so it has no position until the bar paints.
    bar.SetOnDrawPanel([&](TStatusBar* b, int, const QRect& r) { PlaceLamp(lamp, b, r); });
    bar.show();
    PaintCounter counter;
    bar.installEventFilter(&counter);
    lamp.SetSemaphoreState(SEM_GO);
    QCoreApplication::processEvents();
    ASSERT_GT(counter.paints, 0);   // the first draw places the lamp

    lamp.SetSemaphoreState(SEM_WORKING);
    QCoreApplication::processEvents();
    const int paints = counter.paints;
    const unsigned lit = lamp.LitSet();
    lamp.SetSemaphoreState(SEM_WORKING);
    QCoreApplication::processEvents();
    // No extra paint event and the same lit set show that the repeated state neither restarted the
    // blink nor asked for a repaint.
    EXPECT_EQ(counter.paints, paints);
    EXPECT_EQ(lamp.LitSet(), lit);
    EXPECT_EQ(lamp.PreviousState(), SEM_WORKING);
}

TEST_F(LampTest, PixelsOfTheStatusBar) {
    TStatusBar bar;
    bar.resize(250, 21);
    bar.SetPanels({{-1, QString(), false}, {60, QString(), false}, {56, QString(), true}});
    const QColor back(0x20, 0x40, 0x60);
    lamp.SetBackColor(back);
    bar.SetOnDrawPanel([&](TStatusBar* b, int, const QRect& r) { PlaceLamp(lamp, b, r); });
    lamp.SetSemaphoreState(SEM_GO);
    // `grab` renders the bar, which runs the draw callback and places the lamp before
    // `LightPosition` is read.
    QImage shot = bar.grab().toImage();
    const QRect panel = bar.PanelRect(2);
    ASSERT_EQ(panel.width(), 56);
    // The expected offsets are 16 pixels apart, one for each light from left to right.
    const int offsets[] = {3, 19, 35};
    for (int i = 0; i < 3; ++i) {
        QPoint pos = lamp.LightPosition(static_cast<TSemaphore::Light>(i));
        EXPECT_EQ(pos.x() - panel.left(), offsets[i]);
        // Pixel (6,6) is the centre of a 13×13 light, and the four corners must still show the
        // background, so each light is drawn inside its square without filling it. Only index 2,
        // the green light, is lit in `SEM_GO`.
        const QColor centre = shot.pixelColor(pos + QPoint(6, 6));
        const QColor expected = i == 2 ? QColor(0, 255, 0) : QColor(0xC0, 0xC0, 0xC0);
        EXPECT_EQ(centre, expected) << "light " << i;
        for (QPoint corner : {QPoint(0, 0), QPoint(12, 0), QPoint(0, 12), QPoint(12, 12)})
            EXPECT_EQ(shot.pixelColor(pos + corner), back) << "light " << i;
    }
    lamp.SetSemaphoreState(SEM_STOP);
    shot = bar.grab().toImage();
    EXPECT_EQ(shot.pixelColor(lamp.LightPosition(TSemaphore::Red) + QPoint(6, 6)), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(lamp.LightPosition(TSemaphore::Green) + QPoint(6, 6)), QColor(0xC0, 0xC0, 0xC0));
}

TEST_F(LampTest, NarrowPanelStillGetsTheComputedPlaces) {
    TStatusBar bar;
    bar.resize(100, 21);
    bar.SetPanels({{-1, QString(), false}, {20, QString(), true}});
    bar.SetOnDrawPanel([&](TStatusBar* b, int, const QRect& r) { PlaceLamp(lamp, b, r); });
    bar.grab();
    const QRect panel = bar.PanelRect(1);
    // (20 / 3 - 13) / 2 truncates toward zero: -3, so the red light stands
    // two pixels left of the panel.
    EXPECT_EQ(lamp.LightPosition(TSemaphore::Red).x(), panel.left() - 2);
    // Green is two steps of 15 pixels (13 for a light plus a 2-pixel gap) to the right of red.
    EXPECT_EQ(lamp.LightPosition(TSemaphore::Green).x(), panel.left() - 2 + 2 * (13 + 2));
}

}  // namespace
}  // namespace treelume
