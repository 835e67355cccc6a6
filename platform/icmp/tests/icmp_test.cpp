/*
 * Sends echo requests to loopback inside fresh network namespaces, once with ping sockets allowed
 * and once without them (the raw-socket path), and compares a text summary of every answer with an
 * expected string. Echo turns one IcmpSendEcho call into a line of text. InNamespace opens a
 * handle in the namespace, runs the test body and closes the handle. A namespace that cannot be
 * set up comes back prefixed "SKIP ", which SKIP_IF_REFUSED turns into a skipped test.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <icmp/icmpapi.h>

#include <string>
#include <vector>

#include "netns.h"

namespace {

using qvtest::NetNsSetup;

// IPAddr is in network byte order, so the host constant is converted.
const IPAddr kLoopback = htonl(INADDR_LOOPBACK);

// One echo, told as text: "reply 127.0.0.1 status=0 bytes=32 ttl=64 data=ok"
// or "none error=11010".
std::string Echo(HANDLE h, WORD size, UCHAR flags, DWORD timeout, char fill = 'q') {
    std::vector<char> data(size, fill);
    // The request TTL is 32, while the expected replies show ttl=64, because the reported TTL is
    // the one on the reply itself.
    IP_OPTION_INFORMATION options{32, 0, flags, 0, nullptr};
    // 1500 bytes hold the reply record, up to 1400 data bytes and the 8 extra bytes the API
    // requires.
    std::vector<unsigned char> reply(1500);
    DWORD n = IcmpSendEcho(h, kLoopback, data.data(), size, &options, reply.data(), 1500, timeout);
    if (!n) return "none error=" + std::to_string(GetLastError());
    auto* r = reinterpret_cast<ICMP_ECHO_REPLY*>(reply.data());
    in_addr from{r->Address};
    // "data=other" means the reply's size or bytes differ from what was sent.
    bool same = r->DataSize == size && std::string(static_cast<char*>(r->Data), r->DataSize) ==
                                           std::string(data.begin(), data.end());
    return "reply " + std::string(inet_ntoa(from)) + " status=" + std::to_string(r->Status) +
           " bytes=" + std::to_string(r->DataSize) + " ttl=" + std::to_string(r->Options.Ttl) +
           " data=" + (same ? "ok" : "other");
}

// Runs `body` with a fresh echo handle in its own namespace.
std::string InNamespace(const NetNsSetup& setup, const std::function<std::string(HANDLE)>& body) {
    auto run = qvtest::RunInNetNs(setup, [&] {
        HANDLE h = IcmpCreateFile();
        if (h == INVALID_HANDLE_VALUE) return "no handle error=" + std::to_string(GetLastError());
        std::string out = body(h);
        return IcmpCloseHandle(h) ? out : out + " (close failed)";
    });
    // `ran` is false when the namespace could not be created, and the output then explains why.
    if (!run.ran) return "SKIP " + run.output;
    return run.output;
}

#define SKIP_IF_REFUSED(text) \
    if ((text).rfind("SKIP ", 0) == 0) GTEST_SKIP() << "network namespaces refused: " << (text).substr(5)

struct Way {
    const char* name;
    bool pingSockets;
};
// Without ping sockets the process must fall back to a raw ICMP socket, so every test below runs
// against both paths.
const Way kWays[] = {{"ping socket", true}, {"raw socket", false}};

TEST(IcmpEcho, RepliesFromLoopbackWithDataAndTtl) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        NetNsSetup s;
        s.pingSockets = way.pingSockets;
        std::string out = InNamespace(s, [](HANDLE h) {
            // The sizes cover a normal request with don't-fragment set, an empty one and a large
            // one.
            return Echo(h, 32, IP_FLAG_DF, 1000) + "; " + Echo(h, 0, 0, 1000) + "; " + Echo(h, 1400, 0, 1000);
        });
        SKIP_IF_REFUSED(out);
        EXPECT_EQ(out,
                  "reply 127.0.0.1 status=0 bytes=32 ttl=64 data=ok; "
                  "reply 127.0.0.1 status=0 bytes=0 ttl=64 data=ok; "
                  "reply 127.0.0.1 status=0 bytes=1400 ttl=64 data=ok");
    }
}

TEST(IcmpEcho, SilentHostTimesOut) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        NetNsSetup silent;
        silent.pingSockets = way.pingSockets;
        silent.silent = true;
        // Nothing answers, so after 200 ms the call reports IP_REQ_TIMED_OUT (11010).
        std::string out = InNamespace(silent, [](HANDLE h) { return Echo(h, 32, 0, 200); });
        SKIP_IF_REFUSED(out);
        EXPECT_EQ(out, "none error=11010");
    }
}

// Each echo on one handle gets its own answer: a too-big one leaves
// nothing behind for the small or fragmentable ones after it.
TEST(IcmpEcho, DontFragmentAboveTheMtuIsTooBig) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        NetNsSetup s;
        s.pingSockets = way.pingSockets;
        // A 1400-byte request plus 8 ICMP and 20 IP header bytes is 1428 bytes, above the
        // 1000-byte MTU. It fragments and is answered without don't-fragment, and gives
        // IP_PACKET_TOO_BIG (11009) with it.
        s.loMtu = 1000;
        std::string out = InNamespace(s, [](HANDLE h) {
            return Echo(h, 1400, 0, 1000) + "; " + Echo(h, 1400, IP_FLAG_DF, 500) + "; " +
                   Echo(h, 32, IP_FLAG_DF, 1000) + "; " + Echo(h, 1400, IP_FLAG_DF, 500) + "; " +
                   Echo(h, 1400, 0, 1000) + "; " + Echo(h, 1400, IP_FLAG_DF, 500);
        });
        SKIP_IF_REFUSED(out);
        EXPECT_EQ(out,
                  "reply 127.0.0.1 status=0 bytes=1400 ttl=64 data=ok; none error=11009; "
                  "reply 127.0.0.1 status=0 bytes=32 ttl=64 data=ok; none error=11009; "
                  "reply 127.0.0.1 status=0 bytes=1400 ttl=64 data=ok; none error=11009");
    }
}

TEST(IcmpEcho, NoPingSocketsAndNoRawCapabilityIsAccessDenied) {
    NetNsSetup s;
    s.pingSockets = false;
    s.dropRawCapability = true;
    std::string out = InNamespace(s, [](HANDLE) { return std::string("opened"); });
    SKIP_IF_REFUSED(out);
    // IcmpCreateFile fails, and the body is never run; 5 is ERROR_ACCESS_DENIED.
    EXPECT_EQ(out, "no handle error=5");
}

TEST(IcmpEcho, BadHandleAndShortReplyBuffer) {
    std::string out = InNamespace({}, [](HANDLE h) {
        char data[32] = {};
        unsigned char reply[1500];
        std::string t;
        // The buffer is one byte short of record + 32 + 8, which gives ERROR_INSUFFICIENT_BUFFER
        // (122).
        DWORD n = IcmpSendEcho(h, kLoopback, data, 32, nullptr, reply, sizeof(ICMP_ECHO_REPLY) + 32 + 7, 100);
        t += std::to_string(n) + "/" + std::to_string(GetLastError());
        // This value was never returned as a handle, and the test expects 0 with error 6 and a
        // failed close.
        n = IcmpSendEcho(reinterpret_cast<HANDLE>(0x7777), kLoopback, data, 32, nullptr, reply, 1500, 100);
        t += " " + std::to_string(n) + "/" + std::to_string(GetLastError());
        t += IcmpCloseHandle(reinterpret_cast<HANDLE>(0x7777)) ? " closed" : " not closed";
        return t;
    });
    SKIP_IF_REFUSED(out);
    EXPECT_EQ(out, "0/122 0/6 not closed");
}

}  // namespace
