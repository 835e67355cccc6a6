// The main window without a peer: first start, settings, agent history,
// bad option fields, the results memo and the exit question.
#include "browserfixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

#include <csignal>
#include <cstring>
#include <map>
#include <sstream>

#include <qtbridge/lineview.h>
#include <testsupport/signals.h>

#include "combopick.h"
#include "Semaph.h"
#include "statusbar.h"

namespace treelume {
namespace {

using Kind = qtbridge::RecordingMessageBoxPort::Kind;

// Runs the qvreg binary with `args`, passing `input` to it, and returns what it printed; a
// non-zero exit fails the test but the output is still returned.
std::string Qvreg(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{qvtest::BinPath("qvreg")};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunResult r = qvtest::Run(argv, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The browser's values as qvreg exports them: "Section\\Name" -> text.
std::map<std::string, std::string> ExportedValues() {
    std::map<std::string, std::string> values;
    // The "-" target makes qvreg print the export, so it comes back through the returned output
    // rather than through a file.
    std::istringstream text(Qvreg({"export", "HKCU\\SOFTWARE\\Quorvix\\Treelume\\1.0", "-"}));
    std::string line, section;
    while (std::getline(text, line)) {
        // Drops a trailing carriage return so lines ending in CRLF parse the same as plain ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A key header keeps only its last path part without the closing bracket:
        // "[HKEY_CURRENT_USER\\...\\1.0\\Startup]" gives "Startup", the prefix of every value name
        // that follows it.
        if (line.size() > 2 && line.front() == '[') {
            section = line.substr(line.rfind('\\') + 1);
            section.pop_back();
        } else if (line.size() > 4 && line.front() == '"') {
            // Only quoted string values are read. For `"Top"="50"` (10 characters) the separator
            // is at 4, so the name is substr(1, 3) = "Top" and the value is substr(7, 2) = "50",
            // with the closing quote dropped.
            const size_t eq = line.find("\"=\"");
            // Lines without the string separator, such as non-string values, are skipped.
            if (eq == std::string::npos) continue;
            values[section + "\\" + line.substr(1, eq - 1)] = line.substr(eq + 3, line.size() - eq - 4);
        }
    }
    return values;
}

using FormTest = BrowserFixture;

TEST_F(FormTest, FirstStartShowsTheDefaults) {
    MakeForm();
    TFormTL32& f = form();
    EXPECT_EQ(f.State(), TFormTL32::kNotContacted);
    EXPECT_EQ(f.ComboBoxRSnmpAgent->currentText(), "127.0.0.1");
    EXPECT_EQ(f.CurrentAgent(), "127.0.0.1");
    EXPECT_EQ(f.EditCommunity->text(), "zarden");
    EXPECT_FALSE(f.CheckBoxBrowseAll->isChecked());
    EXPECT_TRUE(f.CheckBoxExitConfirmation->isChecked());
    EXPECT_TRUE(f.RadioButtonPollYes->isChecked());
    EXPECT_TRUE(f.Polling1->isChecked());
    EXPECT_EQ(f.EditPingHost->text(), "127.0.0.1");
    EXPECT_EQ(f.pos(), QPoint(20, 20));
    EXPECT_EQ(f.StatusBar1->PanelAt(0).text, "Remote SNMP agent not contacted.");
    EXPECT_EQ(f.Semaphore().SemaphoreState(), SEM_IDLE);
    EXPECT_TRUE(f.SpeedButtonContact->isEnabled());
    EXPECT_FALSE(f.SpeedButtonQuery->isEnabled());
    EXPECT_FALSE(f.MenuAbort->isEnabled());
    EXPECT_EQ(f.findChild<qtbridge::LineView*>("MemoBResult"), f.MemoBResult);

    const QStringList lines = f.ResultLines();
    ASSERT_GE(lines.size(), 7);
    // The start-up lines are found by their text, since the local address line may come before
    // them or be missing.
    const qsizetype start = lines.indexOf("Initializing QV-WinSNMP module");
    ASSERT_GE(start, 0);
    EXPECT_EQ(lines[start + 4], "nTranslateMode: Translated");
    EXPECT_EQ(lines[start + 6], "SnmpSetTranslateMode OK");
    // The address line is only checked when something precedes the start-up block.
    if (start > 0) {
        EXPECT_TRUE(lines[0].startsWith("Local host IP address: ")) << lines[0].toStdString();
    }

    // The tree in pre-order: the root, then its children before siblings.
    ASSERT_EQ(f.MibTreeView->topLevelItemCount(), 1);
    QTreeWidgetItem* root = f.MibTreeView->topLevelItem(0);
    EXPECT_EQ(root->text(0), "root");
    ASSERT_GT(root->childCount(), 0);
    EXPECT_EQ(root->child(0)->text(0), "iso");
    QList<QTreeWidgetItem*> system = f.MibTreeView->findItems("system", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(system.size(), 1);
    EXPECT_EQ(system[0]->parent()->text(0), "mib-2");
    EXPECT_EQ(system[0]->child(0)->text(0), "sysDescr");
}

TEST_F(FormTest, SettingsAreWrittenAtTheEndAndReadBack) {
    MakeForm();
    form().EditCommunity->setText("secret");
    form().CheckBoxBrowseAll->setChecked(true);
    form().RadioButtonPollNo->setChecked(true);
    form().CheckBoxExitConfirmation->setChecked(false);
    form().move(40, 50);
    // Closing the form is what writes the settings, so the export is read only after it.
    CloseForm();
    std::map<std::string, std::string> saved = ExportedValues();
    EXPECT_EQ(saved["Startup\\Community"], "secret");
    EXPECT_EQ(saved["Startup\\Browse all"], "1");
    EXPECT_EQ(saved["Startup\\Info forms polling no"], "1");
    EXPECT_EQ(saved["Startup\\Info forms polling yes"], "0");
    EXPECT_EQ(saved["Startup\\Exit confirmation"], "0");
    EXPECT_EQ(saved["Startup\\Timeout"], std::to_string(kLivePeerTimeout));
    EXPECT_EQ(saved["Startup\\Left"], "40");
    EXPECT_EQ(saved["Startup\\Top"], "50");
    EXPECT_EQ(saved["Favorites\\0"], "127.0.0.1");

    // Booleans by their lowest byte; numbers that are not numbers give the
    // default; empty and repeated history entries are skipped.
    Qvreg({"import", "-"},
          "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Treelume\\1.0\\Startup]\n"
          "\"Browse all\"=\"256\"\n\"Exit confirmation\"=\"257\"\n\"Top\"=\"high\"\n\n"
          "[HKEY_CURRENT_USER\\SOFTWARE\\Quorvix\\Treelume\\1.0\\Favorites]\n"
          "\"0\"=\"127.0.0.9\"\n\"1\"=\"127.0.0.2\"\n\"2\"=\"\"\n\"3\"=\"127.0.0.2\"\n\"4\"=\"127.0.0.3\"\n");
    // The values imported above are read here: 256 has a lowest byte of 0, so Browse all is off,
    // and 257 has a lowest byte of 1, so Exit confirmation is on. "high" is no number, so Top
    // falls back to 20.
    MakeForm();
    EXPECT_EQ(form().EditCommunity->text(), "secret");
    EXPECT_FALSE(form().CheckBoxBrowseAll->isChecked());
    EXPECT_TRUE(form().CheckBoxExitConfirmation->isChecked());
    EXPECT_TRUE(form().RadioButtonPollNo->isChecked());
    EXPECT_FALSE(form().Polling1->isChecked());
    EXPECT_EQ(form().y(), 20);
    EXPECT_EQ(form().ComboBoxRSnmpAgent->currentText(), "127.0.0.9");
    EXPECT_EQ(form().CurrentAgent(), "127.0.0.9");
    ASSERT_EQ(form().ComboBoxRSnmpAgent->count(), 2);
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(0), "127.0.0.2");
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(1), "127.0.0.3");
}

// The built program ends on each exit signal as its main window's close
// does, without the exit question (no one may be there to answer): status
// 0, the settings saved.
TEST_F(FormTest, ProgramEndsOnExitSignalsSavingItsSettings) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each signal gets a fresh isolated system, so settings saved in one round cannot satisfy
        // the checks of the next.
        qvtest::IsolatedSystem system;
        // Turning the exit question on shows that the signal path skips it; otherwise the program
        // would wait for an answer.
        Qvreg({"add", "HKCU\\SOFTWARE\\Quorvix\\Treelume\\1.0\\Startup", "Exit confirmation", "REG_SZ", "1"});
        qvtest::Child program({qvtest::BinPath("Treelume")});
        // The signal is only sent once the program catches it. Sent earlier, its default action
        // would end the program without saving anything.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return qvtest::CatchesSignal(program.pid(), sig) || !program.running(); },
                                      std::chrono::seconds(60)));
        ASSERT_EQ(::kill(program.pid(), sig), 0);
        EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.err();
        const std::map<std::string, std::string> saved = ExportedValues();
        // The presence of these keys is what shows the settings were written on the signal.
        EXPECT_EQ(saved.count("Startup\\Top"), 1u);
        EXPECT_EQ(saved.count("Startup\\Community"), 1u);
    }
}

