// The query browser's main window: contact one SNMP agent, walk a part of
// its MIB with GetNext requests, show the replies and the traps that reach
// its session as lines of text; the MIB tree to pick the subtree from, the
// options, the agent history and the settings in the user's registry hive.
//
// Threads: the UI thread owns every browser window, its session and the
// information-window table (the ping blocks it); WinSNMP's receive thread
// only posts to the sessions' windows. No lock of its own.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QStringList>

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "snmpsession.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QRadioButton;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;

namespace qtbridge {
class LineView;
class Win32QueuePump;
}

namespace treelume {

class SessionWindow;
class TSemaphore;
class TStatusBar;

class TFormTL32 : public QMainWindow {
    Q_OBJECT
public:
    // The form's states (SetState).
    enum State : uint8_t {
        kInitializing = 0,
        kNotContacted = 1,
        kContacting = 2,
        kContacted = 3,
        kNotResponding = 4,
        kBrowsing = 5,
        kFinished = 6,
        kAborted = 7,
    };
    // Lines and characters (2 bytes each) the results memo holds; when it
    // is full the eleven oldest lines go.
    static constexpr int kResultCapacityLines = 30000;
    static constexpr int64_t kResultCapacityChars = 8 << 20;
    static constexpr int kResultDropLines = 11;
    static constexpr int kAgentHistoryItems = 8;
    // Printed lines reach the memo at most this much later (ms).
    static constexpr int kFlushDelayMs = 20;
    static constexpr const char* kSettingsKey = "SOFTWARE\\Quorvix\\Treelume\\1.0";
    static constexpr const char* kTitle = "Quorvix Treelume";

    // Builds the window and runs FormCreate. Printed lines are appended to
    // the memo together, at the end of a pass of `pump` or after a moment.
    explicit TFormTL32(qtbridge::Win32QueuePump* pump = nullptr, QWidget* parent = nullptr);
    ~TFormTL32() override;   // runs FormDestroy

    // ---- handlers ----
    void FormCreate();
    void FormDestroy();
    void StatusBar1DrawPanel(TStatusBar* bar, int panel, const QRect& rect);
    void SpeedButtonContactClick();
    void MenuContactClick() { SpeedButtonContactClick(); }
    void SpeedButtonQueryClick();
    void MenuBrowseClick() { SpeedButtonQueryClick(); }
    void SpeedButtonAbortClick();
    void MenuAbortClick() { SpeedButtonAbortClick(); }
    void SpeedButtonClearClick();
    void MenuClearResultsClick() { SpeedButtonClearClick(); }
    void SpeedButtonCopyClipboardClick();
    void MenuCopyResultsClick() { SpeedButtonCopyClipboardClick(); }
    void MemoBResultChange();
    void ButtonApplyOptionsClick();
    void ComboBoxRSnmpAgentClick();
    // Enter (13) commits the agent and is swallowed (key := 0).
    void ComboBoxRSnmpAgentKeyPress(char& key);
    void FormCloseQuery(bool& canClose);
    void Exit1Click();
    void About1Click();
    // Sends the ping series of the "Ping" page; blocks until it ends.
    void StartPingClick();
    // Opens an information window; on the discovery window's selected
    // agent while that window is asking (FormDiscover->Asking()).
    void SpeedButtonInfoClick();
    // Shows the discovery window and brings it to the front.
    void SpeedButtonDiscoverClick();
    // The information windows together: destroy, poll or not, arrange
    // (cascaded upward from the screen's bottom), minimise, restore, raise.
    void Closeall1Click();
    void RadioButtonPollNoClick();
    void RadioButtonPollYesClick();
    void Polling1Click();
    void Cascade1Click();
    void Cascade2Click();
    void MinimizeAll1Click();
    void MaximizaAll1Click();
    void MainToFront1Click();
    void MinimizedToFront1Click();
    void NormalToFront1Click();
    // Where the next arranged window goes.
    struct ArrangeCursor {
        int step, x, y, column;
    };
    void ArrangeInfoWindows(bool forward);
    void ArrangeInfoWindow(int slot, ArrangeCursor& cursor);
    // The retry count and time-out fields, read anew; the conversion box
    // and nothing when one is not a number.
    std::optional<EntityPolicy> ReadPolicy();

    // The session's message (0x401).
    void WMSnmpNotify(WPARAM wParam, LPARAM lParam);

    // ---- routines ----
    void SetState(uint8_t state);
    void WriteResult(const std::string& text);
    void WriteResultLine(const std::string& text) { WriteResult(text); }
    bool StartWinSnmp();
    // False when the option fields could not be read (nothing sent then).
    bool OpenSession();
    void CloseSession();
    bool SendContactRequest();
    bool SendQuery(SnmpEntity& entity, bool show);
    void FormatVarBind(const smiOID& oid, const smiVALUE& value);
    void FillMibTree();
    void LoadSettings();
    void SaveSettings();
    // One line into the ping results, the oldest lines going first so that
    // the memo stays below kPingMemoChars characters and kPingMemoLines lines.
    void PingWriteLn(const std::string& text);
    static constexpr int kPingMemoChars = 29000;
    static constexpr int kPingMemoLines = 500;

