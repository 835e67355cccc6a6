// WinSNMP over UDP/IPv4: handle tables, the calls, and one receive thread
// per started library that reads every socket, retransmits, times requests
// out and posts each event to the owning session's window.

#include <winsnmp.h>

#include "settings.h"
#include "snmpber/ber.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using snmpber::Syntax;
using Clock = std::chrono::steady_clock;

// SnmpSendMsg multiplies this by 10 to get milliseconds, so the default gives 3000 ms between
// sends of a request that gets no answer.
constexpr smiUINT32 kDefaultTimeout = 300;   // hundredths of a second
// Resends after the first send, before the timeout is posted. With both defaults a request goes
// out at 0, 3, 6 and 9 seconds, and TimeOut posts SNMPAPI_TL_TIMEOUT at about 12 seconds.
constexpr smiUINT32 kDefaultRetry = 3;
// Deliver refuses a PDU once a session already has this many waiting for SnmpRecvMsg, and counts
// it as dropped.
constexpr size_t kMaxQueued = 4096;          // per session, unread PDUs
// The version codes kept in entities and in Incoming; OnDatagram maps the codec's kVersion1 to
// kVersionV1 and every other received version to kVersionV2c.
constexpr int32_t kVersionV1 = SNMPAPI_VERSION_V1;
constexpr int32_t kVersionV2c = SNMPAPI_VERSION_V2C;

// Binding names used when a trap is turned from one form into the other. A standard trap's OID is
// kSnmpTraps followed by one sub-identifier, which is the SNMPv1 generic number plus one.
const snmpber::Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const snmpber::Oid kSnmpTrapOid0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const snmpber::Oid kSnmpTrapEnterprise0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
const snmpber::Oid kSnmpTraps = {1, 3, 6, 1, 6, 3, 1, 1, 5};

// Equality compares both fields, which lets SnmpSendMsg match an earlier outstanding request to
// the same peer.
struct Address {
    uint32_t ip = 0;     // network order
    uint16_t port = 0;   // host order
    bool operator==(const Address&) const = default;
};

// Only the port is swapped to network order, because the address is already stored that way.
sockaddr_in ToSockaddr(const Address& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a.ip;
    s.sin_port = htons(a.port);
    return s;
}

// An endpoint handle owned by one session. Its address and version decide where and how
// SnmpSendMsg sends, and its timeout and retry are read only when a request is sent. listenFd is
// open only while SnmpListen has it on.
struct Entity {
    HSNMP_SESSION session = 0;
    Address addr;
    bool portSet = false;    // SnmpSetPort called, or learnt from a datagram
    smiUINT32 timeout = kDefaultTimeout;
    smiUINT32 retry = kDefaultRetry;
    int32_t version = kVersionV2c;
    int listenFd = -1;
};

// The community octets that SnmpSendMsg puts in each message; SnmpRecvMsg makes one from each
// received community.
struct Context {
    HSNMP_SESSION session = 0;
    std::vector<uint8_t> community;
};

// The SNMPv1 trap header, held beside the bindings. SnmpRecvMsg fills it for a received v1 trap,
// and SnmpSetTrapFields fills it for a PDU the caller builds.
struct TrapFields {
    snmpber::Oid enterprise;
    std::array<uint8_t, 4> agentAddress{};
    int32_t generic = 0;
    int32_t specific = 0;
    uint32_t timeStamp = 0;
};

// The library's copy of a PDU. trap is present only when SnmpRecvMsg or SnmpSetTrapFields filled
// it, and SnmpSendMsg then prefers it to the trap bindings.
struct Pdu {
    HSNMP_SESSION session = 0;
    smiINT type = SNMP_PDU_GETNEXT;
    smiINT32 requestId = 0;
    smiINT errorStatus = 0;
    smiINT errorIndex = 0;
    std::vector<snmpber::VarBind> bindings;
    std::optional<TrapFields> trap;
};

// A list of bindings owned by a session; PDUs copy it rather than refer to it.
struct Vbl {
    HSNMP_SESSION session = 0;
    std::vector<snmpber::VarBind> bindings;
};

// A PDU received for a session, waiting for SnmpRecvMsg.
struct Incoming {
    // The peer's address, from recvfrom; a reply sent to it reaches the port it came from.
    Address source;
    int32_t version = kVersionV2c;
    HSNMP_ENTITY listener = 0;   // the listening entity it reached, if any
    // For the trap socket, the destination that IP_PKTINFO reports, else address 0, together with
    // the socket's own port; for a listener, the entity's address.
    Address local;
    snmpber::Message msg;
};

// A sent request waiting for its answer. wire keeps the encoded message so that TimeOut can send
// exactly the same bytes again, and due is the next resend or the timeout.
struct Outstanding {
    smiINT32 requestId;
    Address peer;
    int fd;
    std::vector<uint8_t> wire;
    std::chrono::milliseconds interval;
    smiUINT32 retriesLeft;
    Clock::time_point due;
};

// One open session. Every event for it is posted to window with message, and the PDUs behind the
// events wait in queue until SnmpRecvMsg takes them, one per call.
struct Session {
    HWND window = nullptr;
    UINT message = 0;
    int fd = -1;                 // requests out, responses in
    uint16_t localPort = 0;
    bool registered = false;
    SNMPAPI_STATUS lastError = 0;
    smiUINT32 lost = 0;          // notifications that found no room

    std::deque<Incoming> queue;
    std::vector<Outstanding> outstanding;
};

// The kind of each live handle; all five tables share one number space, which Library::kinds
// keeps.
enum class Kind : uint8_t { Session, Entity, Context, Pdu, Vbl };

// The single shared state, guarded by mu in every call and in the receive thread. started counts
// SnmpStartup calls that SnmpCleanup has not yet matched, and the receive thread runs while it is
// above zero.
struct Library {
    std::mutex mu;
    int started = 0;
    // Of the translate modes, only SNMPAPI_UNTRANSLATED_V1 changes anything: it makes
    // SnmpStrToEntity create SNMPv1 entities.
    smiUINT32 translateMode = SNMPAPI_TRANSLATED;
    smiUINT32 retransmitMode = SNMPAPI_ON;
    SNMPAPI_STATUS lastError = 0;
    uint32_t nextHandle = 0;
    std::unordered_map<uint32_t, Kind> kinds;
    std::unordered_map<uint32_t, Session> sessions;
    std::unordered_map<uint32_t, Entity> entities;
    std::unordered_map<uint32_t, Context> contexts;
    std::unordered_map<uint32_t, Pdu> pdus;
    std::unordered_map<uint32_t, Vbl> vbls;
    // One shared socket on the trap port, open while any session is registered, and read for every
    // registered session.
    int trapFd = -1;
    uint16_t trapPort = 0;
    uint32_t trapOverflows = 0;  // the trap socket's last overflow count
    // An eventfd. Writing to it ends the receive thread's poll, so the thread rebuilds its socket
    // list and timeout at once.
    int wakeFd = -1;
    std::thread receiver;
    bool stopping = false;
    // Sockets taken out of the tables, closed once the receive thread has
    // left the poll() that may still hold them (a socket held there keeps
    // its port bound).
    std::vector<int> retired;
    // Incremented each time the receive thread comes back from poll. Flush waits on passed for
    // this count to change.
    uint64_t passes = 0;
    std::condition_variable passed;
    // The next id that SnmpCreatePdu hands out when it is asked for id 0.
    int32_t nextRequestId = 1;
};

// Atomic so that QvSnmpGetDroppedCount can read it without the lock. Datagrams that fail to
// decode, are too large or match nothing add to it, as do PDUs that could not be queued and
// received v1 traps that cannot be converted.
std::atomic<smiUINT32> g_dropped{0};

Library& Lib() {
    // Never destroyed: the receive thread may outlive static destruction.
    static Library* lib = new Library;
    return *lib;
}

// Records the code for the library and, when session names a live session, for that session as
// well. It returns SNMPAPI_FAILURE, which the calls that return handles also hand back as their
// result.
SNMPAPI_STATUS Fail(Library& L, SNMPAPI_STATUS code, HSNMP_SESSION session = 0) {
    L.lastError = code;
    if (auto it = L.sessions.find(session); it != L.sessions.end()) it->second.lastError = code;
    return SNMPAPI_FAILURE;
}

// Skips 0 and any number still in kinds, so a live handle is never handed out twice, even after
// the counter wraps. For example, at 0xFFFFFFFF the next step gives 0, which is skipped, then 1 if
// 1 is free. The kind is recorded before the number is returned.
uint32_t NewHandle(Library& L, Kind kind) {
    do {
        ++L.nextHandle;
    } while (L.nextHandle == 0 || L.kinds.count(L.nextHandle));
    L.kinds[L.nextHandle] = kind;
    return L.nextHandle;
}

// The pointer stays valid only until the table gains or loses an entry, so callers use it within
// one locked call.
template <class T>
T* Find(std::unordered_map<uint32_t, T>& table, uint32_t h) {
    auto it = table.find(h);
    return it == table.end() ? nullptr : &it->second;
}

// Any nonzero count makes wakeFd readable, so the value written only has to be nonzero; the
// receive thread reads the counter back to zero.
void Wake(Library& L) {
    if (L.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(L.wakeFd, &one, sizeof one);
        (void)r;
    }
}

