// Information windows and the main window's window menu against net-snmp's
// snmpd: the poll and its rows, time-outs, switching polling, committing an
// agent, captions, slots and menu items, settings, arranging.
#include "browserfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QMenu>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <registry/inifile.h>
#include <testsupport/netsnmp.h>

#include "Info.h"
#include "fakeagent.h"
#include "Semaph.h"
#include "statusbar.h"

namespace treelume {
namespace {

// The system group (without its long sysORTable, for speed) and the whole
// interfaces group: the walk must stop at the ends of its ranges by itself.
const char kConfig[] =
    "view info included .1.3.6.1.2.1.1\n"
    "view info excluded .1.3.6.1.2.1.1.9\n"
    "view info included .1.3.6.1.2.1.2\n"
    "rocommunity zarden 127.0.0.1 -V info\n"
    "sysDescr Treelume info test agent\n";

using Rows = std::vector<std::pair<QString, QString>>;

class InfoTest : public BrowserFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(snmpd_->started()) << snmpd_->output();
        UseAgentPort(snmpd_->port());
        MakeForm();
    }
    void TearDown() override { TInfoForm::FaultsForTests() = {}; }

    // Opens a window through the toolbar button; the window made, if any.
    TInfoForm* Open() {
        const int32_t before = InfoForms.count;
        form().SpeedButtonInfo->click();
        if (InfoForms.count == before) return nullptr;
        for (TInfoForm* w : InfoForms.forms)
            if (w && w->MenuItem() && !known_.contains(w)) {
                known_ << w;
                return w;
            }
        return nullptr;
    }
    // Closes a window as its close box does and waits until it is gone.
    bool CloseAndWait(TInfoForm* w) {
        const int slot = w->Slot();
        known_.removeAll(w);
        w->close();
        return QTest::qWaitFor([&] { return InfoForms.forms[slot] == nullptr; }, kFactBoundMs);
    }
    static bool WaitForPolls(TInfoForm* w, int polls) {
        return QTest::qWaitFor([&] { return w->PollCount() >= polls; }, kFactBoundMs);
    }
    // Counts down until the next poll starts (as the timer would).
    static void StartNextPoll(TInfoForm* w) {
        w->InfoTimer->stop();
        for (int i = 0; i < 700 && w->Idle(); ++i) w->InfoTimerTimer();
    }
    static Rows RowsOf(TInfoForm* w) {
        Rows rows;
        for (int i = 0; i < w->InfoListView->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = w->InfoListView->topLevelItem(i);
            rows.emplace_back(item->text(0), item->text(1));
        }
        return rows;
    }
    static QString Panel(TInfoForm* w, int i) { return w->StatusBar1->PanelAt(i).text; }
    static uint8_t Lamp(TInfoForm* w) { return w->Semaphore() ? w->Semaphore()->SemaphoreState() : 0xFF; }
    QStringList MenuTexts() {
        QStringList texts;
        for (QAction* a : form().InfoWindows->actions()) texts << a->text();
        return texts;
    }
    void PollingOff() { form().RadioButtonPollNo->setChecked(true); }

    // Values of a column as net-snmp's snmpwalk reads them.
    std::vector<std::string> Walked(const std::string& oid) {
        qvtest::RunResult r = qvtest::Run({"snmpwalk", "-v1", "-c", "zarden", "-Oqve", snmpd_->address(), oid}, {},
                                          std::chrono::seconds(60), snmpd_->toolEnv());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> values;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
            values.push_back(line);
        }
        return values;
    }

    std::unique_ptr<qvtest::Snmpd> snmpd_ = std::make_unique<qvtest::Snmpd>(kConfig);
    QList<TInfoForm*> known_;
};

