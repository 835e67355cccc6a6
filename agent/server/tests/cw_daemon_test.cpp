// The module as the SNMP service daemon loads it: a bare client in its own
// process refreshes a value from inside EVT_PRE_GET, and net-snmp's snmpget
// sees the refreshed value.
#include "cw_fixture.h"

#include <testsupport/agentdaemon.h>

#include <signal.h>

namespace cwtest {
namespace {

class CwDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        setenv("QV_BUILD_DIR", QV_CW_BUILD_DIR, 0);
        daemon_.registerAgent({{"public", 4}});
        daemon_.addSubtree("1", {"1.3.6.1.4.1.32473.3", "identity of 1", "QUORVIX-TEST-MIB"});
        ASSERT_TRUE(daemon_.start(QV_CW_MIB_PATH, 1));
    }
    void TearDown() override { daemon_.stop(); }
    qvtest::IsolatedSystem sys_;
    qvtest::TempDir tools_;
    qvtest::AgentDaemon daemon_;
};

TEST_F(CwDaemon, AClientRefreshesAValueThatSnmpgetThenSees) {
    auto c = std::make_unique<RawClient>();
    ASSERT_TRUE(c->Open());
    const AgentHandle me = c->Connect("refresher");
    ASSERT_NE(me, 0u);
    GetDataHandleRequest find{};
    find.agent = me;
    FillOid(find.oid, vsrvtest::kIntegerRW);
    ASSERT_EQ(c->Send(CW_GET_DATA_HANDLE, find).result, 1u);
    DataOptionsRequest sub{};
    sub.agent = me;
    sub.target = find.data;
    sub.eventMask = EVT_PRE_GET;
    ASSERT_EQ(c->Send(CW_SET_DATA_OPTIONS, sub).result, 1u);
    SetDataRequest set{};
    set.agent = me;
    set.data = find.data;
    set.value.syntax = SNMP_SYNTAX_INT;
    set.value.word1 = 8675309;
    c->OnCallback(CW_SET_DATA, set);

    auto r = qvtest::Run({"snmpget", "-On", "-v2c", "-c", "public", "-m", "", "-t", "5", "-r", "0",
                          daemon_.endpoint(), "1.3.6.1.4.1.32473.3.1.2.1.0"},
                         "", std::chrono::seconds(30), {{"SNMPCONFPATH", "/nonexistent"}, {"SNMP_PERSISTENT_DIR", tools_.path()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("INTEGER: 8675309"), std::string::npos) << r.out << r.err;
    c->Sync();
    EXPECT_EQ(c->Callbacks(), 1);
}

}  // namespace
}  // namespace cwtest
