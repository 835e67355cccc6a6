// The information window: its form, creation and destruction, the poll with
// its ranges and replies, the captions and the settings.
#include "Info.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <qtbridge/messageboxport.h>
#include <qtbridge/screenfit.h>
#include <registry/inifile.h>
#include <valuetext.h>

#include "combopick.h"
#include "Semaph.h"
#include "Treelume.h"
#include "sessionwindow.h"
#include "statusbar.h"

namespace treelume {

// Drives an information window on one SNMP agent. Each poll walks four OID ranges with one GetNext
// at a time, gathers names and values in two lists, and replaces the list view's rows with them
// only when the walk ends. A one-second timer counts the polling interval down while no walk runs
// (entity_.idle), then starts the next walk. Replies come through the session window into
// WMSnmpNotify, where HandleReply asks again, moves to the next range or finishes. A lamp in
// status panel 0, and the caption while minimised, show the poll state. Each window counts itself
// in InfoForms after a good WinSNMP start-up and uncounts itself in FormDestroy; a real hide
// deletes the window.
InfoFormTable InfoForms;

namespace {

constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 360;
// The width of the name column when the settings hold no "NameWidth"; the value column takes the
// rest.
constexpr int kDefaultNameWidth = 150;
// Seconds between polls when the settings hold no "PollingInterval".
constexpr int kDefaultInterval = 10;
// Pixels left free beside the value column, so its right edge stays inside the view.
constexpr int kValueColumnMargin = 5;

// The four ranges of a poll.
const TInfoForm::TQueryEntry kPollRanges[] = {
    {"1.3.6.1.2.1.1", "1.3.6.1.2.1.2"},              // the system group
    {"1.3.6.1.2.1.2", "1.3.6.1.2.1.2.2"},            // ifNumber
    {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.3"},  // ifDescr
    {"1.3.6.1.2.1.2.2.1.7", "1.3.6.1.2.1.2.2.1.8"},  // ifAdminStatus
};

// The list view's names can be edited in place, its values not.
class ReadOnlyColumn : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // With no editor for column 1, only names can be edited, even though PollComplete makes every
    // row editable.
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override {
        return nullptr;
    }
};

// The time of day in the system's form.
QString TimeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r writes into the local struct, so no shared static buffer is used.
    localtime_r(&now, &local);
    char text[64] = {};
    // %X gives the locale's time format; 64 bytes is ample for it.
    std::strftime(text, sizeof text, "%X", &local);
    return QString::fromLocal8Bit(text);
}

std::vector<smiUINT32> DottedOid(const std::string& dotted) {
    smiOID oid{0, nullptr};
    // A text that does not parse gives an empty vector.
    if (SnmpStrToOid(dotted.c_str(), &oid) == SNMPAPI_FAILURE) return {};
    // The sub-ids are copied before the descriptor is freed, so the vector owns its data.
    std::vector<smiUINT32> subids(oid.ptr, oid.ptr + oid.len);
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
    return subids;
}

}  // namespace

TInfoForm::Faults& TInfoForm::FaultsForTests() {
    // A single function-static instance, made on first use and shared by every window.
    static Faults faults;
    return faults;
}

// A null parent makes each information window a top-level window of its own; slot_ numbers it in
// captions and settings keys.
TInfoForm::TInfoForm(int slot) : QWidget(nullptr), slot_(slot) {
    // Closing the main window ends the program, whatever else is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    BuildForm();
    BindHandlers();
    FormCreate();
}

TInfoForm::~TInfoForm() {
    if (!destroyed_) FormDestroy();
    // Hiding the widget from here on moves the focus: nothing may reach the
    // handlers of a window that is going.
    ComboBoxRSnmpAgent->removeEventFilter(this);
    if (ComboBoxRSnmpAgent->lineEdit()) ComboBoxRSnmpAgent->lineEdit()->removeEventFilter(this);
    ComboBoxRSnmpAgent->disconnect(this);
    CheckBoxPoll->disconnect(this);
}

// ---- the form ----

