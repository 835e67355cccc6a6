// The discovery window: its form, the range's requests, the replies, the
// wait on the timer, cancelling and the settings.
#include "Discover.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>

#include <qtbridge/messageboxport.h>
#include <qtbridge/screenfit.h>
#include <registry/inifile.h>

#include <mibkit.h>

#include "combopick.h"
#include "Treelume.h"
#include "sessionwindow.h"
#include "statusbar.h"

namespace treelume {

// Runs the discovery window: a toolbar with start, cancel and clear buttons and two editable
// address boxes, a six-column list of agents, and a status bar whose first panel holds a progress
// bar. Start marks each address from the first box's fourth byte up to the last box's, sends each
// one GetNext request for the system bindings, then counts down a budget of 100 ms ticks. Replies
// arrive as the session window's message, and each reply that matches an active target adds a row.
// The end of the countdown runs the same path as the Cancel button, which frees the targets'
// entities and closes the session. Settings and box histories are read in FormCreate and written
// in FormDestroy; FormDiscover points at the window from FormCreate until the destructor.
TFormDiscover* FormDiscover = nullptr;

namespace {

// Section names under the program's settings key: geometry and column widths go in the first, the
// two boxes' texts and histories in the second.
constexpr char kFormSection[] = "Discover Form";
constexpr char kFavoritesSection[] = "Discover Favorites";
// The first binding of every request: SpeedButtonStartDiscoverClick makes it the record's current
// OID before anything is sent.
constexpr char kSysUpTime[] = "1.3.6.1.2.1.1.3";
// The bindings after the first (which is the record's current OID).
constexpr const char* kMoreBindings[] = {
    "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.2", "1.3.6.1.2.1.1.4",
    "1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.6", "1.3.6.1.2.1.1.7",
};
// Column widths used when the settings hold no "C<n>" key for a column; LoadSettings replaces the
// design widths with these or with the stored ones.
constexpr int kColumnDefaults[TFormDiscover::kColumns] = {150, 50, 50, 50, 50, 50};
// Widths set while building the form, before LoadSettings runs.
constexpr int kDesignColumns[TFormDiscover::kColumns] = {150, 200, 64, 64, 64, 64};
// The most characters asked of mibkit for a node name; the buffer has one byte more, so the text
// always ends in a zero.
constexpr uint32_t kNodeNameRoom = 200;

// Returns the widget it names, so a control can be created, named and stored in one expression.
template <typename W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// The name of the node of the longest known prefix (the empty one
// included); the empty text when mibkit knows none.
std::string NodeName(const smiOID& oid) {
    // n starts one past the length and is decremented in the test, so the first prefix tried is
    // the whole OID and the last is the empty one (n == 0). For an OID of length 9, the lengths
    // tried are 9, 8, ..., 0, and the longest prefix mibkit maps wins. Reply OIDs carry an
    // instance part that may have no node of its own.
    for (smiUINT32 n = oid.len + 1; n-- > 0;) {
        smiOID prefix{n, oid.ptr};
        HMBKNODE node = MbkMapOidToNode(&prefix);
        if (!node) continue;
        char name[kNodeNameRoom + 1] = {};
        DWORD length = kNodeNameRoom;
        // A node that is found but whose name cannot be read gives the empty text; shorter
        // prefixes are not tried.
        if (!MbkGetNodeString(node, MBK_ATTR_NAME, &length, name)) return {};
        // strnlen bounds the length even if mibkit filled all 200 bytes.
        return std::string(name, strnlen(name, kNodeNameRoom));
    }
    return {};
}

// The four bytes of a dotted text as inet_addr reads it (network order);
// a text it cannot read gives 255.255.255.255.
std::array<uint8_t, 4> AddressBytes(const QString& text) {
    in_addr_t address = inet_addr(text.toLatin1().constData());
    std::array<uint8_t, 4> bytes{};
    // Copies exactly four bytes; in_addr_t is 32 bits wide.
    memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

// The texts of one row.
struct TResults {
    std::string systemName;
    std::string upTime;
    std::string location;
    std::string contact;
    std::string description;

    // Maps a mibkit node name to its column. Any other name gives null, and ListReply drops that
    // binding, so only five of the names asked for reach the row.
    std::string* Field(const std::string& name) {
        if (name == "sysName") return &systemName;
        if (name == "sysUpTime") return &upTime;
        if (name == "sysLocation") return &location;
        if (name == "sysContact") return &contact;
        if (name == "sysDescr") return &description;
        return nullptr;
    }
};

}  // namespace

// The order matters: BindHandlers connects widgets that BuildForm made, and FormCreate places the
// progress bar in StatusBar1 and loads column widths into the list.
TFormDiscover::TFormDiscover(QWidget* parent) : QWidget(parent, Qt::Window) {
    BuildForm();
    BindHandlers();
    FormCreate();
}

// destroyed_ makes FormDestroy run once, even if it was called before the destructor. The global
// is cleared only when it still points here.
TFormDiscover::~TFormDiscover() {
    if (!destroyed_) FormDestroy();
    if (FormDiscover == this) FormDiscover = nullptr;
}

QString TFormDiscover::SelectedSystemAddress() const {
    const QList<QTreeWidgetItem*> selected = DiscoverListView->selectedItems();
    // Single selection allows at most one row; column 1 holds the address that MarkTargets
    // produced.
    return selected.isEmpty() ? QString() : selected.first()->text(1);
}

// ---- the form ----

void TFormDiscover::BuildForm() {
    setObjectName(QStringLiteral("FormDiscover"));
    setWindowTitle(QStringLiteral("Discover"));
    // Closing the main window ends the program, whatever else is open.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* strip = Named(new QWidget(this), "PanelDiscoverToolbar");
    auto* tools = new QHBoxLayout(strip);
    tools->setContentsMargins(4, 2, 4, 2);
    tools->setSpacing(1);
    // An empty hint leaves the button without a tooltip, as for the Clear button.
    auto button = [&](const char* name, QStyle::StandardPixmap icon, const char* hint) {
        auto* b = Named(new QToolButton(strip), name);
        b->setAutoRaise(true);
        b->setIcon(style()->standardIcon(icon));
        b->setIconSize(QSize(18, 18));
        if (*hint) b->setToolTip(QLatin1String(hint));
        tools->addWidget(b);
        return b;
    };
    // With NoInsert, Enter never adds the typed text to the list; entries join the history only
    // through HistoryClick.
    auto box = [&](const char* name, const char* hint, const char* text) {
        auto* c = Named(new QComboBox(strip), name);
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
        c->setMaxVisibleItems(kHistoryItems);
        c->setMinimumContentsLength(15);
        c->setToolTip(QLatin1String(hint));
        c->setEditText(QLatin1String(text));
        tools->addWidget(c);
        return c;
    };
    SpeedButtonStartDiscover = button("SpeedButtonStartDiscover", QStyle::SP_MediaPlay, "Start discovering");
    SpeedButtonCancelDiscover = button("SpeedButtonCancelDiscover", QStyle::SP_BrowserStop, "Abort the operation");
    SpeedButtonClearDiscoverListView =
        button("SpeedButtonClearDiscoverListView", QStyle::SP_DialogResetButton, "");
    tools->addSpacing(8);
    ComboBoxStartDiscover = box("ComboBoxStartDiscover", "First address to discover", "0.0.0.0");
    ComboBoxStopDiscover = box("ComboBoxStopDiscover", "Last address to discover", "0.0.0.255");
    tools->addStretch(1);
    layout->addWidget(strip);

    auto* bevel = Named(new QFrame(this), "Bevel1");
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    layout->addWidget(bevel);

    DiscoverListView = Named(new QTreeWidget(this), "DiscoverListView");
    DiscoverListView->setColumnCount(kColumns);
    DiscoverListView->setHeaderLabels({QStringLiteral("System Name"), QStringLiteral("System Address"),
                                       QStringLiteral("Up Time"), QStringLiteral("System Location"),
                                       QStringLiteral("Contact Person"), QStringLiteral("System Description")});
    DiscoverListView->setRootIsDecorated(false);
    DiscoverListView->setItemsExpandable(false);
    DiscoverListView->setUniformRowHeights(true);
    DiscoverListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DiscoverListView->setSelectionMode(QAbstractItemView::SingleSelection);
    DiscoverListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    DiscoverListView->header()->setStretchLastSection(false);
    // These design widths last only until LoadSettings sets the stored or default widths.
    for (int c = 0; c < kColumns; ++c) DiscoverListView->setColumnWidth(c, kDesignColumns[c]);
    layout->addWidget(DiscoverListView, 1);

    StatusBar1 = Named(new TStatusBar(this), "StatusBar1");
    // The last panel takes what the others leave; the window starts ready.
    StatusBar1->SetPanels({{93, QStringLiteral("Ready."), false}, {180, QString(), false}, {-1, QString(), false}});
    layout->addWidget(StatusBar1);

    Timer1 = Named(new QTimer(this), "Timer1");
    // Each tick takes one from remaining_; StartWait sets the budget in ticks of this length.
    Timer1->setInterval(kTickMs);
}

void TFormDiscover::BindHandlers() {
    connect(SpeedButtonStartDiscover, &QToolButton::clicked, this, [this] { SpeedButtonStartDiscoverClick(); });
    connect(SpeedButtonCancelDiscover, &QToolButton::clicked, this, [this] { SpeedButtonCancelDiscoverClick(); });
    connect(SpeedButtonClearDiscoverListView, &QToolButton::clicked, this,
            [this] { SpeedButtonClearDiscoverListViewClick(); });
    ConnectPick(ComboBoxStartDiscover, this, [this] { ComboBoxStartDiscoverClick(); });
    ConnectPick(ComboBoxStopDiscover, this, [this] { ComboBoxStopDiscoverClick(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    StatusBar1->SetOnDrawPanel(
        [this](TStatusBar* bar, int panel, const QRect& rect) { StatusBar1DrawPanel(bar, panel, rect); });
    // Enter must reach the key handlers before the boxes act on it; a
    // double click anywhere in the list counts, as on an item.
    for (QComboBox* box : {ComboBoxStartDiscover, ComboBoxStopDiscover}) {
        box->installEventFilter(this);
        if (box->lineEdit()) box->lineEdit()->installEventFilter(this);
    }
    // The filter sits on the viewport because mouse events reach the viewport, not the tree widget
    // itself.
    DiscoverListView->viewport()->installEventFilter(this);
}

bool TFormDiscover::eventFilter(QObject* watched, QEvent* event) {
    // A double click anywhere in the viewport counts, even on empty space below the rows.
    // DiscoverListViewDblClick then checks that a row is selected.
    if (event->type() == QEvent::MouseButtonDblClick && watched == DiscoverListView->viewport()) {
        // The press before it has selected the row under the pointer.
        DiscoverListViewDblClick();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter and Return both become '\r', the key the handlers test for; any other key maps to
        // 0, and the event passes on untouched.
        char c = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) ? '\r' : 0;
        if (c && (watched == ComboBoxStartDiscover || watched == ComboBoxStartDiscover->lineEdit())) {
            ComboBoxStartDiscoverKeyPress(c);
            // The handler sets c to 0 to swallow the key, so the box itself never sees the Enter.
            if (c == 0) return true;
        } else if (c && (watched == ComboBoxStopDiscover || watched == ComboBoxStopDiscover->lineEdit())) {
            ComboBoxStopDiscoverKeyPress(c);
            if (c == 0) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Qt also sends show events on restoring a minimised window: only a real
// show counts.
void TFormDiscover::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

// ---- creation, showing, destruction ----

void TFormDiscover::FormCreate() {
    // The global pointer is set here and not in the constructor's initialiser, so it only names a
    // window whose widgets exist.
    FormDiscover = this;
    asking_ = false;
    // The bar is a child of the status bar and stays hidden until a discovery runs.
    // StatusBar1DrawPanel lays it over panel 0 whenever that panel is owner-drawn.
    ProgressBar = Named(new QProgressBar(StatusBar1), "ProgressBar");
    ProgressBar->setRange(0, kProgressMax);
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();
    LoadSettings();
    running_ = false;
    entity_ = SnmpEntity{};
    // The session window turns WinSNMP's notifications into calls of WMSnmpNotify on the
    // user-interface thread.
    sessionWindow_ = std::make_unique<SessionWindow>(
        kMainSessionMessage, [this](WPARAM w, LPARAM l) { WMSnmpNotify(w, l); });
    // StartWinSnmp opens entity_.session. On failure the quit is queued, so it runs once the
    // constructor and its caller have returned.
    if (!StartWinSnmp()) {
        qtbridge::MessageBoxPort::Current().Error(
            this, QLatin1String(TFormTL32::kTitle),
            QStringLiteral("Could not initialize discover WinSnmp! Terminating..."));
        // The program ends, as after the main window's own failure.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

// A discovery that still runs is not cancelled: closing the session drops
// its requests.
void TFormDiscover::FormDestroy() {
    // The timer stops before the session closes, so no tick can reach a closed session. Settings
    // are written while the widgets still hold their sizes and texts.
    destroyed_ = true;
    Timer1->stop();
    CloseSession();
    ReleaseCurrentOid(entity_);
    SaveSettings();
    sessionWindow_.reset();
}

// Cancel stays enabled while a discovery runs: it is the only way out of a
// wait without a budget.
void TFormDiscover::FormShow() {
    // The Start button is left as it is; only Cancel is reset, and only when idle.
    if (!running_) SpeedButtonCancelDiscover->setEnabled(false);
    UpdateProgress();
    // The list is emptied on every non-spontaneous show, so rows from an earlier discovery do not
    // survive the window being shown again.
    DiscoverListView->clear();
}

void TFormDiscover::UpdateProgress() {
    // Acts only on a change of state: the progress bar and the owner-drawn flag of panel 0 always
    // change together. Leaving the running state puts "Ready." back into panel 0.
    if (running_ && ProgressBar->isHidden()) {
        ProgressBar->show();
        StatusBar1->PanelAt(0).ownerDrawn = true;
    } else if (!running_ && !ProgressBar->isHidden()) {
        ProgressBar->hide();
        StatusBar1->PanelAt(0).ownerDrawn = false;
        StatusBar1->SetPanelText(0, QStringLiteral("Ready."));
    }
    StatusBar1->update();
}

void TFormDiscover::SetProgress(int value) { ProgressBar->setValue(value); }

void TFormDiscover::StatusBar1DrawPanel(TStatusBar*, int panel, const QRect& rect) {
    if (panel != 0 || !StatusBar1->PanelAt(0).ownerDrawn) return;
    // The bar is placed one pixel up and left of the panel's rectangle, at the panel's size.
    ProgressBar->setGeometry(rect.left() - 1, rect.top() - 1, rect.width(), rect.height());
    ProgressBar->update();
}

// ---- the address boxes ----

void TFormDiscover::HistoryClick(QComboBox* box, QString& previous) {
    // On a pick, the previously shown text joins the top of the history, unless it is empty or
    // already present (case-sensitive).
    if (!previous.isEmpty() && box->findText(previous, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
        const QString text = box->currentText();
        // Blocks the box's signals, so the insertion and index changes do not re-enter the pick
        // handler.
        const QSignalBlocker block(box);
        box->insertItem(0, previous);
        // Caps the history at kHistoryItems: when the insert makes 9 entries, the ninth (index 8)
        // is dropped.
        if (box->count() == kHistoryItems + 1) box->removeItem(kHistoryItems);
        // Inserting may change the current item; clearing the index and restoring the text keeps
        // what the user picked in the edit field.
        box->setCurrentIndex(-1);
        box->setEditText(text);
    }
    // The text shown now becomes the one pushed on the next pick.
    previous = box->currentText();
}

void TFormDiscover::ComboBoxStartDiscoverClick() { HistoryClick(ComboBoxStartDiscover, previousStart_); }
void TFormDiscover::ComboBoxStopDiscoverClick() { HistoryClick(ComboBoxStopDiscover, previousStop_); }

void TFormDiscover::ComboBoxStartDiscoverKeyPress(char& key) {
    // Only Enter is swallowed; the key starts nothing, because discovery begins only from the
    // Start button.
    if (key == '\r') key = 0;
}

void TFormDiscover::ComboBoxStopDiscoverKeyPress(char& key) {
    if (key == '\r') key = 0;
}

// ---- a discovery ----

bool TFormDiscover::StartWinSnmp() {
    // Opens entity_.session as a child-window start-up, and any message from start-up is shown in
    // an information box.
    return treelume::StartWinSnmp(entity_.session, kChildWindowStartup, {}, [this](const std::string& text) {
        qtbridge::MessageBoxPort::Current().Information(this, QLatin1String(TFormTL32::kTitle),
                                                        QString::fromStdString(text));
    });
}

bool TFormDiscover::OpenEntities() {
    // Stays true unless the policy callback runs and finds no policy; treelume::OpenEntities' own
    // result is not used.
    bool policyRead = true;
    treelume::OpenEntities(
        entity_,
        [&]() -> std::optional<EntityPolicy> {
            std::optional<EntityPolicy> p = FormTL32->ReadPolicy();
            policyRead = p.has_value();
            return p;
        },
        [] { return FormTL32->EditCommunity->text().toStdString(); });
    return policyRead;
}

void TFormDiscover::CloseSession() { treelume::CloseSession(entity_, CloseStyle::OpenHandles); }

std::string TFormDiscover::FormatValue(const smiVALUE& value) const {
    // ValueText's result is cut to kValueRoom bytes before it reaches a row.
    return CutToRoom(ValueText(value), kValueRoom);
}

void TFormDiscover::SpeedButtonStartDiscoverClick() {
    // Without the main window no policy can be read, so nothing starts.
    if (!FormTL32) return;
    // With no session window, the handle is null and SnmpOpen gets no window to notify.
    entity_.window = sessionWindow_ ? sessionWindow_->Handle() : nullptr;
    entity_.message = kMainSessionMessage;
    // An existing session is reused; once CloseSession has run, the next Start opens a new one if
    // entity_.session is empty.
    if (!entity_.session) entity_.session = SnmpOpen(entity_.window, entity_.message);
    if (!entity_.session) return;

    // The buttons and progress bar switch before the range is read. Every early return below
    // therefore leaves a running state that only Cancel or the countdown ends.
    SpeedButtonStartDiscover->setEnabled(false);
    SpeedButtonCancelDiscover->setEnabled(true);
    update();
    SetProgress(0);
    running_ = true;
    UpdateProgress();
    const int n = MarkTargets();
    // An empty range waits for Cancel.
    if (n == 0) return;
    // If the options cannot be read, nothing is sent, and no timer is started.
    if (!OpenEntities()) return;
    SetCurrentOid(entity_, kSysUpTime);
    // With no stop OID, the record carries no range end; each target gets a single GetNext.
    entity_.stopOid.clear();
    // When the policy read fails part way, the requests already sent stay out, and no wait starts.
    if (!SendRequests(n)) return;
    StartWait();
}

// Every address from the first box's to the last box's, only the fourth
// byte counting up; the number of targets.
int TFormDiscover::MarkTargets() {
    const std::array<uint8_t, 4> first = AddressBytes(ComboBoxStartDiscover->currentText());
    const std::array<uint8_t, 4> last = AddressBytes(ComboBoxStopDiscover->currentText());
    // The first three bytes come from the first box only; the last box gives just the end of the
    // fourth byte.
    const std::string leading = std::to_string(first[0]) + "." + std::to_string(first[1]) + "." +
                                std::to_string(first[2]) + ".";
    int n = 0;
    for (int v = first[3]; v <= last[3]; ++v) {
        TSnmpEntityDescriptor& target = targets_[n++];
        target.active = true;
        target.address = leading + std::to_string(v);
    }
    return n;
}

bool TFormDiscover::SendRequests(int n) {
    StatusBar1->SetPanelText(2, QStringLiteral("Sending queries ..."));
    for (int i = 0; i < n; ++i) {
        TSnmpEntityDescriptor& target = targets_[i];
        if (!target.active) continue;
        // The request id is the slot's index plus 100: the third target (i = 2) sends id 102, and
        // WMSnmpNotify matches replies on it.
        target.requestId = kFirstRequestId + i;
        // Each target gets its own entity in the session; Cancel frees it.
        target.entity = SnmpStrToEntity(entity_.session, target.address.c_str());
        // The policy is read again for every target, so retry and time-out follow the main
        // window's fields as they are at each send.
        std::optional<EntityPolicy> policy = FormTL32->ReadPolicy();
        if (!policy) return false;
        SnmpSetRetry(target.entity, policy->retry);
        SnmpSetTimeout(target.entity, policy->timeout);
        SendDiscoverRequest(target.entity, target.requestId);
        // With n = 4, the bar shows 0, 20, 40 and 60 of 80 while the requests go out; panel 1
        // counts from "Query 0".
        SetProgress(i * kProgressMax / n);
        StatusBar1->SetPanelText(1, "Query " + QString::number(i) + " ...");
        UpdateProgress();
    }
    return true;
}

void TFormDiscover::StartWait() {
    SetProgress(0);
    StatusBar1->SetPanelText(2, QStringLiteral("Waiting for replies ..."));
    StatusBar1->SetPanelText(1, QStringLiteral("0 SNMP agents discovered."));
    replies_ = 0;
    std::optional<EntityPolicy> policy = FormTL32->ReadPolicy();
    if (!policy) return;
    // Both fields are at most 2,147,483,647: the product fits in 64 bits.
    const int64_t ticks = int64_t(policy->retry) * int64_t(policy->timeout) / 10;
    // For example, 3 retries with a time-out of 500 hundredths give 1500 / 10 = 150 ticks, a 15 s
    // wait at 100 ms a tick.
    budget_ = int32_t(std::min<int64_t>(ticks, INT32_MAX));
    // remaining_ counts down from the budget; Timer1Timer derives the progress from the
    // difference.
    remaining_ = budget_;
    // A budget of 0 waits for Cancel.
    if (budget_ > 0) Timer1->start();
}

void TFormDiscover::SendDiscoverRequest(HSNMP_ENTITY entity, int32_t requestId) {
    // Declared in this order so that the list goes before the PDU.
    qvsnmp::ScopedPdu pdu;
    // The list starts with the record's current OID, which SpeedButtonStartDiscoverClick set to
    // kSysUpTime.
    qvsnmp::ScopedVbl vbl(SnmpCreateVbl(entity_.session, &entity_.currentOid.get(), nullptr));
    for (const char* dotted : kMoreBindings) {
        qvsnmp::ScopedOid oid;
        if (SnmpStrToOid(dotted, oid.out()) == SNMPAPI_FAILURE) continue;
        // Index 0 appends a new binding, so the request asks for the first binding followed by
        // each of kMoreBindings, in order. An OID that cannot be parsed is left out.
        SnmpSetVb(vbl.get(), 0, &oid.get(), nullptr);
    }
    // Records the id last used; each target's own id stays in targets_ for matching replies.
    entity_.lastRequestId = requestId;
    // GETNEXT makes each reply binding the successor of the OID asked, which is why ListReply
    // resolves names through prefixes.
    pdu.reset(SnmpCreatePdu(entity_.session, SNMP_PDU_GETNEXT, requestId, 0, 0, vbl.get()));
    // Without a manager entity (its empty text makes none) WinSNMP sends
    // from the session's own socket.
    SnmpSendMsg(entity_.session, entity_.managerEntity, entity, entity_.context, pdu.get());
}

void TFormDiscover::WMSnmpNotify(WPARAM wParam, LPARAM) {
    // Errors, time-outs included, are not shown.
    if (wParam != 0 || !entity_.session) return;
    ReceivedMessage m;
    // A message that cannot be received is dropped without a word, like the errors above.
    if (SnmpRecvMsg(entity_.session, m.source.out(), m.destination.out(), m.context.out(), m.pdu.out()) !=
        SNMPAPI_SUCCESS)
        return;
    smiINT type = 0, errorStatus = 0, errorIndex = 0;
    smiINT32 requestId = 0;
    SnmpGetPduData(m.pdu.get(), &type, &requestId, &errorStatus, &errorIndex, m.list.out());
    // A noSuchName answer adds no row.
    if (errorStatus == SNMP_ERROR_NOSUCHNAME) return;
    // A reply without the bindings asked for tells nothing of the agent.
    if (SnmpCountVbl(m.list.get()) == 0) return;
    // WinSNMP hands over a response only from where its request went.
    for (const TSnmpEntityDescriptor& target : targets_) {
        // After Cancel every target is inactive, so replies that come late match nothing and are
        // dropped.
        if (!target.active || target.requestId != requestId) continue;
        ListReply(target, m.list.get());
        return;
    }
}

void TFormDiscover::ListReply(const TSnmpEntityDescriptor& target, HSNMP_VBL list) {
    TResults row;
    const smiINT32 count = SnmpCountVbl(list);
    // WinSNMP numbers bindings from 1; a binding that cannot be read leaves its column empty.
    for (smiINT32 i = 1; i <= count; ++i) {
        Binding b;
        if (SnmpGetVb(list, smiUINT32(i), &b.oid, &b.value) != SNMPAPI_SUCCESS) continue;
        // When two bindings map to the same name, the later one wins.
        if (std::string* field = row.Field(NodeName(b.oid))) *field = FormatValue(b.value);
    }
    // The texts go in the order of the header labels set in BuildForm.
    auto* item = new QTreeWidgetItem(QStringList{
        QString::fromStdString(row.systemName), QString::fromStdString(target.address),
        QString::fromStdString(row.upTime), QString::fromStdString(row.location),
        QString::fromStdString(row.contact), QString::fromStdString(row.description)});
    DiscoverListView->addTopLevelItem(item);
    // Every matching reply adds a row, so an agent that answers twice is listed twice and counted
    // twice.
    ++replies_;
    StatusBar1->SetPanelText(1, QString::number(replies_) + " SNMP agents discovered.");
    StatusBar1->update();
    DiscoverListView->viewport()->update();
}

void TFormDiscover::Timer1Timer() {
    // remaining_ starts at the budget, which is at least 1 when the timer runs, so it reaches 0
    // after exactly budget_ ticks.
    --remaining_;
    if (remaining_ == 0) {
        Timer1->stop();
        running_ = false;
        SetProgress(0);
        UpdateProgress();
        // The natural end goes through the Cancel path to free the entities and close the session.
        // Its "Discovery canceled." is then replaced by the line below.
        SpeedButtonCancelDiscoverClick();
        StatusBar1->SetPanelText(2, QStringLiteral("Discovery finished."));
        StatusBar1->update();
        return;
    }
    // The budget is at most 2,147,483,647: 80 times it fits in 64 bits.
    SetProgress(int(int64_t(budget_ - remaining_) * kProgressMax / budget_));
}

void TFormDiscover::SpeedButtonCancelDiscoverClick() {
    // Also reached from Timer1Timer; stopping an idle timer and running UpdateProgress twice do no
    // harm.
    Timer1->stop();
    running_ = false;
    SetProgress(0);
    StatusBar1->SetPanelText(2, QStringLiteral("Canceling operation ..."));
    UpdateProgress();
    // Each outstanding request is cancelled and its entity freed. Zeroing the handle keeps a
    // second cancel from freeing it again.
    for (TSnmpEntityDescriptor& target : targets_) {
        if (!target.active) continue;
        target.active = false;
        SnmpCancelMsg(entity_.session, target.requestId);
        if (target.entity) SnmpFreeEntity(target.entity);
        target.entity = 0;
    }
    // The session closes on every cancel and natural end, so no reply can arrive for a discovery
    // that has ended.
    CloseSession();
    StatusBar1->SetPanelText(2, QStringLiteral("Discovery canceled."));
    UpdateProgress();
    SpeedButtonStartDiscover->setEnabled(true);
    SpeedButtonCancelDiscover->setEnabled(false);
}

void TFormDiscover::SpeedButtonClearDiscoverListViewClick() { DiscoverListView->clear(); }

void TFormDiscover::DiscoverListViewDblClick() {
    // Nothing happens without a selected row or without the main window.
    if (DiscoverListView->selectedItems().isEmpty() || !FormTL32) return;
    // asking_ is true only during the main window's call, so anything that checks Asking()
    // meanwhile can tell the request comes from here and read SelectedSystemAddress.
    asking_ = true;
    FormTL32->SpeedButtonInfoClick();
    asking_ = false;
}

// ---- settings ----

void TFormDiscover::LoadSettings() {
    // Each number has a default used when its key is absent; PlaceWindow fits the stored rectangle
    // to the screen.
    TRegIniFile ini(TFormTL32::kSettingsKey);
    qtbridge::StoredGeometry stored;
    stored.top = ini.ReadInteger(kFormSection, "Top", 20);
    stored.left = ini.ReadInteger(kFormSection, "Left", 20);
    stored.width = ini.ReadInteger(kFormSection, "Width", 480);
    stored.height = ini.ReadInteger(kFormSection, "Height", 360);
    qtbridge::PlaceWindow(*this, stored);
    // Column widths come from keys "C0" to "C5"; a missing key keeps kColumnDefaults' width.
    for (int c = 0; c < kColumns; ++c)
        DiscoverListView->setColumnWidth(
            c, ini.ReadInteger(kFormSection, "C" + std::to_string(c), kColumnDefaults[c]));

    auto favorites = [&](QComboBox* box, const std::string& prefix) {
        // Key "<prefix>0" holds the text last shown, "<prefix>1" to "<prefix>8" the history. Empty
        // and duplicate entries are skipped.
        box->setEditText(QString::fromStdString(ini.ReadString(kFavoritesSection, prefix + "0", "0.0.0.0")));
        // The blocker keeps the adds from running the pick handler.
        const QSignalBlocker block(box);
        const QString text = box->currentText();
        for (int i = 1; i <= kHistoryItems; ++i) {
            const QString item =
                QString::fromStdString(ini.ReadString(kFavoritesSection, prefix + std::to_string(i), ""));
            if (!item.isEmpty() && box->findText(item, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
                box->addItem(item);
        }
        // Adding to an empty box can make the first entry current and replace the edit text;
        // clearing the index and restoring the text keeps key 0's text shown.
        box->setCurrentIndex(-1);
        box->setEditText(text);
    };
    favorites(ComboBoxStartDiscover, "First ");
    favorites(ComboBoxStopDiscover, "Last ");
}

void TFormDiscover::SaveSettings() {
    TRegIniFile ini(TFormTL32::kSettingsKey);
    // Numbers are written as text; ReadInteger reads them back.
    auto number = [&](const std::string& ident, int value) {
        ini.WriteString(kFormSection, ident, std::to_string(value));
    };
    // Top and Left store the frame position from y() and x(), which LoadSettings passes back to
    // PlaceWindow.
    number("Top", y());
    number("Left", x());
    number("Width", width());
    number("Height", height());
    for (int c = 0; c < kColumns; ++c) number("C" + std::to_string(c), DiscoverListView->columnWidth(c));

    auto favorites = [&](QComboBox* box, const std::string& prefix) {
        // Writes the shown text to key 0 and the history entries to keys 1 up to the box's count,
        // in list order.
        ini.WriteString(kFavoritesSection, prefix + "0", box->currentText().toStdString());
        for (int i = 0; i < box->count(); ++i)
            ini.WriteString(kFavoritesSection, prefix + std::to_string(i + 1), box->itemText(i).toStdString());
    };
    favorites(ComboBoxStartDiscover, "First ");
    favorites(ComboBoxStopDiscover, "Last ");
}

}  // namespace treelume
