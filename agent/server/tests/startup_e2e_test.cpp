// An agent server that refuses to start, as the administrator sees it in
// the daemon's output: the server's reason, then the daemon's line; the
// daemon's other agents are still served.
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

namespace {

// The daemon runs two extension agents here: the server, whose only subtree names a module that
// cannot load, and a second agent library listed under value "2". The server's refusal must be
// reported without stopping the daemon from answering for the other agent.
TEST(VendraDaemonStart, TheRefusalIsExplainedAndTheOtherAgentsGoOn) {
    qvtest::IsolatedSystem sys;
    qvtest::TempDir state;
    qvtest::AgentDaemon daemon;
    daemon.registerAgent();
    // Adds value "2" to the daemon's agent list, pointing at a key whose Pathname names the second
    // agent's library.
    qvtest::SetRegistryText(std::string(qvtest::AgentDaemon::kParametersKey) + "\\ExtensionAgents", "2",
                            "SOFTWARE\\QuorvixTest\\Other");
    qvtest::SetRegistryText("SOFTWARE\\QuorvixTest\\Other", "Pathname", qvtest::LibPath("libsnmpsvc_testagent_a.so"));
    // No folder on the MIB path holds this module, so the server's start fails while loading it.
    daemon.addSubtree("1", {"1.3.6.1.4.1.32473.3", "the test module", "NO-SUCH-MIB"});
    ASSERT_TRUE(daemon.start(QV_TEST_MIB_PATH, 1));

    const std::string err = daemon.child().err();
    // If either line is absent, find returns npos; EXPECT_LT then fails as well, because npos is
    // the largest size_t.
    const std::string reason = "vendrasrv: subtree key HKEY_LOCAL_MACHINE\\SOFTWARE\\QuorvixTest\\Subtree\\1: "
                               "mibkit cannot load module \"NO-SUCH-MIB\": ";
    const std::string refusal = "snmpsvc: error: extension agent SOFTWARE\\QuorvixTest\\Vendra: "
                                "SnmpExtensionInit answered FALSE (the agent's own lines above say why)";
    EXPECT_NE(err.find(reason), std::string::npos) << err;
    EXPECT_LT(err.find(reason), err.find(refusal)) << err;

    // The object under 32473.99 lies outside the refused subtree, so only the other agent can
    // supply the INTEGER 42; the run is given 20 seconds, more than the 10-second timeout with one
    // retry.
    auto r = qvtest::Run({"snmpget", "-On", "-v2c", "-c", "public", "-t", "10", "-r", "1", daemon.endpoint(),
                          ".1.3.6.1.4.1.32473.99.1.2.0"},
                         {}, std::chrono::seconds(20), qvtest::NetSnmpToolEnv(state.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("= INTEGER: 42"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
