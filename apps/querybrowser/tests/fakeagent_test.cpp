// The main window against an agent of the test's own that answers badly:
// error statuses, bindings that do not advance, replies that come late, and
// an inform that arrives during a walk.
#include "browserfixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QToolButton>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <snmpber/ber.h>
#include <testsupport/netsnmp.h>

#include "statusbar.h"

namespace treelume {
namespace {

using snmpber::Oid;

const Oid kSysDescr0 = {1, 3, 6, 1, 2, 1, 1, 1, 0};
const Oid kSysUpTime = {1, 3, 6, 1, 2, 1, 1, 3};
const Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kSysName0 = {1, 3, 6, 1, 2, 1, 1, 5, 0};

// An SNMPv1 agent on a loopback port, answering from a thread through a
// script: the script gets each request and answers with the replies to send
// (none: the request goes unanswered).
class FakeAgent {
public:
    using Script = std::function<std::vector<snmpber::Message>(const snmpber::Message& request)>;

    explicit FakeAgent(Script script) : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeAgent() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

    // Sends `reply` to the last requester now.
    void Send(const snmpber::Message& reply) {
        std::lock_guard<std::mutex> lock(mu_);
        SendLocked(reply);
    }

    // A reply to `request` with `bindings` and an error status.
    static snmpber::Message Reply(const snmpber::Message& request, std::vector<snmpber::VarBind> bindings,
                                  int32_t errorStatus = 0) {
        snmpber::Message r = request;
        r.pduType = snmpber::kResponse;
        r.errorStatus = errorStatus;
        r.errorIndex = errorStatus ? 1 : 0;
        r.bindings = std::move(bindings);
        return r;
    }

    // The next object of a three-object MIB, or noSuchName.
    static snmpber::Message Walked(const snmpber::Message& request) {
        const Oid& asked = request.bindings.at(0).oid;
        static const std::vector<snmpber::VarBind> kMib = {
            {kSysDescr0, snmpber::Value::Octets(snmpber::Syntax::OctetString, {'d'})},
            {kSysUpTime0, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 100)},
            {kSysName0, snmpber::Value::Octets(snmpber::Syntax::OctetString, {'n'})},
        };
        for (const snmpber::VarBind& b : kMib)
            if (asked < b.oid) return Reply(request, {b});
        return Reply(request, request.bindings, 2);
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            snmpber::Message request;
            if (n <= 0 || snmpber::decode(buf, size_t(n), request) != snmpber::Error::None) continue;
            std::lock_guard<std::mutex> lock(mu_);
            peer_ = from;
            ++requests_;
            for (const snmpber::Message& reply : script_(request)) SendLocked(reply);
        }
    }
    void SendLocked(const snmpber::Message& reply) {
        std::vector<uint8_t> wire;
        if (snmpber::encode(reply, wire) != snmpber::Error::None) return;
        sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    sockaddr_in peer_{};
    std::thread thread_;
};

bool AsksUpTime(const snmpber::Message& request) { return request.bindings.at(0).oid == kSysUpTime; }

class FakeAgentTest : public BrowserFixture {
protected:
    void Start(FakeAgent::Script script) {
        agent_ = std::make_unique<FakeAgent>(std::move(script));
        UseAgentPort(agent_->port());
        MakeForm();
        form().EditCommunity->setText("public");
        form().SpeedButtonContactClick();
        ASSERT_TRUE(WaitForState(TFormTL32::kContacted)) << form().ResultLines().join('\n').toStdString();
    }
    QStringList WalkLines() { return LinesAfter("***** SNMP BROWSE START *****"); }

