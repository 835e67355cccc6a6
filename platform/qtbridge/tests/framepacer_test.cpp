#include "qtapp.h"

#include <qtbridge/framepacer.h>
#include <qtbridge/paintcounter.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>

namespace {

using std::chrono::milliseconds;

// Loop passes until `done`, sleeping while nothing comes; at most 10 s.
template <typename Done>
bool RunUntil(Done done) {
    QElapsedTimer limit;
    limit.start();
    while (!done() && limit.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// A shown window with a label, its first paint behind it.
struct ShownWindow {
    QApplication& app = TestApp();
    QWidget window;
    QLabel* label = new QLabel(QStringLiteral("0"));
    ShownWindow() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(label);
        window.resize(200, 80);
        qtbridge::PaintCounter first(label);
        window.show();
        EXPECT_TRUE(RunUntil([&] { return first.paints > 0; }));
    }
};

// A label changed on every loop pass paints once in a frame; the texts are
// current throughout, and the last one is painted when the frame ends.
TEST(FramePacer, ChangesOfManyPassesPaintOncePerFrame) {
    ShownWindow shown;
    qtbridge::PaintCounter counter(shown.label);
    auto pacer = std::make_unique<qtbridge::FramePacer>(std::chrono::hours(1));
    for (int i = 1; i <= 200; ++i) {
        shown.label->setText(QString::number(i));
        QCoreApplication::processEvents();
        ASSERT_EQ(shown.label->text(), QString::number(i));
    }
    EXPECT_LE(counter.paints, 1);
    // repaint() waits for the frame as update() does.
    shown.label->repaint();
    EXPECT_LE(counter.paints, 1);

    const int before = counter.paints;
    pacer.reset();   // what it held is delivered
    ASSERT_TRUE(RunUntil([&] { return counter.paints > before; }));
}

TEST(FramePacer, HeldPaintComesWhenTheFrameHasPassed) {
    ShownWindow shown;
    qtbridge::PaintCounter counter(shown.label);
    qtbridge::FramePacer pacer(milliseconds(30));
    shown.label->setText(QStringLiteral("a"));
    QCoreApplication::processEvents();
    shown.label->setText(QStringLiteral("b"));
    ASSERT_TRUE(RunUntil([&] { return counter.paints >= 2; }));
}

TEST(FramePacer, DisplayFrameIsWithinBounds) {
    TestApp();
    const milliseconds frame = qtbridge::FramePacer::DisplayFrame();
    EXPECT_GE(frame, milliseconds(4));
    EXPECT_LE(frame, milliseconds(100));
    EXPECT_EQ(qtbridge::FramePacer().Frame(), frame);
}

}  // namespace
