// The about box: the product's name and notice, and where to learn more.
// Shown without being modal; OK (or Escape) hides it.
#pragma once

#include <QPixmap>

#include <aboutbox/aboutbox.h>

namespace treelume {

// A fixed 306 by 171 box centred on the screen, the picture and pages in a
// framed panel.
class TAboutBox : public qvabout::AboutBox {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);
};

extern TAboutBox* AboutBox;

// The program's picture, the lamp's three lights, on `background`; also
// the program's icon.
QPixmap ProgramPicture(const QColor& background);

}  // namespace treelume
