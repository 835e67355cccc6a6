/*
 * Builds and runs the main window of a process viewer: a process list, a splitter, and tabs
 * listing the selected process's modules and threads, all filled from Toolhelp snapshots. Picking
 * a process reads its ID and base priority back from the row's text and refills both detail lists.
 * RefreshLists rebuilds everything and tries to reselect the same process by ID and start time.
 * Layout is set by hand in FormResize and ArrangePanels, driven by the event filter, and splitter
 * drags go to TSplitControl. Options and sizes are read when the window is shown and written when
 * it is hidden.
 */
#include "TaskoryUnit.h"

#include "About.h"
#include "SplitControl.h"

#include <qtbridge/messageboxport.h>
#include <qtbridge/screenfit.h>
#include <registry/inifile.h>

#include <QAction>
#include <QCloseEvent>
#include <QApplication>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMouseEvent>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>

#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

// Top to bottom: a 30-pixel tool bar, the process panel, a 6-pixel splitter, then the tab panel
// down to the client's bottom.
constexpr int kToolBarHeight = 30;
constexpr int kSplitterHeight = 6;
// Smallest heights the splitter drag and FormResize leave to the process panel and the tab panel.
constexpr int kMinProcessPanel = 50;
constexpr int kMinPagesPanel = 60;
// Kill1Click acts only while the Kill command carries exactly this caption. BuildPanels starts it
// as "&Kill", and ProcessListViewChange sets this one.
constexpr const char* kKillCaption = "&Kill Process";
// Each process row keeps its start time here. Together with the ID it tells a process apart from a
// later one given the same ID.
constexpr int kStartTimeRole = Qt::UserRole;

const char* const kProcessColumns[] = {"Process Name", "Process ID", "Base Priority",
                                       "Threads", "Type", "Full Path"};
const char* const kModuleColumns[] = {"Module Name        ", "Module ID   ", "Process ID   ",
                                      "Usage", "Global", "Full Path"};
const char* const kThreadColumns[] = {"Thread ID", "Owning PID", "Thread Priority"};
const int kProcessWidths[] = {120, 70, 70, 60, 60, 200};
const int kModuleWidths[] = {120, 70, 70, 60, 60, 200};
const int kThreadWidths[] = {90, 105, 320};
const char* const kStatusTexts[] = {"Processes: ", "Process: ", "Loaded modules: ",
                                    "Running threads: "};
const int kStatusWidths[] = {100, 160, 130, 50};

// N comes from the array, so the header count always matches the column table passed in.
template <size_t N>
TaskListView* MakeList(QWidget* parent, const char* const (&columns)[N]) {
    auto* list = new TaskListView(parent);
    QStringList headers;
    for (const char* c : columns) headers << QString::fromLatin1(c);
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->header()->setSectionsClickable(false);
    list->header()->setSectionsMovable(false);
    list->header()->setStretchLastSection(false);
    return list;
}

// Upper-case hex without a prefix: 255 becomes "FF". ReadRow parses column 1 back with base 16.
QString Hex(DWORD v) { return QString::number(v, 16).toUpper(); }

// The file-name part of a path: after its last "/".
const char* FileNamePart(const char* path) {
    // "/a/b.exe" gives "b.exe". A path with no "/" is returned whole.
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

template <size_t N>
void ReadWidths(const TRegIniFile& ini, const char* section, QTreeWidget* list, const int (&defaults)[N]) {
    for (size_t i = 0; i < N; ++i) {
        int w = ini.ReadInteger(section, "C" + std::to_string(i), defaults[i]);
        // A stored width of zero or less falls back to the column's default.
        list->setColumnWidth(static_cast<int>(i), w > 0 ? w : defaults[i]);
    }
}

void WriteWidths(TRegIniFile& ini, const char* section, QTreeWidget* list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        ini.WriteInteger(section, "C" + std::to_string(i), list->columnWidth(static_cast<int>(i)));
}

}  // namespace

