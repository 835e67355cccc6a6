// The main window against the suite's SNMP service daemon with the agent
// server: a walk of "enterprises" lists the rows a manager made.
#include "browserfixture.h"

#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>

namespace treelume {
namespace {

// Each test gets its own agent daemon, plus a temporary directory where the net-snmp command-line
// tools keep their state.
class ServiceDaemonTest : public BrowserFixture {
protected:
    qvtest::AgentDaemon daemon_;
    qvtest::TempDir toolState_;
};

TEST_F(ServiceDaemonTest, EnterprisesWalkListsTheServedRows) {
    daemon_.registerAgent();
    // The subtree must be registered before `start`, so that the agent serves the rows under
    // enterprise 32473.3 that the set below writes.
    daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "test", "QUORVIX-TEST-MIB"});
    ASSERT_TRUE(daemon_.start());
    // `-m ""` loads no MIB files and `-On` prints numeric OIDs; the write goes through the
    // "private" community, while the form later reads with "public".
    std::vector<std::string> set = {"snmpset", "-m", "", "-On", "-v", "2c", "-c", "private", daemon_.endpoint()};
    for (int row : {1, 2, 3}) {
        set.push_back("1.3.6.1.4.1.32473.3.1.4.1.2." + std::to_string(row));
        set.push_back("s");
        set.push_back("row " + std::to_string(row));
    }
    // Three string varbinds, one for each row, go in a single request with a 20-second limit.
    qvtest::RunResult made = qvtest::Run(set, {}, std::chrono::seconds(20), qvtest::NetSnmpToolEnv(toolState_.path()));
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // The port has to be given before `MakeForm`, so the form contacts this daemon.
    UseAgentPort(daemon_.port());
    MakeForm();
    form().EditCommunity->setText("public");
    form().SpeedButtonContactClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kContacted)) << form().ResultLines().join('\n').toStdString();
    SelectNode("enterprises");
    form().SpeedButtonQueryClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    const QStringList lines = LinesAfter("***** SNMP BROWSE START *****");
    for (int row : {1, 2, 3}) {
        // Each row is expected under its walked name, typed as octets, with the string that
        // `snmpset` wrote.
        const QString line = QStringLiteral("enterprises.32473.3.1.4.1.2.%1 **** (octets) row %1").arg(row);
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << lines.join('\n').toStdString();
    }
    EXPECT_EQ(lines.last(), "***** SNMP BROWSE END *****");
}

}  // namespace
}  // namespace treelume
