// The gate that keeps one extension agent's held-up queries from taking
// every request thread.
#include "agent.h"

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <atomic>
#include <thread>

namespace snmpsvc {
namespace {

// Queries that keep coming back wait for a place: busy traffic is not
// refused for being busy.
TEST(SnmpSvcQueryGate, AFullGateThatMovesLetsTheNextQueryIn) {
    QueryGate gate;
    gate.Configure(1, std::chrono::seconds(5));
    ASSERT_TRUE(gate.Enter());
    std::atomic<bool> entered{false};
    std::thread next([&] {
        entered = gate.Enter();
        if (entered)
            gate.Leave();
    });
    gate.Leave();
    next.join();
    EXPECT_TRUE(entered);
}

// Two places free in a row, the second before the query woken by the first
// has taken its place: each of the two waiting queries gets one.
TEST(SnmpSvcQueryGate, PlacesFreedInARowEachWakeAWaitingQuery) {
    QueryGate gate;
    gate.Configure(2, std::chrono::minutes(10));
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    std::atomic<int> entered{0};
    auto waiter = [&] {
        if (gate.Enter())
            ++entered;
    };
    std::thread first(waiter), second(waiter);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return gate.Waiting() == 2; }));
    gate.Leave();
    gate.Leave();
    EXPECT_TRUE(qvtest::WaitUntil([&] { return entered == 2; }));
    // A query left waiting is let in through a full gate, not made to wait
    // out its ten minutes.
    for (int stuck = 2 - entered; stuck > 0; --stuck) {
        ASSERT_TRUE(gate.Enter());
        gate.Leave();
    }
    first.join();
    second.join();
}

// A query that comes back at once while another waits for the place
// queues behind it: queries that keep the agent busy do not pass a
// waiting one over until it is refused.
TEST(SnmpSvcQueryGate, AQueryThatComesBackQueuesBehindTheWaitingOne) {
    QueryGate gate;
    gate.Configure(1, std::chrono::minutes(10));
    ASSERT_TRUE(gate.Enter());
    std::atomic<int> order{0};
    int waiterAt = 0;
    std::thread waiter([&] {
        if (gate.Enter()) {
            waiterAt = ++order;
            gate.Leave();
        }
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return gate.Waiting() == 1; }));
    gate.Leave();
    ASSERT_TRUE(gate.Enter());
    const int againAt = ++order;
    gate.Leave();
    waiter.join();
    EXPECT_EQ(waiterAt, 1);
    EXPECT_EQ(againAt, 2);
}

// Nothing went in or came out for the wait: the agent is held up, and a
// query beyond the limit is refused; a place that frees up is taken again.
TEST(SnmpSvcQueryGate, AHeldUpAgentRefusesQueriesBeyondItsLimit) {
    QueryGate gate;
    gate.Configure(2, std::chrono::milliseconds(20));
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(gate.Enter());
    gate.Leave();
    EXPECT_TRUE(gate.Enter());
    gate.Leave();
    gate.Leave();
}

}  // namespace
}  // namespace snmpsvc
