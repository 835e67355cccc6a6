#include "about.h"

#include "images.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

QWidget* Page(const QString& html) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* text = new QLabel(html, page);
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    layout->addWidget(text);
    return page;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("TAboutBox");
    setWindowTitle("About Quorvix Pealix");
    // Off the task list, like a tool window.
    setWindowFlag(Qt::Tool, true);

    auto* picture = new QLabel(this);
    picture->setObjectName("ProgramIcon");
    picture->setPixmap(pealix::AboutPicture());
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    PageControl1->addTab(Page("<b>Quorvix Pealix</b><br>"
                              "SNMP trap and notification console<br>"
                              "Part of the Quorvix SNMP tool suite<br>"
                              "Copyright &copy; the Quorvix developers"),
                         "About");
    PageControl1->addTab(Page("Quorvix SNMP tool suite<br>"
                              "Questions and reports: the project's issue tracker<br>"
                              "Documentation: README of the suite"),
                         "Contact");

    BitBtn1 = new QPushButton("OK", this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &TAboutBox::BitBtn1Click);

    auto* top = new QHBoxLayout;
    top->addWidget(picture);
    top->addWidget(PageControl1, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(BitBtn1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);
    resize(380, 200);
}

// Also the cancel button: Escape comes here through reject().
void TAboutBox::BitBtn1Click() { close(); }
