// The main window: its form, creation and destruction, the state machine
// with its status texts and lamp, and the results memo.
#include "Treelume.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qtbridge/messageboxport.h>
#include <qtbridge/cachedscrollbar.h>
#include <qtbridge/lineview.h>
#include <qtbridge/win32queuepump.h>

#include <icmp/icmpapi.h>
#include <mibkit.h>

#include "combopick.h"
#include "Info.h"
#include "memolimits.h"
#include "Semaph.h"
#include "sessionwindow.h"
#include "statusbar.h"

namespace treelume {

// Set to the window by FormCreate and reset to null by the destructor only while it still points
// at that window, so destroying another window leaves this pointer in place.
TFormTL32* FormTL32 = nullptr;

namespace {

// The fixed size of the central widget; BuildForm sizes the main window around it, so the menu bar
// and frame come on top of these 347 by 485 pixels.
constexpr int kClientWidth = 347;
constexpr int kClientHeight = 485;
// Widths of status panel 1, which is emptied with the results, and panel 2, where the lamp is
// drawn; panel 0 is given -1.
constexpr int kCountPanelWidth = 60;
constexpr int kLampPanelWidth = 56;

// Sets the Qt object name and hands the same widget back, so a control can be created, named and
// stored in one assignment.
template <typename W>
W* Named(W* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// What a walk changes with every reply (result lines, status texts) is
// ASCII: shaping it for kerning and ligatures was a large part of the cost of
// appending and drawing it, and the lines read the same without.
void DrawUnshaped(QWidget* widget) {
    QFont font = widget->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    widget->setFont(font);
}

// Adds a menu entry with the given text and gives it an object name, as Named does for widgets.
QAction* NamedAction(QMenu* menu, const char* name, const QString& text) {
    QAction* a = menu->addAction(text);
    a->setObjectName(QLatin1String(name));
    return a;
}

// The first IPv4 address the resolver gives for this host's name.
std::optional<in_addr> LocalHostAddress() {
    // Zeroed and passed one byte short, so the name stays null-terminated even when gethostname
    // truncates it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    addrinfo hints{};
    // Only IPv4 results are asked for, so the cast of ai_addr to sockaddr_in below matches the
    // family.
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    // A failed lookup or an empty list gives no address; FormCreate then leaves the manager field
    // at its default text.
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    // The address is copied out before the list is freed, because ai_addr points into that list.
    in_addr address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return address;
}

}  // namespace

// The order matters: FormCreate uses the controls BuildForm makes, and the handlers are bound
// before it so that signals raised while creating already reach them.
TFormTL32::TFormTL32(qtbridge::Win32QueuePump* pump, QWidget* parent) : QMainWindow(parent), pump_(pump) {
    BuildForm();
    BindHandlers();
    FormCreate();
}

TFormTL32::~TFormTL32() {
    // FormDestroy sets destroyed_, so it runs once whether it was called earlier or is left to the
    // destructor.
    if (!destroyed_) FormDestroy();
    if (FormTL32 == this) FormTL32 = nullptr;
}

// Null before FormCreate makes the session window and after FormDestroy resets it.
HWND TFormTL32::SessionHandle() const { return sessionWindow_ ? sessionWindow_->Handle() : nullptr; }

// ---- the form ----

void TFormTL32::BuildForm() {
    setObjectName(QStringLiteral("FormTL32"));
    setWindowTitle(QLatin1String(kTitle));

    auto* client = new QWidget(this);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    PanelToolbar = Named(new QWidget(client), "PanelToolbar");
    auto* tools = new QHBoxLayout(PanelToolbar);
    tools->setContentsMargins(4, 2, 4, 2);
    tools->setSpacing(1);
    // Each tool button is auto-raised with an 18-pixel standard style icon and a tool tip, and is
    // added to the toolbar row in the order of the calls.
    auto button = [&](const char* name, QStyle::StandardPixmap icon, const char* hint) {
        auto* b = Named(new QToolButton(PanelToolbar), name);
        b->setAutoRaise(true);
        b->setIcon(style()->standardIcon(icon));
        b->setIconSize(QSize(18, 18));
        b->setToolTip(QLatin1String(hint));
        tools->addWidget(b);
        return b;
    };
    SpeedButtonContact = button("SpeedButtonContact", QStyle::SP_DriveNetIcon, "Contact remote SNMP agent");
    SpeedButtonQuery = button("SpeedButtonQuery", QStyle::SP_MediaPlay, "Query remote SNMP agent");
    SpeedButtonAbort = button("SpeedButtonAbort", QStyle::SP_BrowserStop, "Abort operation");
    // The spacings split the buttons into three groups: contact, query and abort; copy and clear;
    // info and discovery.
    tools->addSpacing(8);
    SpeedButtonCopyClipboard =
        button("SpeedButtonCopyClipboard", QStyle::SP_FileDialogContentsView, "Copy results to clipboard");
    SpeedButtonClear = button("SpeedButtonClear", QStyle::SP_DialogResetButton, "Clear results");
    tools->addSpacing(8);
    SpeedButtonInfo = button("SpeedButtonInfo", QStyle::SP_MessageBoxInformation, "Remote SNMP agent info");
    SpeedButtonDiscover = button("SpeedButtonDiscover", QStyle::SP_FileDialogDetailedView,
                                 "Discover remote SNMP agents");
    tools->addStretch(1);
    layout->addWidget(PanelToolbar);

    PageControl1 = Named(new QTabWidget(client), "PageControl1");
    TabSheetQuery = Named(BuildQueryPage(), "TabSheetQuery");
    TabSheetPing = Named(BuildPingPage(), "TabSheetPing");
    TabSheetOptions = Named(BuildOptionsPage(), "TabSheetOptions");
    PageControl1->addTab(TabSheetQuery, QStringLiteral("Query"));
    PageControl1->addTab(TabSheetPing, QStringLiteral("Ping"));
    PageControl1->addTab(TabSheetOptions, QStringLiteral("Options"));
    layout->addWidget(PageControl1, 1);

    StatusBar1 = Named(new TStatusBar(client), "StatusBar1");
    DrawUnshaped(StatusBar1);
    // Panel 2 holds the lamp: FormCreate marks it owner-drawn and the draw handler bound in
    // BindHandlers places the lights in it.
    StatusBar1->SetPanels({{-1, QString(), false}, {kCountPanelWidth, QString(), false},
                           {kLampPanelWidth, QString(), false}});
    layout->addWidget(StatusBar1);

    setCentralWidget(client);
    BuildMenus();
    // A single border: the client area keeps its size.
    client->setFixedSize(kClientWidth, kClientHeight);
    // The layout is activated first so sizeHint takes in the fixed client and the menu bar; fixing
    // the window to that size stops it being resized.
    layout->activate();
    setFixedSize(sizeHint());
}

QWidget* TFormTL32::BuildQueryPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);

