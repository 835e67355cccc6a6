#include "qtapp.h"

#include <qtbridge/cachedscrollbar.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QWidget>

namespace {

// A shown window with a cached bar and a plain one of the same size, both
// past their first paint.
struct TwoBars {
    QApplication& app = TestApp();
    QWidget window;
    qtbridge::CachedScrollBar* cached = new qtbridge::CachedScrollBar(Qt::Vertical);
    QScrollBar* plain = new QScrollBar(Qt::Vertical);

    TwoBars() {
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(cached);
        layout->addWidget(plain);
        window.resize(60, 160);
        window.show();
        Settle();
    }
    void Settle() {
        QElapsedTimer limit;
        limit.start();
        while (cached->Drawings() + cached->Copies() == 0 && limit.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QCoreApplication::processEvents();
    }
    void Set(int maximum, int value) {
        for (QScrollBar* bar : {static_cast<QScrollBar*>(cached), plain}) {
            bar->setRange(0, maximum);
            bar->setPageStep(5);
            bar->setValue(value);
        }
    }
    long Paints() const { return cached->Drawings() + cached->Copies(); }
    // Paints the cached bar as the window would, and answers its pixels
    // beside those of the plain bar.
    bool LooksLikePlain() {
        const long before = Paints();
        cached->repaint();
        EXPECT_EQ(Paints(), before + 1);
        // The opaque bar's grab has no alpha channel.
        const QImage::Format format = QImage::Format_ARGB32;
        return cached->grab().toImage().convertToFormat(format) == plain->grab().toImage().convertToFormat(format);
    }
};

// A growing range with the value at its end leaves a long document's
// slider where it is: the bar copies its drawing, and looks as a plain bar
// does after every change; a slider that moves is drawn anew.
TEST(CachedScrollBar, CopiesWhileTheSliderStaysAndDrawsWhenItMoves) {
    TwoBars bars;
    bars.Set(100000, 100000);
    ASSERT_TRUE(bars.LooksLikePlain());
    const long drawings = bars.cached->Drawings();
    for (int lines = 100001; lines <= 100010; ++lines) {
        bars.Set(lines, lines);
        ASSERT_TRUE(bars.LooksLikePlain()) << lines;
    }
    EXPECT_EQ(bars.cached->Drawings(), drawings);
    EXPECT_GE(bars.cached->Copies(), 10);

    bars.Set(100010, 50000);
    EXPECT_TRUE(bars.LooksLikePlain());
    EXPECT_EQ(bars.cached->Drawings(), drawings + 1);
    // Disabled, and back: each is a different look.
    bars.cached->setEnabled(false);
    bars.plain->setEnabled(false);
    EXPECT_TRUE(bars.LooksLikePlain());
    bars.cached->setEnabled(true);
    bars.plain->setEnabled(true);
    EXPECT_TRUE(bars.LooksLikePlain());
    EXPECT_EQ(bars.cached->Drawings(), drawings + 3);
}

// Installed in a view, the bars keep the view's policies and scroll it.
TEST(CachedScrollBar, InstallKeepsTheViewsPoliciesAndScrolling) {
    QApplication& app = TestApp();
    (void)app;
    QPlainTextEdit memo;
    memo.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    qtbridge::CachedScrollBar::Install(&memo);
    EXPECT_NE(qobject_cast<qtbridge::CachedScrollBar*>(memo.verticalScrollBar()), nullptr);
    EXPECT_NE(qobject_cast<qtbridge::CachedScrollBar*>(memo.horizontalScrollBar()), nullptr);
    EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    memo.resize(200, 100);
    memo.show();
    for (int i = 0; i < 200; ++i) memo.appendPlainText(QString::number(i));
    QCoreApplication::processEvents();
    EXPECT_GT(memo.verticalScrollBar()->maximum(), 0);
    memo.verticalScrollBar()->setValue(0);
    EXPECT_EQ(memo.cursorForPosition(QPoint(4, 4)).blockNumber(), 0);
    memo.verticalScrollBar()->setValue(memo.verticalScrollBar()->maximum());
    EXPECT_GT(memo.cursorForPosition(QPoint(4, 4)).blockNumber(), 100);
    EXPECT_TRUE(memo.verticalScrollBar()->testAttribute(Qt::WA_OpaquePaintEvent));
}

}  // namespace
