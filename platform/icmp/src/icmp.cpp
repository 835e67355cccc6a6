// ICMP echo over ping sockets, or over a raw ICMP socket when the kernel
// refuses ping sockets to this process's groups and it may open raw ones.
#include <icmp/icmpapi.h>

#include "locks/mutex.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace qvicmp {
namespace {

constexpr char kEchoKind = 0;
constexpr size_t kHeaderSize = 8;  // ICMP echo header: type, code, checksum, id, sequence
constexpr size_t kErrorRoom = 8;   // what the reply buffer must hold beyond the data

using Clock = std::chrono::steady_clock;

struct Echo {
    int fd = -1;
    bool raw = false;
    uint16_t id = 0;  // raw sockets only; the kernel picks it for ping sockets
    qv::Mutex m;   // one echo at a time on the socket
    uint16_t sequence GUARDED_BY(m) = 0;
    ~Echo() {
        if (fd >= 0) close(fd);
    }
};

std::atomic<uint16_t> nextRawId{static_cast<uint16_t>(getpid())};

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n & 1) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

ULONG StatusOf(uint8_t type, uint8_t code) {
    if (type == ICMP_TIME_EXCEEDED) return IP_TTL_EXPIRED_TRANSIT;
    if (type == ICMP_PARAMETERPROB) return IP_PARAM_PROBLEM;
    if (type != ICMP_DEST_UNREACH) return IP_GENERAL_FAILURE;
    switch (code) {
        case ICMP_NET_UNREACH: return IP_DEST_NET_UNREACHABLE;
        case ICMP_HOST_UNREACH: return IP_DEST_HOST_UNREACHABLE;
        case ICMP_PROT_UNREACH: return IP_DEST_PROT_UNREACHABLE;
        case ICMP_PORT_UNREACH: return IP_DEST_PORT_UNREACHABLE;
        case ICMP_FRAG_NEEDED: return IP_PACKET_TOO_BIG;
        default: return IP_DEST_HOST_UNREACHABLE;
    }
}

struct Answer {
    IPAddr from = 0;
    ULONG status = IP_SUCCESS;
    uint8_t ttl = 0;
    std::vector<uint8_t> data;
};

