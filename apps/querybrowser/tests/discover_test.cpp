// The discovery window: a range of loopback addresses with net-snmp's snmpd
// on two of them and the suite's SNMP service daemon on a third, the rest
// silent; the range's targets and request ids, the budget on the timer,
// Cancel, the option fields, the address boxes and the settings.
#include "browserfixture.h"

#include <QAction>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <registry/inifile.h>
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>

#include "Discover.h"
#include "fakeagent.h"
#include "Info.h"
#include "statusbar.h"

namespace treelume {
namespace {

using Kind = qtbridge::RecordingMessageBoxPort::Kind;

constexpr char kSettingsKey[] = "SOFTWARE\\Quorvix\\Treelume\\1.0";

// snmpd serving the system group with texts of its own.
std::string SystemConfig(const std::string& name) {
    return "view sys included .1.3.6.1.2.1.1\n"
           "rocommunity public default -V sys\n"
           "sysName " + name + "\n"
           "sysLocation rack of " + name + "\n"
           "sysContact admin of " + name + "\n"
           "sysDescr agent " + name + "\n";
}

class DiscoverTest : public BrowserFixture {
protected:
    ~DiscoverTest() override { discover_.reset(); }

    void MakeWindows() {
        MakeForm();
        form().EditCommunity->setText("public");
        discover_ = std::make_unique<TFormDiscover>();
        discover_->show();
    }
    TFormDiscover& discover() { return *discover_; }

    void SetRange(const QString& first, const QString& last) {
        discover().ComboBoxStartDiscover->setEditText(first);
        discover().ComboBoxStopDiscover->setEditText(last);
    }
    void SetPolicy(const QString& retransmits, const QString& timeout) {
        form().EditRetransmit->setText(retransmits);
        form().EditTimeout->setText(timeout);
    }
    QString Panel(int index) { return discover().StatusBar1->PanelAt(index).text; }

    // The rows, each as its six texts, in address order.
    std::vector<QStringList> Rows() {
        std::vector<QStringList> rows;
        for (int i = 0; i < discover().DiscoverListView->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = discover().DiscoverListView->topLevelItem(i);
            QStringList texts;
            for (int c = 0; c < TFormDiscover::kColumns; ++c) texts << item->text(c);
            rows.push_back(texts);
        }
        std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) { return a[1] < b[1]; });
        return rows;
    }

    std::vector<const TSnmpEntityDescriptor*> ActiveTargets() {
        std::vector<const TSnmpEntityDescriptor*> active;
        for (const TSnmpEntityDescriptor& t : discover().Targets())
            if (t.active) active.push_back(&t);
        return active;
    }

    // The ready display: Start on, Cancel off, no bar, nothing out.
    void ExpectReady() {
        EXPECT_FALSE(discover().Running());
        EXPECT_TRUE(discover().SpeedButtonStartDiscover->isEnabled());
        EXPECT_FALSE(discover().SpeedButtonCancelDiscover->isEnabled());
        EXPECT_TRUE(discover().ProgressBar->isHidden());
        EXPECT_EQ(Panel(0), "Ready.");
        EXPECT_FALSE(discover().Timer1->isActive());
        EXPECT_TRUE(ActiveTargets().empty());
    }
    // After a discovery that sent its requests.
    void ExpectSessionClosed() {
        EXPECT_EQ(discover().Entity().session, 0u);
        EXPECT_FALSE(discover().Entity().open);
    }
    // The running display: Start off, Cancel on, the bar in panel 0.
    void ExpectRunning() {
        EXPECT_TRUE(discover().Running());
        EXPECT_FALSE(discover().SpeedButtonStartDiscover->isEnabled());
        EXPECT_TRUE(discover().SpeedButtonCancelDiscover->isEnabled());
        EXPECT_FALSE(discover().ProgressBar->isHidden());
        EXPECT_TRUE(discover().StatusBar1->PanelAt(0).ownerDrawn);
    }

    std::unique_ptr<TFormDiscover> discover_;
};

// Two snmpd and the service daemon on 127.0.0.2 to .4, all on the agent
// port; the others of .1 to .20 are silent.
class DiscoverAgentsTest : public DiscoverTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(alpha_.started()) << alpha_.output();
        ASSERT_TRUE(beta_.started()) << beta_.output();
        daemon_.registerAgent();
        daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "test", "QUORVIX-TEST-MIB"});
        ASSERT_TRUE(daemon_.start());
        MakeWindows();
    }

    qvtest::Snmpd alpha_{SystemConfig("alpha"), AgentPort(), "/dev/null", "", "127.0.0.2"};
    qvtest::Snmpd beta_{SystemConfig("beta"), AgentPort(), "/dev/null", "", "127.0.0.3"};
    qvtest::AgentDaemon daemon_{"127.0.0.4", AgentPort()};
};

