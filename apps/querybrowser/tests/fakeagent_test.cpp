// The main window against an agent of the test's own that answers badly:
// error statuses, bindings that do not advance, replies that come late, and
// an inform that arrives during a walk.
#include "browserfixture.h"

#include <QToolButton>

#include <chrono>
#include <optional>
#include <thread>

#include <testsupport/netsnmp.h>

#include "fakeagent.h"
#include "snmpsession.h"
#include "statusbar.h"

namespace treelume {
namespace {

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
        {"no binding", [](const snmpber::Message& r) { return FakeAgent::Reply(r, {}); }},
    };
    const Case* current = &cases[0];
    std::atomic<int32_t> answered{0};
    Start([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (AsksUpTime(r)) return {FakeAgent::Walked(r)};
        answered = r.requestId;
        return {current->answer(r)};
    });
    for (const Case& c : cases) {
        current = &c;
        const int before = agent_->requests();
        form().SpeedButtonQueryClick();
        ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << c.what;
        // The walk ended on the answer: the request answered is the last
        // one sent, and the agent counted it before answering.
        EXPECT_EQ(form().Entity().lastRequestId, answered.load()) << c.what;
        EXPECT_EQ(agent_->requests(), before + 1) << c.what;
        EXPECT_EQ(WalkLines(), QStringList{"***** SNMP BROWSE END *****"}) << c.what;
    }
}

// Every reply carries a value of 65,000 bytes: each line keeps the start of
// the value, cut to the line's room, and the walk goes on to its end.
TEST_F(FakeAgentTest, HugeValuesAreCutInTheirLines) {
    constexpr uint32_t kObjects = 20;
    Start([&](const snmpber::Message& r) -> std::vector<snmpber::Message> {
        if (AsksUpTime(r)) return {FakeAgent::Walked(r)};
        const snmpber::Oid& asked = r.bindings.at(0).oid;
        const uint32_t n = asked.size() == 9 ? asked[8] + 1 : 0;
        if (n >= kObjects) return {FakeAgent::Reply(r, r.bindings, 2)};
        return {FakeAgent::EndlessDescr(r, 65000, n % 2 ? 0 : 'v')};   // hex and text forms
    });
    form().SpeedButtonQueryClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    const QStringList lines = WalkLines();
    ASSERT_EQ(lines.size(), qsizetype{kObjects} + 1);
    for (uint32_t i = 0; i < kObjects; ++i) {
        const std::string line = lines[i].toStdString();
        EXPECT_EQ(line.size(), kLineRoom) << i;
        EXPECT_TRUE(line.starts_with("sysDescr." + std::to_string(i) + " **** (octets) " + (i % 2 ? "00.00." : "vvv")))
            << line.substr(0, 40);
        EXPECT_TRUE(line.ends_with(kCutMark)) << i;
    }
    EXPECT_EQ(lines.last(), "***** SNMP BROWSE END *****");
}

// The reply to an aborted request, arriving after the next walk began, and
// its time-out, already queued when Abort was clicked, change nothing.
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
    // Without running the queue, so that the time-out waits in it.
    MSG queued{};
    for (int i = 0; i < 6000 && !PeekMessageA(&queued, nullptr, kMainSessionMessage, kMainSessionMessage, PM_NOREMOVE);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(queued.wParam, WPARAM(SNMPAPI_TL_TIMEOUT));
    form().SpeedButtonAbortClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return agent_->requests() == 2; }, kFactBoundMs));
    // The queued time-out is taken now, in the aborted state.
    ASSERT_TRUE(DrainQueue());
    EXPECT_EQ(form().State(), TFormTL32::kAborted);
    EXPECT_FALSE(form().ResultLines().contains("TIMEOUT"));

    // The next walk gets a time-out that a loaded machine cannot miss.
    form().EditTimeout->setText("5000");
    form().ButtonApplyOptionsClick();
    form().SpeedButtonQueryClick();
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    // The stale reply came before the one that ended the walk; nothing
    // received waits untaken.
    ASSERT_TRUE(DrainQueue());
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.has_value(); }, kFactBoundMs));

    const HSNMP_SESSION session = form().Entity().session;
    const Held before = HeldFor(session);
    qvtest::TempDir state;
    qvtest::RunResult r = qvtest::Run(
        {"snmpinform", "-v2c", "-c", "public", "-t", "1", "-r", "0", "127.0.0.1:" + std::to_string(TrapPort()), "",
         "1.3.6.1.4.1.32473.0.1", "1.3.6.1.4.1.32473.9.3", "s", "informed"},
        {}, std::chrono::seconds(60), qvtest::NetSnmpToolEnv(state.path()));
    (void)r;   // whether it was acknowledged is WinSNMP's business
    // The inform reached the session and is taken while the walk waits.
    ASSERT_TRUE(WaitForNotification(session, before));
    ASSERT_TRUE(DrainQueue());
    agent_->Send(FakeAgent::Walked(*held));
    ASSERT_TRUE(WaitForState(TFormTL32::kFinished)) << form().ResultLines().join('\n').toStdString();
    ASSERT_TRUE(DrainQueue());
    const QStringList lines = WalkLines();
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(form().ResultLines().filter("informed").size(), 0);
    EXPECT_EQ(form().ResultLines().filter("sysUpTime.0").size(), 2);   // the contact's and the walk's
}

}  // namespace
}  // namespace treelume
