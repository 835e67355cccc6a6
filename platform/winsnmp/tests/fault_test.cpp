// The WinSNMP library when memory runs out: this binary holds the library's
// own objects, and their allocations are wrapped
// (testsupport/faultinjection.h) so that the Nth of them, on the calling
// thread only, fails. Every call either succeeds or answers SNMPAPI_FAILURE
// with SNMPAPI_ALLOC_ERROR, a failed call leaves the handle tables, queues
// and waits as they were, the same call succeeds right after, and the
// sanitizer preset sees no leak.
#include "fixture.h"

#include "library.h"
#include "snmpber/ber.h"

#include <testsupport/faultinjection.h>

#include <functional>
#include <thread>

#include <poll.h>
#include <sstream>

using namespace wsnmptest;
using qvtest::WithFailure;

namespace {

// No call makes anywhere near this many: the bound only keeps a wrongly
// counting wrapper from looping.
constexpr unsigned kMostFailures = 200;

// What a call could leave half-made: the handle tables, each session's
// queue and waits, the sockets waiting to close.
std::string Tables() {
    qvwinsnmp::Library& lib = qvwinsnmp::Lib();
    qv::MutexLock lock(lib.mu);
    std::ostringstream out;
    out << "kinds " << lib.kinds.size() << ", sessions " << lib.sessions.size() << ", entities "
        << lib.entities.size() << ", contexts " << lib.contexts.size() << ", pdus " << lib.pdus.size()
        << ", vbls " << lib.vbls.size() << ", retired " << lib.retired.size() << ", trap socket "
        << (lib.trapFd >= 0);
    for (const auto& [h, s] : lib.sessions)
        out << "\nsession " << h << ": queued " << s.queue.size() << " (" << s.queuedBytes << " bytes), waits "
            << s.outstanding.size() << ", registered " << s.registered;
    for (const auto& [h, e] : lib.entities) out << "\nentity " << h << " listens " << (e.listenFd >= 0);
    for (const auto& [h, p] : lib.pdus) out << "\npdu " << h << ": type " << p.type << ", " << p.bindings.size();
    for (const auto& [h, v] : lib.vbls) out << "\nvbl " << h << ": " << v.bindings.size();
    return out.str();
}

smiUINT32 g_name[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
const smiOID kName{9, g_name};
smiBYTE g_octets[] = {'s', 'y', 's', 'N', 'a', 'm', 'e'};

smiVALUE Octets() {
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = {7, g_octets};
    return v;
}

std::vector<uint8_t> Encode(const snmpber::Message& m) {
    std::vector<uint8_t> out;
    EXPECT_EQ(snmpber::encode(m, out), snmpber::Error::None);
    return out;
}

class WinSnmpFaults : public WinSnmp {
protected:
    void SetUp() override {
        WinSnmp::SetUp();
        peerEntity_ = Entity("127.0.0.1", peer_.port());
        listener_ = Entity("127.0.0.1", listenPort_);
        context_ = Context("public");
        const smiVALUE v = Octets();
        vbl_ = SnmpCreateVbl(session, &kName, &v);
        pdu_ = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, vbl_);
        ASSERT_TRUE(peerEntity_ && listener_ && context_ && vbl_ && pdu_) << SnmpGetLastError(0);
    }

    // One PDU waiting for SnmpRecvMsg: a response from the peer, or an
    // SNMPv1 trap sent to the listening entity.
    void Queue(bool trap) {
        smiUINT32 pdus = 0;
        ASSERT_EQ(QvSnmpGetQueued(session, &pdus, nullptr), SNMPAPI_SUCCESS);
        if (pdus) return;
        if (trap) {
            ASSERT_EQ(SnmpListen(listener_, SNMPAPI_ON), SNMPAPI_SUCCESS) << SnmpGetLastError(session);
            snmpber::Message m;
            m.version = snmpber::kVersion1;
            m.community = {'p', 'u', 'b'};
            m.pduType = snmpber::kTrapV1;
            m.enterprise = {1, 3, 6, 1, 4, 1, 32473, 2};
            m.genericTrap = 6;
            m.specificTrap = 17;
            m.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, snmpber::Value::Int(5)});
            peer_.sendTo(listenPort_, Encode(m));
        } else {
            ASSERT_EQ(SnmpSendMsg(session, 0, peerEntity_, context_, pdu_), SNMPAPI_SUCCESS);
            AnswerNextRequest();
        }
        const auto ev = NextEvent(window);
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->wParam, 0u);
    }

    // The peer answers the next request it receives, with its id and bindings.
    void AnswerNextRequest() {
        int from = 0;
        const auto request = peer_.receive(&from);
        ASSERT_TRUE(request);
        snmpber::Message m;
        ASSERT_EQ(snmpber::decode(*request, m), snmpber::Error::None);
        m.pduType = snmpber::kResponse;
        peer_.sendTo(from, Encode(m));
    }

    RawPeer peer_;
    int listenPort_ = qvtest::FreeUdpPort();
    HSNMP_ENTITY peerEntity_ = 0, listener_ = 0;
    HSNMP_CONTEXT context_ = 0;
    HSNMP_VBL vbl_ = 0;
    HSNMP_PDU pdu_ = 0;
};

