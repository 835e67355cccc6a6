// The main window against real child processes and small fake /proc trees.
#include "testapp.h"

#include <About.h>
#include <TaskoryUnit.h>

#include <qtbridge/recordingmessageboxport.h>
#include <registry/inifile.h>
#include <testsupport/signals.h>
#include <taskchildren.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTabWidget>
#include <QTest>

#include <climits>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <map>
#include <vector>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using qtbridge::RecordingMessageBoxPort;
using qvtest::TaskChild;

// Process IDs appear in column 1 as uppercase hexadecimal with no prefix, e.g. 300 gives "12C" and
// 100 gives "64". RowOf finds rows by this text.
QString Hex(pid_t pid) { return QString::number(pid, 16).toUpper(); }

// Resolves links so the expected path matches the resolved path the list shows. When realpath
// fails, the input comes back unchanged.
std::string RealPath(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

class MainForm : public ::testing::Test {
protected:
    AppReady app_;
    void SetUp() override { TestApp(); }

    // Clicks a process row as a user would.
    void Click(QTreeWidgetItem* row) {
        ASSERT_NE(row, nullptr);
        // Scrolls first, because a row out of view has a rectangle outside the viewport and the
        // click would land on nothing.
        form_.ProcessListView->scrollToItem(row);
        QRect r = form_.ProcessListView->visualItemRect(row);
        QTest::mouseClick(form_.ProcessListView->viewport(), Qt::LeftButton, {}, r.center());
    }
    // Shows the form as the program does: the first show reads the settings
    // and fills the lists.
    void Show() {
        form_.show();
        // Pumps events until the window reports itself visible, before the test reads it.
        ASSERT_TRUE(PumpUntil([&] { return form_.isVisible(); }));
    }
    QTreeWidgetItem* RowOf(pid_t pid) { return RowWith(form_.ProcessListView, 1, Hex(pid)); }
    QString Panel(int i) { return form_.StatusPanels[i]->text(); }

    // Members are built in declaration order, so the isolated system and the box recorder exist
    // before the form and outlive it.
    qvtest::IsolatedSystem system_;
    RecordingMessageBoxPort boxes_;
    TMainForm form_;
};

TEST_F(MainForm, RowsOfAChildAndAClickFillsBothLists) {
    // The child names itself, runs two extra threads and loads the probe library. The lists should
    // therefore show three threads and the probe among its modules.
    TaskChild child({"name", "qvtask-rows", "threads", "2", "lib", qvtest::TaskProbePath()});
    ASSERT_TRUE(child.ready);
    Show();
    QTreeWidgetItem* row = RowOf(child.pid());
    ASSERT_NE(row, nullptr);
    const QString exe = QString::fromStdString(RealPath(qvtest::TaskChildPath()));
    // Expected columns: the name, the hex ID, the class base with its name, the thread count (main
    // plus two), the type and the resolved executable path.
    const QStringList expected{"taskchild", Hex(child.pid()), "9  (Normal)", "3", "32-Bit", exe};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(row->text(c), expected[c]) << c;
    EXPECT_EQ(Panel(0), "Processes: " + QString::number(form_.ProcessListView->topLevelItemCount()));

    Click(row);
    // The click records the process ID, and the module and thread lists are filled for it.
    EXPECT_EQ(form_.KeptProcessId(), static_cast<DWORD>(child.pid()));
    QTreeWidgetItem* exeRow = form_.ModuleListView->topLevelItem(0);
    ASSERT_NE(exeRow, nullptr);
    EXPECT_EQ(exeRow->text(0), "taskchild");
    EXPECT_EQ(exeRow->text(2), Hex(child.pid()));
    EXPECT_EQ(exeRow->text(5), exe);
    EXPECT_GE(exeRow->text(4).toInt(), 1);   // the global count is asked for
    EXPECT_NE(RowWith(form_.ModuleListView, 5, QString::fromStdString(RealPath(qvtest::TaskProbePath()))),
              nullptr);
    // The main thread comes first; its thread ID equals the process ID, so its first two columns
    // show the same hex text.
    ASSERT_EQ(form_.ThreadListView->topLevelItemCount(), 3);
    QTreeWidgetItem* main = form_.ThreadListView->topLevelItem(0);
    EXPECT_EQ(main->text(0), Hex(child.pid()));
    EXPECT_EQ(main->text(1), Hex(child.pid()));
    EXPECT_EQ(main->text(2), "9  (Normal)");
    EXPECT_EQ(Panel(1), "Process: taskchild");
    EXPECT_EQ(Panel(2), "Loaded modules: " + QString::number(form_.ModuleListView->topLevelItemCount()));
    EXPECT_EQ(Panel(3), "Running threads: 3");
    EXPECT_TRUE(form_.Kill1->isEnabled());
    EXPECT_EQ(form_.Kill1->text(), "&Kill Process");

    // A click below the last row changes nothing and shows nothing.
    form_.ProcessListView->scrollToBottom();
    const int modules = form_.ModuleListView->topLevelItemCount();
    // Clicks 2 pixels above the viewport's bottom edge, below the last row once the list is
    // scrolled down. The unchanged kept ID and module list, and the lack of message boxes, show
    // the click was ignored.
    QTest::mouseClick(form_.ProcessListView->viewport(), Qt::LeftButton, {},
                      QPoint(5, form_.ProcessListView->viewport()->height() - 2));
    EXPECT_EQ(form_.KeptProcessId(), static_cast<DWORD>(child.pid()));
    EXPECT_EQ(form_.ModuleListView->topLevelItemCount(), modules);
    EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(MainForm, KeepFocusFollowsTheProcessNotTheRow) {
    // Held in a unique_ptr so the test can end it partway through; its row may come before the
    // kept child's.
    auto earlier = std::make_unique<TaskChild>();
    TaskChild kept;
    ASSERT_TRUE(earlier->ready && kept.ready);
    Show();
    Click(RowOf(kept.pid()));
    const int before = form_.ProcessListView->indexOfTopLevelItem(RowOf(kept.pid()));
    earlier.reset();   // ends it: the kept row moves up
    // The refresh rebuilds the list. With keep-focus on, it reselects by process ID and scrolls
    // that row into view, though the row's index may have dropped.
    form_.RefreshLists();
    QTreeWidgetItem* selected = form_.ProcessListView->currentItem();
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->text(1), Hex(kept.pid()));
    EXPECT_LE(form_.ProcessListView->indexOfTopLevelItem(selected), before);
    EXPECT_TRUE(form_.ProcessListView->viewport()->rect().intersects(
        form_.ProcessListView->visualItemRect(selected)));   // scrolled into view
    EXPECT_EQ(form_.ThreadListView->topLevelItem(0)->text(1), Hex(kept.pid()));

    // With keep-focus turned off, the next refresh leaves the current row at the top of the list.
    form_.KeepFocusOnUpdate1Click();
    EXPECT_FALSE(form_.KeepFocusOnUpdate1->isChecked());
    form_.RefreshLists();
    EXPECT_EQ(form_.ProcessListView->indexOfTopLevelItem(form_.ProcessListView->currentItem()), 0);
}

TEST_F(MainForm, KillAsksAndEndsTheNamedProcess) {
    TaskChild child({"name", "qvtask-kill"});
    ASSERT_TRUE(child.ready);
    Show();
    Click(RowOf(child.pid()));
    // The recorder answers the next question box with "no", so the process must survive; the
    // second try answers "yes".
    boxes_.ScriptAnswer(false);
    form_.Kill1Click();
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].kind, RecordingMessageBoxPort::Kind::Question);
    EXPECT_EQ(boxes_.Boxes()[0].text, "Killing taskchild... Are you sure ?");
    EXPECT_TRUE(child.child.running());

    boxes_.ScriptAnswer(true);
    form_.Kill1Click();
    // A non-zero status from wait shows the child ended by the kill.
    EXPECT_NE(child.child.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(RowOf(child.pid()), nullptr);   // refreshed after the kill
}

