// The main window's table of information windows and its window menu.
#include "Treelume.h"

#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QMenu>
#include <QRadioButton>
#include <QScreen>
#include <QToolButton>

#include <algorithm>

#include "Discover.h"
#include "Info.h"
#include "statusbar.h"

namespace treelume {

void TFormTL32::BindWindowMenu() {
    for (QAction* item : {New1, Newwindow1})
        connect(item, &QAction::triggered, this, [this] { SpeedButtonInfoClick(); });
    connect(SpeedButtonInfo, &QToolButton::clicked, this, [this] { SpeedButtonInfoClick(); });
    for (QAction* item : {Closeall1, CloseAll2})
        connect(item, &QAction::triggered, this, [this] { Closeall1Click(); });
    // A radio button set from code runs its handler as a click does; the
    // one that goes off runs none.
    connect(RadioButtonPollNo, &QRadioButton::toggled, this, [this](bool on) {
        if (on) RadioButtonPollNoClick();
    });
    connect(RadioButtonPollYes, &QRadioButton::toggled, this, [this](bool on) {
        if (on) RadioButtonPollYesClick();
    });
    // The menu has flipped the mark already; the handler flips it itself.
    connect(Polling1, &QAction::triggered, this, [this] {
        Polling1->setChecked(!Polling1->isChecked());
        Polling1Click();
    });
    connect(Cascade1, &QAction::triggered, this, [this] { Cascade1Click(); });
    connect(Cascade2, &QAction::triggered, this, [this] { Cascade2Click(); });
    connect(MinimizeAll1, &QAction::triggered, this, [this] { MinimizeAll1Click(); });
    connect(MaximizaAll1, &QAction::triggered, this, [this] { MaximizaAll1Click(); });
    connect(MainToFront1, &QAction::triggered, this, [this] { MainToFront1Click(); });
    connect(MinimizedToFront1, &QAction::triggered, this, [this] { MinimizedToFront1Click(); });
    connect(NormalToFront1, &QAction::triggered, this, [this] { NormalToFront1Click(); });
}

void TFormTL32::SpeedButtonInfoClick() {
    if (InfoForms.count >= InfoFormTable::kMostWindows) return;
    auto free = std::find(InfoForms.forms.begin(), InfoForms.forms.end(), nullptr);
    if (free == InfoForms.forms.end()) return;
    const int slot = static_cast<int>(free - InfoForms.forms.begin());
    auto* window = new TInfoForm(slot);
    *free = window;
    // A window without WinSNMP has shown its boxes; it goes at once and
    // frees its slot, so that windows, count and menu positions agree.
    if (!window->Started()) {
        delete window;
        return;
    }
    window->SetBaseCaption("Info " + QString::number(slot + 1));
    window->show();
    window->raise();
    window->activateWindow();
    auto* item = new QAction(this);
    connect(item, &QAction::triggered, window, [window] { window->WindowMenuClick(); });
    window->SetMenuItem(item);
    if (FormDiscover && FormDiscover->Asking()) {
        window->SetAgent(FormDiscover->SelectedSystemAddress());
    } else {
        window->LoadAgent();
    }
    if (RadioButtonPollYes->isChecked()) {
        window->EnablePolling();
    } else {
        window->DisablePolling();
    }
    item->setText(window->windowTitle() + "  " + window->ComboBoxRSnmpAgent->currentText());
    // Every slot below this one holds a window with an item: the menu
    // stays in slot order.
    const QList<QAction*> items = InfoWindows->actions();
    if (InfoForms.count != 0 && slot < items.size()) {
        InfoWindows->insertAction(items[slot], item);
    } else {
        InfoWindows->addAction(item);
    }
    if (InfoForms.count >= InfoFormTable::kMostWindows) SpeedButtonInfo->setEnabled(false);
    window->ComboBoxRSnmpAgentClick();
}

void TFormTL32::Closeall1Click() {
    for (TInfoForm*& window : InfoForms.forms) {
        delete window;   // its destruction empties the slot as well
        window = nullptr;
    }
}

// ---- polling ----

void TFormTL32::RadioButtonPollNoClick() {
    Polling1->setChecked(!RadioButtonPollNo->isChecked());
    for (TInfoForm* window : InfoForms.forms)
        if (window) window->DisablePolling();
}

void TFormTL32::RadioButtonPollYesClick() {
    Polling1->setChecked(RadioButtonPollYes->isChecked());
    for (TInfoForm* window : InfoForms.forms)
        if (window) window->EnablePolling();
}

void TFormTL32::Polling1Click() {
    Polling1->setChecked(!Polling1->isChecked());
    RadioButtonPollYes->setChecked(Polling1->isChecked());
    RadioButtonPollNo->setChecked(!Polling1->isChecked());
}

// ---- arranging ----

void TFormTL32::ArrangeInfoWindows(bool forward) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ArrangeCursor cursor{StatusBar1->height(), 0, screen.height(), 0};
    for (int i = 0; i < InfoFormTable::kSlots; ++i) ArrangeInfoWindow(forward ? i : InfoFormTable::kSlots - 1 - i, cursor);
}

// Windows of one column share their left edge, each one step higher than
// the one before, so that their status bars show one above the other.
void TFormTL32::ArrangeInfoWindow(int slot, ArrangeCursor& c) {
    TInfoForm* window = InfoForms.forms[slot];
    if (!window || window->isMinimized()) return;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int height = window->frameGeometry().height();
    if (c.y - height < 0) {
        ++c.column;
        const int columnWidth = window->StatusBar1->PanelWidth(0) + window->StatusBar1->PanelWidth(1) +
                                window->StatusBar1->PanelWidth(2) + 3;
        if (screen.width() < c.x + columnWidth) c.column = 0;
        c.x = c.column * columnWidth;
        c.y = screen.height();
    }
    window->move(c.x, c.y - height);
    c.y -= c.step;
    window->raise();
}

void TFormTL32::Cascade1Click() {
    ArrangeInfoWindows(true);
    MainToFront1Click();
}

void TFormTL32::Cascade2Click() {
    ArrangeInfoWindows(false);
    MainToFront1Click();
}

// ---- minimise, restore, raise ----

void TFormTL32::MinimizeAll1Click() {
    for (TInfoForm* window : InfoForms.forms)
        if (window) window->showMinimized();
}

void TFormTL32::MaximizaAll1Click() {
    for (TInfoForm* window : InfoForms.forms)
        if (window) window->showNormal();
}

void TFormTL32::MainToFront1Click() {
    raise();
    activateWindow();
}

void TFormTL32::MinimizedToFront1Click() {
    for (TInfoForm* window : InfoForms.forms)
        if (window && window->isMinimized()) window->raise();
}

void TFormTL32::NormalToFront1Click() {
    for (TInfoForm* window : InfoForms.forms)
        if (window && !window->isMinimized() && !window->isMaximized()) window->raise();
}

}  // namespace treelume
