// Shared pieces of the WinSNMP tests: a started library with a window to
// post to, a bounded wait for the next posted event, and a raw UDP peer.
#pragma once

#include <winsnmp/winsnmp.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsnmptest {

constexpr UINT kMsg = WM_USER + 1;

// The message number every session here is opened with; NextEvent and TakeEvents filter on it, so
// nothing else posted to a window is ever taken as a library event.
inline HWND MakeWindow() {
    // The static lambda runs once per process, so the class is registered on the first call only;
    // if that registration failed, every later call returns nullptr as well instead of trying
    // again.
    static bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "QvWinSnmpTest";
        return RegisterClassA(&wc) != 0;
    }();
    if (!registered) return nullptr;
    // HWND_MESSAGE makes a message-only window: it is never shown and exists only so the library
    // has somewhere to post its events.
    return CreateWindowExA(0, "QvWinSnmpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// The parameters of one posted kMsg. The tests read wParam 0 as a PDU waiting for SnmpRecvMsg, and
// SNMPAPI_TL_TIMEOUT as a time-out whose lParam holds the request id.
struct Event {
    WPARAM wParam;
    LPARAM lParam;
};

// The next event posted to `w`, waiting at most `limit`.
inline std::optional<Event> NextEvent(HWND w, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls instead of blocking. PeekMessageA with PM_REMOVE takes only kMsg for `w`, then the
    // loop sleeps 2 ms and checks again. Because it is a do-while, a limit of 0 ms still checks
    // once and returns an event that is already queued.
    auto end = std::chrono::steady_clock::now() + limit;
    MSG m{};
    do {
        if (PeekMessageA(&m, w, kMsg, kMsg, PM_REMOVE)) return Event{m.wParam, m.lParam};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// A started library, a window and an open session on it.
class WinSnmp : public ::testing::Test {
protected:
    // The library is started before the window and the session exist. Each ASSERT ends SetUp at
    // the first failure and leaves window or session at its null default, so TearDown skips
    // whatever was never made.
    void SetUp() override {
        ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS);
        window = MakeWindow();
        ASSERT_NE(window, nullptr);
        session = SnmpOpen(window, kMsg);
        ASSERT_NE(session, 0u) << SnmpGetLastError(0);
    }
    // Releases in the reverse order of SetUp. SnmpCleanup runs even when SetUp stopped early, and
    // a session a test has already closed and set to 0 is not closed twice.
    void TearDown() override {
        if (session) SnmpClose(session);
        if (window) DestroyWindow(window);
        SnmpCleanup();
    }

    // A port of 0 keeps whatever port SnmpStrToEntity gave the entity. A failed parse is only a
    // non-fatal expectation: the 0 handle is still returned, and no port is set on it.
    HSNMP_ENTITY Entity(const char* addr, int port = 0) {
        HSNMP_ENTITY e = SnmpStrToEntity(session, addr);
        EXPECT_NE(e, 0u) << SnmpGetLastError(session);
        if (e && port) {
            EXPECT_EQ(SnmpSetPort(e, static_cast<UINT>(port)), SNMPAPI_SUCCESS);
        }
        return e;
    }
    HSNMP_CONTEXT Context(const std::string& community) {
        // Wraps the string's own bytes with no terminator counted, so "public" gives len 6. The
        // const_cast exists only because smiOCTETS holds a non-const pointer.
        smiOCTETS o{static_cast<smiUINT32>(community.size()),
                    reinterpret_cast<smiLPBYTE>(const_cast<char*>(community.data()))};
        return SnmpStrToContext(session, &o);
    }

    HWND window = nullptr;
    HSNMP_SESSION session = 0;
};

// A PDU taken with SnmpRecvMsg, every handle freed at the end.
struct Received {
    // Handles filled by take; 0 means "not set", so the destructor frees only what take actually
    // obtained.
    HSNMP_ENTITY src = 0, dst = 0;
    HSNMP_CONTEXT ctx = 0;
    HSNMP_PDU pdu = 0;
    HSNMP_VBL vbl = 0;
    smiINT type = 0, status = 0, index = 0;
    smiINT32 requestId = 0;
    // Set this when dst may be the caller's listening entity, so the destructor does not free a
    // handle that must keep listening.
    HSNMP_ENTITY keep = 0;   // a listening entity that must survive

    // Fails when SnmpRecvMsg finds nothing or the PDU data cannot be read. In the second case src,
    // dst, ctx and pdu are already set, and the destructor still frees them.
    bool take(HSNMP_SESSION s) {
        if (!SnmpRecvMsg(s, &src, &dst, &ctx, &pdu)) return false;
        return SnmpGetPduData(pdu, &type, &requestId, &status, &index, &vbl) == SNMPAPI_SUCCESS;
    }
    std::string community() const {
        smiOCTETS o{};
        // "?" marks a context that cannot be converted. Otherwise len bytes are copied out before
        // the descriptor is freed.
        if (!SnmpContextToStr(ctx, &o)) return "?";
        std::string s(reinterpret_cast<char*>(o.ptr), o.len);
        SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &o);
        return s;
    }
    // The OID text and value of binding i (from 1).
    std::string oid(smiUINT32 i) const {
        // Both the OID and the value are freed before returning, so only the text outlives the
        // call. "?" is returned if SnmpGetVb or the conversion fails.
        smiOID o{};
        smiVALUE v{};
        if (!SnmpGetVb(vbl, i, &o, &v)) return "?";
        char buf[600];
        std::string text = SnmpOidToStr(&o, sizeof buf, buf) ? buf : "?";
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        FreeValue(v);
        return text;
    }
    smiVALUE value(smiUINT32 i) const {   // caller frees with FreeValue
        smiOID o{};
        smiVALUE v{};
        // 0xFF marks "no value" when SnmpGetVb fails: FreeValue then takes its default branch and
        // frees nothing.
        v.syntax = 0xFF;
        if (SnmpGetVb(vbl, i, &o, &v)) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        return v;
    }
    static void FreeValue(smiVALUE& v) {
        // Only syntaxes that hold an allocated descriptor are freed, and numeric values need
        // nothing. The null check lets this run on a value that never got a buffer.
        switch (v.syntax) {
        case SNMP_SYNTAX_OCTETS: case SNMP_SYNTAX_BITS: case SNMP_SYNTAX_IPADDR:
        case SNMP_SYNTAX_OPAQUE: case SNMP_SYNTAX_NSAPADDR: case SNMP_SYNTAX_OID:
            if (v.value.string.ptr) SnmpFreeDescriptor(v.syntax, &v.value.string);
            break;
        default:
            break;
        }
    }
    // The binding list and the PDU go first, then the context and the entities. dst is skipped
    // when it is the `keep` entity.
    ~Received() {
        if (vbl) SnmpFreeVbl(vbl);
        if (pdu) SnmpFreePdu(pdu);
        if (ctx) SnmpFreeContext(ctx);
        if (src) SnmpFreeEntity(src);
        if (dst && dst != keep) SnmpFreeEntity(dst);
    }
};

// A plain UDP socket on 127.0.0.1 that the test drives by hand.
class RawPeer {
public:
    explicit RawPeer(int port = 0) {
        // Binding to port 0 lets the system choose a free port; getsockname reads that choice back
        // into port_.
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // A 20 ms receive time-out makes each recvfrom return regularly, so receive can check its
        // deadline instead of blocking forever.
        timeval tv{0, 20000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawPeer() { close(fd_); }
    int port() const { return port_; }
    // Always sends to loopback, so the port alone names the target.
    void sendTo(int port, const std::vector<uint8_t>& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `limit`, with the sender's port.
    std::optional<std::vector<uint8_t>> receive(int* fromPort = nullptr,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The 65536-byte buffer holds any UDP datagram. Each recvfrom waits at most 20 ms, so the
        // call can overrun `limit` by about that much, and a limit of 0 still makes one attempt.
        // An empty datagram gives n == 0 and is returned as an empty vector.
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<uint8_t> buf(65536);
        do {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                if (fromPort) *fromPort = ntohs(from.sin_port);
                buf.resize(static_cast<size_t>(n));
                return buf;
            }
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace wsnmptest