    auto* agent = Named(new QGroupBox(QStringLiteral("Remote SNMP agent"), page), "GroupBoxRSnmpAgent");
    auto* agentLayout = new QHBoxLayout(agent);
    ComboBoxRSnmpAgent = Named(new QComboBox(agent), "ComboBoxRSnmpAgent");
    ComboBoxRSnmpAgent->setEditable(true);
    // Typed agents are not added to the list by the combo box itself; at most kAgentHistoryItems
    // (8) rows show when it drops down.
    ComboBoxRSnmpAgent->setInsertPolicy(QComboBox::NoInsert);
    ComboBoxRSnmpAgent->setEditText(QStringLiteral("127.0.0.1"));
    ComboBoxRSnmpAgent->setMaxVisibleItems(kAgentHistoryItems);
    CheckBoxBrowseAll = Named(new QCheckBox(QStringLiteral("Query untill no-such"), agent), "CheckBoxBrowseAll");
    CheckBoxBrowseAll->setChecked(true);
    agentLayout->addWidget(ComboBoxRSnmpAgent, 1);
    agentLayout->addWidget(CheckBoxBrowseAll);
    layout->addWidget(agent);

    auto* mib = Named(new QGroupBox(QStringLiteral("Management information base"), page), "GroupBoxMib");
    auto* mibLayout = new QVBoxLayout(mib);
    MibTreeView = Named(new QTreeWidget(mib), "MibTreeView");
    MibTreeView->setHeaderHidden(true);
    MibTreeView->setIndentation(19);
    MibTreeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mibLayout->addWidget(MibTreeView);
    // Stretch 4 here against 5 for the results group below shares the page's spare height, the
    // results getting the larger part.
    layout->addWidget(mib, 4);

