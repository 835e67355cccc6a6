// Sessions: opening, closing, registering for traps, listening, and
// sending and receiving messages.
#include "library.h"
#include "receiver.h"
#include "settings.h"
#include "traps.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

using namespace qvwinsnmp;

namespace {

bool ExpectsResponse(smiINT t) {
    return t == SNMP_PDU_GET || t == SNMP_PDU_GETNEXT || t == SNMP_PDU_SET || t == SNMP_PDU_GETBULK ||
           t == SNMP_PDU_INFORM;
}

// Makes the request wait for its response (timed, retransmitted from a
// copy of `wire`) before it leaves; answers the wait it replaces, the same
// request to the same peer, for Unawait.
std::optional<Outstanding> Await(Library& lib, Session& s, const Entity& dst, smiINT32 requestId, const Address& to,
                                 int fd, const std::vector<uint8_t>& wire) REQUIRES(lib.mu) {
    auto interval = std::chrono::milliseconds(std::max<smiUINT32>(dst.timeout, 1) * 10ull);
    smiUINT32 retries = lib.retransmitMode == SNMPAPI_ON ? dst.retry : 0;
    const Clock::time_point due = Clock::now() + interval;
    // What needs memory comes first, so that a failure leaves the waits as
    // they were; Unawait then needs none.
    Outstanding wait{requestId, to, fd, wire, interval, retries, due};
    if (s.outstanding.size() == s.outstanding.capacity())
        s.outstanding.reserve(std::max<size_t>(8, s.outstanding.size() * 2));
    std::optional<Outstanding> replaced;
    auto same = [&](const Outstanding& o) { return o.requestId == requestId && o.peer == to; };
    if (auto it = std::find_if(s.outstanding.begin(), s.outstanding.end(), same); it != s.outstanding.end()) {
        replaced = std::move(*it);
        s.outstanding.erase(it);
        std::erase_if(s.outstanding, same);
    }
    s.outstanding.push_back(std::move(wait));
    if (due < lib.armed) Wake(lib);
    return replaced;
}

// A request that could not be sent waits for nothing; the wait it replaced
// stands again.
void Unawait(Session& s, smiINT32 requestId, const Address& to, std::optional<Outstanding> replaced) {
    std::erase_if(s.outstanding, [&](const Outstanding& o) { return o.requestId == requestId && o.peer == to; });
    if (replaced) s.outstanding.push_back(std::move(*replaced));
}

// The PDU a received message becomes, an SNMPv1 trap's bindings in the
// SNMPv2 form; takes nothing from `in` yet. False for a trap that cannot
// be converted.
bool PrepareReceived(const Incoming& in, HSNMP_SESSION h, Pdu& p) {
    p.session = h;
    p.type = in.msg.pduType;
    if (in.msg.pduType != snmpber::kTrapV1) {
        p.requestId = in.msg.requestId;
        p.errorStatus = in.msg.errorStatus;
        p.errorIndex = in.msg.errorIndex;
        return true;
    }
    TrapFields t;
    t.agentAddress = in.msg.agentAddress;
    t.generic = in.msg.genericTrap;
    t.specific = in.msg.specificTrap;
    t.timeStamp = in.msg.timeStamp;
    p.trap = std::move(t);
    return V1ToV2Bindings(in.msg, p.bindings);
}

// Moves what the message holds into the PDU and context made for it.
void HandOverReceived(Incoming& in, Pdu& p, Context& c) {
    c.community = std::move(in.msg.community);
    if (p.trap)
        p.trap->enterprise = std::move(in.msg.enterprise);
    else
        p.bindings = std::move(in.msg.bindings);
}

}  // namespace