    // Appends the lines printed so far to the memo.
    void FlushResults();
    // The memo's lines, after a flush.
    QStringList ResultLines();

    uint8_t State() const { return state_; }
    int32_t QueryCount() const { return queryCount_; }
    const std::string& CurrentAgent() const { return currentAgent_; }
    SnmpEntity& Entity() { return entity_; }
    TSemaphore& Semaphore() { return *semaphore_; }
    HWND SessionHandle() const;

    // ---- controls (object names as here) ----
    QToolButton* SpeedButtonContact = nullptr;
    QToolButton* SpeedButtonQuery = nullptr;
    QToolButton* SpeedButtonAbort = nullptr;
    QToolButton* SpeedButtonCopyClipboard = nullptr;
    QToolButton* SpeedButtonClear = nullptr;
    QToolButton* SpeedButtonInfo = nullptr;
    QToolButton* SpeedButtonDiscover = nullptr;
    QWidget* PanelToolbar = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheetQuery = nullptr;
    QWidget* TabSheetPing = nullptr;
    QWidget* TabSheetOptions = nullptr;
    QComboBox* ComboBoxRSnmpAgent = nullptr;
    QCheckBox* CheckBoxBrowseAll = nullptr;
    QTreeWidget* MibTreeView = nullptr;
    qtbridge::LineView* MemoBResult = nullptr;
    QLineEdit* EditPingHost = nullptr;
    QPushButton* StartPing = nullptr;
    QLineEdit* EditPingBytes = nullptr;
    QLineEdit* EditPingRequests = nullptr;
    QLineEdit* EditPingTimeout = nullptr;
    QCheckBox* CheckBoxPingDontFragment = nullptr;
    QPlainTextEdit* MemoPingResults = nullptr;
    QLineEdit* EditManager = nullptr;
    QLineEdit* EditRetransmit = nullptr;
    QLineEdit* EditTimeout = nullptr;
    QLineEdit* EditCommunity = nullptr;
    QRadioButton* RadioButtonPollNo = nullptr;
    QRadioButton* RadioButtonPollYes = nullptr;
    QCheckBox* CheckBoxExitConfirmation = nullptr;
    QPushButton* ButtonApplyOptions = nullptr;
    TStatusBar* StatusBar1 = nullptr;

    QAction* New1 = nullptr;
    QAction* Closeall1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* MenuCopyResults = nullptr;
    QAction* MenuClearResults = nullptr;
    QAction* MenuContact = nullptr;
    QAction* MenuBrowse = nullptr;
    QAction* MenuAbort = nullptr;
    QAction* Discover1 = nullptr;
    QAction* Polling1 = nullptr;
    QAction* Newwindow1 = nullptr;
    QAction* Cascade1 = nullptr;
    QAction* Cascade2 = nullptr;
    QAction* MinimizeAll1 = nullptr;
    QAction* MaximizaAll1 = nullptr;
    QAction* MainToFront1 = nullptr;
    QAction* MinimizedToFront1 = nullptr;
    QAction* NormalToFront1 = nullptr;
    QAction* DiscoverWindow1 = nullptr;
    QMenu* InfoWindows = nullptr;
    QAction* CloseAll2 = nullptr;
    QAction* About1 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The discovery window reads the option fields as this window does.
    friend class TFormDiscover;
    void BindDiscoverHandlers();
    void PassEnded();
    void BuildForm();
    QWidget* BuildQueryPage();
    QWidget* BuildPingPage();
    QWidget* BuildOptionsPage();
    void BuildMenus();
    void BindHandlers();
    void BindWindowMenu();

    std::optional<smiUINT32> ReadNumberField(QLineEdit* field);
    // A signed decimal field; the conversion error box when it is none.
    std::optional<int32_t> ReadIntegerField(QLineEdit* field);
    void ConversionError(const QString& text);
    void FindStopBound(void* node);
    void HandleReply(int pduType, int32_t requestId, int errorStatus, HSNMP_VBL list);
    void PrintTrap(HSNMP_ENTITY source, HSNMP_VBL list);
    void SetAgentBoxItems(const QStringList& items);
    QStringList AgentHistory() const;

    qtbridge::Win32QueuePump* pump_;
    std::unique_ptr<SessionWindow> sessionWindow_;
    SnmpEntity entity_;
    TSemaphore* semaphore_ = nullptr;
    uint32_t localAddress_ = 0;
    uint8_t state_ = kInitializing;
    int32_t queryCount_ = 0;
    std::string currentAgent_;
    QStringList pendingLines_;
    bool flushScheduled_ = false;
    QElapsedTimer sinceFlush_;
    bool destroyed_ = false;
    HANDLE echoHandle_ = INVALID_HANDLE_VALUE;
};

// The program-wide windows.
extern TFormTL32* FormTL32;

}  // namespace treelume