TEST_F(DiscoverAgentsTest, ListsOneRowPerAgentAndFinishesAtTheBudget) {
    SetRange("127.0.0.1", "127.0.0.20");
    // Requests that live a minute and a half (time-outs in hundredths of a
    // second), which a loaded machine's agents answer within; the budget's
    // ticks come from here once they did.
    SetPolicy("2", "5000");
    discover().SpeedButtonStartDiscoverClick();
    EXPECT_EQ(ActiveTargets().size(), 20u);
    EXPECT_EQ(discover().Budget(), 1000);
    discover().Timer1->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return discover().RepliesListed() == 3; }, kFactBoundMs));
    for (int i = 0; i < 1000 && discover().Running(); ++i) discover().Timer1Timer();
    ASSERT_EQ(Panel(2), "Discovery finished.") << Panel(1).toStdString();

    const std::vector<QStringList> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        const QString name = i == 0 ? "alpha" : "beta";
        EXPECT_EQ(rows[i][0], name);
        EXPECT_EQ(rows[i][1], QStringLiteral("127.0.0.%1").arg(i + 2));
        EXPECT_TRUE(rows[i][2].startsWith("0 days 00h:")) << rows[i][2].toStdString();
        EXPECT_EQ(rows[i][3], "rack of " + name);
        EXPECT_EQ(rows[i][4], "admin of " + name);
        EXPECT_EQ(rows[i][5], "agent " + name);
    }
    // The service daemon answers with objects of no system-group name.
    EXPECT_EQ(rows[2], QStringList({"", "127.0.0.4", "", "", "", ""}));
    EXPECT_EQ(Panel(1), "3 SNMP agents discovered.");
    EXPECT_EQ(discover().RepliesListed(), 3);
    ExpectReady();
    ExpectSessionClosed();

    // A double click opens an information window on the row's agent.
    ASSERT_EQ(InfoForms.count, 0);
    QTreeWidgetItem* row = discover().DiscoverListView->topLevelItem(0);
    row->setSelected(true);
    EXPECT_EQ(discover().SelectedSystemAddress(), row->text(1));
    discover().DiscoverListViewDblClick();
    EXPECT_FALSE(discover().Asking());
    ASSERT_EQ(InfoForms.count, 1);
    TInfoForm* info = InfoForms.forms[0];
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ComboBoxRSnmpAgent->currentText(), row->text(1));
    EXPECT_EQ(info->CurrentAgent(), row->text(1).toStdString());
    form().Closeall1Click();
    EXPECT_EQ(InfoForms.count, 0);

    // The clear button empties the list and keeps the count.
    discover().SpeedButtonClearDiscoverListViewClick();
    EXPECT_EQ(discover().DiscoverListView->topLevelItemCount(), 0);
    EXPECT_EQ(Panel(1), "3 SNMP agents discovered.");
}

TEST_F(DiscoverAgentsTest, WithoutRetransmitsOnlyCancelEndsTheWait) {
    SetRange("127.0.0.2", "127.0.0.4");
    // No retransmits: a reply must come within one request's time-out
    // (fifty seconds).
    SetPolicy("0", "5000");
    discover().SpeedButtonStartDiscoverClick();
    EXPECT_EQ(discover().Budget(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return discover().RepliesListed() == 3; }, kFactBoundMs));
    Settle(300);
    ExpectRunning();
    EXPECT_FALSE(discover().Timer1->isActive());
    EXPECT_EQ(Panel(2), "Waiting for replies ...");
    EXPECT_EQ(Panel(1), "3 SNMP agents discovered.");

    // Showing the window again empties the list; Cancel stays the way out.
    discover().hide();
    discover().show();
    EXPECT_EQ(discover().DiscoverListView->topLevelItemCount(), 0);
    ExpectRunning();

    discover().SpeedButtonCancelDiscoverClick();
    EXPECT_EQ(Panel(2), "Discovery canceled.");
    ExpectReady();
    ExpectSessionClosed();

    // The next discovery opens a new session and lists the agents again.
    discover().SpeedButtonStartDiscoverClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return discover().RepliesListed() == 3; }, kFactBoundMs));
    EXPECT_EQ(Rows().size(), 3u);
    discover().SpeedButtonCancelDiscoverClick();
    ExpectReady();
}