// Only queues the socket; it stays open until Flush or SnmpCleanup closes it.
void Retire(Library& L, int fd) {
    if (fd >= 0) L.retired.push_back(fd);
}

// Must be called with lock held. The wait releases the lock so that the receive thread can finish
// its pass. Once passes changes, the thread has left the poll that may still hold these sockets,
// and they can be closed. With no thread, or while stopping, they are closed at once.
void Flush(Library& L, std::unique_lock<std::mutex>& lock) {
    if (L.retired.empty()) return;
    if (L.receiver.joinable() && !L.stopping) {
        uint64_t seen = L.passes;
        Wake(L);
        // Accepting stopping as well keeps a call from waiting on a thread that is about to exit.
        L.passed.wait(lock, [&] { return L.passes != seen || L.stopping; });
    }
    for (int fd : L.retired) close(fd);
    L.retired.clear();
}

// Opens a non-blocking, close-on-exec UDP socket bound to bindTo. Address{} means any local
// address and a port the kernel picks. A port already taken maps to SNMPAPI_TL_IN_USE, and any
// other failure maps to SNMPAPI_TL_RESOURCE_ERROR.
int OpenUdp(const Address& bindTo, uint16_t* boundPort, SNMPAPI_STATUS* err) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = SNMPAPI_TL_RESOURCE_ERROR;
        return -1;
    }
    sockaddr_in sa = ToSockaddr(bindTo);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *err = errno == EADDRINUSE ? SNMPAPI_TL_IN_USE : SNMPAPI_TL_RESOURCE_ERROR;
        close(fd);
        return -1;
    }
    if (boundPort) {
        socklen_t len = sizeof sa;
        // When it is bound to port 0, this reads back the port the kernel chose, which SnmpOpen
        // keeps as the session's localPort.
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *boundPort = ntohs(sa.sin_port);
    }
    return fd;
}

// ------------------------------------------------------ value conversion

bool OidIn(smiLPCOID o, snmpber::Oid& out) {
    // A zero length is accepted whatever ptr holds, and gives an empty OID.
    if (!o || o->len > MAXOBJIDSIZE || (o->len && !o->ptr)) return false;
    out.assign(o->ptr, o->ptr + o->len);
    return true;
}

// A null value is accepted as success and leaves the default value set below; SnmpCreateVbl and
// SnmpSetVb rely on this when the caller gives no value.
SNMPAPI_STATUS ValueIn(smiLPCVALUE v, snmpber::Value& out) {
    out = snmpber::Value{};
    if (!v) return 0;
    switch (v->syntax) {
    case SNMP_SYNTAX_INT:
        out = snmpber::Value::Int(v->value.sNumber);
        return 0;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    case SNMP_SYNTAX_UINT32:
        out = snmpber::Value::Unsigned(static_cast<Syntax>(v->syntax), v->value.uNumber);
        return 0;
    case SNMP_SYNTAX_CNTR64:
        // Joins the two halves. For example, hipart 1 and lopart 2 give 0x100000002.
        out = snmpber::Value::Counter64((uint64_t{v->value.hNumber.hipart} << 32) | v->value.hNumber.lopart);
        return 0;
    case SNMP_SYNTAX_BITS:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        const smiOCTETS& s = v->value.string;
        // A length with no data is refused, and so is a string longer than any message could
        // carry, before anything is copied.
        if (s.len && !s.ptr) return SNMPAPI_OPERATION_INVALID;
        if (s.len > snmpber::kMaxMessageSize) return SNMPAPI_SIZE_INVALID;
        out = snmpber::Value::Octets(static_cast<Syntax>(v->syntax), std::vector<uint8_t>(s.ptr, s.ptr + s.len));
        return 0;
    }
    case SNMP_SYNTAX_OID: {
        snmpber::Oid o;
        // A nested OID value follows the same rules as binding names, but a failure is reported as
        // an OID error.
        if (!OidIn(&v->value.oid, o)) return SNMPAPI_OID_INVALID;
        out = snmpber::Value::ObjectId(std::move(o));
        return 0;
    }
    // NULL keeps the default value set at the top.
    case SNMP_SYNTAX_NULL:
        return 0;
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        out = snmpber::Value::Exception(static_cast<Syntax>(v->syntax));
        return 0;
    }
    // Any syntax not named above, including the 64-bit-only ones, is refused.
    return SNMPAPI_SYNTAX_INVALID;
}

// Copies into memory that SnmpFreeDescriptor releases; an empty copy has a
// null pointer.
template <class T>
bool CopyOut(const T* src, size_t n, smiUINT32& len, T*& ptr) {
    len = 0;
    ptr = nullptr;
    if (n == 0) return true;
    ptr = static_cast<T*>(std::malloc(n * sizeof(T)));
    // On failure len is 0 and ptr is null, so there is nothing for the caller to free.
    if (!ptr) return false;
    std::memcpy(ptr, src, n * sizeof(T));
    len = static_cast<smiUINT32>(n);
    return true;
}

// Zeroes the whole descriptor first, so the parts of the union it does not use hold no stale
// bytes. The syntax is passed through as the same number, as ValueIn does in the other direction.
bool ValueOut(const snmpber::Value& v, smiVALUE& out) {
    std::memset(&out, 0, sizeof out);
    out.syntax = static_cast<smiUINT32>(v.syntax);
    switch (v.syntax) {
    case Syntax::Integer:
        out.value.sNumber = v.integer;
        return true;
    case Syntax::Counter32:
    case Syntax::Gauge32:
    case Syntax::TimeTicks:
    case Syntax::UInteger32:
        out.value.uNumber = v.unsigned32;
        return true;
    case Syntax::Counter64:
        out.value.hNumber.hipart = static_cast<smiUINT32>(v.counter64 >> 32);
        out.value.hNumber.lopart = static_cast<smiUINT32>(v.counter64);
        return true;
    case Syntax::Bits:
    case Syntax::OctetString:
    case Syntax::IpAddress:
    case Syntax::Opaque:
    case Syntax::NsapAddr:
        // The bytes go into freshly allocated memory, which the caller gives back with
        // SnmpFreeDescriptor for this syntax.
        return CopyOut(v.bytes.data(), v.bytes.size(), out.value.string.len, out.value.string.ptr);
    case Syntax::Oid:
        return CopyOut(v.oid.data(), v.oid.size(), out.value.oid.len, out.value.oid.ptr);
    // Null and the exception syntaxes carry nothing beyond the syntax.
    default:
        return true;
    }
}

// ------------------------------------------------------ traps in two forms

// An SNMPv1 trap as the SNMPv2 form of RFC 3584: sysUpTime.0, snmpTrapOID.0,
// the trap's bindings, snmpTrapEnterprise.0.
bool V1ToV2Bindings(const snmpber::Message& m, std::vector<snmpber::VarBind>& out) {
    // Generic numbers 0 to 5 map to kSnmpTraps plus generic+1; for example generic 2 gives
    // kSnmpTraps.3. Generic 6 builds enterprise.0.specific; for example enterprise 1.3.6.1.4.1.7
    // with specific 5 gives 1.3.6.1.4.1.7.0.5. Anything else is refused.
    if (m.genericTrap < 0 || m.genericTrap > 6) return false;
    snmpber::Oid trapOid;
    if (m.genericTrap == 6) {
        trapOid = m.enterprise;
        trapOid.push_back(0);
        trapOid.push_back(static_cast<uint32_t>(m.specificTrap));
        // The length is checked after the two additions, so an enterprise near the limit is
        // refused here.
        if (trapOid.size() > snmpber::kMaxOidLength) return false;
    } else {
        trapOid = kSnmpTraps;
        trapOid.push_back(static_cast<uint32_t>(m.genericTrap) + 1);
    }
    // out is cleared only after the checks pass, so a refused trap leaves it as it was.
    out.clear();
    out.push_back({kSysUpTime0, snmpber::Value::Unsigned(Syntax::TimeTicks, m.timeStamp)});
    out.push_back({kSnmpTrapOid0, snmpber::Value::ObjectId(std::move(trapOid))});
    out.insert(out.end(), m.bindings.begin(), m.bindings.end());
    out.push_back({kSnmpTrapEnterprise0, snmpber::Value::ObjectId(m.enterprise)});
    return true;
}

// Looks only at the names of the first two bindings, not at their syntaxes.
bool StartsV2Form(const std::vector<snmpber::VarBind>& b) {
    return b.size() >= 2 && b[0].oid == kSysUpTime0 && b[1].oid == kSnmpTrapOid0;
}