class Calls;

// One call: `prepare` runs first without failures, `run` is the call with
// its allocations failing in turn (its result, 0 for a failure), `undo`
// gives back what a successful run made or changed.
struct Call {
    const char* name;
    std::function<SNMPAPI_STATUS(Calls&)> run;
    std::function<void(Calls&, SNMPAPI_STATUS)> undo = [](Calls&, SNMPAPI_STATUS) {};
    std::function<void(Calls&)> prepare = [](Calls&) {};
};

class Calls : public WinSnmpFaults {
protected:
    static const std::vector<Call>& Table();

    SNMPAPI_STATUS Receive() {
        Received r;
        const bool ok = SnmpRecvMsg(session, &r.src, &r.dst, &r.ctx, &r.pdu) == SNMPAPI_SUCCESS;
        r.keep = listener_;
        return ok;
    }
    SNMPAPI_STATUS GetVb() {
        smiOID o{};
        smiVALUE v{};
        const SNMPAPI_STATUS r = SnmpGetVb(vbl_, 1, &o, &v);
        if (r) {
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
            QvSnmpFreeValueDescriptors(v);
        } else {
            EXPECT_EQ(o.ptr, nullptr);
        }
        return r;
    }
    SNMPAPI_STATUS GetPduData() {
        HSNMP_VBL copy = 0;
        smiINT type = -1;
        const SNMPAPI_STATUS r = SnmpGetPduData(pdu_, &type, nullptr, nullptr, nullptr, &copy);
        if (r) {
            SnmpFreeVbl(copy);
        } else {
            EXPECT_EQ(type, -1) << "no output written by a failed call";
        }
        return r;
    }
    static SNMPAPI_STATUS Oid(const char* text) {
        smiOID o{};
        const SNMPAPI_STATUS r = SnmpStrToOid(text, &o);
        if (r) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        else EXPECT_EQ(o.ptr, nullptr);
        return r;
    }
};

void FreeEntity(Calls&, SNMPAPI_STATUS h) { SnmpFreeEntity(h); }
void KeepAll(Calls&, SNMPAPI_STATUS) {}

// Calls that belong to no session: their failure is the library's alone.
bool OfNoSession(const std::string& name) {
    return name == "SnmpOpen" || name == "SnmpStrToOid" || name == "SnmpOidToStr" || name == "SnmpOidCopy";
}