// An agent of the test's own: a reply without the bindings asked for lists
// no row; values of 65,000 bytes are cut to the row's room.
TEST_F(DiscoverTest, RepliesOfAHostileAgentAreBounded) {
    using snmpber::Value;
    std::atomic<bool> empty{true};
    FakeAgent agent([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (empty) return {FakeAgent::Reply(r, {})};
        return {FakeAgent::Reply(r, {{kSysDescr0, Value::Octets(snmpber::Syntax::OctetString,
                                                               std::vector<uint8_t>(65000, 'd'))},
                                     {kSysName0, Value::Octets(snmpber::Syntax::OctetString, {'n'})}})};
    });
    UseAgentPort(agent.port());
    MakeWindows();
    SetRange("127.0.0.1", "127.0.0.1");
    SetPolicy("1", "5000");
    discover().SpeedButtonStartDiscoverClick();
    // The ticks come from here once the agent answered.
    discover().Timer1->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent.replies() >= 1 && DrainQueue(); }, kFactBoundMs));
    for (int i = 0; i < 500 && discover().Running(); ++i) discover().Timer1Timer();
    ASSERT_EQ(Panel(2), "Discovery finished.");
    EXPECT_GE(agent.requests(), 1);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Panel(1), "0 SNMP agents discovered.");

    empty = false;
    discover().SpeedButtonStartDiscoverClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return discover().RepliesListed() == 1; }, kFactBoundMs));
    const std::string cut = std::string(TFormDiscover::kValueRoom - std::strlen(kCutMark), 'd') + kCutMark;
    EXPECT_EQ(Rows().at(0), QStringList({"n", "127.0.0.1", "", "", "", QString::fromStdString(cut)}));
    discover().SpeedButtonCancelDiscoverClick();
}

TEST_F(DiscoverTest, RangeGivesTheTargetsAndTheirRequestIds) {
    MakeWindows();
    SetPolicy("0", "10");
    struct Case {
        const char* first;
        const char* last;
        int count;
        const char* firstAddress;
        const char* lastAddress;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.3", 3, "127.0.0.1", "127.0.0.3"},
        // The last address's leading bytes are not used.
        {"127.0.0.9", "10.1.2.9", 1, "127.0.0.9", "127.0.0.9"},
        {"127.0.0.0", "127.0.0.255", 256, "127.0.0.0", "127.0.0.255"},
        {"127.0.0.250", "127.0.1.5", 0, "", ""},
        // A text that is not dotted IPv4 reads as 255.255.255.255.
        {"127.0.0.5", "abc", 251, "127.0.0.5", "127.0.0.255"},
        {"abc", "127.0.0.1", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " to " + c.last);
        SetRange(c.first, c.last);
        discover().SpeedButtonStartDiscoverClick();
        ExpectRunning();
        const std::vector<const TSnmpEntityDescriptor*> active = ActiveTargets();
        ASSERT_EQ(int(active.size()), c.count);
        for (size_t i = 0; i < active.size(); ++i) {
            EXPECT_EQ(active[i], &discover().Targets()[i]);
            EXPECT_EQ(active[i]->requestId, int32_t(100 + i));
        }
        if (c.count > 0) {
            EXPECT_EQ(active.front()->address, c.firstAddress);
            EXPECT_EQ(active.back()->address, c.lastAddress);
            EXPECT_EQ(Panel(2), "Waiting for replies ...");
            EXPECT_EQ(Panel(1), "0 SNMP agents discovered.");
        }
        // No budget: nothing ends it but Cancel.
        EXPECT_FALSE(discover().Timer1->isActive());
        discover().SpeedButtonCancelDiscoverClick();
        ExpectReady();
    }
}