// Fills the SNMPv1 trap of `m` from a PDU: its trap fields when it has them,
// else what its SNMPv2 bindings say; false when it has neither.
bool FillV1Trap(const Pdu& p, snmpber::Message& m) {
    // Works on a copy of the bindings. Explicit trap fields win; any SNMPv2 header they carry is
    // removed so that it is not sent twice.
    m.pduType = snmpber::kTrapV1;
    std::vector<snmpber::VarBind> rest = p.bindings;
    if (p.trap) {
        m.enterprise = p.trap->enterprise;
        m.agentAddress = p.trap->agentAddress;
        m.genericTrap = p.trap->generic;
        m.specificTrap = p.trap->specific;
        m.timeStamp = p.trap->timeStamp;
        if (StartsV2Form(rest)) rest.erase(rest.begin(), rest.begin() + 2);
    } else if (StartsV2Form(rest) && rest[1].value.syntax == Syntax::Oid) {
        if (rest[0].value.syntax == Syntax::TimeTicks) m.timeStamp = rest[0].value.unsigned32;
        snmpber::Oid trapOid = rest[1].value.oid;
        rest.erase(rest.begin(), rest.begin() + 2);
        snmpber::Oid enterprise;
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            // Only the first snmpTrapEnterprise.0 binding with an OID value is taken out of the
            // list.
            if (it->oid == kSnmpTrapEnterprise0 && it->value.syntax == Syntax::Oid) {
                enterprise = it->value.oid;
                rest.erase(it);
                break;
            }
        }
        // A standard trap: the OID is exactly kSnmpTraps plus one sub-identifier between 1 and 6.
        // For example kSnmpTraps.4 gives generic 3, and the enterprise comes from the binding, or
        // is kSnmpTraps when there is none.
        if (trapOid.size() == kSnmpTraps.size() + 1 && std::equal(kSnmpTraps.begin(), kSnmpTraps.end(), trapOid.begin()) &&
            trapOid.back() >= 1 && trapOid.back() <= 6) {
            m.genericTrap = static_cast<int32_t>(trapOid.back()) - 1;
            m.enterprise = enterprise.empty() ? kSnmpTraps : enterprise;
        } else if (trapOid.size() >= 2) {
            m.genericTrap = 6;
            m.specificTrap = static_cast<int32_t>(trapOid.back());
            trapOid.pop_back();
            if (trapOid.size() >= 2 && trapOid.back() == 0) trapOid.pop_back();
            m.enterprise = trapOid;
        } else {
            return false;
        }
    } else {
        return false;
    }
    // An empty enterprise becomes 0.0, so the v1 trap always carries an OID of at least two
    // sub-identifiers.
    if (m.enterprise.empty()) m.enterprise = {0, 0};
    m.bindings = std::move(rest);
    return true;
}

// An SNMPv2 trap to send from a PDU that carries SNMPv1 trap fields.
void FillV2Trap(const Pdu& p, snmpber::Message& m) {
    // An SNMPv1 trap type sent as v2 becomes the SNMPv2 trap type. Bindings that already start
    // with the v2 header, or a PDU without trap fields, go out unchanged.
    m.pduType = static_cast<uint8_t>(p.type == SNMP_PDU_V1TRAP ? SNMP_PDU_TRAP : p.type);
    m.bindings = p.bindings;
    if (!p.trap || StartsV2Form(p.bindings)) return;
    snmpber::Message v1;
    // Builds a v1 message only to reuse V1ToV2Bindings. When that refuses the fields, because
    // generic is outside 0 to 6 or the OID would be too long, the caller's bindings are sent as
    // they are.
    v1.enterprise = p.trap->enterprise.empty() ? snmpber::Oid{0, 0} : p.trap->enterprise;
    v1.genericTrap = p.trap->generic;
    v1.specificTrap = p.trap->specific;
    v1.timeStamp = p.trap->timeStamp;
    v1.bindings = p.bindings;
    if (!V1ToV2Bindings(v1, m.bindings)) m.bindings = p.bindings;
}

// ------------------------------------------------------ receiving

void Drop() { g_dropped.fetch_add(1, std::memory_order_relaxed); }

// False when the session's queue or its thread's queue had no room.
bool Deliver(Session& s, Incoming in) {
    // The queue limit is checked before posting. When the post fails, the PDU is taken back off,
    // so every queued PDU has exactly one posted message behind it. These messages carry wParam 0;
    // timeouts carry SNMPAPI_TL_TIMEOUT instead.
    if (s.queue.size() >= kMaxQueued) {
        Drop();
        return false;
    }
    s.queue.push_back(std::move(in));
    if (!PostMessageA(s.window, s.message, 0, 0)) {
        s.queue.pop_back();
        Drop();
        return false;
    }
    return true;
}

// The library confirms an inform that a session took, from the trap port,
// so that the sender stops retrying; one that no session took stays
// unanswered and is sent again.
void ConfirmInform(int fd, const snmpber::Message& inform, const Address& to) {
    // The response echoes the inform's version, community, request id and bindings. It is sent
    // from the trap socket, so it comes from the port the inform reached. If encoding fails,
    // nothing is sent.
    snmpber::Message r;
    r.version = inform.version;
    r.community = inform.community;
    r.pduType = snmpber::kResponse;
    r.requestId = inform.requestId;
    r.bindings = inform.bindings;
    std::vector<uint8_t> wire;
    if (snmpber::encode(r, wire) != snmpber::Error::None) return;
    sockaddr_in sa = ToSockaddr(to);
    sendto(fd, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// The trap socket's count of datagrams the kernel dropped for want of
// buffer room: what grew since the last reading is lost for every session
// registered now.
void CountTrapOverflows(Library& L, uint32_t overflows) {
    // Unsigned subtraction survives the kernel counter wrapping. For example, a reading of 5 after
    // 0xFFFFFFFE gives 7 lost. Only sessions registered at the time of the reading are charged.
    uint32_t grown = overflows - L.trapOverflows;
    L.trapOverflows = overflows;
    if (grown == 0) return;
    for (auto& [h, s] : L.sessions)
        if (s.registered) s.lost += grown;
}

// The three PDU types the trap port accepts; any other type arriving there is dropped.
bool IsNotification(uint8_t t) {
    return t == snmpber::kTrapV1 || t == snmpber::kTrapV2 || t == snmpber::kInform;
}

enum class Source { Session, Listener, Trap };

// Runs on the receive thread with the lock held. It turns one datagram into an Incoming and routes
// it by the socket it came from; every refusal counts as dropped.
void OnDatagram(Library& L, Source src, uint32_t owner, const uint8_t* data, size_t n, const sockaddr_in& from,
                const Address& local) {
    Incoming in;
    if (snmpber::decode(data, n, in.msg) != snmpber::Error::None) {
        Drop();
        return;
    }
    in.source.ip = from.sin_addr.s_addr;
    in.source.port = ntohs(from.sin_port);
    in.version = in.msg.version == snmpber::kVersion1 ? kVersionV1 : kVersionV2c;
    in.local = local;
    const uint8_t type = in.msg.pduType;
    std::vector<snmpber::VarBind> probe;
    // A v1 trap that cannot be put into SNMPv2 form is dropped here, so SnmpRecvMsg seldom meets
    // one. The converted bindings in probe are thrown away.
    if (type == snmpber::kTrapV1 && !V1ToV2Bindings(in.msg, probe)) {
        Drop();
        return;
    }

    switch (src) {
    case Source::Session: {
        Session* s = Find(L.sessions, owner);
        // The session socket takes only responses and reports, and then only when they match a
        // request still outstanding.
        if (!s || (type != snmpber::kResponse && type != snmpber::kReport)) {
            Drop();
            return;
        }
        // A match needs the same request id and the same port, and also the same address unless
        // the request went to address 0.
        auto it = std::find_if(s->outstanding.begin(), s->outstanding.end(), [&](const Outstanding& o) {
            // A request to 0.0.0.0 is answered from whichever local address.
            return o.requestId == in.msg.requestId && o.peer.port == in.source.port &&
                   (o.peer.ip == 0 || o.peer.ip == in.source.ip);
        });
        if (it == s->outstanding.end()) {   // late, cancelled, or never asked
            Drop();
            return;
        }
        // Erased before delivery, so a duplicate answer is dropped and TimeOut stops resending.
        s->outstanding.erase(it);
        Deliver(*s, std::move(in));
        return;
    }
    case Source::Listener: {
        // A listener passes any PDU type to the session that owns the entity.
        Entity* e = Find(L.entities, owner);
        Session* s = e ? Find(L.sessions, e->session) : nullptr;
        if (!s) {
            Drop();
            return;
        }
        // Recording the listener lets SnmpRecvMsg return that same entity as the destination
        // instead of making a new one.
        in.listener = owner;
        in.local = e->addr;
        Deliver(*s, std::move(in));
        return;
    }
    case Source::Trap: {
        if (!IsNotification(type)) {
            Drop();
            return;
        }
        // Each registered session gets its own copy, and a copy it cannot take adds to that
        // session's lost count. The datagram counts as dropped only when no session is registered
        // at all.
        bool any = false, taken = false;
        for (auto& [h, s] : L.sessions) {
            if (!s.registered) continue;
            any = true;
            if (Deliver(s, in)) {
                taken = true;
            } else {
                ++s.lost;
            }
        }
        if (!any) Drop();
        // An inform is confirmed once, and only if at least one session took it.
        if (taken && type == snmpber::kInform) ConfirmInform(L.trapFd, in.msg, in.source);
        return;
    }
    }
}

// One datagram with the address it was sent to (IP_PKTINFO) and the
// socket's overflow count (SO_RXQ_OVFL), when the socket reports them.
struct Datagram {
    // A size of -1 means nothing was read. Because MSG_TRUNC is used, a datagram larger than the
    // buffer reports its full length.
    ssize_t size = -1;
    sockaddr_in from{};
    std::optional<uint32_t> to;        // network order
    std::optional<uint32_t> overflows;
};

Datagram ReceiveOne(int fd, std::vector<uint8_t>& buf) {
    Datagram d;
    iovec iov{buf.data(), buf.size()};
    // Room for both control messages the trap socket can carry; other sockets normally report
    // neither.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint32_t))];
    msghdr mh{};
    mh.msg_name = &d.from;
    mh.msg_namelen = sizeof d.from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    d.size = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (d.size < 0) return d;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.to = info.ipi_addr.s_addr;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t n;
            std::memcpy(&n, CMSG_DATA(c), sizeof n);
            d.overflows = n;
        }
    }
    return d;
}