const std::vector<Call>& Calls::Table() {
    static const std::vector<Call> calls = {
        {"SnmpOpen", [](Calls& t) { return SnmpOpen(t.window, kMsg); },
         [](Calls&, SNMPAPI_STATUS h) { SnmpClose(h); }},
        {"SnmpStrToEntity", [](Calls& t) { return SnmpStrToEntity(t.session, "127.0.0.1"); }, FreeEntity},
        {"SnmpStrToContext", [](Calls& t) { return t.Context("private"); },
         [](Calls&, SNMPAPI_STATUS h) { SnmpFreeContext(h); }},
        {"SnmpContextToStr", [](Calls& t) {
             smiOCTETS o{};
             const SNMPAPI_STATUS r = SnmpContextToStr(t.context_, &o);
             if (r) SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &o);
             return r;
         }},
        {"SnmpCreateVbl", [](Calls& t) {
             const smiVALUE v = Octets();
             return SnmpCreateVbl(t.session, &kName, &v);
         }, [](Calls&, SNMPAPI_STATUS h) { SnmpFreeVbl(h); }},
        {"SnmpSetVb", [](Calls& t) {
             const smiVALUE v = Octets();
             return SnmpSetVb(t.vbl_, 1, &kName, &v);
         }},
        {"SnmpGetVb", [](Calls& t) { return t.GetVb(); }},
        {"SnmpCreatePdu", [](Calls& t) { return SnmpCreatePdu(t.session, SNMP_PDU_SET, 0, 0, 0, t.vbl_); },
         [](Calls&, SNMPAPI_STATUS h) { SnmpFreePdu(h); }},
        {"SnmpGetPduData", [](Calls& t) { return t.GetPduData(); }},
        {"SnmpSetPduData", [](Calls& t) {
             const smiINT type = SNMP_PDU_GETNEXT;
             return SnmpSetPduData(t.pdu_, &type, nullptr, nullptr, nullptr, &t.vbl_);
         }, [](Calls& t, SNMPAPI_STATUS) {
             const smiINT type = SNMP_PDU_GET;
             SnmpSetPduData(t.pdu_, &type, nullptr, nullptr, nullptr, nullptr);
         }},
        {"SnmpSetTrapFields", [](Calls& t) {
             const smiINT generic = 6;
             return SnmpSetTrapFields(t.pdu_, &kName, nullptr, &generic, nullptr, nullptr);
         }},
        {"SnmpStrToOid", [](Calls&) { return Calls::Oid(".1.3.6.1.4.1.32473.2.1.0"); }},
        {"SnmpOidToStr", [](Calls&) {
             char text[64];
             return SnmpOidToStr(&kName, sizeof text, text);
         }},
        {"SnmpOidCopy", [](Calls&) {
             smiOID o{};
             const SNMPAPI_STATUS r = SnmpOidCopy(&kName, &o);
             if (r) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
             return r;
         }},
        {"SnmpListen", [](Calls& t) { return SnmpListen(t.listener_, SNMPAPI_ON); },
         [](Calls& t, SNMPAPI_STATUS) { SnmpListen(t.listener_, SNMPAPI_OFF); }},
        {"SnmpRegister", [](Calls& t) { return SnmpRegister(t.session, 0, 0, 0, nullptr, SNMPAPI_ON); },
         [](Calls& t, SNMPAPI_STATUS) { SnmpRegister(t.session, 0, 0, 0, nullptr, SNMPAPI_OFF); }},
        {"SnmpSendMsg", [](Calls& t) { return SnmpSendMsg(t.session, 0, t.peerEntity_, t.context_, t.pdu_); },
         [](Calls& t, SNMPAPI_STATUS) {
             smiINT32 id = 0;
             SnmpGetPduData(t.pdu_, nullptr, &id, nullptr, nullptr, nullptr);
             SnmpCancelMsg(t.session, id);
         }},
        {"SnmpRecvMsg a response", [](Calls& t) { return t.Receive(); }, KeepAll,
         [](Calls& t) { t.Queue(false); }},
        {"SnmpRecvMsg an SNMPv1 trap", [](Calls& t) { return t.Receive(); }, KeepAll,
         [](Calls& t) { t.Queue(true); }},
    };
    return calls;
}

// Each call with each of its allocations failing in turn: SNMPAPI_FAILURE
// with SNMPAPI_ALLOC_ERROR (for the library and the call's session), the
// tables as they were, and the same call succeeding right after.
TEST_F(Calls, EveryCallAnswersAllocErrorAndChangesNothing) {
    const int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    unsigned failures = 0;
    for (const Call& c : Table()) {
        for (unsigned n = 1; n <= kMostFailures; ++n) {
            c.prepare(*this);
            if (HasFatalFailure()) return;
            const std::string before = Tables();
            SNMPAPI_STATUS result = 0;
            const bool failed = WithFailure(n, [&] { result = c.run(*this); });
            if (!failed) {
                EXPECT_NE(result, SNMPAPI_FAILURE) << c.name << " after " << n - 1 << " allocations: "
                                                   << SnmpGetLastError(0);
                c.undo(*this, result);
                break;
            }
            ++failures;
            EXPECT_EQ(result, SNMPAPI_FAILURE) << c.name << ", allocation " << n;
            EXPECT_EQ(SnmpGetLastError(0), SNMPAPI_ALLOC_ERROR) << c.name << ", allocation " << n;
            if (!OfNoSession(c.name)) {
                EXPECT_EQ(SnmpGetLastError(session), SNMPAPI_ALLOC_ERROR) << c.name << ", allocation " << n;
            }
            EXPECT_EQ(Tables(), before) << c.name << ", allocation " << n;
            const SNMPAPI_STATUS again = c.run(*this);
            EXPECT_NE(again, SNMPAPI_FAILURE) << c.name << " after allocation " << n << " failed: "
                                              << SnmpGetLastError(0);
            c.undo(*this, again);
        }
    }
    // Handles, copies of bindings and OIDs, the received PDU's parts.
    EXPECT_GE(failures, 20u);
}

