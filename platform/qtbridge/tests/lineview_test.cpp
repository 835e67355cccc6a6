/*
 * Tests LineView, a scrolling list of text lines: appends and removals of the oldest lines with
 * their TextChanged signals, following the end only when already there, keyboard scrolling,
 * select-all and copy, mouse selection with Shift+click, drag auto-scroll and double-click words,
 * and highlight painting. The Shown helper builds a view about ten lines tall and maps a shown row
 * and column to a viewport point, so the mouse tests hit known characters.
 */
#include "qtapp.h"

#include <qtbridge/lineview.h>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

using qtbridge::LineView;

QStringList Numbered(int from, int count) {
    QStringList lines;
    for (int i = from; i < from + count; ++i) lines << QStringLiteral("line %1 value_%1").arg(i);
    return lines;
}

// A shown view of about ten lines, filled with `count` numbered lines.
struct Shown {
    QApplication& app = TestApp();
    LineView view;

    explicit Shown(int count) {
        // Ten line spacings plus 30 pixels for frame and margins, so about ten lines show and 100
        // lines give a nonzero scroll maximum.
        view.resize(300, 10 * view.fontMetrics().lineSpacing() + 30);
        view.show();
        view.AppendLines(Numbered(0, count));
        QCoreApplication::processEvents();
    }
    QScrollBar* bar() { return view.verticalScrollBar(); }
    // The viewport point over `column` of the `row`th line shown.
    QPoint At(int row, int column) {
        // The vertical bar's value is the index of the first shown line, so row 0 is Line(value).
        const QString& text = view.Line(bar()->value() + row);
        // Left offset of 4 plus the width of the first `column` characters, less the horizontal
        // scroll; the extra pixel and the 2 in y put the point inside the character rather than on
        // its edge.
        const int x = 4 + view.fontMetrics().horizontalAdvance(text.left(column)) - view.horizontalScrollBar()->value();
        return {x + 1, 4 + row * view.fontMetrics().lineSpacing() + 2};
    }
};

TEST(LineView, KeepsLinesCharactersAndTheirOrderThroughAppendsAndRemovals) {
    TestApp();
    LineView view;
    QSignalSpy changed(&view, &LineView::TextChanged);
    EXPECT_EQ(view.Text(), "");
    view.AppendLines({});
    view.RemoveOldest(3);
    EXPECT_EQ(changed.count(), 0) << "nothing changed";
    view.AppendLines({"", "ab", "c"});
    view.AppendLines({"defg"});
    EXPECT_EQ(view.Lines(), QStringList({"", "ab", "c", "defg"}));
    EXPECT_EQ(view.Text(), "\nab\nc\ndefg");
    // Each line counts one more than its length for its line end: 1 + 3 + 2 + 5 = 11, though
    // Text() holds 10 characters.
    EXPECT_EQ(view.CharCount(), 1 + 3 + 2 + 5);
    view.RemoveOldest(2);
    EXPECT_EQ(view.Lines(), QStringList({"c", "defg"}));
    EXPECT_EQ(view.CharCount(), 2 + 5);
    view.RemoveOldest(0);
    EXPECT_EQ(view.LineCount(), 2);
    // Asking to remove more lines than exist empties the view.
    view.RemoveOldest(9);
    EXPECT_EQ(view.LineCount(), 0);
    EXPECT_EQ(view.CharCount(), 0);
    // Two appends and two removals that removed something; the empty append and RemoveOldest(0)
    // emitted nothing.
    EXPECT_EQ(changed.count(), 4);
    view.Clear();
    EXPECT_EQ(changed.count(), 4) << "an empty view's clear changes nothing";
}

// A view at its last line follows the lines added; one scrolled back keeps
// showing its lines, through appends and through the oldest lines' removal.
TEST(LineView, FollowsTheEndOnlyWhenItIsThere) {
    Shown s(100);
    ASSERT_GT(s.bar()->maximum(), 0);
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum()) << "appends to a new view follow its end";
    s.view.AppendLines(Numbered(100, 50));
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum());
    // At the end, the row pageStep - 1 below the top holds the newest line, so pageStep is the
    // number of whole rows shown.
    EXPECT_EQ(s.view.Line(s.bar()->value() + s.bar()->pageStep() - 1), "line 149 value_149");

    s.bar()->setValue(40);
    s.view.AppendLines(Numbered(150, 50));
    EXPECT_EQ(s.bar()->value(), 40);
    // Dropping 30 lines moves the value from 40 to 10, so the same text stays at the top.
    s.view.RemoveOldest(30);
    EXPECT_EQ(s.view.Line(s.bar()->value()), "line 40 value_40");

    s.bar()->setValue(s.bar()->maximum());
    s.view.RemoveOldest(30);
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum());
    EXPECT_EQ(s.view.Line(s.view.LineCount() - 1), "line 199 value_199");

    // Growing shorter at the end keeps the end.
    s.view.resize(s.view.width(), s.view.height() - 3 * s.view.fontMetrics().lineSpacing());
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum());
    s.view.AppendLines(Numbered(200, 5));
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum());
}