void TaskListView::mousePressEvent(QMouseEvent* event) {
    // A press below the rows keeps the selection; on a row it moves first.
    if (indexAt(event->position().toPoint()).isValid()) QTreeWidget::mousePressEvent(event);
    // Emitted for every press, so the detail lists are refilled for whatever row is selected
    // afterwards.
    emit mouseDown();
}

// Turns a raw name into display text: control characters and DEL become a backslash and three
// octal digits, so a tab becomes "\011". Everything else is kept as is.
QString DisplayText(const char* text) {
    QString in = QString::fromUtf8(text);   // bad UTF-8 becomes U+FFFD
    QString out;
    out.reserve(in.size());
    for (QChar c : in) {
        ushort u = c.unicode();
        if (u < 0x20 || u == 0x7F) out += QString::asprintf("\\%03o", u);
        else out += c;
    }
    return out;
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(kTitle);
    BuildMenus();
    BuildPanels();
    resize(640, 480);
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::BuildMenus() {
    QMenu* file = menuBar()->addMenu("&File");
    Exit1 = file->addAction("E&xit", this, &TMainForm::Exit1Click);
    QMenu* action = menuBar()->addMenu("&Action");
    Refresh1 = action->addAction("&Refresh", this, &TMainForm::Refresh1Click);
    Refresh1->setShortcut(Qt::Key_F5);
    Kill1 = action->addAction("&Kill", this, &TMainForm::Kill1Click);
    QMenu* options = menuBar()->addMenu("&Options");
    UpdateListOnActivate1 = options->addAction("&Update List On Activate");
    KeepFocusOnUpdate1 = options->addAction("&Keep Focus On Update");
    ConfirmBeforeKill1 = options->addAction("&Confirm Before Kill");
    const std::pair<QAction*, void (TMainForm::*)()> checks[] = {
        {UpdateListOnActivate1, &TMainForm::UpdateListOnActivate1Click},
        {KeepFocusOnUpdate1, &TMainForm::KeepFocusOnUpdate1Click},
        {ConfirmBeforeKill1, &TMainForm::ConfirmBeforeKill1Click}};
    for (const auto& check : checks) {
        QAction* item = check.first;
        const auto handler = check.second;
        item->setCheckable(true);
        item->setChecked(true);
        // A checkable action has already flipped its mark when triggered. The lambda flips it back
        // and the handler flips it once more, so each click changes the mark once.
        connect(item, &QAction::triggered, this, [this, item, handler](bool) {
            item->setChecked(!item->isChecked());   // the handler toggles the mark itself
            (this->*handler)();
        });
    }
    QMenu* help = menuBar()->addMenu("&Help");
    About1 = help->addAction("&About...", this, &TMainForm::About1Click);
}

void TMainForm::BuildPanels() {
    auto* client = new QWidget(this);
    client->setMinimumSize(300, 200);
    setCentralWidget(client);
    // The event filter arranges the panels on resizes of the client, Panel1 and both tab pages,
    // and takes the splitter's mouse events.
    client->installEventFilter(this);

    ToolBarPanel = new QWidget(client);
    RefreshSpeedButton = new QToolButton(ToolBarPanel);
    RefreshSpeedButton->setAutoRaise(true);
    RefreshSpeedButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    RefreshSpeedButton->setToolTip("Refresh");
    RefreshSpeedButton->setGeometry(2, 2, 26, 26);
    connect(RefreshSpeedButton, &QToolButton::clicked, this, &TMainForm::Refresh1Click);
    KillSpeedButton = new QToolButton(ToolBarPanel);
    KillSpeedButton->setAutoRaise(true);
    KillSpeedButton->setIcon(style()->standardIcon(QStyle::SP_BrowserStop));
    KillSpeedButton->setToolTip("Kill");
    KillSpeedButton->setGeometry(30, 2, 26, 26);
    connect(KillSpeedButton, &QToolButton::clicked, this, &TMainForm::Kill1Click);

    Panel1 = new QWidget(client);
    Panel1->installEventFilter(this);
    ProcessListView = MakeList(Panel1, kProcessColumns);
    ProcessListView->setContextMenuPolicy(Qt::CustomContextMenu);
    PopupMenu1 = new QMenu(this);
    Refresh2 = PopupMenu1->addAction("&Refresh", this, &TMainForm::Refresh1Click);
    Kill2 = PopupMenu1->addAction("&Kill", this, &TMainForm::Kill1Click);
    connect(ProcessListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(ProcessListView->viewport()->mapToGlobal(at));
    });
    connect(ProcessListView, &QTreeWidget::itemSelectionChanged, this,
            &TMainForm::ProcessListViewChange);
    connect(ProcessListView, &TaskListView::mouseDown, this, &TMainForm::ProcessListViewMouseDown);

    Splitter2 = new QWidget(client);
    Splitter2->setCursor(Qt::SplitVCursor);
    Splitter2->installEventFilter(this);
    split_ = std::make_unique<TSplitControl>(this);

    Panel2 = new QWidget(client);
    PageControl1 = new QTabWidget(Panel2);
    TabSheet2 = new QWidget;
    ModuleListView = MakeList(TabSheet2, kModuleColumns);
    TabSheet1 = new QWidget;
    ThreadListView = MakeList(TabSheet1, kThreadColumns);
    PageControl1->addTab(TabSheet2, "Loaded modules");
    PageControl1->addTab(TabSheet1, "Running threads");
    for (QWidget* page : {TabSheet2, TabSheet1}) page->installEventFilter(this);

    for (int i = 0; i < 4; ++i) {
        // Each panel shows its prefix until SetStatus appends a count or a name.
        StatusPanels[i] = new QLabel(kStatusTexts[i]);
        // The last panel runs to the end of the bar.
        if (i == 3) StatusPanels[i]->setMinimumWidth(kStatusWidths[i]);
        else StatusPanels[i]->setFixedWidth(kStatusWidths[i]);
        // Only the last panel gets stretch 1, so it alone takes the space left over.
        statusBar()->addWidget(StatusPanels[i], i == 3 ? 1 : 0);
    }
    statusBar()->setSizeGripEnabled(false);

    for (size_t i = 0; i < 6; ++i) ProcessListView->setColumnWidth(int(i), kProcessWidths[i]);
    for (size_t i = 0; i < 6; ++i) ModuleListView->setColumnWidth(int(i), kModuleWidths[i]);
    for (size_t i = 0; i < 3; ++i) ThreadListView->setColumnWidth(int(i), kThreadWidths[i]);
    // Starting height of the process panel. LoadSettings replaces it when a saved splitter height
    // is positive.
    Panel1->resize(640, 200);
    SetKillCommand("&Kill", false);   // as designed, until the list first changes
}

