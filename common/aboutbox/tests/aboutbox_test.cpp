// The about box as each description makes it: the framed, fixed box that
// OK hides, and the plain, resizable tool window that OK closes.
#include <aboutbox/aboutbox.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

namespace qvabout {
namespace {

// One QApplication for the whole test process, created on the first call and never deleted,
// because widgets need it before they are built.
QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "qvaboutbox_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A 36x36 picture, whose size the framed test checks on the ProgramIcon label.
QPixmap Picture() {
    QPixmap p(36, 36);
    p.fill(Qt::red);
    return p;
}

AboutDescription Described(const QString& name, std::vector<AboutPage> pages, QSize size) {
    AboutDescription d;
    d.objectName = name;
    d.title = "About " + name;
    d.picture = Picture();
    d.pages = std::move(pages);
    d.size = size;
    return d;
}

// The heading index is 0 on the first page and 1 on the second, so "Name" is the bold line on
// both, which the loop below indexes by page.
AboutDescription Framed() {
    AboutDescription d = Described(
        "FramedBox", {{"About", {"Name", "line"}, 0, {}}, {"Contact", {"see", "Name"}, 1, {}}}, QSize(306, 171));
    d.fixedAndCentred = true;
    d.framed = true;
    d.okAlignment = Qt::AlignHCenter;
    d.okHides = true;
    return d;
}

AboutDescription Plain() {
    // One rich-text page, with no lines and heading -1, left unframed, not fixed and with okHides
    // false.
    AboutDescription d = Described("PlainBox", {{"About", {}, -1, "<b>Name</b><br>line"}}, QSize(380, 200));
    d.toolWindow = true;
    return d;
}

TEST(AboutBox, FramedFixedBoxIsCentredAndHiddenByOkOrEscape) {
    TestApp();
    AboutBox box(Framed());
    EXPECT_EQ(box.objectName(), "FramedBox");
    EXPECT_EQ(box.windowTitle(), "About FramedBox");
    // Equal minimum and maximum sizes show that setFixedSize was applied.
    EXPECT_EQ(box.minimumSize(), QSize(306, 171));
    EXPECT_EQ(box.maximumSize(), QSize(306, 171));
    const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
    // Half of 306x171, rounded down, is (153, 85).
    EXPECT_EQ(box.pos(), centre - QPoint(153, 85));
    EXPECT_NE(box.windowType(), Qt::Tool);

    auto* panel = box.findChild<QFrame*>("Panel1", Qt::FindDirectChildrenOnly);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(box.PageControl1->parentWidget(), panel);
    ASSERT_NE(panel->findChild<QLabel*>("ProgramIcon"), nullptr);
    EXPECT_EQ(panel->findChild<QLabel*>("ProgramIcon")->size(), QSize(36, 36));
    ASSERT_EQ(box.PageControl1->count(), 2);
    EXPECT_EQ(box.PageControl1->tabText(1), "Contact");
    // The heading line of each page, and only it, in the heading type.
    for (int page = 0; page < 2; ++page) {
        const QList<QLabel*> labels = box.PageControl1->widget(page)->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        // Relies on findChildren listing the labels in the order LinesPage added them.
        EXPECT_EQ(labels[page]->text(), "Name");
        EXPECT_TRUE(labels[page]->font().bold());
        EXPECT_EQ(labels[page]->font().pixelSize(), 16);
        EXPECT_FALSE(labels[1 - page]->font().bold());
    }

    QSignalSpy finished(&box, &QDialog::finished);
    box.show();
    QTest::mouseClick(box.BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    // With okHides set, OK only calls hide(), so finished() is never emitted.
    EXPECT_EQ(finished.count(), 0) << "OK hides without ending the dialog";
    box.show();
    // Escape reaches QDialog::reject, which hides this box as well.
    QTest::keyClick(&box, Qt::Key_Escape);
    EXPECT_FALSE(box.isVisible());
}

TEST(AboutBox, PlainBoxIsAResizableToolWindowClosedByOk) {
    TestApp();
    AboutBox box(Plain());
    // Not fixed, so Place only gave the box its first size through resize.
    EXPECT_EQ(box.size(), QSize(380, 200));
    EXPECT_NE(box.minimumSize(), box.maximumSize());
    EXPECT_EQ(box.windowType(), Qt::Tool);
    EXPECT_EQ(box.findChild<QFrame*>("Panel1"), nullptr);
    EXPECT_EQ(box.PageControl1->parentWidget(), &box);
    const QList<QLabel*> labels = box.PageControl1->widget(0)->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->textFormat(), Qt::RichText);
    EXPECT_TRUE(labels[0]->wordWrap());

    QSignalSpy finished(&box, &QDialog::finished);
    box.show();
    QTest::mouseClick(box.BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    // close() ends the dialog as reject() does, emitting finished() once.
    EXPECT_EQ(finished.count(), 1) << "OK closes, which ends the dialog";
}

}  // namespace
}  // namespace qvabout