TEST_F(DiscoverTest, TheBudgetRunsOnTheTimer) {
    MakeWindows();
    SetRange("127.0.0.9", "127.0.0.9");
    struct Case {
        const char* retransmits;
        const char* timeout;
        int32_t budget;
        int ticks;      // then the progress
        int progress;
    };
    const Case cases[] = {
        {"4", "500", 200, 100, 40},
        // The product does not fit in 32 bits; the budget is cut.
        {"2147483647", "2147483647", INT32_MAX, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.retransmits) + " x " + c.timeout);
        SetPolicy(c.retransmits, c.timeout);
        discover().SpeedButtonStartDiscoverClick();
        EXPECT_EQ(discover().Budget(), c.budget);
        ASSERT_TRUE(discover().Timer1->isActive());
        EXPECT_EQ(discover().Timer1->interval(), 100);
        // The ticks come from here, not from the clock.
        discover().Timer1->stop();
        for (int i = 0; i < c.ticks; ++i) discover().Timer1Timer();
        EXPECT_EQ(discover().ProgressBar->value(), c.progress);
        ExpectRunning();
        discover().SpeedButtonCancelDiscoverClick();
        ExpectReady();
    }

    // The last tick of the budget ends the discovery.
    SetPolicy("4", "500");
    discover().SpeedButtonStartDiscoverClick();
    discover().Timer1->stop();
    for (int i = 0; i < 199; ++i) discover().Timer1Timer();
    EXPECT_EQ(discover().ProgressBar->value(), 79);
    ExpectRunning();
    discover().Timer1Timer();
    EXPECT_EQ(Panel(2), "Discovery finished.");
    ExpectReady();
}

TEST_F(DiscoverTest, OptionFieldThatIsNoNumberStopsTheStartInTheRunningDisplay) {
    MakeWindows();
    SetRange("127.0.0.9", "127.0.0.10");
    for (const char* field : {"retransmits", "timeout"}) {
        SCOPED_TRACE(field);
        boxes_.Clear();
        if (std::string(field) == "retransmits") {
            SetPolicy("abc", "10");
        } else {
            SetPolicy("1", "-5");
        }
        discover().SpeedButtonStartDiscoverClick();
        ASSERT_EQ(boxes_.Boxes().size(), 1u);
        EXPECT_EQ(boxes_.Boxes()[0].kind, Kind::Error);
        EXPECT_TRUE(boxes_.Boxes()[0].text.endsWith("' is not a valid integer value."))
            << boxes_.Boxes()[0].text.toStdString();
        ExpectRunning();
        for (const TSnmpEntityDescriptor* t : ActiveTargets()) EXPECT_EQ(t->entity, 0u);
        EXPECT_FALSE(discover().Timer1->isActive());
        discover().SpeedButtonCancelDiscoverClick();
        ExpectReady();
    }
}

TEST_F(DiscoverTest, SettingsAreReadAtCreationAndWrittenAtTheEnd) {
    MakeWindows();
    // A fresh hive: the defaults, both boxes 0.0.0.0.
    EXPECT_EQ(discover().ComboBoxStartDiscover->currentText(), "0.0.0.0");
    EXPECT_EQ(discover().ComboBoxStopDiscover->currentText(), "0.0.0.0");
    EXPECT_EQ(discover().ComboBoxStartDiscover->count(), 0);
    EXPECT_EQ(discover().size(), QSize(480, 360));
    for (int c = 0; c < TFormDiscover::kColumns; ++c)
        EXPECT_EQ(discover().DiscoverListView->columnWidth(c), c == 0 ? 150 : 50);
    discover_.reset();

    {
        TRegIniFile ini(kSettingsKey);
        ini.WriteString("Discover Form", "Left", "30");
        ini.WriteString("Discover Form", "Top", "40");
        ini.WriteString("Discover Form", "Width", "500");
        ini.WriteString("Discover Form", "Height", "abc");
        ini.WriteString("Discover Form", "C0", "120");
        ini.WriteString("Discover Form", "C5", "210");
        ini.WriteString("Discover Favorites", "First 0", "127.0.0.1");
        ini.WriteString("Discover Favorites", "First 1", "127.0.0.7");
        ini.WriteString("Discover Favorites", "First 2", "");
        ini.WriteString("Discover Favorites", "First 3", "127.0.0.7");
        ini.WriteString("Discover Favorites", "First 4", "127.0.0.8");
        ini.WriteString("Discover Favorites", "Last 0", "127.0.0.20");
        ini.WriteString("Discover Favorites", "Last 9", "127.0.0.99");
    }
    discover_ = std::make_unique<TFormDiscover>();
    EXPECT_EQ(discover().pos(), QPoint(30, 40));
    EXPECT_EQ(discover().size(), QSize(500, 360));
    EXPECT_EQ(discover().DiscoverListView->columnWidth(0), 120);
    EXPECT_EQ(discover().DiscoverListView->columnWidth(5), 210);
    QComboBox* first = discover().ComboBoxStartDiscover;
    EXPECT_EQ(first->currentText(), "127.0.0.1");
    ASSERT_EQ(first->count(), 2);
    EXPECT_EQ(first->itemText(0), "127.0.0.7");
    EXPECT_EQ(first->itemText(1), "127.0.0.8");
    EXPECT_EQ(discover().ComboBoxStopDiscover->currentText(), "127.0.0.20");
    EXPECT_EQ(discover().ComboBoxStopDiscover->count(), 0);

    // Picks come from the list: the list stays as it is.
    for (int item : {1, 0, 1}) {
        first->setCurrentIndex(item);
        emit first->activated(item);
    }
    EXPECT_EQ(first->count(), 2);
    EXPECT_EQ(first->currentText(), "127.0.0.8");
    // Enter starts nothing and adds no typed text.
    discover().show();
    first->setEditText("127.0.0.9");
    QTest::keyClick(first->lineEdit(), Qt::Key_Return);
    EXPECT_FALSE(discover().Running());
    EXPECT_EQ(first->count(), 2);
    EXPECT_EQ(first->currentText(), "127.0.0.9");

    discover().DiscoverListView->setColumnWidth(2, 77);
    discover_.reset();
    TRegIniFile ini(kSettingsKey);
    EXPECT_EQ(ini.ReadString("Discover Form", "Width", ""), "500");
    EXPECT_EQ(ini.ReadString("Discover Form", "Height", ""), "360");
    EXPECT_EQ(ini.ReadString("Discover Form", "C2", ""), "77");
    EXPECT_EQ(ini.ReadString("Discover Favorites", "First 0", ""), "127.0.0.9");
    EXPECT_EQ(ini.ReadString("Discover Favorites", "First 1", ""), "127.0.0.7");
    EXPECT_EQ(ini.ReadString("Discover Favorites", "First 2", ""), "127.0.0.8");
    EXPECT_EQ(ini.ReadString("Discover Favorites", "Last 0", ""), "127.0.0.20");
}