bool SetOptions(Echo& e, const IP_OPTION_INFORMATION* o) REQUIRES(e.m) {
    int ttl = o ? o->Ttl : 128;
    int tos = o ? o->Tos : 0;
    int pmtu = (o && (o->Flags & IP_FLAG_DF)) ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return setsockopt(e.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(e.fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 &&
           setsockopt(e.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) == 0;
}

// An echo header (id, sequence) that is ours.
bool IsOurs(const Echo& e, const uint8_t* icmp, size_t n, uint8_t wantType) REQUIRES(e.m) {
    if (n < kHeaderSize || icmp[0] != wantType || icmp[1] != 0) return false;
    uint16_t id, seq;
    memcpy(&id, icmp + 4, 2);
    memcpy(&seq, icmp + 6, 2);
    if (ntohs(seq) != e.sequence) return false;
    return !e.raw || ntohs(id) == e.id;  // ping sockets only see their own id
}

// One packet of a ping socket: an echo reply to this request.
std::optional<Answer> ReadPing(Echo& e, const std::vector<uint8_t>& sent) REQUIRES(e.m) {
    uint8_t buf[65536];
    uint8_t control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(e.fd, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    if (!IsOurs(e, buf, static_cast<size_t>(n), ICMP_ECHOREPLY)) return std::nullopt;
    if (static_cast<size_t>(n) != sent.size() || memcmp(buf + kHeaderSize, sent.data() + kHeaderSize, n - kHeaderSize))
        return std::nullopt;
    Answer a;
    a.from = from.sin_addr.s_addr;
    a.data.assign(buf + kHeaderSize, buf + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl;
            memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            a.ttl = static_cast<uint8_t>(ttl);
        }
    return a;
}

// One report of the socket's error queue, without waiting: its data into
// `iov`, its control messages into `control`, both described by `msg`.
ssize_t ReceiveError(const Echo& e, iovec& iov, msghdr& msg, void* control, size_t controlSize) {
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = controlSize;
    return recvmsg(e.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
}

// One report of a ping socket's error queue about this request: an ICMP
// error becomes a reply from its sender; a local "message too big" the
// too-big status (the caller answers no reply).
std::optional<Answer> ReadPingError(Echo& e, bool& tooBig) REQUIRES(e.m) {
    uint8_t buf[65536];
    uint8_t control[512];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    ssize_t n = ReceiveError(e, iov, msg, control, sizeof control);
    if (n < 0) return std::nullopt;
    if (n >= static_cast<ssize_t>(kHeaderSize) && !IsOurs(e, buf, static_cast<size_t>(n), ICMP_ECHO))
        return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_LOCAL && ee.ee_errno == EMSGSIZE) {
            tooBig = true;
            return std::nullopt;
        }
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        sockaddr_in offender;
        memcpy(&offender, reinterpret_cast<uint8_t*>(CMSG_DATA(c)) + sizeof ee, sizeof offender);
        Answer a;
        a.from = offender.sin_addr.s_addr;
        a.status = StatusOf(ee.ee_type, ee.ee_code);
        return a;
    }
    return std::nullopt;
}

// Empties the socket's error queue. A local "message too big" stays queued
// after the send that caused it has already failed with EMSGSIZE, and would
// otherwise answer the next echo; reports of earlier echoes are no answer
// to this one either. Bounded: the queue is limited by the receive buffer.
void DrainErrors(const Echo& e) {
    uint8_t buf[576];
    uint8_t control[512];
    for (int i = 0; i < 1024; ++i) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        if (ReceiveError(e, iov, msg, control, sizeof control) < 0) return;
    }
}

// One packet of a raw socket (IP header first): our echo's reply or an
// ICMP error quoting our echo. Our own requests seen on loopback are not.
std::optional<Answer> ReadRaw(Echo& e, const std::vector<uint8_t>& sent) REQUIRES(e.m) {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(e.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 20) return std::nullopt;
    size_t ihl = (buf[0] & 0x0F) * 4u;
    if (ihl < 20 || static_cast<size_t>(n) < ihl + kHeaderSize) return std::nullopt;
    const uint8_t* icmp = buf + ihl;
    size_t size = static_cast<size_t>(n) - ihl;
    Answer a;
    a.from = from.sin_addr.s_addr;
    a.ttl = buf[8];
    if (icmp[0] == ICMP_ECHOREPLY) {
        if (!IsOurs(e, icmp, size, ICMP_ECHOREPLY) || size != sent.size() ||
            memcmp(icmp + kHeaderSize, sent.data() + kHeaderSize, size - kHeaderSize))
            return std::nullopt;
        a.data.assign(icmp + kHeaderSize, icmp + size);
        return a;
    }
    if (icmp[0] != ICMP_DEST_UNREACH && icmp[0] != ICMP_TIME_EXCEEDED && icmp[0] != ICMP_PARAMETERPROB)
        return std::nullopt;
    // The error quotes the request's IP header and its first 8 bytes.
    const uint8_t* quoted = icmp + kHeaderSize;
    size_t quotedSize = size - kHeaderSize;
    if (quotedSize < 20) return std::nullopt;
    size_t qihl = (quoted[0] & 0x0F) * 4u;
    if (qihl < 20 || quotedSize < qihl + kHeaderSize || quoted[9] != IPPROTO_ICMP) return std::nullopt;
    if (!IsOurs(e, quoted + qihl, kHeaderSize, ICMP_ECHO)) return std::nullopt;
    a.status = StatusOf(icmp[0], icmp[1]);
    return a;
}

DWORD SendEcho(Echo& e, IPAddr destination, const uint8_t* data, WORD size, const IP_OPTION_INFORMATION* options,
               uint8_t* reply, DWORD timeout) {
    qv::MutexLock lock(e.m);
    if (!SetOptions(e, options)) {
        SetLastError(IP_GENERAL_FAILURE);
        return 0;
    }
    e.sequence++;
    std::vector<uint8_t> packet(kHeaderSize + size);
    packet[0] = ICMP_ECHO;
    uint16_t id = htons(e.id), seq = htons(e.sequence);
    memcpy(&packet[4], &id, 2);
    memcpy(&packet[6], &seq, 2);
    if (size) memcpy(&packet[kHeaderSize], data, size);
    if (e.raw) {
        uint16_t sum = Checksum(packet.data(), packet.size());
        memcpy(&packet[2], &sum, 2);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    if (!e.raw) DrainErrors(e);
    auto start = Clock::now();
    if (sendto(e.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        SetLastError(errno == EMSGSIZE ? IP_PACKET_TOO_BIG : IP_GENERAL_FAILURE);
        return 0;
    }
    auto deadline = start + std::chrono::milliseconds(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{e.fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        std::optional<Answer> a;
        bool tooBig = false;
        if (p.revents & POLLERR) a = ReadPingError(e, tooBig);
        else if (e.raw) a = ReadRaw(e, packet);
        else a = ReadPing(e, packet);
        if (tooBig) {
            SetLastError(IP_PACKET_TOO_BIG);
            return 0;
        }
        if (!a) continue;
        auto* rec = reinterpret_cast<ICMP_ECHO_REPLY*>(reply);
        memset(rec, 0, sizeof *rec);
        rec->Address = a->from;
        rec->Status = a->status;
        rec->RoundTripTime = static_cast<ULONG>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        rec->DataSize = static_cast<USHORT>(a->data.size());
        rec->Data = reply + sizeof *rec;
        if (!a->data.empty()) memcpy(rec->Data, a->data.data(), a->data.size());
        rec->Options.Ttl = a->ttl;
        if (options) {
            rec->Options.Tos = options->Tos;
            rec->Options.Flags = options->Flags;
        }
        return 1;
    }
    SetLastError(IP_REQ_TIMED_OUT);
    return 0;
}

int OpenSocket(bool& raw) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        raw = false;
        int on = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0)
            return fd;
        close(fd);
        return -1;
    }
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
    return fd;
}

}  // namespace
}  // namespace qvicmp