void ReadSocket(Library& L, int fd, Source src, uint32_t owner, uint16_t localPort) {
    // One 64 KiB buffer per thread, which holds any UDP payload; it is reused for every socket.
    static thread_local std::vector<uint8_t> buf(65536);
    // Bounded: at most a burst per wake, so one busy socket cannot starve the rest.
    for (int i = 0; i < 64; ++i) {
        Datagram d = ReceiveOne(fd, buf);
        if (d.size < 0) return;
        if (src == Source::Trap && d.overflows) CountTrapOverflows(L, *d.overflows);
        // An oversized datagram, including one cut short in the buffer, is dropped, and reading
        // goes on with the next.
        if (static_cast<size_t>(d.size) > snmpber::kMaxMessageSize) {
            Drop();
            continue;
        }
        // The local address is the destination that IP_PKTINFO reports, or 0; the port is the
        // socket's own bound port.
        OnDatagram(L, src, owner, buf.data(), static_cast<size_t>(d.size), d.from, Address{d.to.value_or(0), localPort});
    }
}

// The trap socket tells each datagram's destination address and its buffer
// overflows, and asks for the largest receive buffer allowed, so that a
// burst of notifications waits in the kernel rather than being lost.
void PrepareTrapSocket(int fd) {
    // Failures of these options are ignored. Without IP_PKTINFO, received traps carry local
    // address 0, and without SO_RXQ_OVFL, no losses are counted.
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    int size = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%d", &size) != 1) size = 0;
        std::fclose(f);
    }
    // SO_RCVBUF doubles what it is given, up to the limit.
    if (size > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Runs at the start of every receive pass with the lock held. A due request with retries left is
// resent and given a new due time. One with none left gets SNMPAPI_TL_TIMEOUT in wParam and the
// request id in lParam, and is removed. The index loop lets it erase entries as it goes.
void TimeOut(Library& L, Clock::time_point now) {
    for (auto& [h, s] : L.sessions) {
        for (size_t i = 0; i < s.outstanding.size();) {
            Outstanding& o = s.outstanding[i];
            if (o.due > now) {
                ++i;
                continue;
            }
            if (o.retriesLeft > 0) {
                --o.retriesLeft;
                sockaddr_in to = ToSockaddr(o.peer);
                sendto(o.fd, o.wire.data(), o.wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
                o.due = now + o.interval;
                ++i;
                continue;
            }
            PostMessageA(s.window, s.message, SNMPAPI_TL_TIMEOUT, static_cast<LPARAM>(o.requestId));
            s.outstanding.erase(s.outstanding.begin() + static_cast<long>(i));
        }
    }
}

// Each pass, under the lock, runs timeouts and rebuilds the poll set: the eventfd, every session
// socket, every listening entity and the trap socket. It polls without the lock, then takes it
// again to read whatever became ready. fds and watch run in parallel, entry for entry.
void ReceiveLoop() {
    Library& L = Lib();
    struct Watch {
        int fd;
        Source src;
        uint32_t owner;
        uint16_t port;
    };
    std::vector<pollfd> fds;
    std::vector<Watch> watch;
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(L.mu);
            if (L.stopping) return;
            TimeOut(L, Clock::now());
            fds.clear();
            watch.clear();
            fds.push_back({L.wakeFd, POLLIN, 0});
            // A placeholder for the eventfd, so that watch[i] always describes fds[i].
            watch.push_back({L.wakeFd, Source::Session, 0, 0});
            std::optional<Clock::time_point> next;
            for (auto& [h, s] : L.sessions) {
                fds.push_back({s.fd, POLLIN, 0});
                watch.push_back({s.fd, Source::Session, h, s.localPort});
                for (auto& o : s.outstanding)
                    if (!next || o.due < *next) next = o.due;
            }
            for (auto& [h, e] : L.entities) {
                if (e.listenFd < 0) continue;
                fds.push_back({e.listenFd, POLLIN, 0});
                watch.push_back({e.listenFd, Source::Listener, h, e.addr.port});
            }
            if (L.trapFd >= 0) {
                fds.push_back({L.trapFd, POLLIN, 0});
                watch.push_back({L.trapFd, Source::Trap, 0, L.trapPort});
            }
            if (next) {
                // Rounded up, so poll does not return a fraction of a millisecond before the
                // earliest due time and find nothing due yet.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                // A time already past gives 0, and the wait is capped at 60 s; with nothing
                // outstanding the timeout stays -1 and poll waits until woken.
                timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
            }
        }
        int r = poll(fds.data(), fds.size(), timeoutMs);
        std::lock_guard<std::mutex> lock(L.mu);
        ++L.passes;
        L.passed.notify_all();
        // An interrupted poll just starts another pass; any other poll error ends the thread.
        if (L.stopping || (r < 0 && errno != EINTR)) return;
        // Reading the eventfd resets its counter, so the next poll does not return at once.
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(L.wakeFd, &v, sizeof v);
            (void)n;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // POLLERR is read as well; ReceiveOne then fails and ReadSocket returns.
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            const Watch& w = watch[i];
            // The socket may have been closed by a call since poll began.
            bool live = false;
            if (w.src == Source::Session) {
                Session* s = Find(L.sessions, w.owner);
                live = s && s->fd == w.fd;
            } else if (w.src == Source::Listener) {
                Entity* e = Find(L.entities, w.owner);
                live = e && e->listenFd == w.fd;
            } else {
                live = L.trapFd == w.fd;
            }
            // Comparing the socket as well as the handle matters for listeners, whose socket
            // SnmpListen can replace while the handle stays the same.
            if (live) ReadSocket(L, w.fd, w.src, w.owner, w.port);
        }
    }
}

// ------------------------------------------------------ object lifetimes

void FreeEntityLocked(Library& L, HSNMP_ENTITY h) {
    // The listening socket is only retired, so the caller must Flush, or SnmpCleanup must close it
    // later.
    auto it = L.entities.find(h);
    if (it == L.entities.end()) return;
    Retire(L, it->second.listenFd);
    L.entities.erase(it);
    L.kinds.erase(h);
}

void UpdateTrapSocket(Library& L) {
    // Only ever closes the trap socket; SnmpRegister is what opens it.
    bool wanted = std::any_of(L.sessions.begin(), L.sessions.end(), [](auto& p) { return p.second.registered; });
    if (!wanted && L.trapFd >= 0) {
        Retire(L, L.trapFd);
        L.trapFd = -1;
    }
}

// Frees everything the session owns: entities with their listening sockets, contexts, PDUs and
// lists, then the session and its socket. Queued PDUs and outstanding requests go with it, and no
// timeout is posted for them. The trap socket is retired if no registered session is left.
void CloseSessionLocked(Library& L, HSNMP_SESSION h) {
    auto owned = [&](auto& table) {
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.session == h) {
                L.kinds.erase(it->first);
                it = table.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::vector<HSNMP_ENTITY> ents;
    for (auto& [eh, e] : L.entities)
        if (e.session == h) ents.push_back(eh);
    for (auto eh : ents) FreeEntityLocked(L, eh);
    owned(L.contexts);
    owned(L.pdus);
    owned(L.vbls);
    auto it = L.sessions.find(h);
    if (it != L.sessions.end()) {
        Retire(L, it->second.fd);
        L.sessions.erase(it);
        L.kinds.erase(h);
    }
    UpdateTrapSocket(L);
}

bool Started(Library& L) { return L.started > 0; }

// Declares L and lock for the calls that use it. The lock is a unique_lock so that Flush can wait
// on it. Every call that uses it fails with SNMPAPI_NOT_INITIALIZED until SnmpStartup has run.
#define QV_LOCK                            \
    Library& L = Lib();                    \
    std::unique_lock<std::mutex> lock(L.mu); \
    if (!Started(L)) return Fail(L, SNMPAPI_NOT_INITIALIZED)

// portSet tells SnmpSendMsg whether a trap or inform may be redirected to the trap port.
HSNMP_ENTITY MakeEntity(Library& L, HSNMP_SESSION session, const Address& a, int32_t version, bool portSet) {
    HSNMP_ENTITY h = NewHandle(L, Kind::Entity);
    Entity& e = L.entities[h];
    e.session = session;
    e.addr = a;
    e.version = version;
    e.portSet = portSet;
    return h;
}

HSNMP_CONTEXT MakeContext(Library& L, HSNMP_SESSION session, std::vector<uint8_t> community) {
    HSNMP_CONTEXT h = NewHandle(L, Kind::Context);
    Context& c = L.contexts[h];
    c.session = session;
    c.community = std::move(community);
    return h;
}

// Relies on the PDU type codes from GET to REPORT forming one unbroken range.
bool ValidPduType(smiINT t) { return t >= SNMP_PDU_GET && t <= SNMP_PDU_REPORT; }

// Only these types are tracked for resending and timeout; traps, responses and reports are sent
// once and forgotten.
bool ExpectsResponse(smiINT t) {
    return t == SNMP_PDU_GET || t == SNMP_PDU_GETNEXT || t == SNMP_PDU_SET || t == SNMP_PDU_GETBULK ||
           t == SNMP_PDU_INFORM;
}

}  // namespace

