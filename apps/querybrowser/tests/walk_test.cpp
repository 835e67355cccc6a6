// The main window against net-snmp's snmpd: contact, walks with and without
// a bound, abort, a silent agent, and traps from net-snmp's snmptrap.
#include "browserfixture.h"

#include <QCheckBox>
#include <QToolButton>

#include <qtbridge/framepacer.h>
#include <qtbridge/paintcounter.h>
#include <testsupport/netsnmp.h>

#include "Semaph.h"
#include "statusbar.h"

namespace treelume {
namespace {

// The system group and, after it, ifNumber alone.
const char kConfig[] =
    "view browse included .1.3.6.1.2.1.1\n"
    "view browse included .1.3.6.1.2.1.2.1\n"
    "rocommunity zarden 127.0.0.1 -V browse\n"
    "sysDescr Treelume test agent\n";

class WalkTest : public BrowserFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(snmpd_.started()) << snmpd_.output();
        UseAgentPort(snmpd_.port());
        MakeForm();
    }

    void Contact() {
        form().SpeedButtonContactClick();
        ASSERT_TRUE(WaitForState(TFormTL32::kContacted)) << form().ResultLines().join('\n').toStdString();
    }

    // Runs a walk to its end; the lines between its start and end marks.
    QStringList Walk() {
        form().SpeedButtonQueryClick();
        EXPECT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
        QStringList lines = LinesAfter("***** SNMP BROWSE START *****");
        EXPECT_FALSE(lines.isEmpty());
        if (!lines.isEmpty()) {
            EXPECT_EQ(lines.last(), "***** SNMP BROWSE END *****");
            lines.removeLast();
        }
        return lines;
    }

    void SendTrap(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"snmptrap"};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::RunResult r = qvtest::Run(argv, {}, std::chrono::seconds(60), snmpd_.toolEnv());
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    void SendV1Trap(const std::string& text) {
        SendTrap({"-v1", "-c", "public", "127.0.0.1:" + std::to_string(TrapPort()), "1.3.6.1.4.1.32473",
                  "127.0.0.1", "6", "1", "0", "1.3.6.1.4.1.32473.9.1", "s", text});
    }
    void SendV2Trap(const std::string& text) {
        SendTrap({"-v2c", "-c", "public", "127.0.0.1:" + std::to_string(TrapPort()), "", "1.3.6.1.4.1.32473.0.7",
                  "1.3.6.1.4.1.32473.9.2", "s", text});
    }

    qvtest::Snmpd snmpd_{kConfig};
};

TEST_F(WalkTest, ContactPrintsAddressesAndUpTime) {
    Contact();
    QStringList lines = LinesAfter("SnmpSetTranslateMode OK");
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Local IP: " + form().EditManager->text());
    EXPECT_EQ(lines[2], "Remote IP: 127.0.0.1");
    EXPECT_TRUE(lines[3].startsWith("sysUpTime.0 **** (timeticks) 0 days 00h:00m:")) << lines[3].toStdString();
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Remote SNMP agent 127.0.0.1 contacted.");
    EXPECT_EQ(form().Semaphore().SemaphoreState(), SEM_GO);
    EXPECT_TRUE(form().SpeedButtonQuery->isEnabled());

    // A second contact closes the first session.
    Contact();
    EXPECT_TRUE(form().ResultLines().contains("Closing connection!"));
}

TEST_F(WalkTest, SubtreeWalkStopsAtTheBoundOrRunsToNoSuchName) {
    Contact();
    SelectNode("system");
    QStringList bounded = Walk();
    ASSERT_FALSE(bounded.isEmpty());
    EXPECT_TRUE(bounded.first().startsWith("sysDescr.0 **** (octets) Treelume test agent")) << bounded.first().toStdString();
    for (const QString& line : bounded) EXPECT_TRUE(line.startsWith("sys")) << line.toStdString();
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Browse agent 127.0.0.1 finished.");
    EXPECT_EQ(form().StatusBar1->PanelAt(1).text, QString::number(form().QueryCount()));
    EXPECT_EQ(form().QueryCount(), bounded.size() + 1);

    form().CheckBoxBrowseAll->setChecked(true);
    QStringList all = Walk();
    ASSERT_EQ(all.size(), bounded.size() + 1);
    EXPECT_TRUE(all.last().startsWith("ifNumber.0 **** (int, int32) ")) << all.last().toStdString();
}