void TInfoForm::BuildForm() {
    setObjectName(QStringLiteral("InfoForm"));
    setWindowTitle(QStringLiteral("Info"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* strip = new QWidget(this);
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(4, 3, 4, 3);
    ComboBoxRSnmpAgent = new QComboBox(strip);
    ComboBoxRSnmpAgent->setObjectName(QStringLiteral("ComboBoxRSnmpAgent"));
    ComboBoxRSnmpAgent->setEditable(true);
    ComboBoxRSnmpAgent->setInsertPolicy(QComboBox::NoInsert);
    ComboBoxRSnmpAgent->setMaxVisibleItems(kHistoryItems);
    ComboBoxRSnmpAgent->setMinimumWidth(130);
    ComboBoxRSnmpAgent->setEditText(QStringLiteral("0.0.0.0"));
    CheckBoxPoll = new QCheckBox(QStringLiteral("Polling"), strip);
    CheckBoxPoll->setObjectName(QStringLiteral("CheckBoxPoll"));
    CheckBoxPoll->setChecked(true);
    UpDownPollingInterval = new QSpinBox(strip);
    UpDownPollingInterval->setObjectName(QStringLiteral("UpDownPollingInterval"));
    UpDownPollingInterval->setRange(kPollingMin, kPollingMax);
    UpDownPollingInterval->setValue(kDefaultInterval);
    UpDownPollingInterval->setWrapping(false);
    stripLayout->addWidget(ComboBoxRSnmpAgent, 1);
    stripLayout->addWidget(CheckBoxPoll);
    stripLayout->addSpacing(6);
    stripLayout->addWidget(new QLabel(QStringLiteral("Polling interval"), strip));
    stripLayout->addWidget(UpDownPollingInterval);
    layout->addWidget(strip);
    auto* bevel = new QFrame(this);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    layout->addWidget(bevel);

    InfoListView = new QTreeWidget(this);
    InfoListView->setObjectName(QStringLiteral("InfoListView"));
    InfoListView->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value")});
    InfoListView->setRootIsDecorated(false);
    InfoListView->setUniformRowHeights(true);
    // A selected row's name can be edited with a click or the edit key; the delegate on column 1
    // blocks the value.
    InfoListView->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    InfoListView->setItemDelegateForColumn(1, new ReadOnlyColumn(InfoListView));
    InfoListView->header()->setStretchLastSection(false);
    layout->addWidget(InfoListView, 1);

    StatusBar1 = new TStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    // Panel 0 holds the lamp, 1 the countdown, 2 the agent, 3 the community, 4 the poll count and
    // 5 the last query or poll time.
    StatusBar1->SetPanels({{50, QString(), false}, {30, QString(), false}, {100, QString(), false},
                           {50, QString(), false}, {50, QString(), false}, {-1, QString(), false}});
    layout->addWidget(StatusBar1);

    InfoTimer = new QTimer(this);
    InfoTimer->setObjectName(QStringLiteral("InfoTimer"));
    // One-second ticks: InfoTimerTimer takes one from countdown_ per tick, so the interval spin
    // box counts in seconds.
    InfoTimer->setInterval(1000);
}

void TInfoForm::BindHandlers() {
    connect(InfoTimer, &QTimer::timeout, this, [this] { InfoTimerTimer(); });
    // Setting the box from code runs the handler as a click does.
    connect(CheckBoxPoll, &QCheckBox::toggled, this, [this] { CheckBoxPollClick(); });
    ConnectPick(ComboBoxRSnmpAgent, this, [this] { ComboBoxRSnmpAgentClick(); });
    ComboBoxRSnmpAgent->installEventFilter(this);
    if (ComboBoxRSnmpAgent->lineEdit()) ComboBoxRSnmpAgent->lineEdit()->installEventFilter(this);
    StatusBar1->SetOnDrawPanel(
        [this](TStatusBar* bar, int panel, const QRect& rect) { StatusBar1DrawPanel(bar, panel, rect); });
}

bool TInfoForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        (watched == ComboBoxRSnmpAgent || watched == ComboBoxRSnmpAgent->lineEdit())) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter and Return both go to the key handler as '\r'; it starts a poll for the typed
        // agent and sets the key to 0, which swallows it.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            char c = '\r';
            ComboBoxRSnmpAgentKeyPress(c);
            if (c == 0) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Minimising and restoring send shows and hides of their own: only a real
// show and close count.
void TInfoForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TInfoForm::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // destroyed_ keeps a hide during destruction from running FormHide and queuing a second
    // deletion.
    if (!event->spontaneous() && !destroyed_) FormHide();
}

void TInfoForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

