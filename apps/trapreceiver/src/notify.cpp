// The notification console: the form, its session, the tree and its commands.
#include "notify.h"

#include "StaticFunctions.h"
#include "images.h"
#include "ports.h"
#include "settings.h"
#include "tray.h"

#include <mibkit.h>
#include <notifywindow.h>
#include <qtbridge/framepacer.h>
#include <qtbridge/messageboxport.h>
#include <qtbridge/screenfit.h>
#include <qtbridge/win32queuepump.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace {

// A text of 300 bytes is shown as its first 250 and then " ...", 254 characters in all; one of
// exactly 250 is shown whole.
constexpr size_t kNodeTextLimit = 250;
// A tree of the most notifications takes milliseconds to lay out: during a
// flood it is laid out and painted at most this often.
constexpr std::chrono::milliseconds kFloodFrame{50};
// A layout and a paint of the tree follow each pass of a flood in the same
// turn of the loop, so a click waits for all three: the pass is kept short.
constexpr std::chrono::milliseconds kFloodPass{8};
// Loaded in this order at the end of FormCreate, and only when SnmpStartup and SnmpOpen both
// succeeded.
constexpr const char* kModules[] = {"SmiFile:RFC1155-SMI.tolvik", "SmiFile:RFC1213-MIB.tolvik",
                                    "SmiFile:SNMPv2-MIB.tolvik", "SmiFile:IF-MIB.tolvik"};

// The console the window procedure hands SNMP messages to. FormCreate sets it once SnmpStartup
// succeeds, before the window is allocated. FormDestroy clears it only while it still points at
// that console.
TNotificationConsole* g_console = nullptr;