// Closing a session, and the last SnmpCleanup, need no memory: they cannot
// be left half-done.
TEST_F(WinSnmpFaults, ClosingNeedsNoMemory) {
    ASSERT_EQ(SnmpListen(listener_, SNMPAPI_ON), SNMPAPI_SUCCESS);
    ASSERT_EQ(SnmpSendMsg(session, 0, peerEntity_, context_, pdu_), SNMPAPI_SUCCESS);
    SNMPAPI_STATUS closed = 0;
    EXPECT_FALSE(WithFailure(1, [&] { closed = SnmpClose(session); }));
    EXPECT_EQ(closed, SNMPAPI_SUCCESS);
    session = SnmpOpen(window, kMsg);
    ASSERT_NE(session, 0u);
    ASSERT_NE(Context("left open"), 0u);
    EXPECT_FALSE(WithFailure(1, [&] { closed = SnmpCleanup(); }));
    EXPECT_EQ(closed, SNMPAPI_SUCCESS);
    EXPECT_EQ(Tables().rfind("kinds 0, sessions 0, entities 0, contexts 0, pdus 0, vbls 0,", 0), 0u) << Tables();
    session = 0;
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS);
}

// A served session reads its socket on its window's thread, inside that
// thread's message calls: a reply that finds no memory there is dropped and
// counted, nothing is queued, the call returns, and the next reply is taken.
TEST_F(WinSnmpFaults, AServedSessionDropsAReplyThatFindsNoMemory) {
    std::thread([&] {
        const HWND own = MakeWindow();
        const int queueFd = QvGetMessageQueueFd();
        const HSNMP_SESSION served = SnmpOpen(own, kMsg);
        ASSERT_NE(served, 0u);
        const HSNMP_ENTITY peer = SnmpStrToEntity(served, "127.0.0.1");
        SnmpSetPort(peer, UINT(peer_.port()));
        SnmpSetTimeout(peer, 6000);   // no retry or time-out while the loop runs
        SnmpSetRetry(peer, 0);
        unsigned failures = 0;
        // Round 0 only makes the thread's receive buffers.
        for (unsigned n = 0; n <= kMostFailures; ++n) {
            const HSNMP_PDU request = SnmpCreatePdu(served, SNMP_PDU_GET, smiINT32(n + 1), 0, 0, vbl_);
            ASSERT_EQ(SnmpSendMsg(served, 0, peer, context_, request), SNMPAPI_SUCCESS);
            SnmpFreePdu(request);
            AnswerNextRequest();
            if (HasFatalFailure()) return;
            pollfd p{queueFd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            const smiUINT32 dropped = QvSnmpGetDroppedCount();
            MSG msg{};
            BOOL got = FALSE;
            auto take = [&] { got = PeekMessageA(&msg, own, kMsg, kMsg, PM_REMOVE); };
            const bool failed = n > 0 ? WithFailure(n, take) : (take(), false);
            if (!failed) {
                ASSERT_TRUE(got) << "allocation " << n;
                Received r;
                r.keep = 0;
                ASSERT_TRUE(r.take(served));
                EXPECT_EQ(r.requestId, smiINT32(n + 1));
                if (n > 0) break;
                continue;
            }
            ++failures;
            EXPECT_FALSE(got) << "allocation " << n;
            EXPECT_EQ(QvSnmpGetDroppedCount(), dropped + 1) << "allocation " << n;
            smiUINT32 queued = 1;
            EXPECT_EQ(QvSnmpGetQueued(served, &queued, nullptr), SNMPAPI_SUCCESS);
            EXPECT_EQ(queued, 0u) << "allocation " << n;
            SnmpCancelMsg(served, smiINT32(n + 1));
        }
        EXPECT_GE(failures, 3u) << "decoding the reply and queueing it";
        SnmpClose(served);
        DestroyWindow(own);
    }).join();
}

}  // namespace
