// The module as the SNMP service daemon loads it: a bare client in its own
// process refreshes a value from inside EVT_PRE_GET, and net-snmp's snmpget
// sees the refreshed value.
#include "cw_fixture.h"

#include <snmpber/ber.h>
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cwtest {
namespace {

// The daemon with the agent server serving the test module to community
// public.
class CwDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        setenv("QV_BUILD_DIR", QV_CW_BUILD_DIR, 0);
        daemon_.registerAgent({{"public", 4}});
        daemon_.addSubtree("1", {"1.3.6.1.4.1.32473.3", "identity of 1", "QUORVIX-TEST-MIB"});
        Configure();
        ASSERT_TRUE(daemon_.start(QV_CW_MIB_PATH, 1));
    }
    void TearDown() override { daemon_.stop(); }
    // Further settings, written before the daemon starts.
    virtual void Configure() {}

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

    auto r = qvtest::RunManagerTool("snmpget", daemon_.endpoint(), {"1.3.6.1.4.1.32473.3.1.2.1.0"}, tools_.path(), {},
                                    std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("INTEGER: 8675309"), std::string::npos) << r.out << r.err;
    c->Sync();
    EXPECT_EQ(c->Callbacks(), 1);
}

// A process holds the mutex and never lets go: the agent answers genErr
// within the service's bound, and the service keeps answering everything
// else however many requests pile up for the agent.
class CwDaemonHeldMutex : public CwDaemon {
protected:
    void Configure() override {
        qvtest::SetRegistryNumber(qvtest::AgentDaemon::kParametersKey, "RequestTimeout", 1000);
    }

    // Retries only for a request the socket dropped while a flood filled it.
    qvtest::RunResult Get(const std::string& oid, int retries = 0) {
        return qvtest::RunManagerTool("snmpget", daemon_.endpoint(), {oid}, tools_.path(),
                                      {.timeoutSeconds = 4, .retries = retries}, std::chrono::seconds(30));
    }
    // Requests sent without waiting for their answers.
    void Flood(const std::string& oidText, int count) {
        snmpber::Message m;
        m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
        snmpber::Oid oid;
        for (size_t at = 0; at < oidText.size();) {
            const size_t dot = oidText.find('.', at);
            oid.push_back(uint32_t(std::stoul(oidText.substr(at, dot - at))));
            at = dot == std::string::npos ? oidText.size() : dot + 1;
        }
        m.bindings.push_back({oid, snmpber::Value::Null()});
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(daemon_.port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            m.requestId = 1000 + i;
            std::vector<uint8_t> out;
            ASSERT_EQ(snmpber::encode(m, out), snmpber::Error::None);
            sendto(s, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        close(s);
    }
};

TEST_F(CwDaemonHeldMutex, TheServiceKeepsAnsweringAndTheAgentServesAgainOnRelease) {
    const std::string inView = "1.3.6.1.4.1.32473.3.1.2.1.0";
    const std::string outside = "1.3.6.1.2.1.1.1.0";
    auto holder = std::make_unique<RawClient>();
    ASSERT_TRUE(holder->Open());
    ASSERT_TRUE(holder->Lock());

    auto r = Get(inView);
    EXPECT_NE((r.out + r.err).find("genError"), std::string::npos) << r.out << r.err;
    r = Get(outside);
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out << r.err;

    Flood(inView, 500);
    r = Get(outside, 3);
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out << r.err;
    r = Get(inView, 3);
    EXPECT_NE((r.out + r.err).find("genError"), std::string::npos) << r.out << r.err;

    holder->Unlock();
    r = Get(inView);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("INTEGER"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace cwtest
