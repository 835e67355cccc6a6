// An information window: watches one agent. Every few seconds it walks four
// parts of the agent's MIB (the system group, the interface count, the
// interface descriptions and their administrative states) with GetNext
// requests on a session of its own, and when the walk is complete replaces
// its list of names and values. A lamp and six status panels show whether
// the agent answered, when the last poll succeeded and when the next starts.
//
// The main window opens these windows (up to 60) into the program-wide table
// InfoForms and lists them in its window menu. Everything runs on the
// user-interface thread.
#pragma once

#include <QWidget>

#include <stdint.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "snmpsession.h"

class QAction;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QTimer;
class QTreeWidget;

namespace treelume {

class SessionWindow;
class TInfoForm;
class TSemaphore;
class TStatusBar;

// The main window's table of information windows. `count` is the number of
// open windows whose start-up succeeded: a window raises it at its creation
// when its start-up worked and lowers it at its destruction only then, so
// the count always equals the windows open (one that failed never stays).
struct InfoFormTable {
    static constexpr int kSlots = 61;
    static constexpr int kMostWindows = 60;   // slot 60 stays free
    std::array<TInfoForm*, kSlots> forms{};  // the slots
    int32_t count = 0;

    void Clear() {
        forms.fill(nullptr);
        count = 0;
    }
};
extern InfoFormTable InfoForms;

class TInfoForm : public QWidget {
    Q_OBJECT
public:
    // One walked range: dotted start and stop OIDs.
    struct TQueryEntry {
        std::string start;
        std::string stop;
    };
    static constexpr int kQueryRoom = 6;
    static constexpr const char* kSettingsSection = "InfoForm";
    static constexpr const char* kFavoritesSection = "Info Favorites";
    static constexpr int kHistoryItems = 8;
    static constexpr int kPollingMin = 5;
    static constexpr int kPollingMax = 600;
    // The most bytes of a row's name and of its value text.
    static constexpr size_t kTextRoom = 500;
    // A poll keeps rows while their texts, with kRowCharge bytes for each
    // row, come to at most kPollBytes; then it is complete, its last row
    // saying that the list was cut.
    static constexpr size_t kPollBytes = 1 << 20;
    static constexpr size_t kRowCharge = 128;

    // Builds the window for `slot` of InfoForms and runs FormCreate (the
    // caller stores the window in the slot). Started() tells whether
    // WinSNMP started; a window that did not is to be destroyed.
    explicit TInfoForm(int slot);
    ~TInfoForm() override;   // runs FormDestroy

    // ---- handlers ----
    void FormCreate();
    void FormDestroy();
    void FormShow();
    void FormHide();
    void FormResize();
    void InfoTimerTimer();
    void CheckBoxPollClick();
    void ComboBoxRSnmpAgentClick();
    // Enter (13) commits the agent, polls it and is swallowed (key := 0).
    void ComboBoxRSnmpAgentKeyPress(char& key);
    void StatusBar1DrawPanel(TStatusBar* bar, int panel, const QRect& rect);
    // The session's message (0x402).
    void WMSnmpNotify(WPARAM wParam, LPARAM lParam);

    // ---- what the main window calls ----
    void SetBaseCaption(const QString& text) { baseCaption_ = text; }
    void SetAgent(const QString& address);
    // The agent stored for this slot, else the main window's agent.
    void LoadAgent();
    void EnablePolling();
    void DisablePolling();
    void WindowMenuClick();
    // The window-menu item the main window made for this window; the
    // window removes it from the menu and deletes it when destroyed.
    void SetMenuItem(QAction* item) { menuItem_ = item; }
    QAction* MenuItem() const { return menuItem_; }

    // ---- routines ----
    void LoadSettings();
    void SaveSettings();
    bool NextQueryRange();
    void SendFirstRequest();
    void SendNextRequest();
    // The window's own name and value texts of one binding, each cut to
    // kTextRoom bytes.
    static void FormatVarBind(const smiOID& oid, const smiVALUE& value, std::string& name, std::string& text);
    void UpdateCaption();
    bool StartWinSnmp();
    // False when the session is not open or the main window's retry and
    // time-out fields could not be read (its conversion box was shown).
    bool OpenEntities();
    void CloseSession();

    // ---- state ----
    int Slot() const { return slot_; }
    bool Started() const { return counted_; }
    const QString& BaseCaption() const { return baseCaption_; }
    int32_t PollCount() const { return pollCount_; }
    int32_t Countdown() const { return countdown_; }
    bool Idle() const { return entity_.idle != 0; }
    SnmpEntity& Entity() { return entity_; }
    const std::string& CurrentAgent() const { return currentAgent_; }
    // Null while the window is not shown.
    TSemaphore* Semaphore() const { return semaphore_; }

    // Tests make the start-up or SnmpOpen fail for windows made from then on.
    struct Faults {
        bool startup = false;
        bool open = false;
    };
    static Faults& FaultsForTests();

    // ---- controls (object names as here) ----
    QComboBox* ComboBoxRSnmpAgent = nullptr;
    QCheckBox* CheckBoxPoll = nullptr;
    // The polling interval's field and its arrows in one control.
    QSpinBox* UpDownPollingInterval = nullptr;
    QTreeWidget* InfoListView = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    QTimer* InfoTimer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
    void BindHandlers();
    void SetLamp(uint8_t state);
    void ClearForNewAgent();
    void SetMenuCaption(const QString& agent);
    void FitValueColumn();
    void PollEnded(WPARAM error);
    void RangeEnded();
    void PollComplete();
    void HandleReply(int32_t errorStatus, HSNMP_VBL list);
    // Keeps one row of the poll; false (the cut row kept too) once the
    // poll's rows pass kPollBytes.
    bool KeepRow(const smiOID& oid, const smiVALUE& value);
    void SetAgentBoxItems(const QStringList& items);
    QStringList AgentHistory() const;

    int slot_;
    QString baseCaption_;
    std::unique_ptr<SessionWindow> sessionWindow_;
    SnmpEntity entity_;
    std::vector<std::string> nameList_;
    std::vector<std::string> valueList_;
    size_t listedBytes_ = 0;     // what the lists are charged (kPollBytes)
    TSemaphore* semaphore_ = nullptr;
    std::string currentAgent_;
    QAction* menuItem_ = nullptr;
    int16_t pollingInterval_ = 10;
    int32_t pollCount_ = 0;
    int32_t countdown_ = 0;
    std::array<TQueryEntry, kQueryRoom> queries_;
    int32_t queryIndex_ = 0;
    int32_t queryCount_ = 0;
    bool counted_ = false;
    bool destroyed_ = false;
};

}  // namespace treelume