// Stored geometry that no screen can show is fitted to the screen in the
// main, information and discovery windows, and what they used is written back.
TEST_F(DiscoverTest, StoredGeometryBeyondTheScreenIsFittedAndWrittenBack) {
    const char* huge = "2147483647";
    {
        TRegIniFile ini(kSettingsKey);
        ini.WriteString("Startup", "Left", "-100000");
        ini.WriteString("Startup", "Top", huge);
        ini.WriteString("InfoForm", "Width", huge);
        ini.WriteString("InfoForm", "Height", huge);
        ini.WriteString("Discover Form", "Left", "-100000");
        for (const char* ident : {"Top", "Width", "Height"}) ini.WriteString("Discover Form", ident, huge);
    }
    MakeWindows();
    form().SpeedButtonInfoClick();
    TInfoForm* info = InfoForms.forms[0];
    ASSERT_NE(info, nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect main(form().pos(), form().size());
    EXPECT_EQ(main.left(), area.left());
    EXPECT_EQ(main.bottom(), area.bottom()) << "as low as the screen allows";
    EXPECT_EQ(info->size(), area.size());
    EXPECT_EQ(discover().pos(), area.topLeft());
    EXPECT_EQ(discover().size(), area.size());

    discover_.reset();
    CloseForm();
    TRegIniFile ini(kSettingsKey);
    auto stored = [&](const char* section, const char* ident) { return ini.ReadInteger(section, ident, -1); };
    EXPECT_EQ(stored("Startup", "Left"), main.left());
    EXPECT_EQ(stored("Startup", "Top"), main.top());
    EXPECT_EQ(stored("InfoForm", "Width"), area.width());
    EXPECT_EQ(stored("InfoForm", "Height"), area.height());
    EXPECT_EQ(stored("Discover Form", "Left"), area.left());
    EXPECT_EQ(stored("Discover Form", "Top"), area.top());
    EXPECT_EQ(stored("Discover Form", "Width"), area.width());
    EXPECT_EQ(stored("Discover Form", "Height"), area.height());
}

TEST_F(DiscoverTest, MainWindowCommandsShowTheWindow) {
    MakeWindows();
    ExpectReady();   // first shown before any discovery: "Ready." in panel 0
    EXPECT_EQ(FormDiscover, discover_.get());
    const std::function<void()> commands[] = {
        [&] { form().SpeedButtonDiscover->click(); },
        [&] { form().Discover1->trigger(); },
        [&] { form().DiscoverWindow1->trigger(); },
    };
    for (const auto& command : commands) {
        discover().hide();
        command();
        EXPECT_TRUE(discover().isVisible());
    }
    discover_.reset();
    EXPECT_EQ(FormDiscover, nullptr);
    form().SpeedButtonDiscoverClick();   // no window: nothing
}

}  // namespace
}  // namespace treelume