    std::unique_ptr<FakeAgent> agent_;
};

// Answers that would make the walk ask the same OID again end it instead.
TEST_F(FakeAgentTest, WalkEndsWhenTheAnswerCannotAdvance) {
    struct Case {
        const char* what;
        std::function<snmpber::Message(const snmpber::Message&)> answer;
    };
    const Case cases[] = {
        {"genErr echoing the OID",
         [](const snmpber::Message& r) { return FakeAgent::Reply(r, r.bindings, 5); }},
        {"tooBig", [](const snmpber::Message& r) { return FakeAgent::Reply(r, r.bindings, 1); }},
        {"the OID asked",
         [](const snmpber::Message& r) {
             return FakeAgent::Reply(r, {{r.bindings[0].oid, snmpber::Value::Int(1)}});
         }},
        {"an OID before the one asked",
         [](const snmpber::Message& r) {
             return FakeAgent::Reply(r, {{{1, 3, 6, 1}, snmpber::Value::Int(1)}});
         }},
    };
    const Case* current = &cases[0];
    Start([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (AsksUpTime(r)) return {FakeAgent::Walked(r)};
        return {current->answer(r)};
    });
    for (const Case& c : cases) {
        current = &c;
        const int before = agent_->requests();
        form().SpeedButtonQueryClick();
        ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << c.what;
        Settle(50);
        EXPECT_EQ(agent_->requests(), before + 1) << c.what;
        EXPECT_EQ(WalkLines(), QStringList{"***** SNMP BROWSE END *****"}) << c.what;
    }
}

// The reply to an aborted request, arriving after the next walk began, and
// its time-out, change nothing.
TEST_F(FakeAgentTest, LateAnswersOfAnAbortedWalkAreDropped) {
    std::optional<snmpber::Message> held;
    bool holdNext = false;
    Start([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (holdNext) {
            holdNext = false;
            held = r;
            return {};
        }
        std::vector<snmpber::Message> out;
        if (held) {
            out.push_back(FakeAgent::Walked(*held));   // the stale one first
            held.reset();
        }
        out.push_back(FakeAgent::Walked(r));
        return out;
    });
    form().EditTimeout->setText("10");
    form().EditRetransmit->setText("0");
    form().ButtonApplyOptionsClick();
    holdNext = true;
    form().SpeedButtonQueryClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent_->requests() == 2; }, 5000));
    form().SpeedButtonAbortClick();
    Settle(400);   // well past the abandoned request's time-out
    EXPECT_EQ(form().State(), TFormTL32::kAborted);
    EXPECT_FALSE(form().ResultLines().contains("TIMEOUT"));

    form().SpeedButtonQueryClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    Settle(100);
    const QStringList lines = WalkLines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("sysDescr.0 ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("sysUpTime.0 "));
    EXPECT_TRUE(lines[2].startsWith("sysName.0 "));
    EXPECT_EQ(lines[3], "***** SNMP BROWSE END *****");
    EXPECT_EQ(form().State(), TFormTL32::kFinished);
}

// An inform reaching the trap port during a walk is not a reply.
TEST_F(FakeAgentTest, InformDuringAWalkIsNotAReply) {
    std::optional<snmpber::Message> held;
    bool holdNext = false;
    Start([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (holdNext) {
            holdNext = false;
            held = r;
            return {};
        }
        return {FakeAgent::Walked(r)};
    });
    holdNext = true;
    form().SpeedButtonQueryClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.has_value(); }, 5000));

    qvtest::TempDir state;
    qvtest::RunResult r = qvtest::Run(
        {"snmpinform", "-v2c", "-c", "public", "-t", "1", "-r", "0", "127.0.0.1:" + std::to_string(TrapPort()), "",
         "1.3.6.1.4.1.32473.0.1", "1.3.6.1.4.1.32473.9.3", "s", "informed"},
        {}, std::chrono::seconds(10), qvtest::NetSnmpToolEnv(state.path()));
    (void)r;   // whether it was acknowledged is WinSNMP's business
    Settle(100);
    agent_->Send(FakeAgent::Walked(*held));
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    Settle(100);
    const QStringList lines = WalkLines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(form().ResultLines().filter("informed").size(), 0);
    EXPECT_EQ(form().ResultLines().filter("sysUpTime.0").size(), 2);   // the contact's and the walk's
}

}  // namespace
}  // namespace treelume
