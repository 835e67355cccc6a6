// The about box of the window programs: the program's picture beside a page
// control of text pages, and the button "OK", which is also the cancel
// button (Escape). Shown without being modal; it lives as long as its
// owner, OK only takes it off the screen. Each program describes its box
// (texts, picture, size and the few ways the boxes differ); the box is built
// from that description at once.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace qvabout {

// One page of the page control: either `lines`, one label each (the line at
// `heading`, when there is one, in bold 16-pixel type), or `richText`, one
// wrapped label of rich text.
struct AboutPage {
    QString tab;
    QStringList lines;
    int heading = -1;
    QString richText;
};

struct AboutDescription {
    QString objectName;
    QString title;
    QPixmap picture;
    std::vector<AboutPage> pages;
    QSize size;
    // Fixed at `size` and centred on the primary screen; else `size` is only
    // the first size and the user may change it.
    bool fixedAndCentred = false;
    // Picture and page control in a framed panel ("Panel1") with narrow
    // margins, the picture at its own size at the top; else side by side in
    // the box's margins.
    bool framed = false;
    // Where the OK button sits below the pages.
    Qt::Alignment okAlignment = Qt::AlignRight;
    // A tool window, off the task list.
    bool toolWindow = false;
    // OK hides the box; else it closes it (close() ends as reject() does,
    // with finished()).
    bool okHides = false;
};

class AboutBox : public QDialog {
    Q_OBJECT

public:
    explicit AboutBox(const AboutDescription& description, QWidget* parent = nullptr);

    // The OK button's handler; Escape reaches QDialog::reject, which hides.
    void BitBtn1Click();

    QTabWidget* PageControl1 = nullptr;
    QPushButton* BitBtn1 = nullptr;

private:
    void AddPictureAndPages(const AboutDescription& description, QVBoxLayout& layout);
    QTabWidget* Pages(const AboutDescription& description, QWidget* holder);
    void Place(const AboutDescription& description);

    bool okHides_ = false;
};

}  // namespace qvabout