// One poll: the system group, ifNumber.0, then one ifDescr and one
// ifAdminStatus row per interface, in the agent's order; nothing of the
// interfaces table's other columns.
TEST_F(InfoTest, PollListsSystemGroupAndInterfaces) {
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitForPolls(w, 1)) << Panel(w, 5).toStdString();
    const Rows rows = RowsOf(w);
    const std::vector<std::string> system = Walked("1.3.6.1.2.1.1");
    const std::vector<std::string> descr = Walked("1.3.6.1.2.1.2.2.1.2");
    const std::vector<std::string> admin = Walked("1.3.6.1.2.1.2.2.1.7");
    ASSERT_FALSE(descr.empty());
    ASSERT_EQ(rows.size(), system.size() + 1 + descr.size() + admin.size());

    EXPECT_EQ(rows[0], std::make_pair(QString("sysDescr.0"), QString("Treelume info test agent")));
    for (size_t i = 0; i < system.size(); ++i)
        EXPECT_TRUE(rows[i].first.startsWith("sys") || rows[i].first.startsWith("system.")) << rows[i].first.toStdString();
    const auto& ifNumber = rows[system.size()];
    EXPECT_EQ(ifNumber, std::make_pair(QString("ifNumber.0"), QString::number(descr.size())));
    for (size_t i = 0; i < descr.size(); ++i) {
        const auto& d = rows[system.size() + 1 + i];
        const auto& a = rows[system.size() + 1 + descr.size() + i];
        EXPECT_TRUE(d.first.startsWith("ifDescr.")) << d.first.toStdString();
        EXPECT_EQ(d.second.toStdString(), descr[i]);
        EXPECT_EQ(a.first, "ifAdminStatus." + d.first.mid(8));
        EXPECT_EQ(a.second.toStdString(), admin[i]);
    }
    EXPECT_EQ(Lamp(w), SEM_GO);
    EXPECT_EQ(Panel(w, 2), "127.0.0.1");
    EXPECT_EQ(Panel(w, 3), "zarden");
    EXPECT_EQ(Panel(w, 4), "1");
    EXPECT_TRUE(Panel(w, 5).startsWith("Last succesfull poll at ")) << Panel(w, 5).toStdString();
    EXPECT_EQ(w->windowTitle(), "Info 1");
    EXPECT_EQ(MenuTexts(), QStringList{"Info 1  127.0.0.1"});
}

// Request ids pass 2,147,483,647 in the middle of a poll: it still completes.
TEST_F(InfoTest, PollCompletesAcrossTheRequestIdWrap) {
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitForPolls(w, 1));
    const Rows first = RowsOf(w);
    w->Entity().lastRequestId = INT32_MAX - 3;
    StartNextPoll(w);
    ASSERT_TRUE(WaitForPolls(w, 2)) << Panel(w, 5).toStdString();
    EXPECT_LT(w->Entity().lastRequestId, INT32_MAX - 3);   // it wrapped
    ASSERT_EQ(RowsOf(w).size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(RowsOf(w)[i].first, first[i].first);
}

// A silent agent: each poll appends one "TIMEOUT" row under the rows of the
// last good poll, and the lamp turns red.
TEST_F(InfoTest, SilentAgentAppendsTimeoutRows) {
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitForPolls(w, 1));
    const Rows good = RowsOf(w);
    snmpd_.reset();
    ShortWaits();
    for (size_t n = 1; n <= 2; ++n) {
        StartNextPoll(w);
        EXPECT_NE(Lamp(w), SEM_STOP);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RowsOf(w).size() == good.size() + n; }, kFactBoundMs)) << n;
        const Rows rows = RowsOf(w);
        EXPECT_TRUE(std::equal(good.begin(), good.end(), rows.begin()));
        EXPECT_EQ(rows.back().first, "TIMEOUT");
        EXPECT_FALSE(rows.back().second.isEmpty());
        EXPECT_EQ(Lamp(w), SEM_STOP);
        EXPECT_TRUE(w->Idle());
    }
    EXPECT_EQ(w->PollCount(), 1);
}

// Polling switched off during a walk: the walk's replies are dropped, the
// rows stay, the lamp is idle; a closed window's late notifications find no
// lamp.
TEST_F(InfoTest, PollingOffMidWalkKeepsRows) {
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitForPolls(w, 1));
    const Rows good = RowsOf(w);
    StartNextPoll(w);
    ASSERT_FALSE(w->Idle());
    w->DisablePolling();
    EXPECT_TRUE(w->Idle());
    EXPECT_FALSE(w->InfoTimer->isActive());
    EXPECT_EQ(Lamp(w), SEM_IDLE);
    EXPECT_EQ(Panel(w, 1), "");
    // The agent answers in turn: once it answered a later request, the
    // walk's answer has reached the window's session; the window drops it.
    ASSERT_FALSE(Walked("1.3.6.1.2.1.1.3").empty());
    ASSERT_TRUE(DrainQueue());
    EXPECT_EQ(RowsOf(w), good);
    EXPECT_EQ(w->PollCount(), 1);

    // Closed in the middle of a walk, before the window goes.
    w->EnablePolling();
    ASSERT_FALSE(w->Idle());
    w->close();
    EXPECT_EQ(w->Semaphore(), nullptr);
    w->WMSnmpNotify(SNMPAPI_TL_TIMEOUT, w->Entity().lastRequestId);
    w->StatusBar1->repaint();
    ASSERT_TRUE(QTest::qWaitFor([&] { return InfoForms.forms[0] == nullptr; }, kFactBoundMs));
    EXPECT_EQ(InfoForms.count, 0);
    EXPECT_TRUE(form().InfoWindows->actions().isEmpty());
}