// Minimising and restoring change no size here, yet the caption follows them.
void TInfoForm::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) FormResize();
}

// ---- creation, showing, hiding, destruction ----

void TInfoForm::FormCreate() {
    InfoTimer->stop();
    entity_ = SnmpEntity{};
    // Starting from a random id, along with the lowest accepted id, keeps this window's ids apart
    // from another window's.
    entity_.lastRequestId = RandomRequestId();
    entity_.lowestAcceptedRequestId = entity_.lastRequestId;
    nameList_.clear();
    valueList_.clear();
    LoadSettings();
    sessionWindow_ = std::make_unique<SessionWindow>(kInfoSessionMessage,
                                                     [this](WPARAM w, LPARAM l) { WMSnmpNotify(w, l); });
    // counted_ records the increment, so FormDestroy decrements and runs SnmpCleanup only for a
    // window whose start-up succeeded. A failed start shows an error, but the program goes on.
    if (StartWinSnmp()) {
        counted_ = true;
        ++InfoForms.count;
    } else {
        qtbridge::MessageBoxPort::Current().Error(this, QLatin1String(TFormTL32::kTitle),
                                                  QStringLiteral("Could not initialize MIB-info WinSnmp! Terminating..."));
    }
}

bool TInfoForm::StartWinSnmp() {
    auto box = [this](const std::string& text) {
        qtbridge::MessageBoxPort::Current().Information(this, QLatin1String(TFormTL32::kTitle),
                                                        QString::fromStdString(text));
    };
    // The test switch reports an allocation error and fails, without calling WinSNMP.
    if (FaultsForTests().startup) {
        box("SnmpStartup error : " + std::to_string(SNMPAPI_ALLOC_ERROR));
        return false;
    }
    return treelume::StartWinSnmp(entity_.session, kChildWindowStartup, {}, box);
}

void TInfoForm::FormShow() {
    // A new lamp is made on every show and deleted by FormHide. SetLamp and StatusBar1DrawPanel
    // check for null because the lamp does not exist outside that span.
    semaphore_ = new TSemaphore(this);
    semaphore_->SetSemaphoreState(SEM_IDLE);
    semaphore_->SetBackColor(palette().color(QPalette::Window));
    StatusBar1->PanelAt(0).ownerDrawn = true;
    FitValueColumn();
    // An empty agent box takes the main window's agent text.
    if (ComboBoxRSnmpAgent->currentText().isEmpty() && FormTL32)
        ComboBoxRSnmpAgent->setEditText(FormTL32->ComboBoxRSnmpAgent->currentText());
    currentAgent_ = ComboBoxRSnmpAgent->currentText().toStdString();
    // pollingInterval_ comes from LoadSettings; setting the spin box shows the stored interval.
    UpDownPollingInterval->setValue(pollingInterval_);
    pollCount_ = 0;
    // A countdown of 0 makes the first timer tick poll at once; idle = 1 marks no walk in
    // progress.
    countdown_ = 0;
    entity_.idle = 1;
    entity_.window = sessionWindow_->Handle();
    entity_.message = kInfoSessionMessage;
    // An existing session is kept; the test switch stops one from opening.
    if (!entity_.session && !FaultsForTests().open) entity_.session = SnmpOpen(entity_.window, entity_.message);
    // Without a session nothing can be sent: the lamp says so from now on.
    if (!entity_.session) SetLamp(SEM_ERROR);
    if (FormTL32) {
        entity_.managerAddress = FormTL32->EditManager->text().toStdString();
        entity_.communityText = FormTL32->EditCommunity->text().toStdString();
    }
    entity_.agentAddress = currentAgent_;
    // The community octets are a copy of the community text read just above.
    entity_.communityOctets = entity_.communityText;
    // If the options cannot be read, polling is not started.
    if (!OpenEntities()) return;
    // Starts or stops polling to match the check box, which BuildForm checks by default.
    CheckBoxPollClick();
}

// The window goes once the running handler has returned; replies and paints
// until then find no lamp.
void TInfoForm::FormHide() {
    InfoTimer->stop();
    delete semaphore_;
    semaphore_ = nullptr;
    deleteLater();
}