// ====================================================== set-up

SNMPAPI_STATUS SnmpStartup(smiLPUINT32 major, smiLPUINT32 minor, smiLPUINT32 level, smiLPUINT32 translate,
                           smiLPUINT32 retransmit) {
    // Only the first of nested calls creates the eventfd and the receive thread; later calls only
    // raise the count. Every successful call clears the library's last error.
    Library& L = Lib();
    std::lock_guard<std::mutex> lock(L.mu);
    if (L.started == 0) {
        L.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (L.wakeFd < 0) return Fail(L, SNMPAPI_TL_RESOURCE_ERROR);
        L.stopping = false;
        try {
            // The thread starts while the lock is held; ReceiveLoop takes the same lock first, so
            // it waits until this call returns.
            L.receiver = std::thread(ReceiveLoop);
        } catch (...) {
            close(L.wakeFd);
            L.wakeFd = -1;
            return Fail(L, SNMPAPI_ALLOC_ERROR);
        }
    }
    ++L.started;
    if (major) *major = 2;
    if (minor) *minor = 0;
    if (level) *level = SNMPAPI_V2_SUPPORT;
    if (translate) *translate = L.translateMode;
    if (retransmit) *retransmit = L.retransmitMode;
    L.lastError = 0;
    return SNMPAPI_SUCCESS;
}

// Only the call that brings the count to zero tears down. It closes all sessions and clears the
// tables under the lock, then sets stopping and wakes the thread. The join happens outside the
// lock, because the loop needs the lock to see stopping. After that, retired sockets are closed
// directly, since no poll can still hold them.
SNMPAPI_STATUS SnmpCleanup(void) {
    Library& L = Lib();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(L.mu);
        if (!Started(L)) return Fail(L, SNMPAPI_NOT_INITIALIZED);
        if (--L.started > 0) return SNMPAPI_SUCCESS;
        std::vector<HSNMP_SESSION> all;
        for (auto& [h, s] : L.sessions) all.push_back(h);
        for (auto h : all) CloseSessionLocked(L, h);
        L.entities.clear();
        L.contexts.clear();
        L.pdus.clear();
        L.vbls.clear();
        L.kinds.clear();
        L.stopping = true;
        Wake(L);
        t = std::move(L.receiver);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(L.mu);
    for (int fd : L.retired) close(fd);
    L.retired.clear();
    // The eventfd and the modes are reset only if no SnmpStartup came in while the lock was
    // released.
    if (L.started == 0) {
        close(L.wakeFd);
        L.wakeFd = -1;
        L.translateMode = SNMPAPI_TRANSLATED;
        L.retransmitMode = SNMPAPI_ON;
    }
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 mode) {
    QV_LOCK;
    // Accepts any mode up to SNMPAPI_UNTRANSLATED_V2; only SnmpStrToEntity reads it.
    if (mode > SNMPAPI_UNTRANSLATED_V2) return Fail(L, SNMPAPI_MODE_INVALID);
    L.translateMode = mode;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 mode) {
    QV_LOCK;
    if (mode > SNMPAPI_ON) return Fail(L, SNMPAPI_MODE_INVALID);
    L.retransmitMode = mode;
    return SNMPAPI_SUCCESS;
}

// Read only when a request is sent, so requests already outstanding keep their interval.
SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY h, smiTIMETICKS timeout) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    e->timeout = timeout;
    return SNMPAPI_SUCCESS;
}

// Also read only when a request is sent, and ignored while the retransmit mode is off.
SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY h, smiUINT32 retry) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    e->retry = retry;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpGetVendorInfo(smiLPVENDORINFO info) {
    QV_LOCK;
    if (!info) return Fail(L, SNMPAPI_OPERATION_INVALID);
    std::memset(info, 0, sizeof *info);
    // snprintf cuts each string to its field's size and always ends it with a terminator.
    std::snprintf(info->vendorName, sizeof info->vendorName, "Quorvix");
    std::snprintf(info->vendorContact, sizeof info->vendorContact, "Quorvix SNMP tool suite");
    std::snprintf(info->vendorVersionId, sizeof info->vendorVersionId, "1.0");
    std::snprintf(info->vendorVersionDate, sizeof info->vendorVersionDate, "2026");
    info->vendorEnterprise = 32473;
    return SNMPAPI_SUCCESS;
}

// ====================================================== sessions

HSNMP_SESSION SnmpOpen(HWND window, UINT message) {
    // Each session gets its own socket on any local address and a kernel-chosen port. Requests
    // leave from it and their answers arrive on it. Waking the thread makes it add the socket to
    // the next poll.
    QV_LOCK;
    if (!window || !IsWindow(window)) return Fail(L, SNMPAPI_HWND_INVALID);
    SNMPAPI_STATUS err = 0;
    uint16_t port = 0;
    int fd = OpenUdp(Address{}, &port, &err);
    if (fd < 0) return Fail(L, err);
    HSNMP_SESSION h = NewHandle(L, Kind::Session);
    Session& s = L.sessions[h];
    s.window = window;
    s.message = message;
    s.fd = fd;
    s.localPort = port;
    Wake(L);
    return h;
}

SNMPAPI_STATUS SnmpClose(HSNMP_SESSION h) {
    QV_LOCK;
    if (!Find(L.sessions, h)) return Fail(L, SNMPAPI_SESSION_INVALID);
    CloseSessionLocked(L, h);
    Wake(L);
    // Flush closes the session's sockets before returning, so their ports are free when the call
    // ends.
    Flush(L, lock);
    return SNMPAPI_SUCCESS;
}

// Only the unfiltered form is offered: every handle and the OID must be null. Turning registration
// on opens the shared trap socket if it is not open yet; a failure there leaves the session
// unregistered. The last session to turn it off retires that socket.
SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION h, HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                            smiLPCOID notification, smiUINT32 state) {
    QV_LOCK;
    Session* s = Find(L.sessions, h);
    if (!s) return Fail(L, SNMPAPI_SESSION_INVALID);
    // Filters by entity, context or notification are not offered.
    if (src || dst || ctx || notification) return Fail(L, SNMPAPI_OPERATION_INVALID, h);
    if (state > SNMPAPI_ON) return Fail(L, SNMPAPI_MODE_INVALID, h);
    if (state == SNMPAPI_ON && L.trapFd < 0) {
        SNMPAPI_STATUS err = 0;
        uint16_t port = qvwinsnmp::TrapPort();
        // Bound to every local address on the configured trap port; the overflow count restarts
        // from zero with each new socket.
        int fd = OpenUdp(Address{0, port}, nullptr, &err);
        if (fd < 0) return Fail(L, err, h);
        PrepareTrapSocket(fd);
        L.trapFd = fd;
        L.trapPort = port;
        L.trapOverflows = 0;
    }
    s->registered = state == SNMPAPI_ON;
    UpdateTrapSocket(L);
    Wake(L);
    Flush(L, lock);
    return SNMPAPI_SUCCESS;
}

// Listening binds the entity's own address and port. Asking for on while already listening, or for
// off while not, changes nothing.
SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY h, SNMPAPI_STATUS state) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (state > SNMPAPI_ON) return Fail(L, SNMPAPI_MODE_INVALID, e->session);
    if (state == SNMPAPI_ON && e->listenFd < 0) {
        SNMPAPI_STATUS err = 0;
        int fd = OpenUdp(e->addr, nullptr, &err);
        if (fd < 0) return Fail(L, err, e->session);
        e->listenFd = fd;
    } else if (state == SNMPAPI_OFF && e->listenFd >= 0) {
        Retire(L, e->listenFd);
        e->listenFd = -1;
    }
    Wake(L);
    Flush(L, lock);
    return SNMPAPI_SUCCESS;
}