// Enter in the agent box: the list and panels are emptied, the previous
// agent goes to the top of the history, polling switches on and the new
// agent is polled at once.
TEST_F(InfoTest, EnterCommitsAndPolls) {
    form().ComboBoxRSnmpAgent->setEditText("127.0.0.9");   // nobody answers there
    ShortWaits();
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lamp(w) == SEM_STOP; }, kFactBoundMs));
    w->DisablePolling();
    ASSERT_EQ(RowsOf(w).size(), 1u);

    LiveWaits();
    w->ComboBoxRSnmpAgent->setEditText("127.0.0.1");
    QTest::keyClick(w->ComboBoxRSnmpAgent->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(RowsOf(w).empty());
    EXPECT_EQ(Panel(w, 4), "");
    EXPECT_TRUE(w->CheckBoxPoll->isChecked());
    ASSERT_TRUE(WaitForPolls(w, 1));
    EXPECT_EQ(RowsOf(w)[0].first, "sysDescr.0");
    EXPECT_EQ(w->ComboBoxRSnmpAgent->itemText(0), "127.0.0.9");
    EXPECT_EQ(w->ComboBoxRSnmpAgent->count(), 1);
    EXPECT_EQ(w->Entity().agentAddress, "127.0.0.1");
    EXPECT_EQ(MenuTexts(), QStringList{"Info 1  127.0.0.1"});

    // Nine distinct agents keep the newest eight.
    for (int i = 10; i < 19; ++i) {
        w->ComboBoxRSnmpAgent->setEditText(QString("127.0.0.%1").arg(i));
        QTest::keyClick(w->ComboBoxRSnmpAgent->lineEdit(), Qt::Key_Return);
    }
    ASSERT_EQ(w->ComboBoxRSnmpAgent->count(), 8);
    EXPECT_EQ(w->ComboBoxRSnmpAgent->itemText(0), "127.0.0.17");
    EXPECT_EQ(w->ComboBoxRSnmpAgent->itemText(7), "127.0.0.10");
}

// Panel 1 counts down from the interval after a poll; a minimised window's
// caption shows its slot and what the lamp says.
TEST_F(InfoTest, CountdownAndMinimisedCaption) {
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitForPolls(w, 1));
    w->InfoTimer->stop();
    EXPECT_EQ(Panel(w, 1), "10");
    w->InfoTimerTimer();
    EXPECT_EQ(Panel(w, 1), "9");
    EXPECT_EQ(w->windowTitle(), "Info 1");
    w->showMinimized();
    EXPECT_EQ(w->windowTitle(), "1 9 1");
    w->InfoTimerTimer();
    EXPECT_EQ(Panel(w, 1), "8");
    EXPECT_EQ(w->windowTitle(), "1 8 1");
    for (int i = 0; i < 7; ++i) w->InfoTimerTimer();
    EXPECT_EQ(Panel(w, 1), "1");
    w->InfoTimerTimer();
    EXPECT_EQ(Panel(w, 1), "...");
    EXPECT_EQ(Lamp(w), SEM_GO_WORKING);
    EXPECT_EQ(w->windowTitle(), "1 ...");
    ASSERT_TRUE(WaitForPolls(w, 2));
    w->DisablePolling();
    EXPECT_EQ(w->windowTitle(), "1 Idle");
    w->showNormal();
    EXPECT_EQ(w->windowTitle(), "Info 1");
    // Minimising is no close: the window stays with its lamp.
    EXPECT_NE(w->Semaphore(), nullptr);
    EXPECT_EQ(InfoForms.forms[0], w);
}

