/*
 * Tests FitToScreen, which shrinks a stored geometry to an area and moves it inside, over extreme
 * int values, empty sizes, offset screens and an empty area, and PlaceWindow, which applies the
 * fitted geometry to a widget, or only its size with SizeOnly.
 */
#include "qtapp.h"

#include <qtbridge/screenfit.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <climits>

namespace {

using qtbridge::FitToScreen;
using qtbridge::StoredGeometry;

TEST(FitToScreenTest, SizeAtMostTheAreaAndTheWindowInsideIt) {
    const QRect screen(0, 0, 1024, 768);
    // A second screen right of the first, below a 30-pixel panel.
    const QRect second(1024, 30, 1280, 994);
    struct Case {
        const char* what;
        StoredGeometry stored;
        QRect area;
        StoredGeometry fitted;
    };
    // For example "past the right and bottom" keeps 400x300 and moves to 1024 - 400 = 624 and 768
    // - 300 = 468; on the offset screen a height of 2000 becomes the 994 available, top 30, and
    // left 1024 + 1280 - 400 = 1904. Sizes of zero or less become 1; an empty area leaves the
    // stored geometry as it was.
    const Case cases[] = {
        {"inside: kept", {20, 20, 400, 300}, screen, {20, 20, 400, 300}},
        {"exactly the area", {0, 0, 1024, 768}, screen, {0, 0, 1024, 768}},
        {"largest numbers", {20, 20, INT_MAX, INT_MAX}, screen, {0, 0, 1024, 768}},
        {"wider than the area", {100, 50, 12000, 300}, screen, {0, 50, 1024, 300}},
        {"far left", {-100000, 20, 400, 300}, screen, {0, 20, 400, 300}},
        {"above the top", {20, -5, 400, 300}, screen, {20, 0, 400, 300}},
        {"past the right and bottom", {900, 700, 400, 300}, screen, {624, 468, 400, 300}},
        {"smallest positions", {INT_MIN, INT_MIN, 400, 300}, screen, {0, 0, 400, 300}},
        {"largest positions", {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, screen, {0, 0, 1024, 768}},
        {"no size", {20, 20, 0, -7}, screen, {20, 20, 1, 1}},
        {"on an offset screen", {2000, 0, 400, 2000}, second, {1904, 30, 400, 994}},
        {"left of an offset screen", {0, 500, 400, 300}, second, {1024, 500, 400, 300}},
        {"no area: kept", {-100000, 5, INT_MAX, 0}, QRect(), {-100000, 5, INT_MAX, 0}},
    };
    for (const Case& c : cases) {
        const StoredGeometry f = FitToScreen(c.stored, c.area);
        // The message prints each fitted field, so a failing case shows what came out.
        EXPECT_EQ(f, c.fitted) << c.what << ": " << f.left << "," << f.top << " " << f.width << "x" << f.height;
    }
}

TEST(PlaceWindowTest, AppliesTheFittedGeometryOrOnlyItsSize) {
    TestApp();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_FALSE(area.isEmpty());
    // Every field is extreme, so the fitted geometry equals the whole primary available area.
    const StoredGeometry huge{-100000, INT_MAX, INT_MAX, INT_MAX};

    QWidget placed;
    const StoredGeometry used = qtbridge::PlaceWindow(placed, huge);
    EXPECT_EQ(used, (StoredGeometry{area.left(), area.top(), area.width(), area.height()}));
    EXPECT_EQ(placed.pos(), area.topLeft());
    EXPECT_EQ(placed.size(), area.size());

    QWidget sized;
    qtbridge::PlaceWindow(sized, huge, qtbridge::Placement::SizeOnly);
    EXPECT_EQ(sized.size(), area.size());
    // SizeOnly never sets the position, so WA_Moved stays off and the window system picks where
    // the window goes.
    EXPECT_FALSE(sized.testAttribute(Qt::WA_Moved)) << "the system places it";
}

}  // namespace