void TInfoForm::FormDestroy() {
    destroyed_ = true;
    // The timer stops before the session closes, so no tick reaches a closed session. Settings are
    // saved before the session window goes.
    InfoTimer->stop();
    CloseSession();
    ReleaseCurrentOid(entity_);
    nameList_.clear();
    valueList_.clear();
    InfoListView->clear();
    SaveSettings();
    if (counted_) {
        counted_ = false;
        --InfoForms.count;
        // Every start-up is matched, so the main window's clean-up ends WinSNMP.
        SnmpCleanup();
    }
    // Once the count drops below the limit, the main window's Info button is enabled again.
    if (FormTL32 && InfoForms.count < InfoFormTable::kMostWindows) FormTL32->SpeedButtonInfo->setEnabled(true);
    // Clears every slot of the table that still points here, so no stale pointer stays behind.
    for (TInfoForm*& held : InfoForms.forms)
        if (held == this) held = nullptr;
    if (menuItem_) {
        // The window's action is removed from the main window's window menu and then deleted.
        if (FormTL32) FormTL32->InfoWindows->removeAction(menuItem_);
        delete menuItem_;
        menuItem_ = nullptr;
    }
    delete semaphore_;
    semaphore_ = nullptr;
    sessionWindow_.reset();
}

// ---- settings ----

void TInfoForm::LoadSettings() {
    TRegIniFile ini(TFormTL32::kSettingsKey);
    // Only the size is stored: the system places a new window.
    qtbridge::PlaceWindow(*this,
                          {x(), y(), ini.ReadInteger(kSettingsSection, "Width", kDefaultWidth),
                           ini.ReadInteger(kSettingsSection, "Height", kDefaultHeight)},
                          qtbridge::Placement::SizeOnly);
    // The name column's width is stored; FitValueColumn gives the value column the rest.
    InfoListView->setColumnWidth(0, ini.ReadInteger(kSettingsSection, "NameWidth", kDefaultNameWidth));
    FitValueColumn();
    // The stored interval is kept here until FormShow puts it into the spin box.
    pollingInterval_ = static_cast<int16_t>(ini.ReadInteger(kSettingsSection, "PollingInterval", kDefaultInterval));
    // Key "0" is the agent last shown; keys "1" to "8" hold the history, with empty and duplicate
    // entries (case-sensitive) skipped.
    ComboBoxRSnmpAgent->setEditText(QString::fromStdString(ini.ReadString(kFavoritesSection, "0", "0.0.0.0")));
    QStringList history;
    for (int i = 1; i <= kHistoryItems; ++i) {
        QString item = QString::fromStdString(ini.ReadString(kFavoritesSection, std::to_string(i), ""));
        if (!item.isEmpty() && !history.contains(item, Qt::CaseSensitive)) history << item;
    }
    SetAgentBoxItems(history);
}

void TInfoForm::SaveSettings() {
    TRegIniFile ini(TFormTL32::kSettingsKey);
    // Numbers are written as text, under the same section LoadSettings reads.
    auto number = [&](const char* ident, int value) { ini.WriteString(kSettingsSection, ident, std::to_string(value)); };
    number("Top", y());
    number("Left", x());
    number("Width", width());
    number("Height", height());
    number("NameWidth", InfoListView->columnWidth(0));
    number("ValueWidth", InfoListView->columnWidth(1));
    number("PollingInterval", UpDownPollingInterval->value());
    const std::string agent = ComboBoxRSnmpAgent->currentText().toStdString();
    ini.WriteString(kFavoritesSection, "0", agent);
    // The agent is also stored under "Info <slot>", so LoadAgent restores the agent per slot.
    ini.WriteString(kFavoritesSection, "Info " + std::to_string(slot_), agent);
    const QStringList history = AgentHistory();
    // History entries go to keys 1 up to the box's count, in list order.
    for (qsizetype i = 0; i < history.size(); ++i)
        ini.WriteString(kFavoritesSection, std::to_string(i + 1), history[i].toStdString());
}

void TInfoForm::FitValueColumn() {
    // At a view width of 480 and a name width of 150, the value column gets 480 - 150 - 5 = 325
    // pixels.
    InfoListView->setColumnWidth(1, InfoListView->width() - InfoListView->columnWidth(0) - kValueColumnMargin);
}

QStringList TInfoForm::AgentHistory() const { return ComboItems(ComboBoxRSnmpAgent); }

