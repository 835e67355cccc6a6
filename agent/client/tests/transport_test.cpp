// The transport's own objects against the fake server: the moments between
// a round trip and the next that a busy server can fall into.
#include "transport.h"

#include <testsupport/fakeserver.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace {

using qvtest::FakeServer;

std::atomic<int> g_delivered{0};

LONG CountCall(AgentHandle, TableEntryInstanceHandle, DWORD, UINT, DWORD, DWORD) {
    ++g_delivered;
    return 0;
}

// The server's notification thread, queued behind other clients for the
// mutex, calls the new client back the moment the connect's round trip
// gives the window back, before the connecting thread has gone on.
class CalledBackOnConnect : public WindowTransport {
public:
    explicit CalledBackOnConnect(FakeServer& server) : server_(server) {}

    uint32_t SendCommand(uint32_t command, void* record, uint32_t length, uint32_t& code) override {
        const uint32_t result = WindowTransport::SendCommand(command, record, length, code);
        if (command == CW_CONNECT_AGENT && result) {
            CallbackRecord r{};
            r.agent = static_cast<const ConnectAgentRequest*>(record)->agent;
            r.data = r.agent;
            r.event = EVT_SYSTEM;
            r.cookie = SYS_CLIENT_CONNECTED;
            // The server's own bound for an answer; a client that gives none
            // is dropped.
            answer_ = server_.Callback(r, 3000);
        }
        return result;
    }
    std::optional<FakeServer::Answer> answer_;

private:
    FakeServer& server_;
};

TEST(VendracliTransport, ANewClientAnswersACallbackThatComesRightAfterItsConnect) {
    qvtest::IsolatedSystem sys;
    FakeServer server;
    CalledBackOnConnect transport(server);
    ASSERT_EQ(transport.OpenChannel(), 1);
    g_delivered = 0;
    uint32_t code = 0;
    const AgentHandle agent = transport.ConnectAgent("racer", nullptr, 0, &CountCall, code);
    ASSERT_EQ(agent, 0x101u) << code;
    ASSERT_TRUE(transport.answer_.has_value());
    EXPECT_TRUE(transport.answer_->answered) << "the client ignored its first callback";
    EXPECT_EQ(transport.answer_->result, 1u);
    EXPECT_EQ(g_delivered.load(), 1);
}

}  // namespace