// Checks the session, the optional source, the destination, the context and the PDU, in that
// order. The destination and the context are required.
SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION h, HSNMP_ENTITY srcH, HSNMP_ENTITY dstH, HSNMP_CONTEXT ctxH,
                           HSNMP_PDU pduH) {
    QV_LOCK;
    Session* s = Find(L.sessions, h);
    if (!s) return Fail(L, SNMPAPI_SESSION_INVALID);
    Entity* src = srcH ? Find(L.entities, srcH) : nullptr;
    if (srcH && !src) return Fail(L, SNMPAPI_ENTITY_INVALID, h);
    Entity* dst = Find(L.entities, dstH);
    if (!dst) return Fail(L, SNMPAPI_ENTITY_INVALID, h);
    Context* ctx = Find(L.contexts, ctxH);
    if (!ctx) return Fail(L, SNMPAPI_CONTEXT_INVALID, h);
    Pdu* p = Find(L.pdus, pduH);
    if (!p) return Fail(L, SNMPAPI_PDU_INVALID, h);

    snmpber::Message m;
    m.community = ctx->community;
    const bool trap = p->type == SNMP_PDU_V1TRAP || p->type == SNMP_PDU_TRAP;
    // A v1 trap always goes as SNMPv1. An SNMPv2 trap to an SNMPv1 entity is turned into one, and
    // fails with SNMPAPI_PDU_INVALID when FillV1Trap cannot build it.
    if (p->type == SNMP_PDU_V1TRAP || (p->type == SNMP_PDU_TRAP && dst->version == kVersionV1)) {
        m.version = snmpber::kVersion1;
        if (!FillV1Trap(*p, m)) return Fail(L, SNMPAPI_PDU_INVALID, h);
    } else {
        // Every other PDU takes the destination's version and keeps its own type and fields.
        m.version = dst->version == kVersionV1 ? snmpber::kVersion1 : snmpber::kVersion2c;
        m.requestId = p->requestId;
        m.errorStatus = p->errorStatus;
        m.errorIndex = p->errorIndex;
        if (p->type == SNMP_PDU_TRAP) {
            FillV2Trap(*p, m);
        } else {
            m.pduType = static_cast<uint8_t>(p->type);
            m.bindings = p->bindings;
        }
    }
    std::vector<uint8_t> wire;
    snmpber::Error e = snmpber::encode(m, wire);
    // An encoding too large for a message maps to a transport error; any other encoding error
    // means the PDU itself is refused.
    if (e == snmpber::Error::TooLarge) return Fail(L, SNMPAPI_TL_PDU_TOO_BIG, h);
    if (e != snmpber::Error::None) return Fail(L, SNMPAPI_PDU_INVALID, h);

    // Replies leave from the socket that the request reached, so that the
    // peer sees them come from the port it asked.
    int fd = s->fd;
    if (src && src->listenFd >= 0)
        fd = src->listenFd;
    else if (src && L.trapFd >= 0 && src->addr.port == L.trapPort)
        fd = L.trapFd;

    Address to = dst->addr;
    // An entity whose port was never set carries the agent port. Traps and informs sent to it go
    // to the trap port instead. For example, an entity from SnmpStrToEntity with no SnmpSetPort
    // gets its inform on the trap port.
    if (!dst->portSet && (trap || p->type == SNMP_PDU_INFORM)) to.port = qvwinsnmp::TrapPort();
    sockaddr_in sa = ToSockaddr(to);
    // A datagram the socket refuses as too long maps to SNMPAPI_TL_PDU_TOO_BIG; every other send
    // failure maps to SNMPAPI_TL_UNDELIVERABLE.
    if (sendto(fd, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return Fail(L, errno == EMSGSIZE ? SNMPAPI_TL_PDU_TOO_BIG : SNMPAPI_TL_UNDELIVERABLE, h);

    // Only requests sent from the session socket are tracked, because answers are matched only on
    // that socket. A resend with the same id to the same peer replaces the earlier entry.
    if (ExpectsResponse(p->type) && fd == s->fd) {
        std::erase_if(s->outstanding, [&](const Outstanding& o) { return o.requestId == p->requestId && o.peer == to; });
        // The interval is the timeout times 10 ms, at least 10 ms: the default 300 gives 3000 ms,
        // and 0 gives 10 ms. With retransmission off, the request times out after one interval.
        auto interval = std::chrono::milliseconds(std::max<smiUINT32>(dst->timeout, 1) * 10ull);
        smiUINT32 retries = L.retransmitMode == SNMPAPI_ON ? dst->retry : 0;
        s->outstanding.push_back({p->requestId, to, fd, std::move(wire), interval, retries, Clock::now() + interval});
        // Wakes the thread so that it recomputes its poll timeout with the new due time.
        Wake(L);
    }
    return SNMPAPI_SUCCESS;
}

// Takes one queued PDU per call and returns SNMPAPI_NOOP when none is waiting. It makes a new
// source entity from the sender's address, with the port marked as set, so a reply goes back to
// that port. It also makes a context from the community and a new PDU handle, all owned by the
// session.
SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION h, LPHSNMP_ENTITY srcOut, LPHSNMP_ENTITY dstOut, LPHSNMP_CONTEXT ctxOut,
                           LPHSNMP_PDU pduOut) {
    QV_LOCK;
    Session* s = Find(L.sessions, h);
    if (!s) return Fail(L, SNMPAPI_SESSION_INVALID);
    if (s->queue.empty()) return Fail(L, SNMPAPI_NOOP, h);
    Incoming in = std::move(s->queue.front());
    s->queue.pop_front();

    Pdu p;
    p.session = h;
    p.type = in.msg.pduType;
    // A received v1 trap keeps its header as trap fields, and its bindings are given in SNMPv2
    // form; its request id and error fields stay 0.
    if (in.msg.pduType == snmpber::kTrapV1) {
        TrapFields t;
        t.enterprise = in.msg.enterprise;
        t.agentAddress = in.msg.agentAddress;
        t.generic = in.msg.genericTrap;
        t.specific = in.msg.specificTrap;
        t.timeStamp = in.msg.timeStamp;
        p.trap = std::move(t);
        // The PDU was already taken off the queue, so a failure here loses it, and it counts as
        // dropped.
        if (!V1ToV2Bindings(in.msg, p.bindings)) {
            Drop();
            return Fail(L, SNMPAPI_MESSAGE_INVALID, h);
        }
    } else {
        p.requestId = in.msg.requestId;
        p.errorStatus = in.msg.errorStatus;
        p.errorIndex = in.msg.errorIndex;
        p.bindings = std::move(in.msg.bindings);
    }

    HSNMP_ENTITY src = MakeEntity(L, h, in.source, in.version, true);
    // The listener entity is reused only if it still exists; if it was freed after delivery, a new
    // entity is made from the local address.
    HSNMP_ENTITY dst = in.listener && Find(L.entities, in.listener) ? in.listener
                                                                     : MakeEntity(L, h, in.local, in.version, true);
    HSNMP_CONTEXT ctx = MakeContext(L, h, std::move(in.msg.community));
    HSNMP_PDU pdu = NewHandle(L, Kind::Pdu);
    L.pdus[pdu] = std::move(p);
    // A caller may leave out any output it does not want; what it does not
    // take is not kept.
    auto hand = [&](auto* out, uint32_t handle, auto freeFn) {
        // A null output frees the handle at once, so nothing is left behind that the caller cannot
        // reach.
        if (out)
            *out = handle;
        else
            freeFn(handle);
    };
    hand(srcOut, src, [&](uint32_t x) { FreeEntityLocked(L, x); });
    hand(dstOut, dst, [&](uint32_t x) {
        // The listener belongs to the caller, so it is not freed when the caller does not ask for
        // the destination.
        if (x != in.listener) FreeEntityLocked(L, x);
    });
    hand(ctxOut, ctx, [&](uint32_t x) {
        L.contexts.erase(x);
        L.kinds.erase(x);
    });
    hand(pduOut, pdu, [&](uint32_t x) {
        L.pdus.erase(x);
        L.kinds.erase(x);
    });
    return SNMPAPI_SUCCESS;
}

// Removes every outstanding request with this id, whatever its peer. No timeout is posted for
// them, and an answer that comes later is dropped as unmatched.
SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION h, smiINT32 reqId) {
    QV_LOCK;
    Session* s = Find(L.sessions, h);
    if (!s) return Fail(L, SNMPAPI_SESSION_INVALID);
    size_t n = std::erase_if(s->outstanding, [&](const Outstanding& o) { return o.requestId == reqId; });
    if (n == 0) return Fail(L, SNMPAPI_PDU_INVALID, h);
    return SNMPAPI_SUCCESS;
}

// ====================================================== entities, contexts

HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION h, LPCSTR text) {
    QV_LOCK;
    if (!Find(L.sessions, h)) return Fail(L, SNMPAPI_SESSION_INVALID);
    if (!text) return Fail(L, SNMPAPI_ENTITY_UNKNOWN, h);
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        // IPX network:node ("00000000:000000000000"): no such transport here.
        const char* colon = std::strchr(text, ':');
        // Eight hex digits, a colon, then twelve hex digits are read as an IPX address and refused
        // as unsupported; any other unparsable text is an unknown entity.
        if (colon && colon - text == 8 && std::strlen(colon + 1) == 12 &&
            std::strspn(text, "0123456789abcdefABCDEF") == 8 && std::strspn(colon + 1, "0123456789abcdefABCDEF") == 12)
            return Fail(L, SNMPAPI_TL_NOT_SUPPORTED, h);
        return Fail(L, SNMPAPI_ENTITY_UNKNOWN, h);
    }
    int32_t version = L.translateMode == SNMPAPI_UNTRANSLATED_V1 ? kVersionV1 : kVersionV2c;
    return MakeEntity(L, h, Address{a.s_addr, qvwinsnmp::AgentPort()}, version, false);
}

SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY h, smiUINT32 size, LPSTR out) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (!out || size == 0) return Fail(L, SNMPAPI_SIZE_INVALID, e->session);
    char text[INET_ADDRSTRLEN];
    in_addr a{e->addr.ip};
    inet_ntop(AF_INET, &a, text, sizeof text);
    size_t n = std::strlen(text);
    if (n + 1 > size) {
        std::memcpy(out, text, size - 1);
        out[size - 1] = '\0';
        return Fail(L, SNMPAPI_OUTPUT_TRUNCATED, e->session);
    }
    std::memcpy(out, text, n + 1);
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY h) {
    QV_LOCK;
    if (!Find(L.entities, h)) return Fail(L, SNMPAPI_ENTITY_INVALID);
    FreeEntityLocked(L, h);
    Wake(L);
    // The entity's listening socket is closed before the call returns.
    Flush(L, lock);
    return SNMPAPI_SUCCESS;
}

// A listening socket is bound to the old port, so the port cannot change while the entity listens.
// Port 0 is accepted and marks the port as set.
SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY h, UINT port) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (port > 65535) return Fail(L, SNMPAPI_TL_INVALID_PARAM, e->session);
    if (e->listenFd >= 0) return Fail(L, SNMPAPI_TL_IN_USE, e->session);   // stop listening first
    e->addr.port = static_cast<uint16_t>(port);
    e->portSet = true;
    return SNMPAPI_SUCCESS;
}

// The context holds the octets as given; an empty community is allowed.
HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION h, smiLPCOCTETS text) {
    QV_LOCK;
    if (!Find(L.sessions, h)) return Fail(L, SNMPAPI_SESSION_INVALID);
    if (!text || (text->len && !text->ptr)) return Fail(L, SNMPAPI_CONTEXT_INVALID, h);
    if (text->len > snmpber::kMaxMessageSize) return Fail(L, SNMPAPI_SIZE_INVALID, h);
    return MakeContext(L, h, std::vector<uint8_t>(text->ptr, text->ptr + text->len));
}

// The caller frees the copy with SnmpFreeDescriptor as octets; an empty community gives length 0
// and a null pointer.
SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT h, smiLPOCTETS out) {
    QV_LOCK;
    Context* c = Find(L.contexts, h);
    if (!c) return Fail(L, SNMPAPI_CONTEXT_INVALID);
    if (!out) return Fail(L, SNMPAPI_OPERATION_INVALID, c->session);
    if (!CopyOut(c->community.data(), c->community.size(), out->len, out->ptr)) return Fail(L, SNMPAPI_ALLOC_ERROR, c->session);
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT h) {
    QV_LOCK;
    if (!L.contexts.erase(h)) return Fail(L, SNMPAPI_CONTEXT_INVALID);
    L.kinds.erase(h);
    return SNMPAPI_SUCCESS;
}

// ====================================================== PDUs and lists

HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION h, smiINT type, smiINT32 reqId, smiINT status, smiINT index, HSNMP_VBL vblH) {
    // The list's bindings are copied, so later changes to the list do not reach the PDU. A nonzero
    // request id is used as given, even if another PDU has it; ids from the counter start at 1.
    QV_LOCK;
    if (!Find(L.sessions, h)) return Fail(L, SNMPAPI_SESSION_INVALID);
    if (!ValidPduType(type)) return Fail(L, SNMPAPI_PDU_INVALID, h);
    Vbl* v = vblH ? Find(L.vbls, vblH) : nullptr;
    if (vblH && !v) return Fail(L, SNMPAPI_VBL_INVALID, h);
    Pdu p;
    p.session = h;
    p.type = type;
    // Request id 0 asks the library for one.
    if (reqId == 0) {
        reqId = L.nextRequestId++;
        if (L.nextRequestId <= 0) L.nextRequestId = 1;
    }
    p.requestId = reqId;
    p.errorStatus = status;
    p.errorIndex = index;
    if (v) p.bindings = v->bindings;
    HSNMP_PDU ph = NewHandle(L, Kind::Pdu);
    L.pdus[ph] = std::move(p);
    return ph;
}

// Null outputs are skipped. Every call that asks for a list creates a new list owned by the PDU's
// session, so repeated calls give separate lists to free.
SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU h, smiLPINT type, smiLPINT32 reqId, smiLPINT status, smiLPINT index,
                              LPHSNMP_VBL vblOut) {
    QV_LOCK;
    Pdu* p = Find(L.pdus, h);
    if (!p) return Fail(L, SNMPAPI_PDU_INVALID);
    if (type) *type = p->type;
    if (reqId) *reqId = p->requestId;
    if (status) *status = p->errorStatus;
    if (index) *index = p->errorIndex;
    if (vblOut) {
        // A new list for the caller, freed with SnmpFreeVbl.
        HSNMP_SESSION session = p->session;
        std::vector<snmpber::VarBind> copy = p->bindings;
        HSNMP_VBL vh = NewHandle(L, Kind::Vbl);
        Vbl& v = L.vbls[vh];
        v.session = session;
        v.bindings = std::move(copy);
        *vblOut = vh;
    }
    return SNMPAPI_SUCCESS;
}

// Every check runs before any field changes, so a refused call leaves the PDU as it was. A null
// pointer keeps that field.
SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU h, smiLPCINT type, smiLPCINT32 reqId, smiLPCINT status, smiLPCINT index,
                              const HSNMP_VBL* vblIn) {
    QV_LOCK;
    Pdu* p = Find(L.pdus, h);
    if (!p) return Fail(L, SNMPAPI_PDU_INVALID);
    if (type && !ValidPduType(*type)) return Fail(L, SNMPAPI_PDU_INVALID, p->session);
    Vbl* v = nullptr;
    if (vblIn && !(v = Find(L.vbls, *vblIn))) return Fail(L, SNMPAPI_VBL_INVALID, p->session);
    if (type) p->type = *type;
    if (reqId) p->requestId = *reqId;
    if (status) p->errorStatus = *status;
    if (index) p->errorIndex = *index;
    if (v) p->bindings = v->bindings;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU h) {
    QV_LOCK;
    if (!L.pdus.erase(h)) return Fail(L, SNMPAPI_PDU_INVALID);
    L.kinds.erase(h);
    return SNMPAPI_SUCCESS;
}

// A null name gives an empty list, and a null value gives a binding with the default value.
HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION h, smiLPCOID name, smiLPCVALUE value) {
    QV_LOCK;
    if (!Find(L.sessions, h)) return Fail(L, SNMPAPI_SESSION_INVALID);
    Vbl v;
    v.session = h;
    if (name) {
        snmpber::VarBind b;
        if (!OidIn(name, b.oid)) return Fail(L, SNMPAPI_OID_INVALID, h);
        if (SNMPAPI_STATUS e = ValueIn(value, b.value)) return Fail(L, e, h);
        v.bindings.push_back(std::move(b));
    }
    HSNMP_VBL vh = NewHandle(L, Kind::Vbl);
    L.vbls[vh] = std::move(v);
    return vh;
}

SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL h) {
    QV_LOCK;
    if (!L.vbls.erase(h)) return Fail(L, SNMPAPI_VBL_INVALID);
    L.kinds.erase(h);
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL h) {
    QV_LOCK;
    Vbl* v = Find(L.vbls, h);
    if (!v) return Fail(L, SNMPAPI_VBL_INVALID);
    // The count is returned as the status, so an empty list returns 0.
    return static_cast<SNMPAPI_STATUS>(v->bindings.size());
}

// The index starts at 1, and both outputs are required. The caller's descriptors are written only
// after both copies succeed, and the caller frees them with SnmpFreeDescriptor. A failed value
// copy leaves a null pointer, so only the OID copy needs freeing here.
SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL h, smiUINT32 index, smiLPOID name, smiLPVALUE value) {
    QV_LOCK;
    Vbl* v = Find(L.vbls, h);
    if (!v) return Fail(L, SNMPAPI_VBL_INVALID);
    if (index == 0 || index > v->bindings.size()) return Fail(L, SNMPAPI_INDEX_INVALID, v->session);
    if (!name || !value) return Fail(L, SNMPAPI_OPERATION_INVALID, v->session);
    const snmpber::VarBind& b = v->bindings[index - 1];
    smiOID o{};
    smiVALUE val{};
    if (!CopyOut(b.oid.data(), b.oid.size(), o.len, o.ptr) || !ValueOut(b.value, val)) {
        std::free(o.ptr);
        return Fail(L, SNMPAPI_ALLOC_ERROR, v->session);
    }
    *name = o;
    *value = val;
    return SNMPAPI_SUCCESS;
}

// Index 0 appends and returns the new count; any other index replaces that binding and returns the
// index. With two bindings, 0 returns 3, 2 replaces the second and returns 2, and 3 fails with
// SNMPAPI_INDEX_INVALID.
SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL h, smiUINT32 index, smiLPCOID name, smiLPCVALUE value) {
    QV_LOCK;
    Vbl* v = Find(L.vbls, h);
    if (!v) return Fail(L, SNMPAPI_VBL_INVALID);
    if (index > v->bindings.size()) return Fail(L, SNMPAPI_INDEX_INVALID, v->session);
    snmpber::VarBind b;
    if (!OidIn(name, b.oid)) return Fail(L, SNMPAPI_OID_INVALID, v->session);
    if (SNMPAPI_STATUS e = ValueIn(value, b.value)) return Fail(L, e, v->session);
    if (index == 0) {
        v->bindings.push_back(std::move(b));
        return static_cast<SNMPAPI_STATUS>(v->bindings.size());
    }
    v->bindings[index - 1] = std::move(b);
    return index;
}