    auto* results = Named(new QGroupBox(QStringLiteral("Query results"), page), "GroupBoxResults");
    auto* resultsLayout = new QVBoxLayout(results);
    // A walk adds thousands of lines a second: a view that lays out only
    // the lines it shows.
    MemoBResult = Named(new qtbridge::LineView(results), "MemoBResult");
    MemoBResult->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoBResult->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DrawUnshaped(MemoBResult);
    MemoBResult->setBackgroundRole(QPalette::Button);
    QPalette p = MemoBResult->palette();
    // The results view takes the button colour as its base, so its background matches the button
    // face rather than the usual editor colour.
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    MemoBResult->setPalette(p);
    // A walk moves the scroll bars with every append.
    qtbridge::CachedScrollBar::Install(MemoBResult);
    resultsLayout->addWidget(MemoBResult);
    layout->addWidget(results, 5);
    return page;
}

QWidget* TFormTL32::BuildPingPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);

    auto* hostRow = new QHBoxLayout;
    auto* host = Named(new QGroupBox(QStringLiteral("IP address"), page), "GroupBoxPingHost");
    auto* hostLayout = new QHBoxLayout(host);
    EditPingHost = Named(new QLineEdit(QStringLiteral("127.0.0.1"), host), "EditPingHost");
    hostLayout->addWidget(EditPingHost);
    hostRow->addWidget(host, 1);
    StartPing = Named(new QPushButton(QStringLiteral("Start"), page), "StartPing");
    hostRow->addWidget(StartPing, 0, Qt::AlignBottom);
    layout->addLayout(hostRow);

    auto* settings = Named(new QGroupBox(QStringLiteral("Settings"), page), "GroupBoxPingSettings");
    auto* grid = new QGridLayout(settings);
    // Each settings row puts a label in column 0 and a line edit no wider than 70 pixels in column
    // 1; the check box below spans both columns.
    auto row = [&](int r, const char* name, const char* label, const char* text) {
        auto* edit = Named(new QLineEdit(QLatin1String(text), settings), name);
        edit->setMaximumWidth(70);
        grid->addWidget(new QLabel(QLatin1String(label), settings), r, 0);
        grid->addWidget(edit, r, 1);
        return edit;
    };
    EditPingBytes = row(0, "EditPingBytes", "Number of request bytes", "32");
    EditPingRequests = row(1, "EditPingRequests", "Number of requests", "4");
    EditPingTimeout = row(2, "EditPingTimeout", "Timeout (ms)", "1000");
    CheckBoxPingDontFragment =
        Named(new QCheckBox(QStringLiteral("IP don't fragment flag"), settings), "CheckBoxPingDontFragment");
    CheckBoxPingDontFragment->setChecked(true);
    grid->addWidget(CheckBoxPingDontFragment, 3, 0, 1, 2);
    layout->addWidget(settings);

    auto* results = Named(new QGroupBox(QStringLiteral("Ping results"), page), "GroupBoxPingResults");
    auto* resultsLayout = new QVBoxLayout(results);
    // Read-only and unwrapped; PingWriteLn keeps it under kPingMemoChars characters and
    // kPingMemoLines lines.
    MemoPingResults = Named(new QPlainTextEdit(results), "MemoPingResults");
    MemoPingResults->setReadOnly(true);
    MemoPingResults->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoPingResults->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoPingResults->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette p = MemoPingResults->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Midlight));
    MemoPingResults->setPalette(p);
    resultsLayout->addWidget(MemoPingResults);
    layout->addWidget(results, 1);
    return page;
}