void TInfoForm::SetAgentBoxItems(const QStringList& items) { SetComboItems(ComboBoxRSnmpAgent, items); }

// ---- the session ----

bool TInfoForm::OpenEntities() {
    // Without a session, true lets the caller go on; SetLamp already shows the error.
    if (!entity_.session) return true;
    return treelume::OpenEntities(entity_, []() -> std::optional<EntityPolicy> {
        if (!FormTL32) return std::nullopt;
        return FormTL32->ReadPolicy();
    });
}

void TInfoForm::CloseSession() { treelume::CloseSession(entity_, CloseStyle::OpenHandles); }

// ---- the agent ----

void TInfoForm::SetMenuCaption(const QString& agent) {
    // Nothing changes until a menu item is attached; the caption is the window title, two spaces
    // and the agent.
    if (menuItem_) menuItem_->setText(windowTitle() + "  " + agent);
}

void TInfoForm::SetAgent(const QString& address) {
    ComboBoxRSnmpAgent->setEditText(address);
    entity_.agentAddress = address.toStdString();
    currentAgent_ = entity_.agentAddress;
    SetMenuCaption(address);
}

void TInfoForm::LoadAgent() {
    TRegIniFile ini(TFormTL32::kSettingsKey);
    // "0" marks a slot with no stored agent, which falls back to the main window's agent text.
    QString agent = QString::fromStdString(ini.ReadString(kFavoritesSection, "Info " + std::to_string(slot_), "0"));
    if (agent == QLatin1String("0") && FormTL32) agent = FormTL32->ComboBoxRSnmpAgent->currentText();
    SetAgent(agent);
}

void TInfoForm::ClearForNewAgent() {
    pollCount_ = 0;
    SetLamp(SEM_IDLE);
    InfoListView->clear();
    // Clears panels 1 to 5; panel 0 holds the lamp and keeps it.
    for (int panel = 1; panel <= 5; ++panel) StatusBar1->SetPanelText(panel, QString());
}

void TInfoForm::ComboBoxRSnmpAgentClick() {
    ClearForNewAgent();
    const QString text = ComboBoxRSnmpAgent->currentText();
    // The entity gets the new address before OpenEntities, so the next poll goes to it.
    entity_.agentAddress = text.toStdString();
    if (!OpenEntities()) return;
    CheckBoxPollClick();
    SetMenuCaption(text);
    // currentAgent_ still holds the agent in use before this pick. It joins the top of the
    // history, capped at kHistoryItems, and is only then replaced by the new text.
    const QString previous = QString::fromStdString(currentAgent_);
    QStringList history = AgentHistory();
    if (!previous.isEmpty() && !history.contains(previous, Qt::CaseSensitive)) {
        history.prepend(previous);
        while (history.size() > kHistoryItems) history.removeLast();
        SetAgentBoxItems(history);
    }
    currentAgent_ = text.toStdString();
}

void TInfoForm::ComboBoxRSnmpAgentKeyPress(char& key) {
    if (key != '\r') return;
    ClearForNewAgent();
    ComboBoxRSnmpAgentClick();
    // setChecked runs CheckBoxPollClick through toggled only when the box was unchecked; the
    // explicit call restarts polling either way.
    CheckBoxPoll->setChecked(true);
    CheckBoxPollClick();
    key = 0;
}

// ---- polling ----

void TInfoForm::EnablePolling() {
    // The poll count restarts. setChecked runs CheckBoxPollClick through toggled only when the box
    // changes state.
    pollCount_ = 0;
    CheckBoxPoll->setChecked(true);
}

void TInfoForm::DisablePolling() { CheckBoxPoll->setChecked(false); }

void TInfoForm::CheckBoxPollClick() {
    // countdown_ = 0 makes the tick below poll at once, since its decrement gives -1. idle = 1
    // lets that tick start a walk even if one was out.
    countdown_ = 0;
    entity_.idle = 1;
    if (CheckBoxPoll->isChecked()) {
        SetLamp(SEM_WORKING);
        StatusBar1->SetPanelText(4, QString());
        InfoTimer->start();
        InfoTimerTimer();
    } else {
        InfoTimer->stop();
        SetLamp(SEM_IDLE);
        StatusBar1->SetPanelText(1, QString());
        UpdateCaption();
    }
}