using namespace qvicmp;

QV_API HANDLE IcmpCreateFile(void) {
    bool raw = false;
    int fd = OpenSocket(raw);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto* e = new Echo;
    e->fd = fd;
    e->raw = raw;
    if (raw) e->id = nextRawId++;
    HANDLE h = QvCreateObjectHandle(e, &kEchoKind, [](void* o) { delete static_cast<Echo*>(o); });
    if (!h) {
        delete e;
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

QV_API BOOL IcmpCloseHandle(HANDLE icmpHandle) {
    if (!QvObjectFromHandle(icmpHandle, &kEchoKind)) return FALSE;
    return CloseHandle(icmpHandle);
}

QV_API DWORD IcmpSendEcho(HANDLE icmpHandle, IPAddr destination, LPVOID requestData, WORD requestSize,
                          PIP_OPTION_INFORMATION requestOptions, LPVOID replyBuffer, DWORD replySize,
                          DWORD timeout) {
    auto* e = static_cast<Echo*>(QvObjectFromHandle(icmpHandle, &kEchoKind));
    if (!e) return 0;
    if (!replyBuffer || (requestSize && !requestData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (replySize < sizeof(ICMP_ECHO_REPLY) + requestSize + kErrorRoom) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return SendEcho(*e, destination, static_cast<const uint8_t*>(requestData), requestSize, requestOptions,
                    static_cast<uint8_t*>(replyBuffer), timeout);
}
