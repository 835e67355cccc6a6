/*
 * Builds the about box from an AboutDescription in one pass. The constructor sets the title and
 * window flags, AddPictureAndPages puts the picture and the page control in one row, either inside
 * a framed QFrame or straight in the dialog's layout, and Pages makes one lines page or rich-text
 * page per description page. The OK button goes below that row, and Place then sizes or centres
 * the box. okHides_ is copied from the description at construction and later decides in
 * BitBtn1Click whether OK hides or closes. Each widget ends up owned through Qt parenting, with
 * pages given to the tab widget by addTab.
 */
#include <aboutbox/aboutbox.h>

#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qvabout {

namespace {

// The pixel size of a lines page's heading.
constexpr int kHeadingPixels = 16;

QLabel* Heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(kHeadingPixels);
    label->setFont(font);
    return label;
}

// i is compared with heading, so -1, or any index past the last line, makes no line bold; the
// closing stretch keeps the labels packed at the top.
QWidget* LinesPage(const AboutPage& description, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(1);
    for (int i = 0; i < description.lines.size(); ++i) {
        const QString& line = description.lines[i];
        layout->addWidget(i == description.heading ? Heading(line, page) : new QLabel(line, page));
    }
    layout->addStretch(1);
    return page;
}

// Made without a parent; addTab gives it to the page control.
QWidget* RichTextPage(const AboutPage& description) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* text = new QLabel(description.richText, page);
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(text);
    return page;
}

}  // namespace

AboutBox::AboutBox(const AboutDescription& description, QWidget* parent)
    : QDialog(parent), okHides_(description.okHides) {
    setObjectName(description.objectName);
    setWindowTitle(description.title);
    if (description.toolWindow) setWindowFlag(Qt::Tool, true);
    // setFixedSize makes the minimum and maximum size equal, so the user cannot resize the box.
    if (description.fixedAndCentred) setFixedSize(description.size);

    auto* layout = new QVBoxLayout(this);
    // Framed boxes get narrow 6-pixel margins, and other boxes keep the layout's default ones.
    if (description.framed) layout->setContentsMargins(6, 6, 6, 6);
    AddPictureAndPages(description, *layout);
    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // As the default button, OK is pressed by Enter.
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &AboutBox::BitBtn1Click);
    layout->addWidget(BitBtn1, 0, description.okAlignment);
    Place(description);
}

// The picture and the page control in one row: inside a framed panel, or
// straight in the box's layout.
void AboutBox::AddPictureAndPages(const AboutDescription& description, QVBoxLayout& layout) {
    // panel is null for an unframed box; holder, the panel or the box itself, parents both the
    // picture and the page control.
    QFrame* panel = description.framed ? new QFrame(this) : nullptr;
    QWidget* holder = panel ? static_cast<QWidget*>(panel) : this;
    // With a panel, the row is installed on it at once; without one, the row has no widget until
    // addLayout puts it in the box's layout.
    auto* row = panel ? new QHBoxLayout(panel) : new QHBoxLayout;
    auto* picture = new QLabel(holder);
    picture->setObjectName(QStringLiteral("ProgramIcon"));
    picture->setPixmap(description.picture);
    if (panel) {
        panel->setObjectName(QStringLiteral("Panel1"));
        panel->setFrameShape(QFrame::StyledPanel);
        row->setContentsMargins(4, 4, 4, 4);
        // The picture is fixed at the pixmap's own size, so a 36x36 picture gives a 36x36 label.
        picture->setFixedSize(description.picture.size());
        row->addWidget(picture, 0, Qt::AlignTop);
    } else {
        picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        row->addWidget(picture);
    }
    // Stretch 1 gives the page control all the width the picture does not take.
    row->addWidget(Pages(description, holder), 1);
    if (panel) layout.addWidget(panel, 1);
    else layout.addLayout(row, 1);
}

QTabWidget* AboutBox::Pages(const AboutDescription& description, QWidget* holder) {
    PageControl1 = new QTabWidget(holder);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    for (const AboutPage& page : description.pages) {
        // A non-empty richText wins, and lines and heading are then ignored.
        QWidget* shown = page.richText.isEmpty() ? LinesPage(page, PageControl1) : RichTextPage(page);
        PageControl1->addTab(shown, page.tab);
    }
    return PageControl1;
}

// A fixed box is centred on the screen; another one only gets its first size.
void AboutBox::Place(const AboutDescription& description) {
    if (!description.fixedAndCentred) {
        resize(description.size);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize size = description.size;
        // Top-left is the screen centre minus half the size, with integer halves, so 306x171 is
        // moved up and left by (153, 85); with no primary screen the box is not moved.
        move(screen->geometry().center() - QPoint(size.width() / 2, size.height() / 2));
    }
}

void AboutBox::BitBtn1Click() {
    // Only close() ends the dialog with finished(); hide() just takes it off the screen.
    if (okHides_) hide();
    else close();
}

}  // namespace qvabout