// Only the SNMP message reaches the console, and only while g_console is set. Any message after
// FormDestroy, and every other message, goes to the default procedure.
LRESULT ConsoleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSnmpNotifyMessage && g_console) {
        g_console->WMSnmpNotify(wParam, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Null when the library or both exports are missing. The prefixed name is tried first, so it wins
// when both exist. The library is never freed, so the returned pointer stays valid for the
// program's life.
TNotificationConsole::VersionQuery LookUpVersionQuery() {
    HMODULE library = LoadLibraryA("WSNMP32.DLL");   // not released
    if (!library) return nullptr;
    FARPROC query = GetProcAddress(library, "QvSnmpGetEntityVersion");
    if (!query) query = GetProcAddress(library, "SnmpGetEntityVersion");
    return reinterpret_cast<TNotificationConsole::VersionQuery>(query);
}

// A node text as it is shown: line breaks and carriage returns as blanks, so
// that a value cannot forge lines, and at most 250 characters and " ...".
QString NodeText(const std::string& text) {
    // Only the first 250 bytes are copied before the loop below, so a long value costs at most 250
    // replacements.
    std::string shown = text.size() > kNodeTextLimit ? text.substr(0, kNodeTextLimit) : text;
    // Bytes 10 to 13 are line feed, vertical tab, form feed and carriage return. Bytes above 127
    // are negative in a signed char, so they are left as they are.
    for (char& c : shown)
        if (c >= 10 && c <= 13) c = ' ';
    // The size of the original text is tested, not the cut copy, so only a text that really was
    // cut gets the marker.
    if (text.size() > kNodeTextLimit) shown += " ...";
    // Latin-1 maps each byte to one character, so any bytes convert. A multi-byte UTF-8 sequence
    // shows as several characters.
    return QString::fromLatin1(shown.data(), static_cast<qsizetype>(shown.size()));
}

// A node of the tree. Its image indices are members answered as item data,
// and its icon is made when the view asks (only for rows it shows): adding a
// node stores its text and nothing else, which matters in a flood.
class NodeItem : public QTreeWidgetItem {
public:
    // -1 in an index means no image. AddNotificationNode passes -1 for all three when icons are
    // not wanted.
    NodeItem(int image, int selectedImage, int overlay)
        : image_(image), selectedImage_(selectedImage), overlay_(overlay) {}

    // The three index roles come from the members and are never stored, so setText leaves text as
    // the item's only stored data.
    QVariant data(int column, int role) const override {
        if (column == 0) {
            switch (role) {
            case kImageRole: return image_;
            case kSelectedImageRole: return selectedImage_;
            case kOverlayRole: return overlay_;
            case Qt::DecorationRole:
                // With both indices -1 the base class is asked instead; it holds no decoration, so
                // the row shows no icon.
                if (image_ >= 0 || selectedImage_ >= 0) return pealix::NodeIcon(image_, selectedImage_, overlay_);
                break;
            default: break;
            }
        }
        // Text and every other role or column come from the base class's storage.
        return QTreeWidgetItem::data(column, role);
    }

private:
    int image_, selectedImage_, overlay_;
};

// Walks up from item through its parents. It is true when root is item itself or one of its
// ancestors. For nodes added by AddNotificationNode that takes at most ten steps.
bool Contains(const QTreeWidgetItem* root, const QTreeWidgetItem* item) {
    for (const QTreeWidgetItem* p = item; p; p = p->parent())
        if (p == root) return true;
    return false;
}

// Recursive, so the cost is every node below item. The item changes before its children do.
void SetExpandedDeep(QTreeWidgetItem* item, bool expanded) {
    item->setExpanded(expanded);
    for (int i = 0; i < item->childCount(); ++i) SetExpandedDeep(item->child(i), expanded);
}

}  // namespace

std::function<TNotificationConsole::VersionQuery()> TNotificationConsole::versionQueryLookup = LookUpVersionQuery;

// The item plus all its descendants; a leaf counts 1.
int TNotificationConsole::SubtreeSize(const QTreeWidgetItem* item) {
    int n = 1;
    for (int i = 0; i < item->childCount(); ++i) n += SubtreeSize(item->child(i));
    return n;
}

// Example: with 5 tops in the view, leaving_ 2 and one arrival, it counts tops 2 to 4 and the
// arrival. After EnterArrived it counts the whole view.
int TNotificationConsole::CountNodes() const {
    int n = 0;
    for (int i = leaving_; i < NotifyTreeView->topLevelItemCount(); ++i)
        n += SubtreeSize(NotifyTreeView->topLevelItem(i));
    for (const auto& top : arrived_) n += SubtreeSize(top.get());
    return n;
}

// On a 60 Hz display, whose frame is about 16.7 ms, the spacing is the 50 ms floor. Only a display
// frame longer than 50 ms would raise it.
qtbridge::Win32QueuePump::Budget TNotificationConsole::PumpBudget() {
    qtbridge::Win32QueuePump::Budget budget;
    budget.spacing = std::max(qtbridge::FramePacer::DisplayFrame(), kFloodFrame);
    budget.time = kFloodPass;
    return budget;
}

// BuildForm must run before FormCreate, because FormCreate calls UpdateNotificationCount, which
// writes to StatusBar1.
TNotificationConsole::TNotificationConsole(TTrayHandler* tray, pealix::BeepPort* beep,
                                           qtbridge::Win32QueuePump* pump, QWidget* parent)
    : QMainWindow(parent), tray_(tray), beep_(beep), pump_(pump) {
    setObjectName("TNotificationConsole");
    BuildForm();
    if (pump_) connect(pump_, &qtbridge::Win32QueuePump::passEnded, this, &TNotificationConsole::PassEnded);
    FormCreate();
}

// Releases the WinSNMP handles and the library, then saves the window's placement.
TNotificationConsole::~TNotificationConsole() { FormDestroy(); }

void TNotificationConsole::BuildForm() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(BuildButtonStrip(central));
    layout->addWidget(BuildTreeView(central), 1);
    setCentralWidget(central);
    BuildStatusBar();
    BuildPopupMenu();
}

QWidget* TNotificationConsole::BuildButtonStrip(QWidget* parent) {
    auto* strip = new QWidget(parent);
    // 41 is the 33-pixel buttons plus the 4-pixel top and bottom margins.
    strip->setFixedHeight(41);
    auto* buttons = new QHBoxLayout(strip);
    buttons->setContentsMargins(4, 4, 4, 4);
    auto button = [&](const char* name, const char* hint, const QIcon& icon) {
        auto* b = new QToolButton(strip);
        b->setObjectName(name);
        b->setAutoRaise(true);
        b->setToolTip(hint);
        b->setIcon(icon);
        b->setIconSize(QSize(24, 24));
        b->setFixedSize(33, 33);
        buttons->addWidget(b);
        return b;
    };
    SpeedButtonClearDiscoverListView =
        button("SpeedButtonClearDiscoverListView", "Clear notifications", pealix::ClearIcon());
    SpeedButtonAlarmAcknowledge =
        button("SpeedButtonAlarmAcknowledge", "Acknowledge notifications", pealix::AcknowledgeIcon());
    // The stretch keeps both buttons at the left edge when the window widens.
    buttons->addStretch();
    connect(SpeedButtonClearDiscoverListView, &QToolButton::clicked, this,
            &TNotificationConsole::SpeedButtonClearDiscoverListViewClick);
    connect(SpeedButtonAlarmAcknowledge, &QToolButton::clicked, this,
            &TNotificationConsole::SpeedButtonAlarmAcknowledgeClick);
    return strip;
}