TEST_F(FormTest, HistoryKeepsEightDistinctNewestFirst) {
    MakeForm();
    // Each commit lists the agent it replaces, once.
    for (int i = 0; i < 3; ++i) CommitAgent("127.0.0.2");
    EXPECT_EQ(form().CurrentAgent(), "127.0.0.2");
    // Committing the same agent three times leaves it listed only once, above the agent it
    // replaced.
    ASSERT_EQ(form().ComboBoxRSnmpAgent->count(), 2);
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(0), "127.0.0.2");
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(1), "127.0.0.1");
    for (int i = 3; i <= 11; ++i) CommitAgent(QStringLiteral("127.0.0.%1").arg(i));
    ASSERT_EQ(form().ComboBoxRSnmpAgent->count(), 8);
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(0), "127.0.0.10");
    EXPECT_EQ(form().ComboBoxRSnmpAgent->itemText(7), "127.0.0.3");
    EXPECT_EQ(form().ComboBoxRSnmpAgent->currentText(), "127.0.0.11");
    CloseForm();
    std::map<std::string, std::string> saved = ExportedValues();
    // Favorites\\0 holds the current agent, so history item n is saved as n + 1: item 0 (.10) is
    // saved as 1 and item 7 (.3) as 8.
    EXPECT_EQ(saved["Favorites\\1"], "127.0.0.10");
    EXPECT_EQ(saved["Favorites\\8"], "127.0.0.3");
}