QWidget* TFormTL32::BuildOptionsPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    auto field = [&](const char* caption, const char* name, const char* text) {
        auto* group = new QGroupBox(QLatin1String(caption), page);
        auto* l = new QHBoxLayout(group);
        auto* edit = Named(new QLineEdit(QLatin1String(text), group), name);
        l->addWidget(edit);
        layout->addWidget(group);
        return edit;
    };
    EditManager = field("Manager IP address", "EditManager", "0.0.0.0");
    // Read-only: FormCreate writes the local host address here when the resolver finds one, else
    // it keeps 0.0.0.0.
    EditManager->setReadOnly(true);
    QPalette p = EditManager->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Midlight));
    EditManager->setPalette(p);
    EditRetransmit = field("Number of retransmits", "EditRetransmit", "4");
    EditTimeout = field("Timeout (ms)", "EditTimeout", "500");
    EditCommunity = field("Community string", "EditCommunity", "zarden");

    auto* polling = new QGroupBox(QStringLiteral("Info forms polling"), page);
    auto* pollLayout = new QHBoxLayout(polling);
    RadioButtonPollNo = Named(new QRadioButton(QStringLiteral("Disable"), polling), "RadioButtonPollNo");
    RadioButtonPollYes = Named(new QRadioButton(QStringLiteral("Enable"), polling), "RadioButtonPollYes");
    // Polling starts enabled, as the checked Polling menu entry built in BuildMenus does.
    RadioButtonPollYes->setChecked(true);
    pollLayout->addWidget(RadioButtonPollNo);
    pollLayout->addWidget(RadioButtonPollYes);
    layout->addWidget(polling);

    auto* prefs = new QGroupBox(QStringLiteral("Application preferences"), page);
    auto* prefsLayout = new QHBoxLayout(prefs);
    CheckBoxExitConfirmation =
        Named(new QCheckBox(QStringLiteral("Confirmation on exit"), prefs), "CheckBoxExitConfirmation");
    CheckBoxExitConfirmation->setChecked(true);
    prefsLayout->addWidget(CheckBoxExitConfirmation);
    layout->addWidget(prefs);

    ButtonApplyOptions = Named(new QPushButton(QStringLiteral("&Apply"), page), "ButtonApplyOptions");
    layout->addWidget(ButtonApplyOptions, 0, Qt::AlignRight);
    layout->addStretch(1);
    return page;
}