void TInfoForm::InfoTimerTimer() {
    // While a walk runs, ticks do nothing, so the countdown pauses until the walk ends.
    if (!entity_.idle) return;
    // With an interval of 10, a poll sets countdown_ to 10; later idle ticks show 9 down to 1, and
    // the tick that reaches 0 polls again.
    if (--countdown_ > 0) {
        StatusBar1->SetPanelText(1, QString::number(countdown_));
        UpdateCaption();
        return;
    }
    countdown_ = UpDownPollingInterval->value();
    // Without open entities, no walk starts; the countdown has been reset, so the next attempt is
    // a full interval later.
    if (!entity_.open) return;
    // The ranges are copied into queries_ on each poll, and the walk starts at the first one.
    std::copy(std::begin(kPollRanges), std::end(kPollRanges), queries_.begin());
    queryIndex_ = 0;
    queryCount_ = static_cast<int32_t>(std::size(kPollRanges));
    NextQueryRange();
    StatusBar1->SetPanelText(1, QStringLiteral("..."));
    StatusBar1->SetPanelText(2, QString::fromStdString(entity_.agentAddress));
    StatusBar1->SetPanelText(3, QString::fromStdString(entity_.communityText));
    nameList_.clear();
    valueList_.clear();
    listedBytes_ = 0;
    // The lamp goes from no-response to working, or from success to success-working; other states
    // are kept.
    if (semaphore_ && semaphore_->SemaphoreState() == SEM_STOP) SetLamp(SEM_WORKING);
    if (semaphore_ && semaphore_->SemaphoreState() == SEM_GO) SetLamp(SEM_GO_WORKING);
    UpdateCaption();
    // idle = 0 marks the walk as running; the replies and PollEnded set it back.
    entity_.idle = 0;
    SendFirstRequest();
}

bool TInfoForm::NextQueryRange() {
    // A range beyond the table's count or its room is refused; the caller then ends the walk.
    if (queryIndex_ >= queryCount_ || queryIndex_ >= kQueryRoom) return false;
    const TQueryEntry& entry = queries_[queryIndex_];
    SetCurrentOid(entity_, entry.start.c_str());
    // An empty stop vector results when the stop text does not parse.
    entity_.stopOid = DottedOid(entry.stop);
    return true;
}

void TInfoForm::SendFirstRequest() {
    SendHooks hooks;
    // Once the PDU is made, the lowest accepted id moves up to the new request's id.
    hooks.pduMade = [this] { entity_.lowestAcceptedRequestId = entity_.lastRequestId; };
    // A request that cannot go out gets no answer: the poll ends as on a time-out.
    if (!SendGetNext(entity_, hooks)) PollEnded(SNMPAPI_TL_TIMEOUT);
}

void TInfoForm::SendNextRequest() {
    if (!SendGetNext(entity_)) PollEnded(SNMPAPI_TL_TIMEOUT);
}

// ---- replies ----

void TInfoForm::WMSnmpNotify(WPARAM wParam, LPARAM lParam) {
    if (!entity_.open) return;
    if (wParam != 0) {
        // An error notification carries the failed request's id in lParam; only an error for the
        // request last sent ends the poll.
        if (static_cast<int32_t>(lParam) == entity_.lastRequestId) PollEnded(wParam);
        return;
    }
    ReceivedMessage m;
    if (SnmpRecvMsg(entity_.session, m.source.out(), m.destination.out(), m.context.out(), m.pdu.out()) !=
        SNMPAPI_SUCCESS) {
        // A failed receive ends the poll with WinSNMP's last error for the session.
        PollEnded(SnmpGetLastError(entity_.session));
        return;
    }
    smiINT type = 0, errorStatus = 0, errorIndex = 0;
    smiINT32 requestId = 0;
    if (SnmpGetPduData(m.pdu.get(), &type, &requestId, &errorStatus, &errorIndex, m.list.out()) != SNMPAPI_SUCCESS)
        return;
    // Ids wrap, so only the answer to the request last sent is taken.
    if (type != SNMP_PDU_RESPONSE || requestId != entity_.lastRequestId || entity_.idle) return;
    HandleReply(errorStatus, m.list.get());
}

