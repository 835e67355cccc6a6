// The about box.
#include "about.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

#include "Semaph.h"

namespace treelume {

// Set to the about box by ProgramStart while the message loop runs, and reset to null before the
// box is destroyed.
TAboutBox* AboutBox = nullptr;

namespace {

// Side, in pixels, of the square program picture.
constexpr int kPicture = 36;

qvabout::AboutDescription Description() {
    const QString name = QStringLiteral("Quorvix Treelume");
    qvabout::AboutDescription d;
    d.objectName = QStringLiteral("AboutBox");
    d.title = QStringLiteral("About Quorvix Treelume");
    // The picture is drawn on the application palette's window colour, so the lights sit on the
    // colour of the box around them.
    d.picture = ProgramPicture(QGuiApplication::palette().color(QPalette::Window));
    d.pages = {{QStringLiteral("About"),
                {name, QStringLiteral("WinSNMP Sample application"),
                 QStringLiteral("Copyright \u00A9 the Quorvix developers."),
                 QStringLiteral("Free to use, change and pass on.")},
                0,
                {}},
               {QStringLiteral("Contact"),
                {QStringLiteral("More information available at:"), name,
                 QStringLiteral("The README of the Quorvix sources"),
                 QStringLiteral("and the project's issue tracker.")},
                1,
                {}}};
    d.size = QSize(306, 171);
    d.fixedAndCentred = true;
    d.framed = true;
    d.okAlignment = Qt::AlignHCenter;
    d.okHides = true;
    return d;
}

}  // namespace

// The three lights of the lamp, one above the other, on the panel's colour.
QPixmap ProgramPicture(const QColor& background) {
    TSemaphore lamp(nullptr);
    QPixmap picture(kPicture, kPicture);
    picture.fill(background);
    QPainter painter(&picture);
    // The lights are centred across the picture and stacked with a two-pixel overlap; with 12 by
    // 12 lights, for example, x is 12 and y starts at (36 - 33) / 2 = 1, then 11 and 21, the last
    // light ending at 33.
    const int x = (kPicture - lamp.LightWidth()) / 2;
    int y = (kPicture - 3 * (lamp.LightHeight() - 1)) / 2;
    for (auto light : {TSemaphore::Red, TSemaphore::Yellow, TSemaphore::Green}) {
        painter.drawImage(x, y, lamp.LightPicture(light, true, background));
        y += lamp.LightHeight() - 2;
    }
    return picture;
}

// All of the box's look and behaviour comes from the description, which is built anew for each
// box.
TAboutBox::TAboutBox(QWidget* parent) : qvabout::AboutBox(Description(), parent) {}

}  // namespace treelume