TEST_F(MainForm, KillWithoutConfirmTakesTheSelectedRowAfterAKeyboardMove) {
    TaskChild first, second;
    ASSERT_TRUE(first.ready && second.ready);
    Show();
    // Turns confirmation off, so no question box may appear.
    form_.ConfirmBeforeKill1Click();
    EXPECT_FALSE(form_.ConfirmBeforeKill1->isChecked());
    Click(RowOf(first.pid()));
    const int steps = form_.ProcessListView->indexOfTopLevelItem(RowOf(second.pid())) -
                      form_.ProcessListView->indexOfTopLevelItem(RowOf(first.pid()));
    ASSERT_GT(steps, 0);
    // Moves the current row with the keyboard only. This changes the selection without the
    // mouse-down that records a kept ID.
    for (int i = 0; i < steps; ++i) QTest::keyClick(form_.ProcessListView, Qt::Key_Down);
    ASSERT_EQ(form_.ProcessListView->currentItem(), RowOf(second.pid()));
    EXPECT_EQ(form_.KeptProcessId(), static_cast<DWORD>(first.pid()));   // clicks keep it
    // Kill takes the current row, not the kept ID: the second child ends, and the first, still the
    // kept one, runs on.
    form_.Kill1Click();
    EXPECT_TRUE(boxes_.Boxes().empty());
    EXPECT_NE(second.child.wait(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(first.child.running());
}

TEST_F(MainForm, KillLeavesAReusedOrEndedIdAlone) {
    TaskChild child;
    ASSERT_TRUE(child.ready);
    form_.FillProcessList();
    // The row stores the process's start time as UserRole data in column 0; the kill compares it
    // with the live process.
    const ULONGLONG start = RowOf(child.pid())->data(0, Qt::UserRole).toULongLong();
    // A start time one higher stands for another process that reused the ID, so nothing is ended.
    form_.KillProcess(static_cast<DWORD>(child.pid()), start + 1);   // another process's start
    EXPECT_TRUE(child.child.running());
    form_.KillProcess(static_cast<DWORD>(child.pid()), start);
    EXPECT_NE(child.child.wait(std::chrono::seconds(10)), 0);
    // Once the child is reaped its ID is gone, and a third kill must end quietly with no message
    // box.
    form_.KillProcess(static_cast<DWORD>(child.pid()), start);   // ended and reaped: silent
    EXPECT_TRUE(boxes_.Boxes().empty());
}

// The unprivileged half of the next test: the form runs as nobody in a
// fresh copy of this binary, told which root process to try.
TEST_F(MainForm, UnprivilegedKillTarget) {
    // Only the root test below sets this; when run directly, this half skips.
    const char* target = getenv("QV_TASKLIST_KILL_TARGET");
    if (!target) GTEST_SKIP() << "run by KillRefusedForAnotherUsersProcess";
    const pid_t pid = static_cast<pid_t>(atoi(target));
    form_.ConfirmBeforeKill1Click();
    form_.FillProcessList();
    QTreeWidgetItem* row = RowOf(pid);
    ASSERT_NE(row, nullptr);
    // Without access to its modules, the name column falls back to "Unknown".
    EXPECT_EQ(row->text(0), "Unknown");   // its modules cannot be read
    form_.ProcessListView->setCurrentItem(row);
    form_.Kill1Click();
    EXPECT_TRUE(boxes_.Boxes().empty());
    // Signal 0 only checks: -1 with EPERM means the process still exists but this user may not
    // signal it.
    EXPECT_EQ(kill(pid, 0), -1);   // still there, and not ours to signal
    EXPECT_EQ(errno, EPERM);
}

TEST_F(MainForm, KillRefusedForAnotherUsersProcess) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    TaskChild child;
    ASSERT_TRUE(child.ready);
    const std::string pid = std::to_string(child.pid());
    const std::string self = RealPath("/proc/self/exe");
    // Runs the lambda in a child as an unprivileged user. It re-executes this binary, limited to
    // the half above, and passes the target ID and a registry directory that does not exist
    // through the environment. 99 is returned only if execl fails, so the status 0 expected below
    // comes from that half.
    int rc = qvtest::RunUnprivileged([&] {
        setenv("QV_TASKLIST_KILL_TARGET", pid.c_str(), 1);
        setenv("QUORVIX_REGISTRY_DIR", "/nonexistent", 1);
        execl(self.c_str(), self.c_str(), "--gtest_filter=MainForm.UnprivilegedKillTarget",
              static_cast<char*>(nullptr));
        return 99;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(child.child.running());
}

// ---- Fake trees -----------------------------------------------------------------

std::string Stat(unsigned pid, const std::string& comm, unsigned long start, int nice = 0) {
    // Builds a 52-field stat line: the ID, the name in parentheses, state S and parent 1. The rest
    // are zeros except field 19 (nice), field 20 (thread count, 1) and field 22 (start time), as
    // in the /proc/[pid]/stat layout.
    std::string s = std::to_string(pid) + " (" + comm + ") S 1";
    for (int f = 5; f <= 52; ++f)
        s += " " + (f == 19 ? std::to_string(nice) : f == 20 ? "1" : f == 22 ? std::to_string(start) : "0");
    return s + "\n";
}

class FakeTreeForm : public MainForm {
protected:
    // A process of the fake tree; with `exeName` its exe link names a real
    // file of that name, and its maps show that file under `mapsPath`
    // (empty: the file's own path).
    void Process(unsigned pid, const std::string& comm, unsigned long start,
                 const std::string& exeName = "", std::string mapsPath = "") {
        // Lays out the process directory with a single task whose stat matches the process's own.
        // The maps file is written even when it is empty.
        std::string d = tree_.file(std::to_string(pid));
        mkdir(d.c_str(), 0755);
        mkdir((d + "/task").c_str(), 0755);
        qvtest::WriteFile(d + "/stat", Stat(pid, comm, start));
        mkdir((d + "/task/" + std::to_string(pid)).c_str(), 0755);
        qvtest::WriteFile(d + "/task/" + std::to_string(pid) + "/stat", Stat(pid, comm, start));
        std::string maps;
        if (!exeName.empty()) {
            mkdir(files_.file("bin").c_str(), 0755);
            const std::string exe = files_.file("bin/" + exeName);
            qvtest::WriteFile(exe, "x");
            EXPECT_EQ(symlink(exe.c_str(), (d + "/exe").c_str()), 0);
            struct stat sb;
            EXPECT_EQ(stat(exe.c_str(), &sb), 0);
            char line[128];
            // The maps line gives the real file's device as two-digit hex major:minor, then its
            // inode, then a path. With mapsPath set, the path differs from the exe link's target
            // while device and inode still match, the case the test expects as 16-Bit.
            snprintf(line, sizeof line, "00400000-00401000 r-xp 00000000 %02x:%02x %lu     ",
                     major(sb.st_dev), minor(sb.st_dev), static_cast<unsigned long>(sb.st_ino));
            maps = line + (mapsPath.empty() ? exe : mapsPath) + "\n";
        }
        qvtest::WriteFile(d + "/maps", maps);
    }
    QString FilePath(const std::string& name) { return QString::fromStdString(files_.file("bin/" + name)); }

    qvtest::TempDir tree_, files_;
    // The base's form is built before this variable is set, so only fills done later see the fake
    // tree. Being declared after tree_, it names a directory that already exists.
    qvtest::ScopedEnv env_{"QUORVIX_PROC_ROOT", tree_.path().c_str()};
};

TEST_F(FakeTreeForm, NamesTypesAndPlainText) {
    Process(2, "kthreadd", 1);
    // 300's exe has a maps entry under another path, so its type is 16-Bit. 301's file name holds
    // a tab and a byte that is not UTF-8.
    Process(300, "mover", 5, "app", "/opt/b/app");   // the module's path differs: 16-Bit
    Process(301, "tab", 5, "bad\tname\xff");
    form_.FillProcessList();
    ASSERT_EQ(form_.ProcessListView->topLevelItemCount(), 3);
    struct Expected {
        const char* pid;
        QString name;
        QString type;
        QString path;
    };
    // The tab comes out as "\011" and the 0xFF byte as U+FFFD, in both the name and the path.
    const QString odd = QString::fromUtf8("bad\\011name\uFFFD");
    // A process with no exe link, like kthreadd here, gets the name "Unknown", an empty type and
    // its comm in brackets as the path.
    const Expected rows[] = {{"2", "Unknown", "", "[kthreadd]"},
                             {"12C", "app", "16-Bit", FilePath("app")},
                             {"12D", odd, "32-Bit", QString::fromStdString(files_.file("bin/")) + odd}};
    for (const Expected& e : rows) {
        QTreeWidgetItem* row = RowWith(form_.ProcessListView, 1, e.pid);
        ASSERT_NE(row, nullptr) << e.pid;
        EXPECT_EQ(row->text(0), e.name) << e.pid;
        EXPECT_EQ(row->text(4), e.type) << e.pid;
        EXPECT_EQ(row->text(5), e.path) << e.pid;
    }
}

TEST_F(FakeTreeForm, KeepFocusNeedsTheSameStartTime) {
    Process(50, "first", 1);
    Process(100, "kept", 7);
    form_.FillProcessList();
    // Selects the row for ID 100 ("64") and calls the mouse-down handler, which records that ID as
    // kept.
    form_.ProcessListView->setCurrentItem(RowWith(form_.ProcessListView, 1, "64"));
    form_.ProcessListViewMouseDown();
    EXPECT_EQ(form_.KeptProcessId(), 100u);
    form_.RefreshLists();
    EXPECT_EQ(form_.ProcessListView->currentItem()->text(1), "64");
    // Ended, and its ID came back for a process started later.
    qvtest::WriteFile(tree_.file("100/stat"), Stat(100, "newcomer", 9));
    form_.RefreshLists();
    EXPECT_EQ(form_.ProcessListView->currentItem()->text(1), "32");
}

TEST_F(FakeTreeForm, NoUsableSnapshotShowsTheErrorAndEnds) {
    bool closed = false;
    QObject::connect(&form_, &TMainForm::closed, [&] { closed = true; });
    // With an empty fake tree no snapshot is usable. The first show reports the error box, still
    // runs its later steps (0 processes) and then emits closed.
    form_.show();
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].kind, RecordingMessageBoxPort::Kind::Error);
    EXPECT_EQ(boxes_.Boxes()[0].text, "You can run this software only on WIndows 95 and Windows 98.");
    EXPECT_EQ(form_.StatusPanels[0]->text(), "Processes: 0");   // the later steps still ran
    EXPECT_TRUE(PumpUntil([&] { return closed; }));
}

TEST_F(MainForm, ActivationRefreshFollowsItsOption) {
    form_.FillProcessList();
    TaskChild child;
    ASSERT_TRUE(child.ready);
    // The first toggle turns the option off, so activation keeps the list as filled before the
    // child started. The second turns it back on, and activation refreshes.
    form_.UpdateListOnActivate1Click();
    form_.AppActivate();
    EXPECT_EQ(RowOf(child.pid()), nullptr);
    form_.UpdateListOnActivate1Click();
    form_.AppActivate();
    EXPECT_NE(RowOf(child.pid()), nullptr);
}

// ---- Settings --------------------------------------------------------------------

TEST_F(MainForm, SettingsDefaultsAndRoundTrip) {
    Show();
    // Defaults when nothing is stored: position 20,20, these column widths, all three options on,
    // and the module page in front.
    EXPECT_EQ(form_.pos(), QPoint(20, 20));
    const int processWidths[] = {120, 70, 70, 60, 60, 200};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(form_.ProcessListView->columnWidth(i), processWidths[i]);
    EXPECT_EQ(form_.ThreadListView->columnWidth(2), 320);
    EXPECT_TRUE(form_.UpdateListOnActivate1->isChecked());
    EXPECT_TRUE(form_.KeepFocusOnUpdate1->isChecked());
    EXPECT_TRUE(form_.ConfirmBeforeKill1->isChecked());
    EXPECT_EQ(form_.PageControl1->currentWidget(), form_.TabSheet2);

    form_.resize(700, 520);
    form_.Panel1->resize(form_.Panel1->width(), 150);
    form_.ModuleListView->setColumnWidth(3, 77);
    form_.ThreadListView->setColumnWidth(0, 99);
    form_.KeepFocusOnUpdate1Click();
    form_.PageControl1->setCurrentWidget(form_.TabSheet1);
    // Saved directly rather than through hide, then read by a second form on its first show.
    form_.SaveSettings();

    TMainForm again;
    again.show();
    EXPECT_EQ(again.size(), QSize(700, 520));
    EXPECT_EQ(again.Panel1->height(), 150);
    EXPECT_EQ(again.ModuleListView->columnWidth(3), 77);
    EXPECT_EQ(again.ThreadListView->columnWidth(0), 99);
    EXPECT_FALSE(again.KeepFocusOnUpdate1->isChecked());
    // Only keep-focus was toggled, so confirm-before-kill keeps its default.
    EXPECT_TRUE(again.ConfirmBeforeKill1->isChecked());
    EXPECT_EQ(again.PageControl1->currentWidget(), again.TabSheet1);
}

TEST_F(MainForm, SettingsTextsFromTheRegistryTool) {
    const std::string key = "HKCU\\SOFTWARE\\Quorvix\\Taskory\\";
    struct Value {
        const char* section;
        const char* name;
        const char* text;
    };
    // The registry tool writes these as text. "0x40" is read as hex 64, "garbage" falls back to
    // the default 20, a splitter of 10 is raised to 50, "1" picks the thread page, "0" clears
    // confirm and "0x50" sets column 1 to 80.
    for (Value v : {Value{"Layout", "Top", "0x40"}, Value{"Layout", "Left", "garbage"},
                    Value{"Layout", "Splitter", "10"}, Value{"Preferences", "ActivePage", "1"},
                    Value{"Preferences", "ConfirmBeforeKill", "0"},
                    Value{"ProcessColumnWidths", "C1", "0x50"}}) {
        auto r = qvtest::Run({qvtest::BinPath("qvreg"), "add", key + v.section, v.name, "REG_SZ", v.text});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    Show();
    EXPECT_EQ(form_.y(), 64);
    EXPECT_EQ(form_.x(), 20);
    EXPECT_EQ(form_.Panel1->height(), 50);   // raised to the least the layout allows
    EXPECT_EQ(form_.PageControl1->currentWidget(), form_.TabSheet1);
    EXPECT_FALSE(form_.ConfirmBeforeKill1->isChecked());
    EXPECT_EQ(form_.ProcessListView->columnWidth(1), 0x50);
}

// A layout that no screen can show is fitted to the screen, and what the
// window used is written back.
TEST_F(MainForm, LayoutBeyondTheScreenIsFittedAndWrittenBack) {
    {
        // The scope ends the writer before the form reads the same key.
        TRegIniFile ini(TMainForm::kSettingsKey);
        ini.WriteInteger("Layout", "Left", -100000);
        ini.WriteInteger("Layout", "Top", 20);
        // A left edge far off screen and sizes at the int maximum cannot fit. The form is placed
        // at the corner of the available area and sized to that area.
        ini.WriteInteger("Layout", "Width", 0x7fffffff);
        ini.WriteInteger("Layout", "Height", 0x7fffffff);
    }
    Show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(form_.pos(), area.topLeft());
    EXPECT_EQ(form_.size(), area.size());
    // Hiding saves the settings, so the fitted geometry, not the stored values, is read back.
    form_.hide();
    TRegIniFile ini(TMainForm::kSettingsKey);
    EXPECT_EQ(ini.ReadInteger("Layout", "Left", -1), area.left());
    EXPECT_EQ(ini.ReadInteger("Layout", "Top", -1), area.top());
    EXPECT_EQ(ini.ReadInteger("Layout", "Width", -1), area.width());
    EXPECT_EQ(ini.ReadInteger("Layout", "Height", -1), area.height());
}

// ---- Names ------------------------------------------------------------------------

// The built program ends on each exit signal as a close of its form does:
// status 0, the settings saved.
TEST(Program, EndsOnExitSignalsSavingItsSettings) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        qvtest::IsolatedSystem system;
        // Each signal gets its own isolated system, so one run's saved layout cannot satisfy the
        // next check.
        qvtest::Child program({qvtest::BinPath("Taskory")});
        // Waits until the program has a handler for the signal, or has ended. A signal sent
        // earlier would end it by default, without the save.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::CatchesSignal(program.pid(), sig) || !program.running(); },
                                      std::chrono::seconds(60)));
        ASSERT_EQ(::kill(program.pid(), sig), 0);
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.err();
        // The query output must list all four layout values, showing the close path saved them.
        auto r = qvtest::Run({qvtest::BinPath("qvreg"), "query", std::string("HKCU\\") + TMainForm::kSettingsKey + "\\Layout"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const char* name : {"Top", "Left", "Width", "Height"})
            EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
    }
}