// A closed window's slot is the next one used; its menu item goes back
// between its neighbours.
TEST_F(InfoTest, SlotReuseKeepsMenuOrder) {
    PollingOff();
    std::vector<TInfoForm*> w;
    for (int i = 0; i < 5; ++i) w.push_back(Open());
    ASSERT_EQ(InfoForms.count, 5);
    ASSERT_TRUE(CloseAndWait(w[2]));
    EXPECT_EQ(InfoForms.count, 4);
    EXPECT_EQ(MenuTexts().size(), 4);
    TInfoForm* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Slot(), 2);
    EXPECT_EQ(again->windowTitle(), "Info 3");
    const QStringList texts = MenuTexts();
    ASSERT_EQ(texts.size(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(texts[i].startsWith(QString("Info %1  ").arg(i + 1))) << texts[i].toStdString();
    // Its item brings it back.
    again->showMinimized();
    form().InfoWindows->actions()[2]->trigger();
    EXPECT_FALSE(again->isMinimized());

    form().Closeall1->trigger();
    EXPECT_EQ(InfoForms.count, 0);
    EXPECT_TRUE(MenuTexts().isEmpty());
    EXPECT_TRUE(std::all_of(InfoForms.forms.begin(), InfoForms.forms.end(), [](TInfoForm* f) { return !f; }));
}

// A window's agent and interval are written when it goes and read by the
// next window in its slot.
TEST_F(InfoTest, SlotAgentWrittenAndReadBack) {
    PollingOff();
    TInfoForm* first = Open();
    TInfoForm* second = Open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ComboBoxRSnmpAgent->currentText(), "127.0.0.1");
    second->SetAgent("127.0.0.7");
    second->UpDownPollingInterval->setValue(30);
    ASSERT_TRUE(CloseAndWait(second));
    TRegIniFile ini(TFormTL32::kSettingsKey);
    EXPECT_EQ(ini.ReadString("Info Favorites", "Info 1", ""), "127.0.0.7");
    EXPECT_EQ(ini.ReadString("InfoForm", "PollingInterval", ""), "30");

    TInfoForm* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Slot(), 1);
    EXPECT_EQ(again->ComboBoxRSnmpAgent->currentText(), "127.0.0.7");
    EXPECT_EQ(again->Entity().agentAddress, "127.0.0.7");
    EXPECT_EQ(again->UpDownPollingInterval->value(), 30);
    EXPECT_EQ(MenuTexts(), (QStringList{"Info 1  127.0.0.1", "Info 2  127.0.0.7"}));
    (void)first;
}

// Sixty counted windows disable the button and slot 60 stays free; one
// closing enables it again.
TEST_F(InfoTest, SixtyWindowsDisableTheButton) {
    PollingOff();
    for (int i = 0; i < InfoFormTable::kMostWindows; ++i) ASSERT_NE(Open(), nullptr) << i;
    EXPECT_EQ(InfoForms.count, 60);
    EXPECT_FALSE(form().SpeedButtonInfo->isEnabled());
    form().SpeedButtonInfoClick();
    form().New1->trigger();
    EXPECT_EQ(InfoForms.count, 60);
    EXPECT_EQ(InfoForms.forms[60], nullptr);
    EXPECT_EQ(MenuTexts().size(), 60);
    ASSERT_TRUE(CloseAndWait(InfoForms.forms[17]));
    EXPECT_TRUE(form().SpeedButtonInfo->isEnabled());
    EXPECT_EQ(Open()->Slot(), 17);
}

// A window whose start-up failed shows its boxes and goes at once: no slot,
// no count, no menu item. One whose session could not be opened shows the
// error lamp and sends nothing.
TEST_F(InfoTest, FailedStartupOrSessionIsReported) {
    TInfoForm::FaultsForTests().startup = true;
    form().SpeedButtonInfoClick();
    EXPECT_EQ(InfoForms.count, 0);
    EXPECT_TRUE(std::all_of(InfoForms.forms.begin(), InfoForms.forms.end(), [](TInfoForm* f) { return !f; }));
    EXPECT_TRUE(MenuTexts().isEmpty());
    ASSERT_EQ(boxes_.Boxes().size(), 2u);
    EXPECT_EQ(boxes_.Boxes()[0].text, "SnmpStartup error : 2");
    EXPECT_EQ(boxes_.Boxes()[1].kind, qtbridge::RecordingMessageBoxPort::Kind::Error);
    EXPECT_EQ(boxes_.Boxes()[1].text, "Could not initialize MIB-info WinSnmp! Terminating...");

    TInfoForm::FaultsForTests() = {false, true};
    TInfoForm* w = Open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Slot(), 0);
    EXPECT_FALSE(w->Entity().open);
    EXPECT_EQ(Lamp(w), SEM_ERROR);
    // The countdown run out as its timer would run it starts no poll.
    StartNextPoll(w);
    ASSERT_TRUE(DrainQueue());
    EXPECT_EQ(Lamp(w), SEM_ERROR);
    EXPECT_EQ(w->PollCount(), 0);
}