QTreeWidget* TNotificationConsole::BuildTreeView(QWidget* parent) {
    NotifyTreeView = new QTreeWidget(parent);
    NotifyTreeView->setObjectName("NotifyTreeView");
    NotifyTreeView->setHeaderHidden(true);
    NotifyTreeView->setIndentation(19);
    // The tree is read-only: no trigger opens an editor.
    NotifyTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // One row height serves for all rows, so the view need not measure each row during a flood.
    NotifyTreeView->setUniformRowHeights(true);
    // The popup menu is opened from the mouse release that the viewport's event filter forwards,
    // not from a context menu event.
    NotifyTreeView->setContextMenuPolicy(Qt::NoContextMenu);
    FitColumnToRowsOnScreen();
    NotifyTreeView->viewport()->installEventFilter(this);
    return NotifyTreeView;
}

void TNotificationConsole::FitColumnToRowsOnScreen() {
    // The column follows the texts of the rows on screen, measured at most
    // twice a second (and after a scroll, expand or collapse): a measure on
    // every insert, or of a thousand rows off screen, costs more than the
    // inserts during a flood.
    NotifyTreeView->header()->setSectionResizeMode(QHeaderView::Interactive);
    // Without a stretched last section the column keeps its measured width, and a wider text
    // scrolls instead of being elided.
    NotifyTreeView->header()->setStretchLastSection(false);
    // A precision of 0 makes the measure consider only the rows in the visible area.
    NotifyTreeView->header()->setResizeContentsPrecision(0);
    widthTimer_ = new QTimer(this);
    widthTimer_->setSingleShot(true);
    widthTimer_->setInterval(500);
    connect(widthTimer_, &QTimer::timeout, this, [this] { NotifyTreeView->resizeColumnToContents(0); });
    // An expand or collapse measures on the next turn of the loop.
    auto fit = [this] { widthTimer_->start(0); };
    connect(NotifyTreeView, &QTreeWidget::itemExpanded, this, fit);
    connect(NotifyTreeView, &QTreeWidget::itemCollapsed, this, fit);
    // The timer is not restarted while it runs, so a steady scroll still measures once per
    // interval instead of postponing the measure for as long as the scrolling lasts.
    connect(NotifyTreeView->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (!widthTimer_->isActive()) widthTimer_->start();
    });
}

void TNotificationConsole::BuildStatusBar() {
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(true);
    setStatusBar(StatusBar1);
}