// A walk changes the status bar with every request: within one frame it is
// painted at most once, and the texts are those of the last request all
// along.
TEST_F(WalkTest, WalkPaintsTheStatusBarOncePerFrame) {
    Contact();
    SelectNode("system");
    // Paints the contact asked for happen before counting.
    QCoreApplication::processEvents();
    qtbridge::FramePacer pacer(std::chrono::hours(1));
    qtbridge::PaintCounter statusPaints(form().StatusBar1);
    QStringList texts;
    int stale = 0;
    QObject::connect(pump_.get(), &qtbridge::Win32QueuePump::passEnded, [&] {
        if (form().State() != TFormTL32::kBrowsing) return;
        texts << form().StatusBar1->PanelAt(0).text;
        stale += form().StatusBar1->PanelAt(1).text != QString::number(form().QueryCount());
    });
    QStringList lines = Walk();
    ASSERT_GE(lines.size(), 5);
    EXPECT_LE(statusPaints.paints, 1);
    // How many passes the walk takes depends on how quickly the agent
    // answers; each pass that ends while browsing shows the request it left
    // waiting, some OID of the system group.
    for (const QString& text : texts)
        EXPECT_TRUE(text.startsWith("Query 1.3.6.1.2.1.1.") && text.endsWith(" ...")) << text.toStdString();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Browse agent 127.0.0.1 finished.");
    EXPECT_EQ(form().StatusBar1->PanelAt(1).text, QString::number(form().QueryCount()));
}

TEST_F(WalkTest, WithoutSelectionTheWalkStartsAfterSysDescr) {
    Contact();
    QStringList lines = Walk();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith("sysDescr.0 **** (octets) ")) << lines.first().toStdString();
    EXPECT_TRUE(lines.last().startsWith("ifNumber.0 ")) << lines.last().toStdString();
}

TEST_F(WalkTest, AbortPrintsOnceAndDropsTheLateReply) {
    Contact();
    const smiUINT32 dropped = QvSnmpGetDroppedCount();
    form().SpeedButtonQueryClick();
    form().SpeedButtonAbortClick();   // before the reply is taken
    form().SpeedButtonAbortClick();   // nothing in state 7
    // Abort cancelled the request: its reply, when it comes, is read from
    // the session's socket and dropped as unexpected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return DrainQueue() && QvSnmpGetDroppedCount() > dropped; }, kFactBoundMs));
    EXPECT_EQ(form().State(), TFormTL32::kAborted);
    EXPECT_EQ(LinesAfter("***** SNMP BROWSE START *****"), QStringList{"***** SNMP BROWSE ABORT *****"});
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Browse agent 127.0.0.1 aborted.");
    // The next walk runs on the remade entity.
    QStringList lines = Walk();
    EXPECT_TRUE(lines.last().startsWith("ifNumber.0 "));
}

TEST_F(WalkTest, TrapsShowWhileContactedOnly) {
    // Not responding: a silent port.
    UseAgentPort(qvtest::FreeUdpPort());
    form().EditTimeout->setText("10");
    form().EditRetransmit->setText("0");
    form().SpeedButtonContactClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kNotResponding));
    EXPECT_EQ(form().ResultLines().last(), "TIMEOUT");
    EXPECT_EQ(form().Semaphore().SemaphoreState(), SEM_ERROR);
    EXPECT_EQ(form().StatusBar1->PanelAt(0).text, "Remote SNMP agent 127.0.0.1 not responding!");
    Held before = HeldFor(form().Entity().session);
    SendV1Trap("dropped in state 4");
    ASSERT_TRUE(WaitForNotification(form().Entity().session, before));
    ASSERT_TRUE(DrainQueue());

    // Not contacted: a contact aborted. Abort cancelled its request, so its
    // time-out is either queued already (and taken below) or never comes.
    form().SpeedButtonContactClick();
    form().SpeedButtonAbortClick();
    EXPECT_EQ(form().State(), TFormTL32::kNotContacted);
    before = HeldFor(form().Entity().session);
    SendV2Trap("dropped in state 1");
    ASSERT_TRUE(WaitForNotification(form().Entity().session, before));
    ASSERT_TRUE(DrainQueue());

    UseAgentPort(snmpd_.port());
    LiveWaits();
    form().EditRetransmit->setText("1");
    Contact();
    SendV1Trap("version 1 shown");
    SendV2Trap("version 2 shown");
    ASSERT_TRUE(QTest::qWaitFor([&] { return form().ResultLines().count("** TRAP END **") == 2; }, kFactBoundMs))
        << form().ResultLines().join('\n').toStdString();
    EXPECT_EQ(form().State(), TFormTL32::kContacted);
    const QString all = form().ResultLines().join('\n');
    EXPECT_FALSE(all.contains("dropped"));
    EXPECT_EQ(form().ResultLines().count("TIMEOUT"), 1);

    QStringList lines = LinesAfter("Remote IP: 127.0.0.1");
    const qsizetype first = lines.indexOf("** TRAP START **");
    ASSERT_GE(first, 0);
    EXPECT_TRUE(lines[first + 1].startsWith("Trap received from: 127.0.0.1")) << lines[first + 1].toStdString();
    const qsizetype end = lines.indexOf("** TRAP END **");
    const QStringList firstTrap = lines.mid(first, end - first);
    EXPECT_TRUE(firstTrap.filter("(octets) version 1 shown").size() == 1) << firstTrap.join('\n').toStdString();
    EXPECT_TRUE(lines.mid(end).filter("(octets) version 2 shown").size() == 1);
}

}  // namespace
}  // namespace treelume
