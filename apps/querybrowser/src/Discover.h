// The discovery window: finds SNMP agents in a range of IPv4 addresses and
// lists one row per reply; a double click asks the main window for an
// information window on the row's agent.
//
// A discovery sends one GetNext of the system group to every address of the
// range at once (request id 100 + its index), lists the replies as they come,
// and ends after a budget of retransmits x time-out hundredths of a second,
// counted on a 100 ms timer; its session is closed at the end or on Cancel.
// Everything runs on the user-interface thread: WinSNMP's replies come as
// the session window's message 0x401.
#pragma once

#include <QString>
#include <QWidget>

#include <stdint.h>

#include <array>
#include <memory>
#include <string>

#include "snmpsession.h"

class QComboBox;
class QProgressBar;
class QTimer;
class QToolButton;
class QTreeWidget;

namespace treelume {

class SessionWindow;
class TStatusBar;

// One address of the range: a request is out while it is active.
struct TSnmpEntityDescriptor {
    bool active = false;
    int32_t requestId = 0;
    std::string address;        // dotted
    HSNMP_ENTITY entity = 0;
};

class TFormDiscover : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTargets = 257;            // a range fills at most 256
    static constexpr int32_t kFirstRequestId = 100;
    static constexpr int kProgressMax = 80;
    static constexpr int kTickMs = 100;
    static constexpr int kHistoryItems = 8;
    static constexpr int kColumns = 6;
    // The most bytes of a row's value text.
    static constexpr size_t kValueRoom = 2012;

    // Builds the window and runs FormCreate; reads the main window's option
    // fields through FormTL32 whenever a discovery starts.
    explicit TFormDiscover(QWidget* parent = nullptr);
    ~TFormDiscover() override;   // runs FormDestroy

    // Set only while the window asks the main window for an information
    // window on the selected row's agent.
    bool Asking() const { return asking_; }
    // The "System Address" text of the selected row; empty without one.
    QString SelectedSystemAddress() const;

    // ---- handlers ----
    void FormCreate();
    void FormDestroy();
    void FormShow();
    void ComboBoxStartDiscoverClick();
    void ComboBoxStopDiscoverClick();
    // Enter (13) is swallowed (key := 0) and starts nothing.
    void ComboBoxStartDiscoverKeyPress(char& key);
    void ComboBoxStopDiscoverKeyPress(char& key);
    void StatusBar1DrawPanel(TStatusBar* bar, int panel, const QRect& rect);
    void SpeedButtonStartDiscoverClick();
    void SpeedButtonCancelDiscoverClick();
    void SpeedButtonClearDiscoverListViewClick();
    void DiscoverListViewDblClick();
    void Timer1Timer();
    // The session's message (0x401).
    void WMSnmpNotify(WPARAM wParam, LPARAM lParam);

    // ---- routines ----
    void LoadSettings();
    void SaveSettings();
    void UpdateProgress();
    void SendDiscoverRequest(HSNMP_ENTITY entity, int32_t requestId);
    bool StartWinSnmp();
    // False when the option fields could not be read.
    bool OpenEntities();
    void CloseSession();
    // The value text of a reply's binding, cut to kValueRoom bytes.
    std::string FormatValue(const smiVALUE& value) const;

    bool Running() const { return running_; }
    // Ticks of the wait; the budget is cut to 2,147,483,647 ticks.
    int32_t Budget() const { return budget_; }
    int32_t RemainingTicks() const { return remaining_; }
    int32_t RepliesListed() const { return replies_; }
    const std::array<TSnmpEntityDescriptor, kTargets>& Targets() const { return targets_; }
    const SnmpEntity& Entity() const { return entity_; }

    // ---- controls (object names as here) ----
    QToolButton* SpeedButtonStartDiscover = nullptr;
    QToolButton* SpeedButtonCancelDiscover = nullptr;
    QToolButton* SpeedButtonClearDiscoverListView = nullptr;
    QComboBox* ComboBoxStartDiscover = nullptr;
    QComboBox* ComboBoxStopDiscover = nullptr;
    QTreeWidget* DiscoverListView = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    QTimer* Timer1 = nullptr;
    QProgressBar* ProgressBar = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildForm();
    void BindHandlers();
    void HistoryClick(QComboBox* box, QString& previous);
    int MarkTargets();
    // False when the option fields could not be read (the rest not sent).
    bool SendRequests(int n);
    void StartWait();
    void SetProgress(int value);
    void ListReply(const TSnmpEntityDescriptor& target, HSNMP_VBL list);

    std::unique_ptr<SessionWindow> sessionWindow_;
    SnmpEntity entity_;
    std::array<TSnmpEntityDescriptor, kTargets> targets_;
    QString previousStart_;
    QString previousStop_;
    bool running_ = false;
    int32_t budget_ = 0;
    int32_t remaining_ = 0;
    int32_t replies_ = 0;
    bool asking_ = false;
    bool destroyed_ = false;
};

// The program-wide discovery window; null before ProgramStart makes it and
// after it is destroyed.
extern TFormDiscover* FormDiscover;

}  // namespace treelume