void TMainForm::FormCreate() {
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive) AppActivate();
    });
}

// closed is emitted only when the close went through.
void TMainForm::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only shows caused by the program run FormShow; shows sent by the window system do not reload
    // settings or refill the lists.
    if (!event->spontaneous()) FormShow();
}

void TMainForm::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    if (!event->spontaneous()) FormHide();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TMainForm::FormShow() {
    // The tool needs a process snapshot that holds itself.
    bool usable = false;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (s != INVALID_HANDLE_VALUE) {
        auto e = std::make_unique<PROCESSENTRY32>();
        e->dwSize = sizeof(PROCESSENTRY32);
        // Stops at the first entry whose ID is this process's own. A snapshot that never lists it
        // counts as unusable.
        for (BOOL ok = Process32First(s, e.get()); ok && !usable; ok = Process32Next(s, e.get()))
            usable = e->th32ProcessID == static_cast<DWORD>(getpid());
        CloseHandle(s);
    }
    if (!usable) {
        qtbridge::MessageBoxPort::Current().Error(
            this, "Error", "You can run this software only on WIndows 95 and Windows 98.");
        // Queued so the close runs after the show event returns. Settings still load and the lists
        // still fill this once.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
    LoadSettings();
    RefreshLists();
}

void TMainForm::FormHide() { SaveSettings(); }

// Clamps the process panel's height, then lays out. Example: client 400 high, panel 350: the tab
// panel gets 400-386=14, below 60, so the height drops by 46 to 304.
void TMainForm::FormResize() {
    QWidget* client = centralWidget();
    const int clientHeight = client->height();
    int h = Panel1->height();
    if (h < kMinProcessPanel) h = kMinProcessPanel;
    int pagesTop = kToolBarHeight + h + kSplitterHeight;
    if (clientHeight - pagesTop < kMinPagesPanel) h -= kMinPagesPanel - (clientHeight - pagesTop);
    // The status bar begins where the client area ends.
    if (clientHeight < kToolBarHeight + h + kSplitterHeight) h = clientHeight - 80;
    Panel1->resize(client->width(), h);
    ArrangePanels();
}

void TMainForm::ArrangePanels() {
    QWidget* client = centralWidget();
    const int w = client->width();
    ToolBarPanel->setGeometry(0, 0, w, kToolBarHeight);
    Panel1->move(0, kToolBarHeight);
    if (Panel1->width() != w) Panel1->resize(w, Panel1->height());
    ProcessListView->setGeometry(Panel1->rect());
    const int splitTop = Panel1->y() + Panel1->height();
    Splitter2->setGeometry(0, splitTop, w, kSplitterHeight);
    const int pagesTop = splitTop + kSplitterHeight;
    // Clamped at 0 so a client shorter than the top parts gives an empty tab panel, not a negative
    // height.
    Panel2->setGeometry(0, pagesTop, w, std::max(0, client->height() - pagesTop));
    PageControl1->setGeometry(Panel2->rect());
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == Panel1 || watched == centralWidget()) && event->type() == QEvent::Resize) {
        ArrangePanels();
    } else if ((watched == TabSheet1 || watched == TabSheet2) && event->type() == QEvent::Resize) {
        auto* page = static_cast<QWidget*>(watched);
        (page == TabSheet1 ? ThreadListView : ModuleListView)->setGeometry(page->rect());
    } else if (watched == Splitter2) {
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
            type == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint at = me->position().toPoint();
            if (type == QEvent::MouseButtonPress)
                Splitter1MouseDown(me->buttons(), me->modifiers(), at.x(), at.y());
            else if (type == QEvent::MouseMove)
                SplitterMouseMove(at.x(), at.y());
            else
                SplitterMouseUp();
            // Splitter mouse events are consumed here and never reach the splitter widget.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::Splitter1MouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers keys, int, int) {
    // A drag starts only on the left button alone with no modifier key; other presses are ignored.
    if (buttons == Qt::LeftButton && keys == Qt::NoModifier) split_->BeginSplit(Splitter2, Panel1);
}