TEST_F(FormTest, TypedButNotCommittedAgentIsNotContacted) {
    MakeForm();
    form().ComboBoxRSnmpAgent->setEditText("127.0.0.7");
    form().SpeedButtonContactClick();
    // The status bar echoes the typed text, but the request still goes to the last committed
    // agent.
    EXPECT_EQ(form().Entity().agentAddress, "127.0.0.1");
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Contacting 127.0.0.7...");
    EXPECT_TRUE(form().ResultLines().contains("Remote IP: 127.0.0.1"));
}

// Typing a history item's text and leaving the box is no pick: the agent
// stays, and nothing reorders the history.
TEST_F(FormTest, LeavingTheAgentBoxCommitsNothing) {
    MakeForm();
    CommitAgent("127.0.0.2");
    CommitAgent("127.0.0.3");
    QComboBox* box = form().ComboBoxRSnmpAgent;
    const QStringList before = ComboItems(box);
    ASSERT_TRUE(before.contains("127.0.0.2"));
    box->setEditText("127.0.0.2");
    // Emitting editingFinished stands for the focus leaving the edit box.
    emit box->lineEdit()->editingFinished();
    EXPECT_EQ(form().CurrentAgent(), "127.0.0.3");
    EXPECT_EQ(ComboItems(box), before);
}

TEST_F(FormTest, OptionFieldsThatAreNotNonNegativeNumbersAreRefused) {
    MakeForm();
    // Each text is refused. 4294967295 is above 2147483647, the largest 32-bit signed value, so it
    // fails along with the negative, non-numeric and empty ones.
    for (const char* text : {"-1", "abc", "4294967295", ""}) {
        boxes_.Clear();
        form().EditRetransmit->setText(text);
        form().SpeedButtonContactClick();
        ASSERT_EQ(boxes_.Boxes().size(), 1u) << text;
        EXPECT_EQ(boxes_.Boxes()[0].kind, Kind::Error);
        EXPECT_EQ(boxes_.Boxes()[0].text, QStringLiteral("'%1' is not a valid integer value.").arg(text));
        // The contact stops before its request.
        EXPECT_EQ(form().State(), TFormTL32::kContacting);
        // No session is opened for a refused field.
        EXPECT_FALSE(form().Entity().open);
    }
    boxes_.Clear();
    form().EditRetransmit->setText("2");
    // Apply Options checks its fields the same way; here the timeout fails while the retransmit
    // count is valid.
    form().EditTimeout->setText("x1");
    form().ButtonApplyOptionsClick();
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "'x1' is not a valid integer value.");
}

// Without a selection the copy takes every line and leaves no selection,
// at the start; with one it takes the selection alone.
TEST_F(FormTest, CopyTakesTheSelectionOrEveryLine) {
    MakeForm();
    // The form is shown so that its viewport has a size for the double-click below.
    form().show();
    form().SpeedButtonClearClick();
    for (const char* line : {"first line", "second line", "third line"}) form().WriteResult(line);
    form().SpeedButtonCopyClipboardClick();
    EXPECT_EQ(QApplication::clipboard()->text(), "first line\nsecond line\nthird line");
    EXPECT_FALSE(form().MemoBResult->HasSelection());

    QWidget* port = form().MemoBResult->viewport();
    // A double-click near the top left selects the first word of the first line, so only "first"
    // is copied.
    QTest::mouseDClick(port, Qt::LeftButton, {}, QPoint(8, 8));
    form().SpeedButtonCopyClipboardClick();
    EXPECT_EQ(QApplication::clipboard()->text(), "first");
}

