// The control's user interface, headless: property page, about box through
// Invoke, drawing and the site.
#include <vendraxctrl.h>
#include <vendraxui.h>

#include <ole/container.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// One QApplication per process, made on first use; argc and argv are static because QApplication
// keeps referring to them for as long as it lives.
QApplication& App() {
    static int argc = 1;
    static char name[] = "vendrax_ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

class Ui : public ::testing::Test {
protected:
    // Each Ui test makes sure the application exists; the NoUi test does not use this fixture, so
    // it can run without one.
    void SetUp() override { App(); }
};

TEST_F(Ui, PageShowsItsOneTextAtItsDialogUnits) {
    CVDFrameworkXPropPage page;
    EXPECT_EQ(page.caption(), "General");
    const auto labels = page.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Wizards currently not supported");
    const QFontMetrics m(page.font());
    // Dialog base units: the alphabet's average width, halved with rounding, and the font's
    // height. If the alphabet is 364 pixels wide, bx = (364 / 26 + 1) / 2 = 7, so the label's x of
    // 10 units is 10 * 7 / 4 = 17 pixels.
    const int bx = (m.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    const int by = m.height();
    EXPECT_EQ(labels[0]->geometry(), QRect(10 * bx / 4, 36 * by / 8, 133 * bx / 4, 8 * by / 8));
    EXPECT_EQ(page.size(), QSize(153 * bx / 4, 79 * by / 8));
}

TEST_F(Ui, FrameHasATabPerPageAndApplyChangesNothing) {
    CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
    control->InitNew();
    control->m_Subtree = "1.3.6";
    // Clearing the flag first means any change made by Apply would show up in IsModified.
    control->SetModifiedFlag(false);
    qvole::CPropertyFrame frame("Properties", {new CVDFrameworkXPropPage()});
    auto* tabs = frame.findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0), "General");
    frame.Apply();
    EXPECT_EQ(control->m_Subtree, "1.3.6");
    EXPECT_FALSE(control->IsModified());
    control->Release();
}

TEST_F(Ui, AboutBoxThroughInvokeShowsAndClosesWithOk) {
    CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
    qvole::COleDispatchDriver driver;
    ASSERT_EQ(driver.Attach(control->GetUnknown()), S_OK);
    QString caption;
    bool hadIcon = false;
    int okButtons = 0;
    // The about box runs a modal loop inside InvokeByName, so this zero-delay timer fires within
    // that loop, reads the box and clicks its OK button, which lets the call return.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        hadIcon = !box->windowIcon().isNull();
        for (QPushButton* b : box->findChildren<QPushButton*>())
            if (b->text() == "OK") {
                ++okButtons;
                b->click();
            }
    });
    EXPECT_EQ(driver.InvokeByName("AboutBox", DISPATCH_METHOD, {}), S_OK);
    EXPECT_EQ(caption, "About VDFrameworkX Control");
    EXPECT_TRUE(hadIcon);
    EXPECT_EQ(okButtons, 1);
    driver.Release();
    control->Release();
}

TEST_F(Ui, OnDrawPutsTheBitmapAtTheOriginWhateverTheBounds) {
    CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
    const QImage& bitmap = VendraxBitmap202().image();
    ASSERT_EQ(bitmap.size(), QSize(32, 32));
    // The second and third bounds would move the bitmap away from the origin if OnDraw honoured
    // them; pixel (40, 40) stays white because only the 32 by 32 corner is drawn.
    for (const RECT bounds : {RECT{0, 0, 100, 100}, RECT{40, 40, 60, 60}, RECT{-5, -5, 10, 10}}) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            qvole::CDC dc(&painter);
            control->OnDraw(&dc, bounds, bounds);
        }
        EXPECT_EQ(image.copy(0, 0, 32, 32), bitmap.convertToFormat(QImage::Format_ARGB32));
        EXPECT_EQ(image.pixel(40, 40), QColor(Qt::white).rgb());
    }
    control->Release();
}

TEST_F(Ui, SitePaintsInDesignModeOnly) {
    CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
    qvole::CControlSite site(control);
    site.resize(48, 48);
    // Without background filling, the grab shows only what the control paints.
    site.setAutoFillBackground(false);
    EXPECT_FALSE(control->AmbientUserMode());
    const QImage design = site.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(design.copy(0, 0, 32, 32), VendraxBitmap202().image().convertToFormat(QImage::Format_ARGB32));
    // In user mode the control no longer draws the bitmap, so the corner differs from the
    // design-mode grab.
    site.SetUserMode(true);
    const QImage run = site.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_NE(run.copy(0, 0, 32, 32), design.copy(0, 0, 32, 32));
    control->Release();
}

TEST(NoUi, AboutBoxAndPropertiesVerbNeedAUserInterface) {
    // Runs before any QApplication exists in this process only when filtered
    // alone; the host binary checks the same without Qt.
    if (QCoreApplication::instance()) GTEST_SKIP() << "a QApplication exists already";
    CVDFrameworkXCtrl* control = CVDFrameworkXCtrl::Create();
    qvole::COleDispatchDriver driver;
    ASSERT_EQ(driver.Attach(control->GetUnknown()), S_OK);
    // The failed Invoke fills EXCEPINFO's strings, which the caller owns and frees below.
    EXCEPINFO info{};
    EXPECT_EQ(driver.InvokeByName("AboutBox", DISPATCH_METHOD, {}, nullptr, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(qvole::Utf8FromBstr(info.bstrDescription), "no user interface in this process");
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
    testing::internal::CaptureStderr();
    // The properties verb also needs a user interface, and it reports the same text on stderr.
    EXPECT_EQ(control->DoVerb(OLEIVERB_PROPERTIES), E_FAIL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no user interface in this process"), std::string::npos);
    driver.Release();
    control->Release();
}

}  // namespace