void TMainForm::SplitterMouseMove(int x, int y) {
    // y is in splitter coordinates, so y + Panel1's height is the process panel's would-be height.
    // The line moves only while both panels stay above their minimums.
    if (split_->IsSplitting() && split_->GetSplitter() == Splitter2 &&
        y + Panel1->height() > kMinProcessPanel && Panel2->height() - y > kMinPagesPanel)
        split_->MoveSplit(x, y);
}

void TMainForm::SplitterMouseUp() {
    // EndSplit resizes Panel1, and the filter's resize branch then calls ArrangePanels.
    if (split_->IsSplitting()) split_->EndSplit();
}

void TMainForm::Exit1Click() { close(); }
void TMainForm::Refresh1Click() { RefreshLists(); }

void TMainForm::About1Click() {
    // Nothing happens while no about box is held.
    if (aboutBox_) aboutBox_->show();
}

void TMainForm::UpdateListOnActivate1Click() {
    UpdateListOnActivate1->setChecked(!UpdateListOnActivate1->isChecked());
}
void TMainForm::KeepFocusOnUpdate1Click() {
    KeepFocusOnUpdate1->setChecked(!KeepFocusOnUpdate1->isChecked());
}
void TMainForm::ConfirmBeforeKill1Click() {
    ConfirmBeforeKill1->setChecked(!ConfirmBeforeKill1->isChecked());
}