void TFormTL32::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    New1 = NamedAction(file, "New1", QStringLiteral("&New"));
    Closeall1 = NamedAction(file, "Closeall1", QStringLiteral("Close al&l"));
    file->addSeparator();
    Exit1 = NamedAction(file, "Exit1", QStringLiteral("E&xit"));

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    MenuCopyResults = NamedAction(edit, "MenuCopyResults", QStringLiteral("&Copy Results"));
    MenuClearResults = NamedAction(edit, "MenuClearResults", QStringLiteral("C&lear Results"));

    QMenu* action = bar->addMenu(QStringLiteral("A&ction"));
    MenuContact = NamedAction(action, "MenuContact", QStringLiteral("&Contact"));
    MenuBrowse = NamedAction(action, "MenuBrowse", QStringLiteral("&Query"));
    MenuAbort = NamedAction(action, "MenuAbort", QStringLiteral("&Abort"));
    action->addSeparator();
    Discover1 = NamedAction(action, "Discover1", QStringLiteral("&Discover"));
    action->addSeparator();
    Polling1 = NamedAction(action, "Polling1", QStringLiteral("&Polling"));
    Polling1->setCheckable(true);
    Polling1->setChecked(true);

    QMenu* window = bar->addMenu(QStringLiteral("&Window"));
    Newwindow1 = NamedAction(window, "Newwindow1", QStringLiteral("&New window"));
    window->addSeparator();
    Cascade1 = NamedAction(window, "Cascade1", QStringLiteral("Arran&ge 1..max"));
    Cascade2 = NamedAction(window, "Cascade2", QStringLiteral("Arrange &Max..1"));
    MinimizeAll1 = NamedAction(window, "MinimizeAll1", QStringLiteral("Minimi&ze All"));
    // The arrangement entries get the Ctrl shortcuts M, R, F, E and A.
    MinimizeAll1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    MaximizaAll1 = NamedAction(window, "MaximizaAll1", QStringLiteral("&Restore All"));
    MaximizaAll1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    MainToFront1 = NamedAction(window, "MainToFront1", QStringLiteral("Main To &Front"));
    MainToFront1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    MinimizedToFront1 = NamedAction(window, "MinimizedToFront1", QStringLiteral("Minimiz&ed To Front"));
    MinimizedToFront1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    NormalToFront1 = NamedAction(window, "NormalToFront1", QStringLiteral("Norm&al To Front"));
    NormalToFront1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    window->addSeparator();
    DiscoverWindow1 = NamedAction(window, "DiscoverWindow1", QStringLiteral("&Discover Window"));
    // A submenu rather than an action, so its object name is set by hand instead of through
    // NamedAction.
    InfoWindows = window->addMenu(QStringLiteral("&Info Windows"));
    InfoWindows->setObjectName(QStringLiteral("InfoWindows"));
    window->addSeparator();
    CloseAll2 = NamedAction(window, "CloseAll2", QStringLiteral("Close Al&l"));

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    About1 = NamedAction(help, "About1", QStringLiteral("&About..."));
}

void TFormTL32::BindHandlers() {
    BindDiscoverHandlers();
    // Each button and its menu entry reach the same handler, because the Menu...Click methods
    // forward to the SpeedButton...Click ones.
    connect(SpeedButtonContact, &QToolButton::clicked, this, [this] { SpeedButtonContactClick(); });
    connect(SpeedButtonQuery, &QToolButton::clicked, this, [this] { SpeedButtonQueryClick(); });
    connect(SpeedButtonAbort, &QToolButton::clicked, this, [this] { SpeedButtonAbortClick(); });
    connect(SpeedButtonClear, &QToolButton::clicked, this, [this] { SpeedButtonClearClick(); });
    connect(SpeedButtonCopyClipboard, &QToolButton::clicked, this, [this] { SpeedButtonCopyClipboardClick(); });
    connect(MenuContact, &QAction::triggered, this, [this] { MenuContactClick(); });
    connect(MenuBrowse, &QAction::triggered, this, [this] { MenuBrowseClick(); });
    connect(MenuAbort, &QAction::triggered, this, [this] { MenuAbortClick(); });
    connect(MenuClearResults, &QAction::triggered, this, [this] { MenuClearResultsClick(); });
    connect(MenuCopyResults, &QAction::triggered, this, [this] { MenuCopyResultsClick(); });
    // A change in either memo, the query results or the ping results, enables the copy controls.
    connect(MemoBResult, &qtbridge::LineView::TextChanged, this, [this] { MemoBResultChange(); });
    connect(MemoPingResults, &QPlainTextEdit::textChanged, this, [this] { MemoBResultChange(); });
    connect(ButtonApplyOptions, &QPushButton::clicked, this, [this] { ButtonApplyOptionsClick(); });
    ConnectPick(ComboBoxRSnmpAgent, this, [this] { ComboBoxRSnmpAgentClick(); });
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
    connect(About1, &QAction::triggered, this, [this] { About1Click(); });
    connect(StartPing, &QPushButton::clicked, this, [this] { StartPingClick(); });
    // Enter must reach the key handler before the combo box acts on it.
    ComboBoxRSnmpAgent->installEventFilter(this);
    // The line edit inside the editable combo box gets the filter too, since key presses while
    // typing go to it rather than to the combo box.
    if (ComboBoxRSnmpAgent->lineEdit()) ComboBoxRSnmpAgent->lineEdit()->installEventFilter(this);
    BindWindowMenu();
    // The status bar calls this for its owner-drawn panels; it is forwarded to
    // StatusBar1DrawPanel.
    StatusBar1->SetOnDrawPanel([this](TStatusBar* bar, int panel, const QRect& rect) {
        StatusBar1DrawPanel(bar, panel, rect);
    });
    // Without a pump there are no pass ends, and waiting lines reach the memo only through the
    // timer WriteResult starts.
    if (pump_) connect(pump_, &qtbridge::Win32QueuePump::passEnded, this, [this] { PassEnded(); });
    // Started here so PassEnded's hasExpired check has a valid start before the first flush.
    sinceFlush_.start();
}

