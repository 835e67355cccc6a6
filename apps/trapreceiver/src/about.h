// The about box, shown modeless by the tray's "&About ..." and as the
// start-up splash.
#pragma once

#include <QDialog>

class QPushButton;
class QTabWidget;

class TAboutBox : public QDialog {
    Q_OBJECT

public:
    explicit TAboutBox(QWidget* parent = nullptr);

    void BitBtn1Click();

    QTabWidget* PageControl1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
};