TEST(LineView, KeysScrollSelectAllAndCopy) {
    Shown s(100);
    QTest::keyClick(&s.view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(s.bar()->value(), 0);
    QTest::keyClick(&s.view, Qt::Key_PageDown);
    // PageDown moves by exactly one page step and Down by one line.
    EXPECT_EQ(s.bar()->value(), s.bar()->pageStep());
    QTest::keyClick(&s.view, Qt::Key_Down);
    EXPECT_EQ(s.bar()->value(), s.bar()->pageStep() + 1);
    QTest::keyClick(&s.view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(s.bar()->value(), s.bar()->maximum());

    QApplication::clipboard()->setText("before");
    QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
    // The clipboard set just before shows that Ctrl+C with no selection writes nothing.
    EXPECT_EQ(QApplication::clipboard()->text(), "before") << "nothing selected, nothing copied";
    QTest::keyClick(&s.view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&s.view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), s.view.Text());
    // SelectNoneAtStart both drops the selection and scrolls to the top.
    s.view.SelectNoneAtStart();
    EXPECT_FALSE(s.view.HasSelection());
    EXPECT_EQ(s.bar()->value(), 0);
}

TEST(LineView, MouseSelectsRangesAndWordsAndTheSelectionOutlivesRemovals) {
    Shown s(20);
    s.bar()->setValue(0);
    QWidget* port = s.view.viewport();
    QTest::mousePress(port, Qt::LeftButton, {}, s.At(1, 5));
    QTest::mouseMove(port, s.At(3, 4));
    // This move carries LeftButton in its buttons, so the view sees a drag with the button held.
    QMouseEvent move(QEvent::MouseMove, s.At(3, 4), port->mapToGlobal(s.At(3, 4)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(port, &move);
    QTest::mouseRelease(port, Qt::LeftButton, {}, s.At(3, 4));
    EXPECT_EQ(s.view.SelectedText(), "1 value_1\nline 2 value_2\nline");

    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, s.At(1, 14));
    EXPECT_EQ(s.view.SelectedText(), "1 value_1") << "Shift+click moves the selection's far end";

    s.view.RemoveOldest(2);
    EXPECT_EQ(s.view.SelectedText(), "") << "the selected line went";
    // A drag held below the view goes on scrolling while the mouse stays.
    s.bar()->setValue(0);
    QTest::mousePress(port, Qt::LeftButton, {}, s.At(0, 0));
    // Ten pixels below the viewport, held there with no further moves.
    const QPoint below(10, port->height() + 10);
    QMouseEvent away(QEvent::MouseMove, below, port->mapToGlobal(below), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(port, &away);
    // The first move below scrolls one line at once; the wait then needs repeats with the mouse
    // still.
    EXPECT_EQ(s.bar()->value(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.bar()->value() >= 4; }, 5000));
    QTest::mouseRelease(port, Qt::LeftButton, {}, below);
    EXPECT_TRUE(s.view.SelectedText().startsWith("line 2 value_2\nline 3")) << s.view.SelectedText().toStdString();

    s.view.AppendLines({"sysUpTime.0 = 42"});
    s.bar()->setValue(s.bar()->maximum());
    // Viewport row of the new last line: its index less the first shown index.
    const int row = int(s.view.LineCount() - 1 - s.bar()->value());
    // Column 3 lies inside "sysUpTime.0"; the dot ends the word, so only "sysUpTime" is selected.
    QTest::mouseDClick(port, Qt::LeftButton, {}, s.At(row, 3));
    EXPECT_EQ(s.view.SelectedText(), "sysUpTime");
}

// Only a selection paints in the highlight's colour: the active one while
// the view has the focus, the inactive one without it.
TEST(LineView, PaintsTheSelectionHighlighted) {
    Shown s(20);
    // Pure green and red; the zero counts checked below show nothing else on the viewport has
    // these exact colours.
    const QColor active(0, 200, 0), inactive(200, 0, 0);
    QPalette palette = s.view.palette();
    palette.setColor(QPalette::Active, QPalette::Highlight, active);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, inactive);
    s.view.setPalette(palette);
    auto pixels = [&](const QColor& color) {
        const QImage image = s.view.viewport()->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == color;
        return n;
    };
    s.view.activateWindow();
    s.view.setFocus();
    // The active highlight colour needs the focus, which may arrive only after window activation
    // is processed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.view.hasFocus(); }, 5000));
    EXPECT_EQ(pixels(active), 0);
    s.view.SelectAll();
    // SelectAll over twenty lines paints more than 100 pixels in the active colour.
    EXPECT_GT(pixels(active), 100);
    s.view.clearFocus();
    // Losing the focus repaints the same selection in the inactive colour, with none of the active
    // one left.
    EXPECT_EQ(pixels(active), 0);
    EXPECT_GT(pixels(inactive), 100);
}

}  // namespace