bool TFormTL32::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        (watched == ComboBoxRSnmpAgent || watched == ComboBoxRSnmpAgent->lineEdit())) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only Return and Enter are passed to the handler, both as carriage return; every other
        // key goes on to the combo box unchanged.
        char c = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) ? '\r' : 0;
        if (c) {
            ComboBoxRSnmpAgentKeyPress(c);
            // The handler clears the key when it takes Enter; the event is then eaten so the combo
            // box does not act on it as well.
            if (c == 0) return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- creation and destruction ----

void TFormTL32::FormCreate() {
    InfoForms.Clear();
    FormTL32 = this;
    // The ICMP handle for the Ping page; FormDestroy closes it unless it is INVALID_HANDLE_VALUE.
    echoHandle_ = IcmpCreateFile();
    PageControl1->setCurrentWidget(TabSheetQuery);
    // Made before the first SetState, which hands its lamp state to semaphore_.
    semaphore_ = new TSemaphore(this);
    semaphore_->SetSemaphoreState(SEM_IDLE);
    semaphore_->SetBackColor(palette().color(QPalette::Window));
    StatusBar1->PanelAt(2).ownerDrawn = true;
    StatusBar1->SetPanelText(0, QStringLiteral("Initializing..."));
    // Settings are loaded before the first SetState, whose status texts read the agent combo box
    // text.
    LoadSettings();
    SetState(kInitializing);
    // The request id counter starts from a random value.
    entity_.lastRequestId = RandomRequestId();
    // Messages with kMainSessionMessage reaching the session window go to WMSnmpNotify with their
    // two parameters.
    sessionWindow_ = std::make_unique<SessionWindow>(
        kMainSessionMessage, [this](WPARAM w, LPARAM l) { WMSnmpNotify(w, l); });
    if (std::optional<in_addr> local = LocalHostAddress()) {
        localAddress_ = local->s_addr;
        QString dotted = QString::fromLatin1(inet_ntoa(*local));
        EditManager->setText(dotted);
        // Goes through WriteResult, so it reaches the memo with the next flush rather than at
        // once.
        WriteResult("Local host IP address: " + dotted.toStdString());
    }
    if (!StartWinSnmp()) {
        qtbridge::MessageBoxPort::Current().Error(
            this, QLatin1String(kTitle), QStringLiteral("Could not initialize MIB-walk WinSnmp! Terminating..."));
        // The quit is queued: FormCreate and the constructor still finish, and the application
        // leaves once the event loop runs.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    // The two MIB modules are loaded before FillMibTree runs.
    MbkLoadModule("RFC1155-SMI");
    MbkLoadModule("RFC1213-MIB");
    FillMibTree();
    SetState(kNotContacted);
}

void TFormTL32::FormDestroy() {
    // Set first, so the destructor does not run FormDestroy a second time.
    destroyed_ = true;
    // Information windows are closed first, then the session and its current OID, then the SNMP
    // cleanup; the settings are saved while the controls still exist.
    Closeall1Click();
    if (entity_.open) CloseSession();
    ReleaseCurrentOid(entity_);
    SnmpCleanup();
    SaveSettings();
    // The session window goes only after the session is closed and the SNMP cleanup has run.
    sessionWindow_.reset();
    if (echoHandle_ != INVALID_HANDLE_VALUE) IcmpCloseHandle(echoHandle_);
    // Reset so a later call does not close the handle again.
    echoHandle_ = INVALID_HANDLE_VALUE;
}

// ---- state ----

void TFormTL32::SetState(uint8_t state) {
    // Values above kAborted change nothing, not even the status text; the table below is indexed
    // by the state.
    if (state > kAborted) return;
    const QString agent = ComboBoxRSnmpAgent->currentText();
    // One row per state, in enum order: the lamp picture and whether contact, query, abort and the
    // agent box are enabled.
    struct Row {
        TSemaphoreState lamp;
        bool contact, query, abort, agentBox;
    };
    static const Row kRows[] = {
        {SEM_ERROR, false, false, false, false},  {SEM_IDLE, true, false, false, true},
        {SEM_WORKING, false, false, true, false}, {SEM_GO, true, true, false, true},
        {SEM_ERROR, true, false, false, true},    {SEM_WORKING, false, false, true, false},
        {SEM_GO, true, true, false, true},        {SEM_GO, true, true, false, true},
    };
    // Example: kContacting (2) picks SEM_WORKING with only Abort enabled and the agent box
    // disabled; kNotResponding (4) picks SEM_ERROR with Contact and the agent box enabled.
    const Row& row = kRows[state];
    QString status;
    switch (state) {
    case kInitializing: status = QStringLiteral("Initializing..."); break;
    case kNotContacted: status = QStringLiteral("Remote SNMP agent not contacted."); break;
    // The agent name is the combo box text at the time of the call.
    case kContacting: status = "Contacting " + agent + "..."; break;
    case kContacted: status = "Remote SNMP agent " + agent + " contacted."; break;
    case kNotResponding: status = "Remote SNMP agent " + agent + " not responding!"; break;
    case kBrowsing: status = "Browsing " + agent + "..."; break;
    case kFinished: status = "Browse agent " + agent + " finished."; break;
    case kAborted: status = "Browse agent " + agent + " aborted."; break;
    }
    semaphore_->SetSemaphoreState(row.lamp);
    StatusBar1->SetPanelText(0, status);
    SpeedButtonContact->setEnabled(row.contact);
    MenuContact->setEnabled(row.contact);
    SpeedButtonQuery->setEnabled(row.query);
    MenuBrowse->setEnabled(row.query);
    SpeedButtonAbort->setEnabled(row.abort);
    MenuAbort->setEnabled(row.abort);
    ComboBoxRSnmpAgent->setEnabled(row.agentBox);
    // Clear is enabled in every state but kInitializing; the copy controls are switched off only
    // there and come back with a memo change.
    SpeedButtonClear->setEnabled(state != kInitializing);
    MenuClearResults->setEnabled(state != kInitializing);
    if (state == kInitializing) {
        SpeedButtonCopyClipboard->setEnabled(false);
        MenuCopyResults->setEnabled(false);
        queryCount_ = 0;
    }
    // The browse banners go through WriteResult, so they reach the memo in order with the replies
    // written around them.
    if (state == kBrowsing) {
        WriteResult("");
        WriteResult("***** SNMP BROWSE START *****");
    } else if (state == kFinished) {
        WriteResult("***** SNMP BROWSE END *****");
    } else if (state == kAborted) {
        WriteResult("***** SNMP BROWSE ABORT *****");
    }
    // Stored last, after the lamp, status text and controls have been updated.
    state_ = state;
}

// The panel index is not checked; the lamp is placed in whatever rectangle the bar passes.
void TFormTL32::StatusBar1DrawPanel(TStatusBar* bar, int, const QRect& rect) {
    PlaceLamp(*semaphore_, bar, rect);
}

// ---- results ----

// Lines wait for the end of the pump's pass (or a short timer when no pass
// runs) and go into the memo together: one append per line would cost ten
// times as much. During a walk a pass holds one reply, so a pass end
// appends only when the last append is a moment old.
void TFormTL32::WriteResult(const std::string& text) {
    pendingLines_.append(QString::fromStdString(text));
    // One timer per batch: lines written before it fires join the waiting list without starting
    // another.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    // Example: three lines written 5 ms apart start one 20 ms timer, and all three are appended in
    // one edit when it fires, unless a pass end appended them first.
    QTimer::singleShot(kFlushDelayMs, this, [this] { FlushResults(); });
}

void TFormTL32::PassEnded() {
    // hasExpired is true once more than kFlushDelayMs (20 ms) has passed since the last flush, so
    // during a walk replies are appended in batches, not one per pass.
    if (!pendingLines_.isEmpty() && sinceFlush_.hasExpired(kFlushDelayMs)) FlushResults();
}

// Appends the waiting lines in one edit. A memo that is full (in lines or
// in characters) loses its eleven oldest lines before the line that does
// not fit, as if each line had been added alone.
void TFormTL32::FlushResults() {
    // Both are reset before the empty check, so a timer that fires after a pass-end flush only
    // restarts the clock.
    flushScheduled_ = false;
    sinceFlush_.start();
    if (pendingLines_.isEmpty()) return;
    qsizetype oldest = 0;
    // PlanMemoDrops gets the memo's line and character counts, the waiting lines and the capacity
    // limits, and returns how many oldest memo lines to remove and how many leading waiting lines
    // to skip.
    const MemoDrops drops = PlanMemoDrops(
        int(MemoBResult->LineCount()), MemoBResult->CharCount(), pendingLines_,
        {kResultCapacityLines, kResultCapacityChars, kResultDropLines},
        [&] { return int64_t{MemoBResult->Line(oldest++).size()} + 1; });
    MemoBResult->RemoveOldest(drops.memoLines);
    // mid skips the first drops.pendingLines waiting lines; with a value of 3, the first three
    // never reach the memo.
    MemoBResult->AppendLines(pendingLines_.mid(drops.pendingLines));
    pendingLines_.clear();
}

QStringList TFormTL32::ResultLines() {
    // Lines still waiting are appended first, so the list holds everything written so far.
    FlushResults();
    return MemoBResult->Lines();
}

void TFormTL32::SpeedButtonClearClick() {
    // Waiting lines are dropped too, or a pending flush would put them back into the emptied memo.
    pendingLines_.clear();
    MemoBResult->Clear();
    // Panel 1 is emptied and the query count reset along with the results.
    StatusBar1->SetPanelText(1, QString());
    queryCount_ = 0;
    // Disabled after Clear: should clearing raise TextChanged, MemoBResultChange would enable
    // them, and this undoes it.
    SpeedButtonCopyClipboard->setEnabled(false);
    MenuCopyResults->setEnabled(false);
}

void TFormTL32::MemoBResultChange() {
    SpeedButtonCopyClipboard->setEnabled(true);
    MenuCopyResults->setEnabled(true);
}

void TFormTL32::SpeedButtonCopyClipboardClick() {
    // Flushed first, so the copied text includes lines still waiting.
    FlushResults();
    // A selection is copied alone; without one the whole memo goes to the clipboard and the
    // selection is set to none at the start.
    if (MemoBResult->HasSelection()) {
        QApplication::clipboard()->setText(MemoBResult->SelectedText());
        return;
    }
    QApplication::clipboard()->setText(MemoBResult->Text());
    MemoBResult->SelectNoneAtStart();
}

}  // namespace treelume
