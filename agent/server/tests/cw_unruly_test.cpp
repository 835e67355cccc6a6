// A client that writes its commands without the named mutex must not reach
// the server's memory while the server's other threads use it.
#include "cw_fixture.h"
#include "cw_skipper.h"

#include <atomic>
#include <thread>

namespace cwtest {
namespace {

using vsrvtest::Bindings;
using vsrvtest::Cat;
using vsrvtest::kIntegerRW;
using vsrvtest::Query;

using CwUnruly = CwServerTest;

// Registers, subscribes and leaves again and again without the mutex while
// SNMP Gets call the subscribers back and the notification thread tells
// every client of each coming and going. Under the sanitizer a session freed
// beneath another thread ends the run; here the next client must be served.
TEST_F(CwUnruly, AClientSkippingTheMutexFreesNoSessionBeneathTheServer) {
    StartServer(MIN_CALLBACK_TIMEOUT_MS);
    auto listener = NewClient(1);
    const AgentHandle hl = listener->Connect("listener");
    ASSERT_NE(hl, 0u);
    const DataHandle number = DataHandleOf(*listener, kIntegerRW);
    ASSERT_NE(number, 0u);

    Skipper skipper;
    ASSERT_TRUE(skipper.ok());
    std::atomic<bool> done{false};
    std::thread snmp([&] {
        Bindings get({Cat(kIntegerRW, {0})});
        for (int i = 0; i < 100000 && !done; ++i)
            Query(SNMP_PDU_GET, get);
    });
    // A pool of subscribed sessions, one of them replaced at every step, so
    // that the walks of the other threads always meet sessions that go.
    // The commands run as the command thread would run them, on this
    // thread, as fast as they come.
    std::vector<AgentHandle> pool(50, 0);
    for (int i = 0; i < 20000; ++i) {
        AgentHandle& slot = pool[size_t(i) % pool.size()];
        if (slot) {
            AgentRequest leave{slot};
            skipper.Run(CW_DISCONNECT_AGENT, &leave, sizeof leave, 0, 0);
            slot = 0;
        }
        ConnectAgentRequest r = skipper.Registration("skipper");
        uint32_t result = 0;
        skipper.Run(CW_CONNECT_AGENT, &r, sizeof r, 0, 0, &result);
        if (result != 1)
            continue;
        slot = r.agent;
        DataOptionsRequest sub{r.agent, 0, number, EVT_PRE_GET | EVT_POST_GET | EVT_GET, uint32_t(i)};
        skipper.Run(CW_SET_DATA_OPTIONS, &sub, sizeof sub, 0, 0);
    }
    done = true;
    snmp.join();
    // The pool leaves, so that the notifications still queued have only the
    // listener to tell.
    for (AgentHandle h : pool) {
        AgentRequest leave{h};
        if (h)
            skipper.RunUntilLetIn(CW_DISCONNECT_AGENT, &leave, sizeof leave);
    }

    // A client that keeps the rules is served, and heard by the others.
    auto late = NewClient(2);
    const AgentHandle hn = late->Connect("late");
    ASSERT_NE(hn, 0u);
    GetDataRequest read{};
    read.agent = hn;
    read.data = number;
    EXPECT_EQ(late->Send(CW_GET_DATA, read).result, 1u);
    Bindings get({Cat(kIntegerRW, {0})});
    const auto answer = Query(SNMP_PDU_GET, get);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, SNMP_ERRORSTATUS_NOERROR);
}

}  // namespace
}  // namespace cwtest