void TNotificationConsole::BuildPopupMenu() {
    PopupMenuNotifications = new QMenu(this);
    PopupMenuNotifications->setObjectName("PopupMenuNotifications");
    auto item = [&](const char* name, const char* text, void (TNotificationConsole::*handler)()) {
        QAction* a = PopupMenuNotifications->addAction(text);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    Expand1 = item("Expand1", "Expand", &TNotificationConsole::Expand1Click);
    Collapse1 = item("Collapse1", "Collapse", &TNotificationConsole::Collapse1Click);
    ExpandAll1 = item("ExpandAll1", "Expand All", &TNotificationConsole::ExpandAll1Click);
    CollapseAll1 = item("CollapseAll1", "Collapse All", &TNotificationConsole::CollapseAll1Click);
    PopupMenuNotifications->addSeparator();
    CopyFullTree1 = item("CopyFullTree1", "Copy Full Tree", &TNotificationConsole::CopyFullTree1Click);
    CopyDisplayed1 = item("CopyDisplayed1", "Copy Displayed Tree", &TNotificationConsole::CopyDisplayed1Click);
}

// levels_[k] holds the last node added at level k; index 0 is unused. Clearing the levels makes
// the next node start a new top. clicked_ is cleared because the nodes it could point at are gone.
// nodes_ is left for the caller.
void TNotificationConsole::ResetTreeState() {
    count_ = 0;
    levels_.fill(nullptr);
    lastLevel_ = 0;
    currentLevel_ = 1;
    clicked_ = nullptr;
}

void TNotificationConsole::FormCreate() {
    setWindowTitle("Quorvix Pealix Console");
    versionQuery_ = versionQueryLookup ? versionQueryLookup() : nullptr;
    LoadFormSettings();
    ResetTreeState();
    {
        TRegIniFile ini(pealix::kSettingsKey);
        maximum_ = pealix::MaximumNotifications(ini);
    }

    // When startup fails, FormCreate returns with started_ false and no session. The console then
    // never receives, and FormDestroy skips SnmpCleanup. session_ is still empty here, so the
    // error is asked for without a session.
    if (!SnmpStartup(&major_, &minor_, &level_, &translateMode_, &retransmitMode_)) {
        qtbridge::MessageBoxPort::Current().Information(
            this, QApplication::applicationDisplayName(),
            QString("SnmpStartup error : %1").arg(SnmpGetLastError(session_.get())));
        return;
    }
    started_ = true;
    g_console = this;
    // When allocation fails, window_ stays null and SnmpOpen is given a null window.
    if (allocateNotificationHandle("TNotificationConsoleWindow", "Quorvix Pealix Console", ConsoleWindowProc))
        window_ = notificationHandle();
    session_.reset(SnmpOpen(window_, kSnmpNotifyMessage));
    // started_ stays true on this path, so FormDestroy still calls SnmpCleanup.
    if (!session_) return;

    // A console that never receives must say so: the trap port may need
    // privilege or be held by another receiver.
    if (!SnmpRegister(session_.get(), 0, 0, 0, nullptr, SNMPAPI_ON)) {
        qtbridge::MessageBoxPort::Current().Information(
            this, QApplication::applicationDisplayName(),
            QString("SnmpRegister error : %1").arg(SnmpGetLastError(session_.get())));
    }

    entity1_.reset(SnmpStrToEntity(session_.get(), "0.0.0.0"));
    entity2_.reset(SnmpStrToEntity(session_.get(), "0.0.0.0"));
    std::string community;
    {
        TRegIniFile ini(pealix::kSettingsKey);
        community = pealix::ConsoleCommunity(ini);
    }
    // octets borrows community's bytes, and community lives to the end of FormCreate. An empty
    // community gives a length of 0.
    smiOCTETS octets{static_cast<smiUINT32>(community.size()),
                     reinterpret_cast<smiLPBYTE>(community.data())};
    context_.reset(SnmpStrToContext(session_.get(), &octets));
    for (HSNMP_ENTITY e : {entity1_.get(), entity2_.get()}) {
        SnmpSetRetry(e, 500);
        SnmpSetTimeout(e, 500);
    }
    SnmpSetRetransmitMode(SNMPAPI_ON);

    // Shows "0 SNMP notifications received." before anything arrives.
    UpdateNotificationCount();
    for (const char* module : kModules) MbkLoadModule(module);
    pealix::MibImageList();
}

void TNotificationConsole::FormDestroy() {
    // The session's handles before the session, the library last.
    context_.reset();
    entity1_.reset();
    entity2_.reset();
    session_.reset();
    // Pairs the one successful SnmpStartup with one SnmpCleanup.
    if (started_) SnmpCleanup();
    // Another console may hold g_console by now; that console's handle is left alone.
    if (started_ && g_console == this) {
        freeNotificationHandle();
        g_console = nullptr;
    }
    // A second call, from the destructor after an explicit one, skips SnmpCleanup and
    // freeNotificationHandle.
    started_ = false;
    window_ = nullptr;
    // The placement is saved even when startup failed.
    SaveFormSettings();
}

void TNotificationConsole::LoadFormSettings() {
    TRegIniFile ini(pealix::kSettingsKey);
    qtbridge::StoredGeometry stored;
    // The defaults place a first run at 20, 20 with a size of 400 by 200.
    stored.top = ini.ReadInteger(pealix::kStartupSection, "Top", 20);
    stored.left = ini.ReadInteger(pealix::kStartupSection, "Left", 20);
    stored.height = ini.ReadInteger(pealix::kStartupSection, "Height", 200);
    stored.width = ini.ReadInteger(pealix::kStartupSection, "Width", 400);
    qtbridge::PlaceWindow(*this, stored);
}

void TNotificationConsole::SaveFormSettings() {
    TRegIniFile ini(pealix::kSettingsKey);
    ini.WriteInteger(pealix::kStartupSection, "Top", y());
    ini.WriteInteger(pealix::kStartupSection, "Left", x());
    ini.WriteInteger(pealix::kStartupSection, "Width", width());
    ini.WriteInteger(pealix::kStartupSection, "Height", height());
}

// Refreshes the text so the dropped count is current whenever the console is shown.
void TNotificationConsole::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    UpdateNotificationCount();
}