void TMainForm::AppActivate() {
    // Refreshes on each activation of the application while this option is checked.
    if (UpdateListOnActivate1->isChecked()) RefreshLists();
}

QTreeWidgetItem* TMainForm::SelectedRow() const {
    auto rows = ProcessListView->selectedItems();
    // The list is single-selection, so the first item is the only one.
    return rows.isEmpty() ? nullptr : rows.front();
}

void TMainForm::SetStatus(int panel, const QString& text) {
    StatusPanels[panel]->setText(text);
    StatusPanels[panel]->setToolTip(text);
}

// ---- Lists -------------------------------------------------------------------

void TMainForm::FillProcessList() {
    // Detail lists are cleared first; they get refilled when RefreshLists selects a row.
    ModuleListView->clear();
    ThreadListView->clear();
    ProcessListView->clear();
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (s != INVALID_HANDLE_VALUE) {
        auto e = std::make_unique<PROCESSENTRY32>();
        e->dwSize = sizeof(PROCESSENTRY32);
        for (BOOL ok = Process32First(s, e.get()); ok; ok = Process32Next(s, e.get()))
            AddProcessItem(*e);
        CloseHandle(s);
    }
    SetStatus(0, kStatusTexts[0] + QString::number(ProcessListView->topLevelItemCount()));
}

bool TMainForm::FindProcessModule(DWORD processId, DWORD moduleId, MODULEENTRY32& module) {
    // Returns true with `module` holding the entry whose module ID matches. On false, `module`
    // holds whatever the walk last read.
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId);
    if (s == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    module.dwSize = sizeof(MODULEENTRY32);
    for (BOOL ok = Module32First(s, &module); ok; ok = Module32Next(s, &module)) {
        if (module.th32ModuleID == moduleId) {
            found = true;
            break;
        }
    }
    CloseHandle(s);
    return found;
}

void TMainForm::AddProcessItem(const PROCESSENTRY32& entry) {
    auto module = std::make_unique<MODULEENTRY32>();
    QString name = "Unknown";
    QString type;
    // If the module is found and its path equals the snapshot's exe path, the row is "32-Bit",
    // named after the module. Otherwise it is "16-Bit", named after the exe path's file name. If
    // the module is not found, the name is "Unknown" and the type is empty.
    if (FindProcessModule(entry.th32ProcessID, entry.th32ModuleID, *module)) {
        if (strcmp(module->szExePath, entry.szExeFile) == 0) {
            name = DisplayText(module->szModule);
            type = "32-Bit";
        } else {
            name = DisplayText(FileNamePart(entry.szExeFile));
            type = "16-Bit";
        }
    }
    auto* row = new QTreeWidgetItem(ProcessListView);
    row->setText(0, name);
    row->setText(1, Hex(entry.th32ProcessID));
    // The shape is "<base>  (<name>)", two spaces before the bracket; ReadRow depends on it to
    // read the base back.
    row->setText(2, QString("%1  (%2)").arg(entry.pcPriClassBase).arg(PriorityClassName(entry.pcPriClassBase)));
    row->setText(3, QString::number(entry.cntThreads));
    row->setText(4, type);
    row->setText(5, DisplayText(entry.szExeFile));
    row->setData(0, kStartTimeRole, QVariant::fromValue<qulonglong>(entry.QvStartTime));
}

void TMainForm::AddModuleItem(const MODULEENTRY32& entry) {
    auto* row = new QTreeWidgetItem(ModuleListView);
    row->setText(0, DisplayText(entry.szModule));
    row->setText(1, Hex(entry.th32ModuleID));
    row->setText(2, Hex(entry.th32ProcessID));
    row->setText(3, QString::number(entry.ProccntUsage));
    row->setText(4, QString::number(entry.GlblcntUsage));
    row->setText(5, DisplayText(entry.szExePath));
}