TEST_F(FormTest, FullMemoLosesItsElevenOldestLines) {
    MakeForm();
    form().SpeedButtonClearClick();
    EXPECT_FALSE(form().SpeedButtonCopyClipboard->isEnabled());
    EXPECT_EQ(form().StatusBar1->PanelAt(1).text, "");
    // Filling the memo to exactly its line capacity and flushing puts every line in it without
    // overflowing.
    for (int i = 0; i < TFormTL32::kResultCapacityLines; ++i) form().WriteResult(std::to_string(i));
    form().FlushResults();
    EXPECT_TRUE(form().SpeedButtonCopyClipboard->isEnabled());
    form().WriteResult("one more");
    QStringList lines = form().ResultLines();
    ASSERT_EQ(lines.size(), TFormTL32::kResultCapacityLines - 10);
    EXPECT_EQ(lines.first(), "11");
    EXPECT_EQ(lines.last(), "one more");
    // Lines printed one by one give the same memo as lines printed together.
    form().SpeedButtonClearClick();
    // A batch of capacity + 12 lines loses eleven twice, 22 lines in all, and so ends with the
    // same count starting at "22".
    for (int i = 0; i < TFormTL32::kResultCapacityLines + 12; ++i) form().WriteResult(std::to_string(i));
    lines = form().ResultLines();
    ASSERT_EQ(lines.size(), TFormTL32::kResultCapacityLines - 10);
    EXPECT_EQ(lines.first(), "22");
}

// Lines of the longest binding text fill the memo's characters long before
// its lines: the oldest go eleven at a time, from the memo and from lines
// printed together, and the memo stays within its characters.
TEST_F(FormTest, MemoFullInCharactersLosesItsOldestLines) {
    MakeForm();
    form().SpeedButtonClearClick();
    // Each line is charged its kLineRoom characters plus one for its line break.
    const int64_t lineChars = int64_t{kLineRoom} + 1;
    const int fit = static_cast<int>(TFormTL32::kResultCapacityChars / lineChars);
    // Each line is padded with 'x' to exactly kLineRoom characters and starts with its number, so
    // the survivors can be identified.
    auto line = [](int i) { return std::to_string(i) + std::string(kLineRoom - std::to_string(i).size(), 'x'); };
    for (int i = 0; i < fit; ++i) form().WriteResult(line(i));
    form().FlushResults();
    EXPECT_EQ(form().MemoBResult->LineCount(), fit);
    // The 30 extra lines overflow the character capacity three times, each time dropping eleven
    // lines, 33 in all, so the memo starts at "33x".
    for (int i = fit; i < fit + 30; ++i) form().WriteResult(line(i));
    const QStringList lines = form().ResultLines();
    EXPECT_LE(form().MemoBResult->CharCount(), TFormTL32::kResultCapacityChars);
    EXPECT_EQ(lines.size(), fit + 30 - 33) << "three times eleven gone";
    EXPECT_TRUE(lines.first().startsWith("33x"));
    EXPECT_TRUE(lines.last().startsWith(QString::number(fit + 29) + "x"));
}

TEST_F(FormTest, ExitAsksWhenConfirmationIsOn) {
    MakeForm();
    // Answering "no" to the question makes close() return false and keeps the window open.
    boxes_.ScriptAnswer(false);
    EXPECT_FALSE(form().close());
    ASSERT_EQ(boxes_.Boxes().size(), 1u);
    EXPECT_EQ(boxes_.Boxes()[0].kind, Kind::Question);
    EXPECT_EQ(boxes_.Boxes()[0].text, "Close Treelume?");
    EXPECT_TRUE(form().isVisible());
    boxes_.ScriptAnswer(true);
    // With "yes" scripted, the Exit menu item closes the window.
    form().Exit1Click();
    EXPECT_FALSE(form().isVisible());

    boxes_.Clear();
    form().show();
    // With confirmation off, close() succeeds without showing any box.
    form().CheckBoxExitConfirmation->setChecked(false);
    EXPECT_TRUE(form().close());
    EXPECT_TRUE(boxes_.Boxes().empty());
}

}  // namespace
}  // namespace treelume