void TInfoForm::PollEnded(WPARAM error) {
    if (error == SNMPAPI_TL_TIMEOUT) {
        // A time-out after the walk has ended is ignored. Otherwise the lamp shows no response,
        // and a TIMEOUT row with the time is added below the rows already shown.
        if (entity_.idle) return;
        entity_.idle = 1;
        SetLamp(SEM_STOP);
        InfoListView->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("TIMEOUT"), TimeOfDay()}));
        return;
    }
    // A no-op error changes nothing. Any other error ends the walk without a row, and PollComplete
    // does not run.
    if (error == SNMPAPI_NOOP) return;
    entity_.idle = 1;
}

// The walk moves to the next range, or is complete after the last.
void TInfoForm::RangeEnded() {
    ++queryIndex_;
    // Running out of ranges, or a range NextQueryRange refuses, ends the walk.
    if (queryIndex_ >= queryCount_ || !NextQueryRange()) entity_.idle = 1;
}

void TInfoForm::HandleReply(int32_t errorStatus, HSNMP_VBL list) {
    // An error answer echoes the OID asked (genErr forever), and an agent
    // that does not move on, or leaves out the binding asked for, would be
    // asked the same forever: each ends the range, its bindings not listed.
    bool rangeEnded = errorStatus != SNMP_ERROR_NOERROR;
    bool nextRange = false, full = false;
    const smiUINT32 count = rangeEnded ? 0 : SnmpCountVbl(list);
    rangeEnded = rangeEnded || count == 0;
    for (smiUINT32 i = 1; i <= count; ++i) {
        Binding b;
        if (SnmpGetVb(list, i, &b.oid, &b.value) != SNMPAPI_SUCCESS) {
            // An unreadable later binding is skipped; an unreadable first binding ends the range,
            // because the walk's position comes from it.
            if (i > 1) continue;
            rangeEnded = true;
            break;
        }
        const WalkStep step = ClassifyWalkBinding(b.oid, i == 1, entity_.currentOid.get(), entity_.stopOid);
        if (step == WalkStep::Stalled) {
            rangeEnded = true;
            break;
        }
        // The first binding moves the walk's position, so the next GetNext continues from it.
        if (i == 1) SetCurrentOid(entity_, b.oid);
        if (step == WalkStep::Skip) continue;
        // A binding past the stop OID closes this range: the walk moves to the next range, or ends
        // after the last one.
        if (step == WalkStep::Past) {
            ++queryIndex_;
            if (queryIndex_ < queryCount_) {
                nextRange = true;
            } else {
                entity_.idle = 1;
            }
        } else if ((full = !KeepRow(b.oid, b.value))) {
            break;
        }
    }
    // The lowest accepted id is set to the request just answered.
    entity_.lowestAcceptedRequestId = entity_.lastRequestId;
    // A full list ends the walk, which takes precedence over the end of a range, and that over a
    // move to the next range.
    if (full) {
        entity_.idle = 1;
    } else if (rangeEnded) {
        RangeEnded();
    } else if (nextRange && !NextQueryRange()) {
        entity_.idle = 1;
    }
    if (!entity_.idle) {
        SendNextRequest();
        // If the request could not go out, PollEnded has ended the walk, and the panel is not
        // updated.
        if (entity_.idle) return;
        char dotted[200] = {};
        // The dotted OID gets 199 characters of a 200-byte buffer; a longer one is shown as too
        // large.
        const QString oid = SnmpOidToStr(&entity_.currentOid.get(), 199, dotted) != SNMPAPI_FAILURE
                                ? QString::fromLatin1(dotted)
                                : QStringLiteral("*** TOO LARGE ***");
        StatusBar1->SetPanelText(5, "Query " + oid + " ...");
        return;
    }
    PollComplete();
}

bool TInfoForm::KeepRow(const smiOID& oid, const smiVALUE& value) {
    std::string name, text;
    FormatVarBind(oid, value, name, text);
    // Each row costs its name and text bytes plus kRowCharge. The row that passes kPollBytes is
    // still kept, followed by a "..." marker row, and false ends the walk.
    listedBytes_ += name.size() + text.size() + kRowCharge;
    nameList_.push_back(std::move(name));
    valueList_.push_back(std::move(text));
    if (listedBytes_ <= kPollBytes) return true;
    nameList_.push_back("...");
    valueList_.push_back("(list cut at " + std::to_string(kPollBytes) + " bytes)");
    return false;
}