void TNotificationConsole::closeEvent(QCloseEvent* event) {
    // With a tray the console only hides; without one, closing it is the
    // only way out, so it ends the program as Exit does.
    event->accept();
    // Without a tray handler at all, closing only hides the window. The application does not quit
    // when its last window closes.
    if (tray_ && !tray_->trayAvailable()) tray_->N31Click();
}

bool TNotificationConsole::eventFilter(QObject* watched, QEvent* event) {
    // The event is not consumed: the base class passes it on, so the view still selects the row.
    if (watched == NotifyTreeView->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        NotifyTreeViewMouseUp(mouse->button(), mouse->position().toPoint());
    }
    return QMainWindow::eventFilter(watched, event);
}

int64_t TNotificationConsole::lostCount() const {
    // The subtraction is unsigned, so a counter that wrapped still gives the right difference. For
    // example, 4294967290 at clear and 5 now gives 11.
    return session_ ? static_cast<int64_t>(QvSnmpGetLostCount(session_.get()) - lostAtClear_) : 0;
}

void TNotificationConsole::UpdateNotificationCount() {
    QString text = QString::number(count_) + " SNMP notifications received.";
    // For example "12 SNMP notifications received. 3 dropped."; the second sentence appears only
    // when something was lost.
    if (int64_t lost = lostCount(); lost > 0) text += QString(" %1 dropped.").arg(lost);
    StatusBar1->showMessage(text);
    if (tray_) tray_->SetTrayTip(QString("Quorvix Pealix (%1)").arg(count_));
}

void TNotificationConsole::AddNotificationNode(const std::string& text, bool withIcons, int image,
                                               int selectedImage, int overlay) {
    if (!withIcons) image = selectedImage = overlay = -1;
    // Clamped to 1 through 10, the highest index of levels_.
    const int level = std::clamp<int>(currentLevel_, 1, static_cast<int>(levels_.size()) - 1);
    auto* item = new NodeItem(image, selectedImage, overlay);
    item->setText(0, NodeText(text));

    QTreeWidgetItem* parent = nullptr;
    if (level > 1) {
        QTreeWidgetItem* sibling = levels_[static_cast<size_t>(level)];
        // Example: after a top, a level-2 node takes levels_[1] as parent. A second level-2 node
        // takes its sibling's parent. A level-3 node takes levels_[2]. A level-2 node after a
        // level-3 one goes back to the parent of the last level-2 node.
        parent = lastLevel_ < level || !sibling ? levels_[static_cast<size_t>(level - 1)] : sibling->parent();
    }
    // A deeper node with no parent, such as the first node after a reset, becomes a top.
    if (level == 1 || !parent) {
        arrived_.emplace_back(item);
        // A new top clears the deeper levels, so its children can never attach to the previous
        // notification.
        std::fill(levels_.begin() + 1, levels_.end(), nullptr);
    } else {
        parent->addChild(item);
    }
    levels_[static_cast<size_t>(level)] = item;
    lastLevel_ = static_cast<uint8_t>(level);
    ++nodes_;
    // While a notification is being built, its top waits in arrived_. Outside building, it enters
    // the view at once.
    if (!building_) EnterArrived();
}

// The oldest go first, whether they are in the tree already or arrived in
// this pass; the newest stays, however big.
void TNotificationConsole::Trim() {
    // For example, a maximum of 100 allows 2000 nodes.
    const int nodeBound = maximum_ * kNodesPerNotification;
    const int inTree = NotifyTreeView->topLevelItemCount();
    auto tops = [&] { return inTree - leaving_ + static_cast<int>(arrived_.size()); };
    // The loop stops at one top, so the newest notification always stays, however many nodes it
    // has.
    while (tops() > 1 && (tops() > maximum_ || nodes_ > nodeBound)) {
        // Tops already in the view are older than any arrival, so they are marked first. They stay
        // visible until EnterArrived removes them.
        if (leaving_ < inTree) {
            nodes_ -= SubtreeSize(NotifyTreeView->topLevelItem(leaving_++));
        } else {
            nodes_ -= SubtreeSize(arrived_.front().get());
            arrived_.pop_front();
        }
    }
}