void TMainForm::AddThreadItem(const THREADENTRY32& entry) {
    auto* row = new QTreeWidgetItem(ThreadListView);
    // The shown level is base plus delta. ThreadPriorityName looks it up under the base.
    int priority = entry.tpBasePri + entry.tpDeltaPri;
    row->setText(0, Hex(entry.th32ThreadID));
    row->setText(1, Hex(entry.th32OwnerProcessID));
    row->setText(2, QString("%1  (%2)").arg(priority).arg(ThreadPriorityName(priority, entry.tpBasePri)));
}

void TMainForm::FillThreadList(DWORD processId, int classBase) {
    (void)classBase;   // each thread row carries its process's base
    ThreadListView->clear();
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, processId);
    if (s != INVALID_HANDLE_VALUE) {
        THREADENTRY32 e{};
        e.dwSize = sizeof e;
        // Rows are kept only for threads this process owns.
        for (BOOL ok = Thread32First(s, &e); ok; ok = Thread32Next(s, &e))
            if (e.th32OwnerProcessID == processId) AddThreadItem(e);
        CloseHandle(s);
    }
    // Column 0 of the selected row is the process name shown in panel 1.
    if (QTreeWidgetItem* row = SelectedRow()) SetStatus(1, kStatusTexts[1] + row->text(0));
    SetStatus(3, kStatusTexts[3] + QString::number(ThreadListView->topLevelItemCount()));
}

void TMainForm::FillModuleList(DWORD processId) {
    ModuleListView->clear();
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | QV_TH32CS_GLOBALUSAGE, processId);
    if (s != INVALID_HANDLE_VALUE) {
        auto e = std::make_unique<MODULEENTRY32>();
        e->dwSize = sizeof(MODULEENTRY32);
        for (BOOL ok = Module32First(s, e.get()); ok; ok = Module32Next(s, e.get()))
            AddModuleItem(*e);
        CloseHandle(s);
    }
    if (QTreeWidgetItem* row = SelectedRow()) SetStatus(1, kStatusTexts[1] + row->text(0));
    SetStatus(2, kStatusTexts[2] + QString::number(ModuleListView->topLevelItemCount()));
}

bool TMainForm::ReadRow(const QTreeWidgetItem* row, DWORD& processId, int& classBase) {
    if (!row) return false;
    bool ok = false;
    // Parsing stops at the first bad step, returning false; processId may already be set by then.
    processId = row->text(1).toUInt(&ok, 16);
    if (!ok) return false;
    const QString base = row->text(2);
    const qsizetype paren = base.indexOf('(');
    if (paren < 3) return false;
    // Takes the text up to two characters before the bracket: "8  (Normal)" has the bracket at 3
    // and gives "8", "13  (High)" gives "13". A bracket before index 3 fails.
    classBase = base.left(paren - 2).toInt(&ok);
    return ok;
}

void TMainForm::ProcessListViewMouseDown() {
    DWORD pid;
    int base;
    if (!ReadRow(SelectedRow(), pid, base)) return;
    processId_ = pid;
    FillThreadList(pid, base);
    FillModuleList(pid);
}

void TMainForm::SelectAndFill(QTreeWidgetItem* row) {
    ProcessListView->setCurrentItem(row);
    DWORD pid;
    int base;
    if (!ReadRow(row, pid, base)) return;
    processId_ = pid;
    FillThreadList(pid, base);
    FillModuleList(pid);
}

void TMainForm::RefreshLists() {
    bool remember = false;
    DWORD keptId = 0;
    qulonglong keptStart = 0;
    // The selection is remembered only while the keep-focus option is checked and the row parses.
    if (QTreeWidgetItem* row = SelectedRow(); row && KeepFocusOnUpdate1->isChecked()) {
        int base;
        remember = ReadRow(row, keptId, base);
        keptStart = row->data(0, kStartTimeRole).toULongLong();
    }
    FillProcessList();
    if (remember) {
        for (int i = 0; i < ProcessListView->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = ProcessListView->topLevelItem(i);
            DWORD pid;
            int base;
            // An ID that came back for another process is not the kept one.
            if (ReadRow(row, pid, base) && pid == keptId &&
                row->data(0, kStartTimeRole).toULongLong() == keptStart) {
                SelectAndFill(row);
                ProcessListView->scrollToItem(row, QAbstractItemView::PositionAtTop);
                return;
            }
        }
    }
    // Without a kept match, the first row is selected; an empty list leaves nothing selected.
    if (QTreeWidgetItem* first = ProcessListView->topLevelItem(0)) SelectAndFill(first);
    ProcessListView->scrollToTop();
}