HSNMP_SESSION SnmpOpen(HWND window, UINT message) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!window || !IsWindow(window)) return Fail(lib, SNMPAPI_HWND_INVALID);
        ReserveRetirement(lib);
        Session made;
        made.window = window;
        made.message = message;
        const HSNMP_SESSION h = AddHandle(lib, Kind::Session, lib.sessions, std::move(made));
        Session& s = lib.sessions.at(h);
        SNMPAPI_STATUS err = 0;
        s.fd = OpenUdp(Address{}, &s.localPort, &err);
        if (s.fd < 0) {
            lib.sessions.erase(h);
            lib.kinds.erase(h);
            return Fail(lib, err);
        }
        // A window whose queue no outside loop serves keeps the receive thread;
        // the caller's last error is not the layer's business then.
        const DWORD lastError = GetLastError();
        s.served = QvAddQueueSource(window, s.fd, ReadServedSession, reinterpret_cast<void*>(uintptr_t{h})) != FALSE;
        if (!s.served) SetLastError(lastError);
        Wake(lib);
        return h;
    });
}

SNMPAPI_STATUS SnmpClose(HSNMP_SESSION h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!Find(lib.sessions, h)) return Fail(lib, SNMPAPI_SESSION_INVALID);
        CloseSessionLocked(lib, h);
        Wake(lib);
        Flush(lib);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION h, HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                            smiLPCOID notification, smiUINT32 state) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Session* s = Find(lib.sessions, h);
        if (!s) return Fail(lib, SNMPAPI_SESSION_INVALID);
        // Filters by entity, context or notification are not offered.
        if (src || dst || ctx || notification) return Fail(lib, SNMPAPI_OPERATION_INVALID, h);
        if (state > SNMPAPI_ON) return Fail(lib, SNMPAPI_MODE_INVALID, h);
        if (state == SNMPAPI_ON && lib.trapFd < 0) {
            ReserveRetirement(lib);
            SNMPAPI_STATUS err = 0;
            uint16_t port = qvwinsnmp::TrapPort();
            int fd = OpenUdp(Address{0, port}, nullptr, &err);
            if (fd < 0) return Fail(lib, err, h);
            PrepareTrapSocket(fd);
            lib.trapFd = fd;
            lib.trapPort = port;
            lib.trapOverflows = 0;
        }
        s->registered = state == SNMPAPI_ON;
        UpdateTrapSocket(lib);
        Wake(lib);
        Flush(lib);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY h, SNMPAPI_STATUS state) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        if (state > SNMPAPI_ON) return Fail(lib, SNMPAPI_MODE_INVALID, e->session);
        if (state == SNMPAPI_ON && e->listenFd < 0) {
            ReserveRetirement(lib);
            SNMPAPI_STATUS err = 0;
            int fd = OpenUdp(e->addr, nullptr, &err);
            if (fd < 0) return Fail(lib, err, e->session);
            e->listenFd = fd;
        } else if (state == SNMPAPI_OFF && e->listenFd >= 0) {
            Retire(lib, e->listenFd);
            e->listenFd = -1;
        }
        Wake(lib);
        Flush(lib);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION h, HSNMP_ENTITY srcH, HSNMP_ENTITY dstH, HSNMP_CONTEXT ctxH,
                           HSNMP_PDU pduH) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Session* s = Find(lib.sessions, h);
        if (!s) return Fail(lib, SNMPAPI_SESSION_INVALID);
        Entity* src = srcH ? Find(lib.entities, srcH) : nullptr;
        if (srcH && !src) return Fail(lib, SNMPAPI_ENTITY_INVALID, h);
        Entity* dst = Find(lib.entities, dstH);
        if (!dst) return Fail(lib, SNMPAPI_ENTITY_INVALID, h);
        Context* ctx = Find(lib.contexts, ctxH);
        if (!ctx) return Fail(lib, SNMPAPI_CONTEXT_INVALID, h);
        Pdu* p = Find(lib.pdus, pduH);
        if (!p) return Fail(lib, SNMPAPI_PDU_INVALID, h);

        snmpber::Message m;
        m.community = ctx->community;
        const bool trap = p->type == SNMP_PDU_V1TRAP || p->type == SNMP_PDU_TRAP;
        if (p->type == SNMP_PDU_V1TRAP || (p->type == SNMP_PDU_TRAP && dst->version == kVersionV1)) {
            m.version = snmpber::kVersion1;
            if (!FillV1Trap(*p, m)) return Fail(lib, SNMPAPI_PDU_INVALID, h);
        } else {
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
        if (e == snmpber::Error::TooLarge) return Fail(lib, SNMPAPI_TL_PDU_TOO_BIG, h);
        if (e != snmpber::Error::None) return Fail(lib, SNMPAPI_PDU_INVALID, h);

        // Replies leave from the socket that the request reached, so that the
        // peer sees them come from the port it asked.
        int fd = s->fd;
        if (src && src->listenFd >= 0)
            fd = src->listenFd;
        else if (src && lib.trapFd >= 0 && src->addr.port == lib.trapPort)
            fd = lib.trapFd;

        Address to = dst->addr;
        if (!dst->portSet && (trap || p->type == SNMP_PDU_INFORM)) to.port = qvwinsnmp::TrapPort();
        const smiINT32 requestId = p->requestId;
        const bool awaited = ExpectsResponse(p->type) && fd == s->fd;
        std::optional<Outstanding> replaced;
        if (awaited) replaced = Await(lib, *s, *dst, requestId, to, fd, wire);

        // Sent without the lock: on loopback the answer may reach the receive
        // thread before sendto returns, and it should not have to wait for us.
        bool sent;
        int error;
        {
            qv::MutexUnlock gap(lib.mu);
            sockaddr_in sa = ToSockaddr(to);
            sent = sendto(fd, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa) >= 0;
            error = errno;
        }
        if (sent) return SNMPAPI_SUCCESS;
        if (Session* again = awaited ? Find(lib.sessions, h) : nullptr) Unawait(*again, requestId, to, std::move(replaced));
        return Fail(lib, error == EMSGSIZE ? SNMPAPI_TL_PDU_TOO_BIG : SNMPAPI_TL_UNDELIVERABLE, h);
    });
}

SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION h, LPHSNMP_ENTITY srcOut, LPHSNMP_ENTITY dstOut, LPHSNMP_CONTEXT ctxOut,
                           LPHSNMP_PDU pduOut) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Session* s = Find(lib.sessions, h);
        if (!s) return Fail(lib, SNMPAPI_SESSION_INVALID);
        if (s->queue.empty()) return Fail(lib, SNMPAPI_NOOP, h);
        Incoming& in = s->queue.front();
        Pdu p;
        if (!PrepareReceived(in, h, p)) {
            PopQueued(*s);
            Drop();
            return Fail(lib, SNMPAPI_MESSAGE_INVALID, h);
        }
        // The message stays queued until everything made for it exists.
        NewHandles made(lib);
        const HSNMP_ENTITY src = made.Keep(MakeEntity(lib, h, in.source, in.version, true));
        const bool listener = in.listener && Find(lib.entities, in.listener);
        const HSNMP_ENTITY dst = listener ? in.listener : made.Keep(MakeEntity(lib, h, in.local, in.version, true));
        const HSNMP_CONTEXT ctx = made.Keep(MakeContext(lib, h, {}));
        const HSNMP_PDU pdu = made.Keep(AddHandle(lib, Kind::Pdu, lib.pdus, std::move(p)));
        made.HandOut();
        HandOverReceived(in, lib.pdus.at(pdu), lib.contexts.at(ctx));
        PopQueued(*s);
        // A caller may leave out any output it does not want; what it does
        // not take is not kept.
        auto hand = [&](uint32_t* out, uint32_t handle, bool ours) {
            lib.mu.AssertHeld();
            if (out)
                *out = handle;
            else if (ours)
                FreeHandleLocked(lib, handle);
        };
        hand(srcOut, src, true);
        hand(dstOut, dst, !listener);
        hand(ctxOut, ctx, true);
        hand(pduOut, pdu, true);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION h, smiINT32 reqId) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Session* s = Find(lib.sessions, h);
        if (!s) return Fail(lib, SNMPAPI_SESSION_INVALID);
        size_t n = std::erase_if(s->outstanding, [&](const Outstanding& o) { return o.requestId == reqId; });
        if (n == 0) return Fail(lib, SNMPAPI_PDU_INVALID, h);
        return SNMPAPI_SUCCESS;
    });
}
