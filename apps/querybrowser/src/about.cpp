// The about box.
#include "about.h"

#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Semaph.h"

namespace treelume {

TAboutBox* AboutBox = nullptr;

namespace {

constexpr int kWidth = 306;
constexpr int kHeight = 171;
constexpr int kPicture = 36;

QLabel* ProductName(QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("Quorvix Treelume"), parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(16);
    label->setFont(font);
    return label;
}

QWidget* Page(QWidget* parent, QLabel* heading, const QStringList& lines) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(1);
    if (heading) layout->addWidget(heading);
    for (const QString& line : lines) layout->addWidget(new QLabel(line, page));
    layout->addStretch(1);
    return page;
}

}  // namespace

// The three lights of the lamp, one above the other, on the panel's colour.
QPixmap ProgramPicture(const QColor& background) {
    TSemaphore lamp(nullptr);
    QPixmap picture(kPicture, kPicture);
    picture.fill(background);
    QPainter painter(&picture);
    const int x = (kPicture - lamp.LightWidth()) / 2;
    int y = (kPicture - 3 * (lamp.LightHeight() - 1)) / 2;
    for (auto light : {TSemaphore::Red, TSemaphore::Yellow, TSemaphore::Green}) {
        painter.drawImage(x, y, lamp.LightPicture(light, true, background));
        y += lamp.LightHeight() - 2;
    }
    return picture;
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("About Quorvix Treelume"));
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameShape(QFrame::StyledPanel);
    auto* panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(4, 4, 4, 4);
    auto* picture = new QLabel(panel);
    picture->setObjectName(QStringLiteral("ProgramIcon"));
    picture->setPixmap(ProgramPicture(palette().color(QPalette::Window)));
    picture->setFixedSize(kPicture, kPicture);
    panelLayout->addWidget(picture, 0, Qt::AlignTop);

    PageControl1 = new QTabWidget(panel);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    QWidget* about = Page(PageControl1, ProductName(nullptr),
                          {QStringLiteral("WinSNMP Sample application"),
                           QStringLiteral("Copyright \u00A9 the Quorvix developers."),
                           QStringLiteral("Free to use, change and pass on.")});
    QWidget* contact = Page(PageControl1, nullptr, {});
    auto* contactLayout = static_cast<QVBoxLayout*>(contact->layout());
    contactLayout->insertWidget(0, new QLabel(QStringLiteral("More information available at:"), contact));
    contactLayout->insertWidget(1, ProductName(contact));
    contactLayout->insertWidget(2, new QLabel(QStringLiteral("The README of the Quorvix sources"), contact));
    contactLayout->insertWidget(3, new QLabel(QStringLiteral("and the project's issue tracker."), contact));
    PageControl1->addTab(about, QStringLiteral("About"));
    PageControl1->addTab(contact, QStringLiteral("Contact"));
    panelLayout->addWidget(PageControl1, 1);
    layout->addWidget(panel, 1);

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);
    layout->addWidget(BitBtn1, 0, Qt::AlignHCenter);
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });

    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(kWidth / 2, kHeight / 2));
}

// Escape comes here too (QDialog::reject hides the box).
void TAboutBox::BitBtn1Click() { hide(); }

}  // namespace treelume