void TMainForm::ProcessListViewChange() {
    if (SelectedRow()) {
        SetKillCommand(kKillCaption, true);
        return;
    }
    // With no selection the detail lists and their status panels are emptied.
    SetKillCommand(kKillCaption, false);
    ModuleListView->clear();
    ThreadListView->clear();
    SetStatus(1, kStatusTexts[1]);
    SetStatus(2, "");
    SetStatus(3, "");
}

void TMainForm::SetKillCommand(const QString& caption, bool enabled) {
    Kill1->setText(caption);
    // Drops the leading "&", so "&Kill Process" becomes the tooltip "Kill Process".
    KillSpeedButton->setToolTip(caption.mid(1));
    // Enabled only when asked and a row is selected; all three kill controls follow together.
    const bool on = enabled && SelectedRow() != nullptr;
    Kill1->setEnabled(on);
    KillSpeedButton->setEnabled(on);
    Kill2->setEnabled(on);
}

void TMainForm::Kill1Click() {
    // The target is taken now, with its start time: what the box names is
    // what ends, whatever the list does meanwhile.
    QTreeWidgetItem* row = SelectedRow();
    DWORD pid;
    int base;
    if (!ReadRow(row, pid, base)) return;
    const ULONGLONG start = row->data(0, kStartTimeRole).toULongLong();
    const QString name = row->text(0);
    if (ConfirmBeforeKill1->isChecked() &&
        !qtbridge::MessageBoxPort::Current().Question(this, "Confirm",
                                                      "Killing " + name + "... Are you sure ?"))
        return;
    // Kills and refreshes only once ProcessListViewChange has set kKillCaption; with the starting
    // "&Kill" caption nothing ends.
    if (Kill1->text() == kKillCaption) {
        KillProcess(pid, start);
        RefreshLists();
    }
}

void TMainForm::KillProcess(DWORD processId, ULONGLONG startTime) {
    // SYNCHRONIZE is asked for so the handle can be waited on after terminating. If opening fails,
    // nothing happens.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (!h) return;
    ULONGLONG actual = 0;
    // A reused ID names another process: leave it alone.
    if (QvGetProcessStartTime(h, &actual) && actual == startTime && TerminateProcess(h, 0))
        WaitForSingleObject(h, kKillWaitMs);
    CloseHandle(h);
}

// ---- Names ------------------------------------------------------------------

QString TMainForm::PriorityClassName(int base) {
    // Bases not listed give "Unknown"; 7, 8 and 9 all give "Normal".
    switch (base) {
    case 4: return "Idle";
    case 7:
    case 8:
    case 9: return "Normal";
    case 13: return "High";
    case 24: return "Realtime";
    default: return "Unknown";
    }
}

QString TMainForm::ThreadPriorityName(int priority, int classBase) {
    static const char* const kNames[] = {"Idle", "Lowest", "Below Normal", "Normal",
                                         "Above Normal", "Highest", "Time Critical"};
    // A row serves one or two class bases. levels[i] is the priority matching kNames[i].
    struct Row {
        int classes[2];
        int levels[7];
    };
    static const Row kTable[] = {
        {{4, 4}, {1, 2, 3, 4, 5, 6, 15}},
        {{7, 7}, {1, 5, 6, 7, 8, 9, 15}},
        {{8, 9}, {1, 6, 8, 9, 10, 11, 15}},
        {{13, 13}, {1, 11, 12, 13, 14, 15, 28}},
        {{24, 24}, {16, 22, 23, 24, 25, 26, 31}},
    };
    for (const Row& r : kTable) {
        // Example: base 8, priority 10 matches the third row at index 4, giving "Above Normal". A
        // base no row names, or a level not in its row, gives "Unknown".
        if (classBase != r.classes[0] && classBase != r.classes[1]) continue;
        for (int i = 0; i < 7; ++i)
            if (r.levels[i] == priority) return kNames[i];
    }
    return "Unknown";
}

