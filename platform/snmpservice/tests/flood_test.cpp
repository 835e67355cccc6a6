// A flood of datagrams with an unknown community from many sources: the
// log keeps within the bound the README states, with -v and without.
#include "daemonprocess.h"

#include "log.h"

#include <snmpber/ber.h>

namespace snmpsvc::test {
namespace {

// Lines a minute of one kind, as the README states.
constexpr size_t kStatedBound = 288;

// One bound UDP socket on each of `n` loopback addresses 127.0.0.2 ...
std::vector<std::unique_ptr<int, void (*)(int*)>> Sources(int n) {
    std::vector<std::unique_ptr<int, void (*)(int*)>> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(i));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                close(fd);
            break;
        }
        fds.emplace_back(new int(fd), [](int* p) {
            close(*p);
            delete p;
        });
    }
    return fds;
}

std::vector<uint8_t> Encoded(const std::string& community) {
    snmpber::Message m;
    m.community.assign(community.begin(), community.end());
    m.requestId = 7;
    m.bindings = {Null(A({1, 0}))};
    std::vector<uint8_t> out;
    snmpber::encode(m, out);
    return out;
}

size_t LinesAfterStart(const std::string& log) {
    const size_t start = log.find('\n', log.find("listening on"));
    size_t n = 0;
    for (size_t at = log.find('\n', start + 1); at != std::string::npos; at = log.find('\n', at + 1))
        ++n;
    return n;
}

class SnmpSvcFlood : public ::testing::TestWithParam<bool> {};

TEST_P(SnmpSvcFlood, TenThousandBadCommunitiesKeepTheLogWithinTheBound) {
    const bool verbose = GetParam();
    EXPECT_EQ(PeerLinesPerMinute(), kStatedBound);
    qvtest::IsolatedSystem sys;
    DaemonProcess daemon(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    ASSERT_TRUE(daemon.started()) << daemon.log();
    const auto sources = Sources(20);
    ASSERT_EQ(sources.size(), 20u);
    const auto bad = Encoded("guess"), good = Encoded("public");
    const sockaddr_in to = Loopback(daemon.port());
    LoopbackSocket probe;
    ASSERT_TRUE(probe.bound());
    // In rounds of 100, each ended by an answered Get: the daemon has taken
    // every datagram of the round, and none was lost in a full buffer.
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 100; ++i)
            sendto(*sources[size_t(i) % sources.size()], bad.data(), bad.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        snmpber::Message reply;
        ASSERT_TRUE(Exchange(probe, daemon.port(), good, reply)) << "round " << round;
    }
    const std::string log = daemon.log();
    const size_t lines = LinesAfterStart(log);
    if (verbose) {
        EXPECT_GT(qvtest::CountOf(log, "dropped: unknown community"), 0u) << log;
        EXPECT_LE(lines, kStatedBound) << log;
    } else {
        EXPECT_EQ(lines, 0u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutV, SnmpSvcFlood, ::testing::Bool());

}  // namespace
}  // namespace snmpsvc::test