// Arranging cascades the windows upward from the screen's bottom, one status
// bar apart, a new column when one no longer fits; minimised windows stay.
TEST_F(InfoTest, ArrangePositions) {
    PollingOff();
    std::vector<TInfoForm*> w;
    for (int i = 0; i < 3; ++i) w.push_back(Open());
    const int screen = QGuiApplication::primaryScreen()->geometry().height();
    const int step = form().StatusBar1->height();
    const int column = 50 + 30 + 100 + 3;
    // Two windows fit in a column, one step apart.
    const int frame = w[0]->frameGeometry().height() - w[0]->height();
    for (TInfoForm* x : w) x->resize(x->width(), screen - step - 1 - frame);
    const int h = w[0]->frameGeometry().height();
    ASSERT_GT(h, screen - 2 * step);
    ASSERT_LE(h, screen - step);

    form().Cascade1->trigger();
    EXPECT_EQ(w[0]->pos(), QPoint(0, screen - h));
    EXPECT_EQ(w[1]->pos(), QPoint(0, screen - step - h));
    EXPECT_EQ(w[2]->pos(), QPoint(column, screen - h));

    form().Cascade2->trigger();
    EXPECT_EQ(w[2]->pos(), QPoint(0, screen - h));
    EXPECT_EQ(w[1]->pos(), QPoint(0, screen - step - h));
    EXPECT_EQ(w[0]->pos(), QPoint(column, screen - h));

    w[1]->showMinimized();
    const QPoint kept = w[1]->pos();
    form().Cascade1->trigger();
    EXPECT_EQ(w[0]->pos(), QPoint(0, screen - h));
    EXPECT_EQ(w[2]->pos(), QPoint(0, screen - step - h));
    EXPECT_EQ(w[1]->pos(), kept);

    form().MinimizeAll1->trigger();
    EXPECT_TRUE(w[0]->isMinimized() && w[2]->isMinimized());
    form().MaximizaAll1->trigger();
    EXPECT_FALSE(w[0]->isMinimized() || w[1]->isMinimized() || w[2]->isMinimized());
}

// "Polling" in the Action menu switches the options page's radio buttons and
// every window's polling; the radio buttons do the same.
TEST_F(InfoTest, PollingMenuItemSwitchesEveryWindow) {
    std::vector<TInfoForm*> w{Open(), Open()};
    ASSERT_TRUE(w[0] && w[1]);
    ASSERT_TRUE(form().Polling1->isChecked());
    form().Polling1->trigger();
    EXPECT_FALSE(form().Polling1->isChecked());
    EXPECT_TRUE(form().RadioButtonPollNo->isChecked());
    for (TInfoForm* x : w) {
        EXPECT_FALSE(x->CheckBoxPoll->isChecked());
        EXPECT_FALSE(x->InfoTimer->isActive());
        EXPECT_EQ(Lamp(x), SEM_IDLE);
    }
    // Windows opened now follow the option.
    TInfoForm* later = Open();
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(later->CheckBoxPoll->isChecked());

    form().Polling1->trigger();
    EXPECT_TRUE(form().Polling1->isChecked());
    EXPECT_TRUE(form().RadioButtonPollYes->isChecked());
    for (TInfoForm* x : {w[0], w[1], later}) EXPECT_TRUE(x->CheckBoxPoll->isChecked());
    for (TInfoForm* x : {w[0], w[1], later}) EXPECT_TRUE(WaitForPolls(x, 1));

    form().RadioButtonPollNo->setChecked(true);
    EXPECT_FALSE(form().Polling1->isChecked());
    EXPECT_FALSE(w[0]->CheckBoxPoll->isChecked());
}

// Answers that would ask the same OID forever end their range, unlisted; the
// poll goes on with the next range and completes.
class InfoFakeAgentTest : public BrowserFixture {};