// ---- Settings -----------------------------------------------------------------

void TMainForm::LoadSettings() {
    TRegIniFile ini(kSettingsKey);
    const int top = ini.ReadInteger("Layout", "Top", 20);
    const int left = ini.ReadInteger("Layout", "Left", 20);
    // A width, height or splitter of 0 means none saved: the current size stays.
    const int width = ini.ReadInteger("Layout", "Width", 0);
    const int height = ini.ReadInteger("Layout", "Height", 0);
    const int splitter = ini.ReadInteger("Layout", "Splitter", 0);
    qtbridge::PlaceWindow(*this, {left, top, width > 0 ? width : this->width(), height > 0 ? height : this->height()});
    if (splitter > 0) Panel1->resize(Panel1->width(), splitter);
    ReadWidths(ini, "ProcessColumnWidths", ProcessListView, kProcessWidths);
    // Each tab is made current before its widths are read; the saved page is set last, after all
    // three.
    PageControl1->setCurrentWidget(TabSheet2);
    ReadWidths(ini, "ModuleColumnWidths", ModuleListView, kModuleWidths);
    PageControl1->setCurrentWidget(TabSheet1);
    ReadWidths(ini, "ThreadColumnWidths", ThreadListView, kThreadWidths);
    UpdateListOnActivate1->setChecked(ini.ReadInteger("Preferences", "UpdateOnAppActivate", 1) != 0);
    KeepFocusOnUpdate1->setChecked(ini.ReadInteger("Preferences", "KeepFocusOnUpdate", 1) != 0);
    ConfirmBeforeKill1->setChecked(ini.ReadInteger("Preferences", "ConfirmBeforeKill", 1) != 0);
    const int page = ini.ReadInteger("Preferences", "ActivePage", 2);
    // 1 picks the threads tab; any other value, the default 2 included, picks the modules tab.
    PageControl1->setCurrentWidget(page == 1 ? TabSheet1 : TabSheet2);
    // Runs the same clamping as a resize, so a saved splitter height too large for the window is
    // reduced.
    FormResize();   // raises sizes below the limits
}

void TMainForm::SaveSettings() {
    TRegIniFile ini(kSettingsKey);
    // The page is saved before the tab switches below, which leave the threads tab current.
    ini.WriteInteger("Preferences", "ActivePage", PageControl1->currentWidget() == TabSheet1 ? 1 : 2);
    ini.WriteInteger("Preferences", "UpdateOnAppActivate", UpdateListOnActivate1->isChecked() ? 1 : 0);
    ini.WriteInteger("Preferences", "KeepFocusOnUpdate", KeepFocusOnUpdate1->isChecked() ? 1 : 0);
    ini.WriteInteger("Preferences", "ConfirmBeforeKill", ConfirmBeforeKill1->isChecked() ? 1 : 0);
    ini.WriteInteger("Layout", "Top", y());
    ini.WriteInteger("Layout", "Left", x());
    ini.WriteInteger("Layout", "Width", width());
    ini.WriteInteger("Layout", "Height", height());
    // The process panel's height is saved as the splitter position; LoadSettings puts it back when
    // positive.
    ini.WriteInteger("Layout", "Splitter", Panel1->height());
    WriteWidths(ini, "ProcessColumnWidths", ProcessListView, 6);
    PageControl1->setCurrentWidget(TabSheet2);
    WriteWidths(ini, "ModuleColumnWidths", ModuleListView, 6);
    PageControl1->setCurrentWidget(TabSheet1);
    WriteWidths(ini, "ThreadColumnWidths", ThreadListView, 3);
}