// ====================================================== values and OIDs

SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION h) {
    // Works without SnmpStartup. Handle 0 gives the library-wide error; an unknown handle gives
    // SNMPAPI_SESSION_INVALID as the value itself.
    Library& L = Lib();
    std::lock_guard<std::mutex> lock(L.mu);
    if (h == 0) return L.lastError;
    Session* s = Find(L.sessions, h);
    return s ? s->lastError : SNMPAPI_SESSION_INVALID;
}

// Needs no startup, so it can free descriptors after SnmpCleanup. Only octet and OID descriptors
// hold memory; any other syntax is refused. The descriptor is left with a null pointer and zero
// length.
SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor) {
    Library& L = Lib();
    std::lock_guard<std::mutex> lock(L.mu);
    if (!descriptor) return Fail(L, SNMPAPI_OPERATION_INVALID);
    switch (syntax) {
    case SNMP_SYNTAX_BITS:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        auto* d = static_cast<smiOCTETS*>(descriptor);
        std::free(d->ptr);
        d->ptr = nullptr;
        d->len = 0;
        return SNMPAPI_SUCCESS;
    }
    case SNMP_SYNTAX_OID: {
        auto* d = static_cast<smiOID*>(descriptor);
        std::free(d->ptr);
        d->ptr = nullptr;
        d->len = 0;
        return SNMPAPI_SUCCESS;
    }
    }
    return Fail(L, SNMPAPI_SYNTAX_INVALID);
}

// One leading dot is allowed; after it come only decimal sub-identifiers separated by single dots.
// For example ".1.3.6" gives three sub-identifiers and returns 3. "1..3", a trailing dot, a value
// above 4294967295, or more than MAXOBJIDSIZE parts all fail.
SNMPAPI_STATUS SnmpStrToOid(LPCSTR text, smiLPOID out) {
    QV_LOCK;
    if (!text || !out) return Fail(L, SNMPAPI_OPERATION_INVALID);
    const char* p = text;
    if (*p == '.') ++p;
    std::vector<smiUINT32> ids;
    while (*p) {
        if (*p < '0' || *p > '9') return Fail(L, SNMPAPI_OID_INVALID);
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            // Checked after each digit, so the 64-bit value never grows past one digit beyond the
            // 32-bit limit.
            if (v > 0xFFFFFFFFull) return Fail(L, SNMPAPI_OID_INVALID);
        }
        if (ids.size() >= MAXOBJIDSIZE) return Fail(L, SNMPAPI_OID_INVALID);
        ids.push_back(static_cast<smiUINT32>(v));
        if (*p == '.') {
            ++p;
            if (!*p) return Fail(L, SNMPAPI_OID_INVALID);
        } else if (*p) {
            return Fail(L, SNMPAPI_OID_INVALID);
        }
    }
    if (ids.empty()) return Fail(L, SNMPAPI_OID_INVALID);
    if (!CopyOut(ids.data(), ids.size(), out->len, out->ptr)) return Fail(L, SNMPAPI_ALLOC_ERROR);
    return out->len;
}

// Returns the length written, terminator included: {1,3,6} gives "1.3.6" and returns 6. With size
// 4 it writes "1.3" and fails with SNMPAPI_OUTPUT_TRUNCATED.
SNMPAPI_STATUS SnmpOidToStr(smiLPCOID oid, smiUINT32 size, LPSTR out) {
    QV_LOCK;
    if (!oid || !out || size == 0) return Fail(L, SNMPAPI_SIZE_INVALID);
    if (oid->len == 0 || !oid->ptr || oid->len > MAXOBJIDSIZE) return Fail(L, SNMPAPI_OID_INVALID);
    std::string text;
    for (smiUINT32 i = 0; i < oid->len; ++i) {
        if (i) text += '.';
        text += std::to_string(oid->ptr[i]);
    }
    if (text.size() + 1 > size) {
        std::memcpy(out, text.data(), size - 1);
        out[size - 1] = '\0';
        return Fail(L, SNMPAPI_OUTPUT_TRUNCATED);
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<SNMPAPI_STATUS>(text.size() + 1);
}

SNMPAPI_STATUS SnmpOidCopy(smiLPCOID src, smiLPOID dst) {
    QV_LOCK;
    if (!src || !dst) return Fail(L, SNMPAPI_OPERATION_INVALID);
    if (src->len > MAXOBJIDSIZE || (src->len && !src->ptr)) return Fail(L, SNMPAPI_OID_INVALID);
    smiOID copy{};
    // An empty OID copies as length 0 with a null pointer; dst is written only after the copy
    // succeeds.
    if (!CopyOut(src->ptr, src->len, copy.len, copy.ptr)) return Fail(L, SNMPAPI_ALLOC_ERROR);
    *dst = copy;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpOidCompare(smiLPCOID x, smiLPCOID y, smiUINT32 maxlen, smiLPINT result) {
    QV_LOCK;
    if (!x || !y || !result) return Fail(L, SNMPAPI_OPERATION_INVALID);
    if (maxlen > MAXOBJIDSIZE) return Fail(L, SNMPAPI_SIZE_INVALID);
    if ((x->len && !x->ptr) || (y->len && !y->ptr) || x->len > MAXOBJIDSIZE || y->len > MAXOBJIDSIZE)
        return Fail(L, SNMPAPI_OID_INVALID);
    smiUINT32 lx = x->len, ly = y->len;
    if (maxlen) {
        lx = std::min(lx, maxlen);
        ly = std::min(ly, maxlen);
    }
    smiUINT32 n = std::min(lx, ly);
    int r = 0;
    for (smiUINT32 i = 0; i < n && r == 0; ++i)
        if (x->ptr[i] != y->ptr[i]) r = x->ptr[i] < y->ptr[i] ? -1 : 1;
    // When one is a prefix of the other, the shorter sorts first.
    if (r == 0 && lx != ly) r = lx < ly ? -1 : 1;
    *result = r;
    return SNMPAPI_SUCCESS;
}

// ====================================================== extensions

SNMPAPI_STATUS SnmpGetEntityPort(HSNMP_ENTITY h, smiLPUINT32 port) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (!port) return Fail(L, SNMPAPI_OPERATION_INVALID, e->session);
    *port = e->addr.port;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpGetEntityTransport(HSNMP_ENTITY h, smiLPUINT32 transport) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (!transport) return Fail(L, SNMPAPI_OPERATION_INVALID, e->session);
    *transport = SNMPAPI_TRANSPORT_UDP;
    return SNMPAPI_SUCCESS;
}

// Merges into the PDU's trap fields, starting from zeros the first time. A null argument keeps
// that field. Since the work is done on a copy, a refused argument leaves the PDU unchanged. Once
// set, SnmpSendMsg prefers these fields to the PDU's trap bindings.
SNMPAPI_STATUS SnmpSetTrapFields(HSNMP_PDU h, smiLPCOID enterprise, smiLPCOCTETS agentAddress,
                                 smiLPCINT generic, smiLPCINT specific, const smiTIMETICKS* timeStamp) {
    QV_LOCK;
    Pdu* p = Find(L.pdus, h);
    if (!p) return Fail(L, SNMPAPI_PDU_INVALID);
    TrapFields t = p->trap.value_or(TrapFields{});
    if (enterprise && !OidIn(enterprise, t.enterprise)) return Fail(L, SNMPAPI_OID_INVALID, p->session);
    if (agentAddress) {
        if (agentAddress->len && !agentAddress->ptr) return Fail(L, SNMPAPI_OPERATION_INVALID, p->session);
        // Four octets, or none (0.0.0.0).
        if (agentAddress->len != 0 && agentAddress->len != 4) return Fail(L, SNMPAPI_SIZE_INVALID, p->session);
        t.agentAddress = {};
        if (agentAddress->len == 4) std::memcpy(t.agentAddress.data(), agentAddress->ptr, 4);
    }
    if (generic) t.generic = *generic;
    if (specific) t.specific = *specific;
    if (timeStamp) t.timeStamp = *timeStamp;
    p->trap = std::move(t);
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS QvSnmpGetEntityVersion(HSNMP_ENTITY h, smiLPUINT32 version) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    if (!version) return Fail(L, SNMPAPI_OPERATION_INVALID, e->session);
    *version = static_cast<smiUINT32>(e->version);
    return SNMPAPI_SUCCESS;
}

// Library-wide and only ever added to, so it is not reset by SnmpCleanup.
smiUINT32 QvSnmpGetDroppedCount(void) { return g_dropped.load(std::memory_order_relaxed); }

// An unknown session reads as 0, the same as a session that lost nothing.
smiUINT32 QvSnmpGetLostCount(HSNMP_SESSION h) {
    Library& L = Lib();
    std::lock_guard<std::mutex> lock(L.mu);
    Session* s = Find(L.sessions, h);
    return s ? s->lost : 0;
}
