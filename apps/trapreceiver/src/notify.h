// The notification console: the window that owns the trap receiver's WinSNMP
// session, turns every trap, SNMPv2 trap and inform into one top node of a
// read-only tree, counts them, and asks the tray handler to alert.
//
// Made hidden at program start; it lives until the program ends. WinSNMP
// posts each PDU to a hidden window of the win32 layer whose procedure runs
// WMSnmpNotify on the UI thread; the work that follows a notification
// (status text, tip, beep, alert, popup) runs once at the end of each pass of
// the queue pump, so a flood costs it once per pass. The notifications a
// pass takes enter the tree together at its end, and the oldest ones they
// push out leave it together: what the console shows between passes is the
// same as if each had entered alone.
//
// Threads: the UI thread owns the console, its session, the tree and the
// counts; WinSNMP's receive thread only posts to the session's window. No
// lock of its own.
//
// The tree keeps the newest notifications: at most "Maximum notifications"
// top nodes and twenty times that many nodes in all; the oldest go first.
#pragma once

#include <winsnmp/winsnmp.h>
#include <winsnmp/holders.h>

#include <qtbridge/win32queuepump.h>

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QStatusBar;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace pealix {
class BeepPort;
}

class TTrayHandler;

// Item data roles of a tree node's image, selected image and overlay index.
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kSelectedImageRole = Qt::UserRole + 2;
constexpr int kOverlayRole = Qt::UserRole + 3;

// The notification message given to SnmpOpen.
constexpr UINT kSnmpNotifyMessage = WM_USER + 2;

class TNotificationConsole : public QMainWindow {
    Q_OBJECT

public:
    // The protocol-version query of WinSNMP: 1 and the version (1, 2 or 3).
    using VersionQuery = SNMPAPI_STATUS (*)(HSNMP_ENTITY entity, smiLPUINT32 version);
    // How FormCreate finds the query; tests replace it. The default looks
    // "QvSnmpGetEntityVersion", then "SnmpGetEntityVersion", up in
    // "WSNMP32.DLL".
    static std::function<VersionQuery()> versionQueryLookup;

    // What the program's queue pump is given: passes at least a display
    // frame (and 50 ms) apart, so that a flood adds to the tree, lays it out
    // and paints it once a frame instead of once a notification; and passes
    // of at most 8 ms, so that a click during a flood waits for little.
    static qtbridge::Win32QueuePump::Budget PumpBudget();

    // `tray` and `beep` must outlive the console. With a `pump`, the work
    // after notifications runs at its pass ends; without, after each one.
    TNotificationConsole(TTrayHandler* tray, pealix::BeepPort* beep, qtbridge::Win32QueuePump* pump,
                         QWidget* parent = nullptr);
    ~TNotificationConsole() override;

    // Handlers.
    void FormCreate();
    void FormDestroy();
    void SpeedButtonClearDiscoverListViewClick();
    void SpeedButtonAlarmAcknowledgeClick();
    void NotifyTreeViewMouseUp(Qt::MouseButton button, const QPoint& pos);
    void Expand1Click();
    void Collapse1Click();
    void ExpandAll1Click();
    void CollapseAll1Click();
    void CopyFullTree1Click();
    void CopyDisplayed1Click();

    // Operations.
    void WMSnmpNotify(WPARAM wParam, LPARAM lParam);
    void AddNotificationNode(const std::string& text, bool withIcons, int image = -1, int selectedImage = -1,
                             int overlay = -1);
    void UpdateNotificationCount();
    void LookupSpecificTrap(uint32_t specific, std::vector<std::string>& lines);
    void LoadFormSettings();
    void SaveFormSettings();

    // What tests and the program read.
    HSNMP_SESSION session() const { return session_.get(); }
    int64_t notificationCount() const { return count_; }
    // Notifications WinSNMP could not hand over since the last clear.
    int64_t lostCount() const;
    int maximumNotifications() const { return maximum_; }
    int nodeCount() const { return nodes_; }
    QTreeWidgetItem* clickedNode() const { return clicked_; }

    QToolButton* SpeedButtonClearDiscoverListView = nullptr;
    QToolButton* SpeedButtonAlarmAcknowledge = nullptr;
    QTreeWidget* NotifyTreeView = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QMenu* PopupMenuNotifications = nullptr;
    QAction* Expand1 = nullptr;
    QAction* Collapse1 = nullptr;
    QAction* ExpandAll1 = nullptr;
    QAction* CollapseAll1 = nullptr;
    QAction* CopyFullTree1 = nullptr;
    QAction* CopyDisplayed1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Notification;

    // A notification's nodes never take more than this share of the tree's.
    static constexpr int kNodesPerNotification = 20;
    static int SubtreeSize(const QTreeWidgetItem* item);
    // For asserts: what nodes_ must say, counted from the tree (but the tops
    // that are to leave) and the pass's arrivals.
    int CountNodes() const;

    // The form's controls, built in this order: the button strip and the
    // tree in the central widget, the status bar, the tree's popup menu.
    void BuildForm();
    QWidget* BuildButtonStrip(QWidget* parent);
    QTreeWidget* BuildTreeView(QWidget* parent);
    void FitColumnToRowsOnScreen();
    void BuildStatusBar();
    void BuildPopupMenu();
    void ResetTreeState();
    void PassEnded();
    void Trim();
    void EnterArrived();
    void ForgetClickedIn(QTreeWidgetItem* removed);
    void ShowNotification(Notification& n);
    void AddTitle(Notification& n);
    void AddDetails(Notification& n);
    void AddBindings(Notification& n);
    std::string AddressLine(HSNMP_ENTITY entity) const;
    uint32_t QueryVersion(HSNMP_ENTITY entity) const;

    TTrayHandler* tray_;
    pealix::BeepPort* beep_;
    qtbridge::Win32QueuePump* pump_;
    VersionQuery versionQuery_ = nullptr;

    // What SnmpStartup reports; kept, not used further.
    smiUINT32 major_ = 0, minor_ = 0, level_ = 0, translateMode_ = 0, retransmitMode_ = 0;
    bool started_ = false;
    HWND window_ = nullptr;
    qvsnmp::ScopedSession session_;
    qvsnmp::ScopedEntity entity1_, entity2_;
    qvsnmp::ScopedContext context_;

    int64_t count_ = 0;
    smiUINT32 lostAtClear_ = 0;
    smiUINT32 lostShown_ = 0;
    int shownSincePass_ = 0;
    int maximum_ = 0;
    int nodes_ = 0;
    std::array<QTreeWidgetItem*, 11> levels_{};
    uint8_t currentLevel_ = 1;
    uint8_t lastLevel_ = 0;
    QTreeWidgetItem* clicked_ = nullptr;
    QTimer* widthTimer_ = nullptr;
    // The pass's notifications, each built whole under building_, wait in
    // arrived_, and leaving_ of the tree's oldest top nodes are to go, both
    // until the pass ends: one insertion and one removal for the view per
    // pass, not one per node or per notification. nodes_ counts what the
    // tree holds after that.
    bool building_ = false;
    std::deque<std::unique_ptr<QTreeWidgetItem>> arrived_;
    int leaving_ = 0;
};
