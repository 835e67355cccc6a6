// The about box: the product's name and notice, and where to learn more.
// Shown without being modal; OK (or Escape) hides it.
#pragma once

#include <QDialog>
#include <QPixmap>

class QPushButton;
class QTabWidget;

namespace treelume {

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    void BitBtn1Click();

    QTabWidget* PageControl1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
};

extern TAboutBox* AboutBox;

// The program's picture, the lamp's three lights, on `background`; also
// the program's icon.
QPixmap ProgramPicture(const QColor& background);

}  // namespace treelume