TEST(PriorityNames, BothTablesWhole) {
    // Class names: 4 Idle, 7 to 9 Normal, 13 High, 24 Realtime; every other base from -1 to 32 is
    // "Unknown".
    for (int base = -1; base <= 32; ++base) {
        const char* want = base == 4 ? "Idle" : (base >= 7 && base <= 9) ? "Normal" : base == 13 ? "High"
                           : base == 24 ? "Realtime" : "Unknown";
        EXPECT_EQ(TMainForm::PriorityClassName(base), want) << base;
    }
    const char* const names[] = {"Idle", "Lowest", "Below Normal", "Normal", "Above Normal",
                                 "Highest", "Time Critical"};
    // Per class base, the priority for each of the seven names in order. A base not in the map, or
    // a priority not in its row, gives "Unknown".
    const std::map<int, std::vector<int>> table = {
        {4, {1, 2, 3, 4, 5, 6, 15}},      {7, {1, 5, 6, 7, 8, 9, 15}},
        {8, {1, 6, 8, 9, 10, 11, 15}},    {9, {1, 6, 8, 9, 10, 11, 15}},
        {13, {1, 11, 12, 13, 14, 15, 28}}, {24, {16, 22, 23, 24, 25, 26, 31}}};
    for (int base = 0; base <= 32; ++base) {
        for (int priority = -3; priority <= 32; ++priority) {
            QString want = "Unknown";
            auto row = table.find(base);
            if (row != table.end()) {
                for (int i = 6; i >= 0; --i)   // the first column that matches wins
                    if (row->second[i] == priority) want = names[i];
            }
            EXPECT_EQ(TMainForm::ThreadPriorityName(priority, base), want) << base << " " << priority;
        }
    }
    // Spot checks against the same table: 15 and 28 are the last two columns of class 13.
    EXPECT_EQ(TMainForm::ThreadPriorityName(15, 13), "Highest");
    EXPECT_EQ(TMainForm::ThreadPriorityName(28, 13), "Time Critical");
    // 7 is not in class 9's row, so it gives "Unknown".
    EXPECT_EQ(TMainForm::ThreadPriorityName(7, 9), "Unknown");   // two steps down in class 9
}

}  // namespace
