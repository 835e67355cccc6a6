// Dragging the splitter and the layout limits of the main window.
#include "testapp.h"

#include <SplitControl.h>
#include <TaskoryUnit.h>

#include <qtbridge/recordingmessageboxport.h>

#include <gtest/gtest.h>

#include <QMouseEvent>

namespace {

// Members are built in declaration order, so app_ creates the application before system_, boxes_
// and form_ exist, and form_ is destroyed first.
class Splitter : public ::testing::Test {
protected:
    AppReady app_;
    void SetUp() override {
        TestApp();
        form_.show();
        form_.resize(640, 480);
        // The layout settles only once the event loop runs, so this waits until the client area is
        // taller than 300 before any test reads heights.
        ASSERT_TRUE(PumpUntil([&] { return form_.centralWidget()->height() > 300; }));
    }
    // Sends one mouse event straight to Splitter2 at x 10 and the given y in the splitter's own
    // coordinates; a move keeps `button` held without naming a changing button, and a release
    // holds nothing.
    void Send(QEvent::Type type, int y, Qt::MouseButton button = Qt::LeftButton,
              Qt::KeyboardModifiers keys = Qt::NoModifier) {
        QWidget* s = form_.Splitter2;
        const QPointF at(10, y);
        Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent e(type, at, s->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
                      held, keys);
        QApplication::sendEvent(s, &e);
    }
    // Panel1, Splitter2 and Panel2 must be stacked without gaps and must fill the client area to
    // its bottom.
    void CheckArrangement() {
        EXPECT_EQ(form_.Splitter2->y(), form_.Panel1->y() + form_.Panel1->height());
        EXPECT_EQ(form_.Panel2->y(), form_.Splitter2->y() + form_.Splitter2->height());
        EXPECT_EQ(form_.Panel2->y() + form_.Panel2->height(), form_.centralWidget()->height());
    }

    qvtest::IsolatedSystem system_;
    qtbridge::RecordingMessageBoxPort boxes_;
    TMainForm form_;
};

TEST_F(Splitter, AClickChangesNothingAndADragAddsItsDistance) {
    const int before = form_.Panel1->height();
    // A press alone starts a split with one drag line; releasing in place removes it and leaves
    // Panel1's height unchanged.
    Send(QEvent::MouseButtonPress, 3);
    EXPECT_TRUE(form_.SplitControl().IsSplitting());
    EXPECT_EQ(form_.SplitControl().VisibleLines(), 1);
    Send(QEvent::MouseButtonRelease, 3);
    EXPECT_FALSE(form_.SplitControl().IsSplitting());
    EXPECT_EQ(form_.SplitControl().VisibleLines(), 0);
    EXPECT_EQ(form_.Panel1->height(), before);

    // Press at 0, release at 40: Panel1 grows by exactly 40.
    Send(QEvent::MouseButtonPress, 0);
    Send(QEvent::MouseMove, 40);
    EXPECT_EQ(form_.SplitControl().VisibleLines(), 1);   // the old line was taken away
    EXPECT_EQ(form_.SplitControl().LinePosition().y(), 40);
    Send(QEvent::MouseButtonRelease, 40);
    EXPECT_EQ(form_.Panel1->height(), before + 40);
    CheckArrangement();
}

TEST_F(Splitter, MovesBeyondTheLimitsAreIgnored) {
    const int h1 = form_.Panel1->height();
    const int h2 = form_.Panel2->height();
    Send(QEvent::MouseButtonPress, 0);
    // Moves count only while Panel1 stays above 50 and Panel2 above 60; a refused move keeps the
    // last accepted line, e.g. with Panel1 at 200 a move to -150 is refused and -149 accepted.
    Send(QEvent::MouseMove, 50 - h1);   // the process panel would be 50 high
    EXPECT_EQ(form_.SplitControl().LinePosition().y(), 0);
    Send(QEvent::MouseMove, 51 - h1);
    EXPECT_EQ(form_.SplitControl().LinePosition().y(), 51 - h1);
    Send(QEvent::MouseMove, h2 - 60);    // the pages would be 60 high
    EXPECT_EQ(form_.SplitControl().LinePosition().y(), 51 - h1);
    Send(QEvent::MouseMove, h2 - 61);
    EXPECT_EQ(form_.SplitControl().LinePosition().y(), h2 - 61);
    Send(QEvent::MouseButtonRelease, h2 - 61);
    EXPECT_EQ(form_.Panel1->height(), h1 + h2 - 61);
}

TEST_F(Splitter, OnlyThePlainLeftButtonDrags) {
    Send(QEvent::MouseButtonPress, 3, Qt::RightButton);
    EXPECT_FALSE(form_.SplitControl().IsSplitting());
    Send(QEvent::MouseButtonPress, 3, Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_FALSE(form_.SplitControl().IsSplitting());
}

TEST_F(Splitter, ResizeKeepsBothPanelsWithinTheirLimits) {
    // FormResize clamps Panel1 up to exactly 50, or down so that Panel2 keeps exactly 60, and then
    // restacks the panels.
    form_.Panel1->resize(form_.Panel1->width(), 10);
    form_.FormResize();
    EXPECT_EQ(form_.Panel1->height(), 50);
    CheckArrangement();
    form_.Panel1->resize(form_.Panel1->width(), 2000);
    form_.FormResize();
    EXPECT_EQ(form_.Panel2->height(), 60);
    CheckArrangement();
    form_.resize(100, 100);   // the client area stays at least 300 by 200
    QCoreApplication::processEvents();
    EXPECT_GE(form_.centralWidget()->width(), 300);
    EXPECT_GE(form_.centralWidget()->height(), 200);
}

TEST(ConvertControlPoint, GoesThroughTheScreen) {
    TestApp();
    QWidget top;
    top.resize(200, 200);
    auto* a = new QWidget(&top);
    auto* b = new QWidget(&top);
    a->setGeometry(10, 20, 50, 50);
    b->setGeometry(100, 5, 50, 50);
    // A point in a's coordinates comes back in b's: a at (10, 20) and b at (100, 5) turn (1, 2)
    // into (-89, 17).
    EXPECT_EQ(ConvertControlPoint(b, a, QPoint(1, 2)), QPoint(10 + 1 - 100, 20 + 2 - 5));
    EXPECT_EQ(ConvertControlPoint(&top, a, QPoint(0, 0)), QPoint(10, 20));
}

}  // namespace
