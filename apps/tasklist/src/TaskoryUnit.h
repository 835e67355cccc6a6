// The task list's main window: the running processes, and the loaded
// modules and threads of the one picked; ends a process on request.
//
// Every refresh rebuilds the lists from new snapshots; the form keeps
// nothing between refreshes but the process ID (and start time) of the
// row last clicked. Settings live under HKEY_CURRENT_USER
// "SOFTWARE\\Quorvix\\Taskory" and are read when the window is first shown,
// written when it is hidden.
//
// Threads: the UI thread owns this window and its snapshots; the only other
// thread is the about box's icon thread (About.h), which reaches the UI
// thread only through blocking calls and thread messages. No lock.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QTreeWidget>

#include <cstdint>
#include <memory>

#include <toolhelp/tlhelp32.h>

class QAction;
class QLabel;
class QMenu;
class QTabWidget;
class QToolButton;
class TAboutBox;
class TSplitControl;

// A report list whose mouse-down notice comes after the list has moved its
// selection.
class TaskListView : public QTreeWidget {
    Q_OBJECT
public:
    using QTreeWidget::QTreeWidget;
signals:
    void mouseDown();
protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// A process name or path as one line of plain text: control characters as
// "\ooo", bytes that are not UTF-8 replaced.
QString DisplayText(const char* text);

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Quorvix Taskory 95/98";
    static constexpr const char* kSettingsKey = "SOFTWARE\\Quorvix\\Taskory";
    // The longest a kill waits for the process to end.
    static constexpr DWORD kKillWaitMs = 5000;

    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    void SetAboutBox(TAboutBox* box) { aboutBox_ = box; }

    // Handlers.
    void FormCreate();
    void FormShow();
    void FormHide();
    void FormResize();
    void Exit1Click();
    void Refresh1Click();
    void Kill1Click();
    void About1Click();
    void UpdateListOnActivate1Click();
    void KeepFocusOnUpdate1Click();
    void ConfirmBeforeKill1Click();
    void ProcessListViewChange();
    void ProcessListViewMouseDown();
    void Splitter1MouseDown(Qt::MouseButtons buttons, Qt::KeyboardModifiers keys, int x, int y);
    void SplitterMouseMove(int x, int y);
    void SplitterMouseUp();

    // Own operations.
    void FillProcessList();
    void FillModuleList(DWORD processId);
    void FillThreadList(DWORD processId, int classBase);
    void RefreshLists();
    void SetKillCommand(const QString& caption, bool enabled);
    // Ends the process only when it is still the one that started then.
    void KillProcess(DWORD processId, ULONGLONG startTime);
    void LoadSettings();
    void SaveSettings();
    void AppActivate();
    static QString PriorityClassName(int base);
    static QString ThreadPriorityName(int priority, int classBase);

    // Row routines.
    void AddProcessItem(const PROCESSENTRY32& entry);
    void AddModuleItem(const MODULEENTRY32& entry);
    void AddThreadItem(const THREADENTRY32& entry);
    // The process's own module (its module ID) from a module snapshot.
    static bool FindProcessModule(DWORD processId, DWORD moduleId, MODULEENTRY32& module);

    // Reads a row back: the process ID (hexadecimal text) and the class base
    // (the number before "  ("). False when the text cannot be read.
    static bool ReadRow(const QTreeWidgetItem* row, DWORD& processId, int& classBase);

    // The widgets, by their names.
    QToolButton* RefreshSpeedButton = nullptr;
    QToolButton* KillSpeedButton = nullptr;
    QWidget* ToolBarPanel = nullptr;
    QWidget* Panel1 = nullptr;
    TaskListView* ProcessListView = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Refresh2 = nullptr;
    QAction* Kill2 = nullptr;
    QWidget* Splitter2 = nullptr;
    QWidget* Panel2 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QTreeWidget* ModuleListView = nullptr;
    QWidget* TabSheet1 = nullptr;
    QTreeWidget* ThreadListView = nullptr;
    QLabel* StatusPanels[4] = {};
    QAction* Exit1 = nullptr;
    QAction* Refresh1 = nullptr;
    QAction* Kill1 = nullptr;
    QAction* UpdateListOnActivate1 = nullptr;
    QAction* KeepFocusOnUpdate1 = nullptr;
    QAction* ConfirmBeforeKill1 = nullptr;
    QAction* About1 = nullptr;

    DWORD KeptProcessId() const { return processId_; }
    TSplitControl& SplitControl() { return *split_; }

signals:
    // The form was closed: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenus();
    void BuildPanels();
    void ArrangePanels();
    void SelectAndFill(QTreeWidgetItem* row);
    void SetStatus(int panel, const QString& text);
    QTreeWidgetItem* SelectedRow() const;

    DWORD processId_ = 0;
    std::unique_ptr<TSplitControl> split_;
    TAboutBox* aboutBox_ = nullptr;
    bool shown_ = false;
};