void TNotificationConsole::EnterArrived() {
    if (leaving_ > 0) {
        // clicked_ is forgotten before the rows go, so it never points at a removed node.
        for (int i = 0; i < leaving_; ++i) ForgetClickedIn(NotifyTreeView->topLevelItem(i));
        NotifyTreeView->model()->removeRows(0, leaving_);
        leaving_ = 0;
    }
    if (arrived_.empty()) return;
    QList<QTreeWidgetItem*> entering;
    entering.reserve(static_cast<qsizetype>(arrived_.size()));
    // addTopLevelItems gives the view ownership, so the deque only releases its items.
    for (auto& top : arrived_) entering.append(top.release());
    arrived_.clear();
    NotifyTreeView->addTopLevelItems(entering);
    // The column is measured after the insert, unless a measure is already pending.
    if (!widthTimer_->isActive()) widthTimer_->start();
}

void TNotificationConsole::ForgetClickedIn(QTreeWidgetItem* removed) {
    if (clicked_ && Contains(removed, clicked_)) clicked_ = nullptr;
}

void TNotificationConsole::PassEnded() {
    EnterArrived();
    assert(nodes_ == CountNodes());
    const smiUINT32 lost = session_ ? QvSnmpGetLostCount(session_.get()) : 0;
    // A pass that showed nothing updates the status only when the lost count changed.
    if (shownSincePass_ == 0) {
        if (lost != lostShown_) UpdateNotificationCount();
        lostShown_ = lost;
        return;
    }
    // Otherwise the status, tip, beep, alert and popup run once for the whole pass.
    shownSincePass_ = 0;
    lostShown_ = lost;
    UpdateNotificationCount();
    if (!tray_) return;
    if (tray_->Beeponnotification1->isChecked() && beep_) beep_->Beep();
    tray_->SetAlert(true);
    if (tray_->Open1->isChecked()) tray_->PopupConsole();
}

// ---- tree commands

void TNotificationConsole::NotifyTreeViewMouseUp(Qt::MouseButton button, const QPoint& pos) {
    // Every release clears clicked_, so a left click forgets the last right-clicked node.
    clicked_ = nullptr;
    if (button != Qt::RightButton || NotifyTreeView->topLevelItemCount() == 0) return;
    // Expand and Collapse are enabled only when the click hit a row. The whole-tree commands stay
    // enabled.
    Expand1->setEnabled(false);
    Collapse1->setEnabled(false);
    if (QTreeWidgetItem* item = NotifyTreeView->itemAt(pos)) {
        clicked_ = item;
        Expand1->setEnabled(true);
        Collapse1->setEnabled(true);
        // Making the clicked row current lets Expand1Click scroll back to it.
        NotifyTreeView->setCurrentItem(item);
    }
    PopupMenuNotifications->popup(NotifyTreeView->viewport()->mapToGlobal(pos));
}

void TNotificationConsole::Expand1Click() {
    if (!clicked_) return;
    // Updates are off while a deep subtree expands, so the view repaints once at the end.
    NotifyTreeView->setUpdatesEnabled(false);
    SetExpandedDeep(clicked_, true);
    NotifyTreeView->setUpdatesEnabled(true);
    if (QTreeWidgetItem* selected = NotifyTreeView->currentItem()) NotifyTreeView->scrollToItem(selected);
}

void TNotificationConsole::Collapse1Click() {
    if (clicked_) SetExpandedDeep(clicked_, false);
}

void TNotificationConsole::ExpandAll1Click() { NotifyTreeView->expandAll(); }

void TNotificationConsole::CollapseAll1Click() { NotifyTreeView->collapseAll(); }

void TNotificationConsole::CopyFullTree1Click() { CopyTreeToClipboard(*NotifyTreeView, kCopyFull); }

void TNotificationConsole::CopyDisplayed1Click() { CopyTreeToClipboard(*NotifyTreeView, kCopyDisplayed); }

void TNotificationConsole::SpeedButtonClearDiscoverListViewClick() {
    // Arrivals not yet entered are deleted with the deque. leaving_ returns to 0 because clear
    // removes every top.
    arrived_.clear();
    leaving_ = 0;
    NotifyTreeView->clear();
    nodes_ = 0;
    ResetTreeState();
    // The dropped count starts again from zero, and lostShown_ matches it, so the next quiet pass
    // does not rewrite the status.
    if (session_) lostAtClear_ = lostShown_ = QvSnmpGetLostCount(session_.get());
    UpdateNotificationCount();
    if (tray_) tray_->SetAlert(false);
}

void TNotificationConsole::SpeedButtonAlarmAcknowledgeClick() {
    // Acknowledging only ends the tray's alert; the tree and the counts stay as they are.
    if (tray_) tray_->SetAlert(false);
}