void TInfoForm::PollComplete() {
    SetLamp(SEM_GO);
    // The old rows are replaced in one step only now, so the view never shows a half-finished
    // walk.
    InfoListView->clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(nameList_.size()));
    for (size_t i = 0; i < nameList_.size(); ++i) {
        auto* row = new QTreeWidgetItem(
            {QString::fromStdString(nameList_[i]), QString::fromStdString(valueList_[i])});
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        rows << row;
    }
    InfoListView->addTopLevelItems(rows);
    // Panel 5 shows the time of the poll just finished, panel 4 the count of completed polls, and
    // panel 1 the countdown.
    StatusBar1->SetPanelText(5, "Last succesfull poll at " + TimeOfDay());
    ++pollCount_;
    StatusBar1->SetPanelText(4, QString::number(pollCount_));
    StatusBar1->SetPanelText(1, QString::number(countdown_));
}

void TInfoForm::FormatVarBind(const smiOID& oid, const smiVALUE& value, std::string& name, std::string& text) {
    // The name is MibName's text, and both name and value are cut to kTextRoom.
    name = CutToRoom(MibName(oid), kTextRoom);
    const smiVALUE& v = value;
    switch (v.syntax) {
    case SNMP_SYNTAX_INT: text = std::to_string(v.value.sNumber); break;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32: text = std::to_string(v.value.uNumber); break;
    case SNMP_SYNTAX_TIMETICKS: text = valuetext::TimeTicksText(v.value.uNumber, valuetext::DayWord::AlwaysDays); break;
    case SNMP_SYNTAX_OCTETS: {
        const char* bytes = reinterpret_cast<const char*>(v.value.string.ptr);
        // An octet string stops at its first zero byte or at its length, whichever comes first; a
        // null pointer gives the empty text.
        text = bytes ? std::string(bytes, strnlen(bytes, v.value.string.len)) : std::string();
        break;
    }
    case SNMP_SYNTAX_NULL: text = "NULL"; break;
    case SNMP_SYNTAX_OID: text = MibName(v.value.oid); break;
    case SNMP_SYNTAX_IPADDR: text = valuetext::DecimalBytes(v.value.string); break;
    case SNMP_SYNTAX_OPAQUE: text = "OPAQUE"; break;
    case SNMP_SYNTAX_CNTR64: text = "CNTR_64"; break;
    // Syntaxes with no case here give an empty value.
    default: text.clear(); break;
    }
    text = CutToRoom(std::move(text), kTextRoom);
}

// ---- lamp and captions ----

void TInfoForm::SetLamp(uint8_t state) {
    if (!semaphore_) return;
    // Without a session the lamp always shows the error state, whatever is asked.
    semaphore_->SetSemaphoreState(entity_.session ? static_cast<TSemaphoreState>(state) : SEM_ERROR);
}

void TInfoForm::StatusBar1DrawPanel(TStatusBar* bar, int, const QRect& rect) {
    // The panel index is not checked; the lamp is placed in whatever rectangle the bar passes.
    if (semaphore_) PlaceLamp(*semaphore_, bar, rect);
}

void TInfoForm::FormResize() {
    UpdateCaption();
    // In the normal state, a stored base caption replaces the minimised caption that UpdateCaption
    // may have set.
    if (!baseCaption_.isEmpty() && !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)))
        setWindowTitle(baseCaption_);
}

void TInfoForm::UpdateCaption() {
    // The caption is changed only while minimised.
    if (!isMinimized()) return;
    QString text;
    switch (semaphore_ ? semaphore_->SemaphoreState() : SEM_BROKEN) {
    case SEM_STOP: text = QStringLiteral(" No response"); break;
    // For slot 0 with the lamp at success, a countdown of 7 and 3 polls, the caption reads "1 7
    // 3".
    case SEM_GO: text = " " + QString::number(countdown_) + " " + QString::number(pollCount_); break;
    case SEM_IDLE: text = QStringLiteral(" Idle"); break;
    case SEM_WORKING: text = QStringLiteral(".No response"); break;
    case SEM_GO_WORKING: text = QStringLiteral(" ..."); break;
    default: break;
    }
    // Slots count from 0, and captions from 1; a state with no case here leaves just the number.
    setWindowTitle(QString::number(slot_ + 1) + text);
}

void TInfoForm::WindowMenuClick() {
    // A minimised window is restored first, so raise and activate act on a visible window.
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

}  // namespace treelume