TEST_F(InfoFakeAgentTest, WalksThatCannotAdvanceEndTheirRange) {
    using snmpber::Message;
    using snmpber::Value;
    static const std::vector<snmpber::VarBind> kMib = {
        {kSysDescr0, Value::Octets(snmpber::Syntax::OctetString, {'d'})},
        {{1, 3, 6, 1, 2, 1, 2, 1, 0}, Value::Int(1)},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1}, Value::Octets(snmpber::Syntax::OctetString, {'l', 'o', 0, 'x'})},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 7, 1}, Value::Int(1)},
    };
    struct Case {
        const char* what;
        std::function<Message(const Message&)> answer;   // inside the system group
    };
    const Case cases[] = {
        {"genErr echoing the OID", [](const Message& r) { return FakeAgent::Reply(r, r.bindings, 5); }},
        {"noSuchName", [](const Message& r) { return FakeAgent::Reply(r, r.bindings, 2); }},
        {"the OID asked", [](const Message& r) { return FakeAgent::Reply(r, {{r.bindings[0].oid, Value::Int(1)}}); }},
        {"an OID before it", [](const Message& r) { return FakeAgent::Reply(r, {{{1, 3, 6, 1}, Value::Int(1)}}); }},
        {"no binding", [](const Message& r) { return FakeAgent::Reply(r, {}); }},
    };
    for (const Case& c : cases) {
        FakeAgent agent([&](const Message& r) -> std::vector<Message> {
            const snmpber::Oid& asked = r.bindings.at(0).oid;
            if (asked < snmpber::Oid{1, 3, 6, 1, 2, 1, 2}) return {c.answer(r)};
            for (const snmpber::VarBind& b : kMib)
                if (asked < b.oid) return {FakeAgent::Reply(r, {b})};
            return {FakeAgent::Reply(r, r.bindings, 2)};
        });
        UseAgentPort(agent.port());
        MakeForm();
        form().SpeedButtonInfoClick();
        TInfoForm* w = InfoForms.forms[0];
        ASSERT_NE(w, nullptr) << c.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->PollCount() >= 1; }, kFactBoundMs)) << c.what;
        Rows rows;
        for (int i = 0; i < w->InfoListView->topLevelItemCount(); ++i)
            rows.emplace_back(w->InfoListView->topLevelItem(i)->text(0), w->InfoListView->topLevelItem(i)->text(1));
        const Rows expected{{"ifNumber.0", "1"}, {"ifDescr.1", "lo"}, {"ifAdminStatus.1", "1"}};
        EXPECT_EQ(rows, expected) << c.what;
        CloseForm();
    }
}

// A system group without end, twenty bindings a reply, each of a value of
// 2,500 bytes under a name of 128 sub-identifiers: names and values are cut
// to their room, and the poll ends complete once its rows reach their
// bound, its last row saying so.
TEST_F(InfoFakeAgentTest, HugeValuesAndEndlessRangesAreBounded) {
    using snmpber::Message;
    FakeAgent agent([](const Message& r) -> std::vector<Message> {
        return {FakeAgent::EndlessSystemGroup(r, 20, 2500)};
    });
    UseAgentPort(agent.port());
    MakeForm();
    form().SpeedButtonInfoClick();
    TInfoForm* w = InfoForms.forms[0];
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->PollCount() >= 1; }, kFactBoundMs));
    const int rows = w->InfoListView->topLevelItemCount();
    ASSERT_GT(rows, 1);
    size_t charged = 0;
    for (int i = 0; i + 1 < rows; ++i) {
        const std::string name = w->InfoListView->topLevelItem(i)->text(0).toStdString();
        const std::string value = w->InfoListView->topLevelItem(i)->text(1).toStdString();
        EXPECT_EQ(name.size(), TInfoForm::kTextRoom) << i;
        EXPECT_TRUE(name.starts_with("system.1000000.")) << name.substr(0, 40);
        EXPECT_TRUE(name.ends_with(kCutMark)) << i;
        EXPECT_EQ(value, std::string(TInfoForm::kTextRoom - std::strlen(kCutMark), 'v') + kCutMark) << i;
        charged += name.size() + value.size() + TInfoForm::kRowCharge;
    }
    EXPECT_LE(charged, TInfoForm::kPollBytes + 2 * TInfoForm::kTextRoom + TInfoForm::kRowCharge);
    EXPECT_GT(charged, TInfoForm::kPollBytes);
    QTreeWidgetItem* last = w->InfoListView->topLevelItem(rows - 1);
    EXPECT_EQ(last->text(0), "...");
    EXPECT_EQ(last->text(1), "(list cut at 1048576 bytes)");
}

}  // namespace
}  // namespace treelume
