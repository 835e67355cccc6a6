// BER encode/decode of a GetResponse with 10 bindings, and a GetNext round
// trip through a WinSNMP session on loopback.
#include "snmpber/ber.h"
#include <winsnmp/winsnmp.h>

#include <benchmark/benchmark.h>
#include <benchrun.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace snmpber;

namespace {

// The ten bindings have OIDs 1.3.6.1.2.1.2.2.1.10.1 up to .10, and their values cycle by i % 5
// through octets, Counter32, Int, ObjectId and Counter64; for example, i = 6 gives Counter32
// 4000000000 - 6 = 3999999994.
Message Response10() {
    Message m;
    m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    m.pduType = kResponse;
    m.requestId = 123456;
    for (uint32_t i = 0; i < 10; ++i) {
        Oid oid = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, i + 1};
        Value v;
        switch (i % 5) {
        case 0: v = Value::Octets(Syntax::OctetString, std::vector<uint8_t>(24, 'x')); break;
        case 1: v = Value::Unsigned(Syntax::Counter32, 4000000000u - i); break;
        case 2: v = Value::Int(-12345); break;
        case 3: v = Value::ObjectId({1, 3, 6, 1, 4, 1, 32473, 1, i}); break;
        default: v = Value::Counter64(0x0123456789abcdefull); break;
        }
        m.bindings.push_back({oid, v});
    }
    return m;
}

// The message is built once; each iteration encodes it again into the same vector, and the size of
// the last encoding times the iteration count gives the bytes processed.
void BM_EncodeResponse10(benchmark::State& state) {
    Message m = Response10();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        encode(m, out);
        // Passing the data pointer to DoNotOptimize keeps the encode from being dropped as unused.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeResponse10);

void BM_DecodeResponse10(benchmark::State& state) {
    std::vector<uint8_t> wire;
    // Encoded once, before timing; each iteration decodes the same bytes into the same Message.
    encode(Response10(), wire);
    Message m;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode(wire, m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeResponse10);

// A responder thread answers every GetNext with one binding.
class Responder {
public:
    Responder() {
        // The address is zeroed, so port 0 is bound and the system picks a free loopback port,
        // which getsockname then reads back into port_.
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The thread starts last, after fd_ and port_ are set, because run() reads fd_.
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        // stop_ is atomic and run() sees it within one 50 ms poll timeout, so join returns soon
        // after.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void run() {
        std::vector<uint8_t> buf(65536), out;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout makes the loop come back to check stop_ even when nothing arrives.
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            Message m;
            // Datagrams that cannot be read or decoded are dropped with no answer, and the client
            // then runs into its timeout.
            if (n <= 0 || decode(buf.data(), static_cast<size_t>(n), m) != Error::None) continue;
            // The request is turned into its reply, keeping the id and community: the first OID
            // gets .0 appended, as the next OID, and the value becomes "bench". This needs at
            // least one binding, which every GetNext sent here has.
            m.pduType = kResponse;
            m.bindings[0].oid.push_back(0);
            m.bindings[0].value = Value::Octets(Syntax::OctetString, {'b', 'e', 'n', 'c', 'h'});
            encode(m, out);
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_GetNextRoundTrip(benchmark::State& state) {
    // The message WinSNMP posts to the window when a request completes or times out.
    constexpr UINT kMsg = WM_USER + 1;
    SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "QvWinSnmpBench";
    RegisterClassA(&wc);
    // A message-only window (HWND_MESSAGE) that only receives the session's notifications.
    HWND window = CreateWindowExA(0, "QvWinSnmpBench", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    HSNMP_SESSION session = SnmpOpen(window, kMsg);
    Responder responder;
    HSNMP_ENTITY agent = SnmpStrToEntity(session, "127.0.0.1");
    SnmpSetPort(agent, static_cast<UINT>(responder.port()));
    SnmpSetTimeout(agent, 200);
    // Six bytes, "public" without its terminator.
    smiOCTETS community{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    HSNMP_CONTEXT ctx = SnmpStrToContext(session, &community);
    smiUINT32 ids[] = {1, 3, 6, 1, 2, 1, 1, 1};
    smiOID oid{8, ids};
    // One binding list with 1.3.6.1.2.1.1.1 and no value, built once and reused by every PDU.
    HSNMP_VBL vbl = SnmpCreateVbl(session, &oid, nullptr);
    smiINT32 id = 0;
    for (auto _ : state) {
        // ++id gives each request its own id, starting at 1; the PDU is freed right after it is
        // sent.
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, ++id, 0, 0, vbl);
        SnmpSendMsg(session, 0, agent, ctx, pdu);
        SnmpFreePdu(pdu);
        MSG m{};
        // PeekMessageA does not block, so between checks the loop polls the message queue's
        // descriptor for up to 100 ms and wakes as soon as the notification is posted.
        while (!PeekMessageA(&m, window, kMsg, kMsg, PM_REMOVE)) {
            pollfd p{QvGetMessageQueueFd(), POLLIN, 0};
            poll(&p, 1, 100);
        }
        // A non-zero wParam comes with a failed request, such as one that got no answer within the
        // timeout, and ends the run.
        if (m.wParam != 0) {
            state.SkipWithError("request timed out");
            break;
        }
        HSNMP_ENTITY src, dst;
        HSNMP_CONTEXT rctx;
        HSNMP_PDU reply;
        // The reply and the entities and context it returns are freed on every iteration, so
        // nothing builds up over the run.
        if (SnmpRecvMsg(session, &src, &dst, &rctx, &reply)) {
            SnmpFreeEntity(src);
            SnmpFreeEntity(dst);
            SnmpFreeContext(rctx);
            SnmpFreePdu(reply);
        }
    }
    SnmpClose(session);
    DestroyWindow(window);
    SnmpCleanup();
}
// Real time, because the work is spread over the socket and the responder thread.
BENCHMARK(BM_GetNextRoundTrip)->UseRealTime();

}  // namespace

QV_BENCHMARK_MAIN()
