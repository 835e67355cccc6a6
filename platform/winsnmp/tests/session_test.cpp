// Sessions on loopback against hand-driven UDP peers: requests, retries and
// time-outs, response matching, cancelling, listening, traps, bad datagrams.
#include "fixture.h"

#include <registry/winreg.h>

#include "snmpber/ber.h"

#include <poll.h>

#include <functional>

using namespace wsnmptest;

namespace {

std::vector<uint8_t> Encode(const snmpber::Message& m) {
    // An encode failure is only a non-fatal expectation, and the bytes are returned as they are.
    std::vector<uint8_t> out;
    EXPECT_EQ(snmpber::encode(m, out), snmpber::Error::None);
    return out;
}

snmpber::Message Parse(const std::vector<uint8_t>& d) {
    // A decode failure is only a non-fatal expectation, and the message is returned as it is.
    snmpber::Message m;
    EXPECT_EQ(snmpber::decode(d, m), snmpber::Error::None);
    return m;
}

class WinSnmpSession : public WinSnmp {
protected:
    // Sends a GetNext for 1.3.6.1.2.1.1 with `id` to 127.0.0.1:port.
    HSNMP_ENTITY SendGetNext(int port, smiINT32 id, smiUINT32 retry, smiUINT32 timeout) {
        // Each call makes a new entity and hands it to the caller; only the context is freed here.
        // The timeout unit is 10 ms, so a timeout of 5 means 50 ms.
        HSNMP_ENTITY agent = Entity("127.0.0.1", port);
        SnmpSetRetry(agent, retry);
        SnmpSetTimeout(agent, timeout);
        HSNMP_CONTEXT ctx = Context("public");
        // 1.3.6.1.2.1.1 as seven sub-identifiers; the array lives only for this call.
        smiUINT32 name[] = {1, 3, 6, 1, 2, 1, 1};
        smiOID oid{7, name};
        HSNMP_VBL vbl = SnmpCreateVbl(session, &oid, nullptr);
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, id, 0, 0, vbl);
        EXPECT_EQ(SnmpSendMsg(session, 0, agent, ctx, pdu), SNMPAPI_SUCCESS) << SnmpGetLastError(session);
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        SnmpFreeContext(ctx);
        return agent;
    }

    // Runs `body` on a thread of its own whose queue an outside loop would
    // serve (its descriptor made), with `session` and `window` of that thread.
    void OnServedThread(const std::function<void(int queueFd)>& body) {
        // Closes the fixture's session so the only session in use is the one opened on the new
        // thread, with a window of that thread.
        SnmpClose(session);
        std::thread([&] {
            HWND own = MakeWindow();
            const int queueFd = QvGetMessageQueueFd();
            ASSERT_GE(queueFd, 0);
            session = SnmpOpen(own, kMsg);
            ASSERT_NE(session, 0u);
            // The swap puts the thread's window in `window`, so body and TakeWaitingReply see it.
            // Swapping back before the destroy leaves `own` holding the thread's window and
            // TearDown the original one.
            std::swap(window, own);
            body(queueFd);
            std::swap(window, own);
            SnmpClose(session);
            // 0 keeps TearDown from closing this session a second time.
            session = 0;
            DestroyWindow(own);
        }).join();
    }

    // The reply to `id`, waiting for the window now, taken into `r`.
    void TakeWaitingReply(Received& r, smiINT32 id) {
        MSG msg;
        // Does not wait. The caller has already seen the queue become ready, so the message must
        // be there now.
        ASSERT_TRUE(PeekMessageA(&msg, window, kMsg, kMsg, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 0u);
        ASSERT_TRUE(r.take(session));
        EXPECT_EQ(r.requestId, id);
    }

    static snmpber::Message Reply(const snmpber::Message& req) {
        // Copying the request keeps its version, community and request id. Only the first binding
        // is replaced, with sysDescr.0 = "Linux", so the request needs at least one binding.
        snmpber::Message r = req;
        r.pduType = snmpber::kResponse;
        r.bindings[0].oid = {1, 3, 6, 1, 2, 1, 1, 1, 0};
        r.bindings[0].value = snmpber::Value::Octets(snmpber::Syntax::OctetString, {'L', 'i', 'n', 'u', 'x'});
        return r;
    }
};

}  // namespace

TEST_F(WinSnmpSession, SilentPeerGetsEveryRetryThenTimeOutWithRequestId) {
    RawPeer silent;
    // Two retries mean three datagrams in all.
    SendGetNext(silent.port(), 4711, 2, 5);   // 2 retries, 50 ms apart

    int seen = 0;
    while (seen < 10 && silent.receive(nullptr, std::chrono::milliseconds(300))) ++seen;
    EXPECT_EQ(seen, 3);   // the request and two retries

    auto ev = NextEvent(window);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->wParam, static_cast<WPARAM>(SNMPAPI_TL_TIMEOUT));
    EXPECT_EQ(ev->lParam, 4711);
    // The time-out is the only event: nothing waits for SnmpRecvMsg.
    Received r;
    // Because the time-out was the only event, nothing is queued, and take reports SNMPAPI_NOOP as
    // the last error.
    EXPECT_FALSE(r.take(session));
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_NOOP));
}

TEST_F(WinSnmpSession, RetransmitModeOffSendsOnce) {
    // A global setting: the retry count of 4 is ignored, only one datagram is sent, and the
    // time-out still arrives.
    ASSERT_EQ(SnmpSetRetransmitMode(SNMPAPI_OFF), SNMPAPI_SUCCESS);
    RawPeer silent;
    SendGetNext(silent.port(), 9, 4, 5);
    int seen = 0;
    while (seen < 10 && silent.receive(nullptr, std::chrono::milliseconds(300))) ++seen;
    EXPECT_EQ(seen, 1);
    auto ev = NextEvent(window);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->wParam, static_cast<WPARAM>(SNMPAPI_TL_TIMEOUT));
}

TEST_F(WinSnmpSession, ResponseMatchedByRequestIdAndPeer) {
    RawPeer agent;
    RawPeer stranger;
    // No retries and a 10 s timeout, so neither a resend nor a time-out disturbs the replies
    // below.
    SendGetNext(agent.port(), 77, 0, 1000);
    int from = 0;
    // `from` is the session's source port, where every reply has to go.
    auto req = agent.receive(&from);
    ASSERT_TRUE(req);
    snmpber::Message m = Parse(*req);
    // With no translate mode set here, the request goes out as SNMPv2c with community "public".
    EXPECT_EQ(m.version, snmpber::kVersion2c);
    EXPECT_EQ(m.pduType, snmpber::kGetNext);
    EXPECT_EQ(m.requestId, 77);
    EXPECT_EQ(m.community, (std::vector<uint8_t>{'p', 'u', 'b', 'l', 'i', 'c'}));

    // The dropped count is shared by everything in the process, so the test compares against a
    // value taken before sending.
    smiUINT32 dropped = QvSnmpGetDroppedCount();
    snmpber::Message wrongId = Reply(m);
    wrongId.requestId = 78;
    agent.sendTo(from, Encode(wrongId));          // unknown request id
    stranger.sendTo(from, Encode(Reply(m)));      // right id, wrong peer
    agent.sendTo(from, Encode(Reply(m)));         // the answer
    agent.sendTo(from, Encode(Reply(m)));         // a duplicate after it

    // Exactly one event is expected, for the real answer.
    auto ev = NextEvent(window);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->wParam, 0u);
    Received r;
    ASSERT_TRUE(r.take(session));
    EXPECT_EQ(r.type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(r.requestId, 77);
    EXPECT_EQ(r.community(), "public");
    ASSERT_EQ(SnmpCountVbl(r.vbl), 1u);
    EXPECT_EQ(r.oid(1), "1.3.6.1.2.1.1.1.0");
    smiUINT32 port = 0;
    SnmpGetEntityPort(r.src, &port);
    // The source entity carries the agent peer's address and port, not the stranger's.
    EXPECT_EQ(static_cast<int>(port), agent.port());
    char text[30];
    ASSERT_TRUE(SnmpEntityToStr(r.src, sizeof text, text));
    EXPECT_STREQ(text, "127.0.0.1");

    // The wrong id, the stranger and the duplicate add three drops. The drops happen
    // asynchronously, so the test polls, and afterward none of them may post an event.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return QvSnmpGetDroppedCount() >= dropped + 3; }));
    EXPECT_FALSE(NextEvent(window, std::chrono::milliseconds(100)));
}

TEST_F(WinSnmpSession, ServedSessionTakesItsRepliesOnItsWindowsThread) {
    OnServedThread([&](int queueFd) {
        RawPeer agent;
        SendGetNext(agent.port(), 77, 0, 1000);
        int from = 0;
        auto req = agent.receive(&from);
        ASSERT_TRUE(req);
        const snmpber::Message m = Parse(*req);
        const smiUINT32 dropped = QvSnmpGetDroppedCount();
        snmpber::Message wrongId = Reply(m);
        wrongId.requestId = 78;
        agent.sendTo(from, Encode(wrongId));
        agent.sendTo(from, Encode(Reply(m)));
        agent.sendTo(from, Encode(Reply(m)));   // a duplicate
        pollfd p{queueFd, POLLIN, 0};
        // Exactly one descriptor must become ready within 10 s, and the test never posts to the
        // queue itself.
        ASSERT_EQ(poll(&p, 1, 10000), 1);       // the socket wakes the thread itself

        Received r;
        TakeWaitingReply(r, 77);
        EXPECT_EQ(r.oid(1), "1.3.6.1.2.1.1.1.0");
        MSG msg;
        EXPECT_FALSE(PeekMessageA(&msg, window, kMsg, kMsg, PM_REMOVE));
        // Exactly two drops here, the wrong id and the duplicate, because no stranger sends in
        // this test.
        EXPECT_EQ(QvSnmpGetDroppedCount(), dropped + 2);
    });
}

TEST_F(WinSnmpSession, ServedSessionsReplyWaitingPastItsDueTimeIsNoTimeOut) {
    OnServedThread([&](int) {
        RawPeer agent;
        // A timeout of 5 with one retry: the request is due 50 ms after sending.
        SendGetNext(agent.port(), 12, 1, 5);   // due in 50 ms, one retry
        int from = 0;
        auto req = agent.receive(&from);
        ASSERT_TRUE(req);
        agent.sendTo(from, Encode(Reply(Parse(*req))));
        // The thread does not look at its queue until something is posted:
        // the receive thread takes the reply before the request is due.
        ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_POSTMESSAGE), WAIT_OBJECT_0);
        Received r;
        TakeWaitingReply(r, 12);
        // Once the reply is taken the request is no longer pending, so cancelling id 12 fails.
        EXPECT_EQ(SnmpCancelMsg(session, 12), SNMPAPI_FAILURE);   // nothing left to time out or resend
        // A limit of 0 still makes one recvfrom attempt of up to 20 ms; no retry should arrive.
        EXPECT_FALSE(agent.receive(nullptr, std::chrono::milliseconds(0)));
    });
}

TEST_F(WinSnmpSession, CancelStopsRetriesAndTimeOut) {
    RawPeer silent;
    SendGetNext(silent.port(), 5, 3, 5);
    // The first datagram arrives before the cancel, which proves the request was pending.
    ASSERT_TRUE(silent.receive());
    EXPECT_EQ(SnmpCancelMsg(session, 5), SNMPAPI_SUCCESS);
    // A second cancel of the same id fails because nothing is pending under it any more.
    EXPECT_EQ(SnmpCancelMsg(session, 5), SNMPAPI_FAILURE);
    // Bounded look for anything further: neither retries nor a time-out.
    int more = 0;
    while (more < 10 && silent.receive(nullptr, std::chrono::milliseconds(250))) ++more;
    EXPECT_LE(more, 1);   // one retry may have left before the cancel
    // No time-out event may follow the cancel.
    EXPECT_FALSE(NextEvent(window, std::chrono::milliseconds(200)));
}

TEST_F(WinSnmpSession, ListeningEntityReceivesRequestsAndRepliesFromItsPort) {
    int port = qvtest::FreeUdpPort();
    // A free port on loopback, which the manager peer sends to directly.
    HSNMP_ENTITY local = Entity("127.0.0.1", port);
    ASSERT_EQ(SnmpListen(local, SNMPAPI_ON), SNMPAPI_SUCCESS) << SnmpGetLastError(session);

    RawPeer manager;
    snmpber::Message get;
    get.version = snmpber::kVersion1;
    get.community = {'s', 'e', 'c'};
    get.pduType = snmpber::kGet;
    get.requestId = 1234;
    // An SNMPv1 GET for sysName.0, with Null as the value.
    get.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, snmpber::Value::Null()});
    manager.sendTo(port, Encode(get));

    ASSERT_TRUE(NextEvent(window));
    Received r;
    r.keep = local;
    ASSERT_TRUE(r.take(session));
    // The PDU names the listening entity as its destination.
    EXPECT_EQ(r.dst, local);
    EXPECT_EQ(r.type, SNMP_PDU_GET);
    smiUINT32 version = 0;
    ASSERT_EQ(QvSnmpGetEntityVersion(r.src, &version), SNMPAPI_SUCCESS);
    EXPECT_EQ(version, static_cast<smiUINT32>(SNMPAPI_VERSION_V1));

    // Answer as the request listener does.
    smiINT type = SNMP_PDU_RESPONSE, status = SNMP_ERROR_NOSUCHNAME, index = 1;
    // The reply is built in place from the request, keeping its id, context and bindings.
    ASSERT_EQ(SnmpSetPduData(r.pdu, &type, &r.requestId, &status, &index, &r.vbl), SNMPAPI_SUCCESS);
    ASSERT_EQ(SnmpSendMsg(session, r.dst, r.src, r.ctx, r.pdu), SNMPAPI_SUCCESS);
    int from = 0;
    auto answer = manager.receive(&from);
    ASSERT_TRUE(answer);
    // The answer leaves from the listening port, not from some other socket.
    EXPECT_EQ(from, port);
    snmpber::Message a = Parse(*answer);
    EXPECT_EQ(a.version, snmpber::kVersion1);
    EXPECT_EQ(a.pduType, snmpber::kResponse);
    EXPECT_EQ(a.requestId, 1234);
    EXPECT_EQ(a.errorStatus, SNMP_ERROR_NOSUCHNAME);
    // Community and bindings come back unchanged from the request.
    EXPECT_EQ(a.community, get.community);
    EXPECT_EQ(a.bindings, get.bindings);

    // A second listener on the same port is refused; off frees the port.
    HSNMP_ENTITY twin = Entity("127.0.0.1", port);
    EXPECT_EQ(SnmpListen(twin, SNMPAPI_ON), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_TL_IN_USE));
    EXPECT_EQ(SnmpListen(local, SNMPAPI_OFF), SNMPAPI_SUCCESS);
    // After `local` stops listening, the port is free again for the twin.
    EXPECT_EQ(SnmpListen(twin, SNMPAPI_ON), SNMPAPI_SUCCESS);
}

// Every malformed datagram is dropped and counted; the next good one still
// arrives.
TEST_F(WinSnmpSession, BadDatagramsAreDroppedAndCounted) {
    int port = qvtest::FreeUdpPort();
    HSNMP_ENTITY local = Entity("127.0.0.1", port);
    ASSERT_EQ(SnmpListen(local, SNMPAPI_ON), SNMPAPI_SUCCESS);

    snmpber::Message get;
    get.community = {'p'};
    get.pduType = snmpber::kGet;
    get.requestId = 1;
    // One binding for 1.3.6 with a Null value, enough for a decodable GET.
    get.bindings.push_back({{1, 3, 6}, snmpber::Value::Null()});
    std::vector<uint8_t> good = Encode(get);

    // Each of the five datagrams must add exactly one to the dropped count.
    std::vector<std::vector<uint8_t>> bad = {
        {},                                                      // empty
        std::vector<uint8_t>(good.begin(), good.end() - 3),      // truncated
        std::vector<uint8_t>(65000, 0x30),                       // oversized garbage
        {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02, 0x01, 0x00},  // length beyond the datagram
        {0xde, 0xad, 0xbe, 0xef},                                // garbage
    };
    smiUINT32 before = QvSnmpGetDroppedCount();
    RawPeer peer;
    for (const auto& d : bad) peer.sendTo(port, d);
    // The good datagram is sent only once all five are counted, so it cannot overtake them.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return QvSnmpGetDroppedCount() >= before + bad.size(); }));
    peer.sendTo(port, good);
    ASSERT_TRUE(NextEvent(window));
    Received r;
    r.keep = local;
    ASSERT_TRUE(r.take(session));
    EXPECT_EQ(r.requestId, 1);
    // Only the good datagram was queued, so a second take fails.
    EXPECT_FALSE(r.take(session));
}

// Without the environment's override the trap port is the registry's.
TEST_F(WinSnmpSession, TrapPortComesFromTheRegistry) {
    qvtest::IsolatedSystem sys;
    // With the override removed, only the registry value can set the trap port.
    qvtest::ScopedEnv noOverride("QUORVIX_SNMP_TRAP_PORT", nullptr);
    DWORD trapPort = static_cast<DWORD>(qvtest::FreeUdpPort());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\WinSNMP", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Trap Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&trapPort),
                             sizeof trapPort),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The value is written before SnmpRegister, so the registration sees it.
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS) << SnmpGetLastError(session);

    snmpber::Message trap;
    trap.version = snmpber::kVersion2c;
    trap.community = {'p', 'u', 'b'};
    trap.pduType = snmpber::kTrapV2;
    trap.requestId = 7;
    snmpber::Value trapOid;
    trapOid.syntax = snmpber::Syntax::Oid;
    trapOid.oid = {1, 3, 6, 1, 4, 1, 32473, 2};
    trap.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 3, 0}, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 1)});
    // sysUpTime.0 and snmpTrapOID.0, the two bindings an SNMPv2 trap begins with.
    trap.bindings.push_back({{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, trapOid});
    RawPeer agent;
    agent.sendTo(static_cast<int>(trapPort), Encode(trap));
    ASSERT_TRUE(NextEvent(window));
    Received r;
    ASSERT_TRUE(r.take(session));
    // An SNMPv2 trap arrives as SNMP_PDU_TRAP.
    EXPECT_EQ(r.type, SNMP_PDU_TRAP);
}

// Traps reach every registered session, a v1 trap in its SNMPv2 form.
TEST_F(WinSnmpSession, RegisteredSessionsReceiveTraps) {
    int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    // Two more sessions, each on its own window, so every delivery can be checked per session.
    HWND otherWindow = MakeWindow();
    HSNMP_SESSION other = SnmpOpen(otherWindow, kMsg);
    HWND quietWindow = MakeWindow();
    HSNMP_SESSION quiet = SnmpOpen(quietWindow, kMsg);
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS) << SnmpGetLastError(session);
    ASSERT_EQ(SnmpRegister(other, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS);
    smiUINT32 tOid[] = {1, 3};
    smiOID filter{2, tOid};
    // Registration with the filter OID {1, 3} is refused, so `quiet` stays unregistered and must
    // get nothing.
    EXPECT_EQ(SnmpRegister(quiet, 0, 0, 0, &filter, SNMPAPI_ON), SNMPAPI_FAILURE);

    snmpber::Message trap;
    trap.version = snmpber::kVersion1;
    trap.community = {'p', 'u', 'b'};
    trap.pduType = snmpber::kTrapV1;
    trap.enterprise = {1, 3, 6, 1, 4, 1, 32473, 2};
    trap.agentAddress = {10, 1, 2, 3};
    // Generic 6 is enterpriseSpecific, so specific trap 17 decides the SNMPv2 trap OID checked
    // below.
    trap.genericTrap = 6;
    trap.specificTrap = 17;
    trap.timeStamp = 12345;
    trap.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 5, 0}, snmpber::Value::Int(5)});
    RawPeer agent;
    agent.sendTo(trapPort, Encode(trap));
    // Not a notification: dropped at the trap port.
    snmpber::Message get;
    get.pduType = snmpber::kGet;
    agent.sendTo(trapPort, Encode(get));

    // Both registered sessions receive the same trap independently.
    for (auto [w, s] : {std::pair{window, session}, std::pair{otherWindow, other}}) {
        auto ev = NextEvent(w);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->wParam, 0u);
        Received r;
        ASSERT_TRUE(r.take(s));
        EXPECT_EQ(r.type, SNMP_PDU_V1TRAP);
        EXPECT_EQ(r.community(), "pub");
        // The trap is delivered in its SNMPv2 form. sysUpTime.0 comes from timeStamp 12345, and
        // snmpTrapOID.0 is enterprise, 0, specific: 1.3.6.1.4.1.32473.2.0.17. Then come the
        // original binding and snmpTrapEnterprise.0.
        ASSERT_EQ(SnmpCountVbl(r.vbl), 4u);
        EXPECT_EQ(r.oid(1), "1.3.6.1.2.1.1.3.0");
        EXPECT_EQ(r.oid(2), "1.3.6.1.6.3.1.1.4.1.0");
        EXPECT_EQ(r.oid(3), "1.3.6.1.2.1.1.5.0");
        EXPECT_EQ(r.oid(4), "1.3.6.1.6.3.1.1.4.3.0");
        smiVALUE up = r.value(1);
        EXPECT_EQ(up.syntax, static_cast<smiUINT32>(SNMP_SYNTAX_TIMETICKS));
        EXPECT_EQ(up.value.uNumber, 12345u);
        smiVALUE trapOid = r.value(2);
        ASSERT_EQ(trapOid.syntax, static_cast<smiUINT32>(SNMP_SYNTAX_OID));
        char text[100];
        SnmpOidToStr(&trapOid.value.oid, sizeof text, text);
        EXPECT_STREQ(text, "1.3.6.1.4.1.32473.2.0.17");
        Received::FreeValue(trapOid);
        smiUINT32 version = 0;
        QvSnmpGetEntityVersion(r.src, &version);
        // The source entity reports version 1, which is SNMPv1, as the trap came in.
        EXPECT_EQ(version, 1u);
    }
    EXPECT_FALSE(NextEvent(quietWindow, std::chrono::milliseconds(100)));

    // Off for one session: the other still receives.
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_OFF), SNMPAPI_SUCCESS);
    agent.sendTo(trapPort, Encode(trap));
    ASSERT_TRUE(NextEvent(otherWindow));
    // After OFF, `window` gets nothing while `otherWindow` still receives.
    EXPECT_FALSE(NextEvent(window, std::chrono::milliseconds(100)));
    SnmpClose(other);
    SnmpClose(quiet);
    DestroyWindow(otherWindow);
    DestroyWindow(quietWindow);
}

// A PDU of type SNMPv2-Trap with SNMPv1 trap fields goes out as a v1 trap
// to a v1 entity, and in the SNMPv2 form to a v2c entity; the trap port is
// the default destination port of a trap.
TEST_F(WinSnmpSession, TrapFieldsShapeOutgoingTraps) {
    RawPeer manager;
    // The trap port is the manager's port, so a destination entity with no port reaches the
    // manager.
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(manager.port()).c_str());
    smiUINT32 ent[] = {1, 3, 6, 1, 4, 1, 32473, 2};
    smiOID enterprise{8, ent};
    // The agent address as four raw bytes, 192.0.2.7.
    smiBYTE addr[] = {192, 0, 2, 7};
    smiOCTETS agentAddr{4, addr};
    smiINT generic = 6, specific = 1;
    smiTIMETICKS stamp = 500;
    smiUINT32 name[] = {1, 3, 6, 1, 4, 1, 32473, 1, 1, 0};
    smiOID oid{10, name};
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_INT;
    v.value.sNumber = 3;
    HSNMP_VBL vbl = SnmpCreateVbl(session, &oid, &v);
    HSNMP_CONTEXT ctx = Context("zarden");

    // The same PDU shape is sent once per translate mode. Entities made after the mode is set take
    // its version.
    for (smiUINT32 mode : {SNMPAPI_UNTRANSLATED_V1, SNMPAPI_UNTRANSLATED_V2}) {
        SCOPED_TRACE(mode);
        SnmpSetTranslateMode(mode);
        // No port is given, so the trap goes to the default trap port, which is the manager's.
        HSNMP_ENTITY dst = Entity("127.0.0.1");
        HSNMP_ENTITY src = Entity("0.0.0.0");
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_TRAP, 12, 0, 0, vbl);
        ASSERT_EQ(SnmpSetTrapFields(pdu, &enterprise, &agentAddr, &generic, &specific, &stamp), SNMPAPI_SUCCESS);
        ASSERT_EQ(SnmpSendMsg(session, src, dst, ctx, pdu), SNMPAPI_SUCCESS) << SnmpGetLastError(session);
        auto d = manager.receive();
        ASSERT_TRUE(d);
        snmpber::Message m = Parse(*d);
        EXPECT_EQ(m.community, (std::vector<uint8_t>{'z', 'a', 'r', 'd', 'e', 'n'}));
        // To an SNMPv1 entity the trap fields are sent unchanged, and the one binding stays alone.
        if (mode == SNMPAPI_UNTRANSLATED_V1) {
            EXPECT_EQ(m.version, snmpber::kVersion1);
            EXPECT_EQ(m.pduType, snmpber::kTrapV1);
            EXPECT_EQ(m.enterprise, snmpber::Oid(ent, ent + 8));
            EXPECT_EQ(m.agentAddress, (std::array<uint8_t, 4>{192, 0, 2, 7}));
            EXPECT_EQ(m.genericTrap, 6);
            EXPECT_EQ(m.specificTrap, 1);
            EXPECT_EQ(m.timeStamp, 500u);
            ASSERT_EQ(m.bindings.size(), 1u);
        } else {
            // In the SNMPv2 form, sysUpTime.0 is 500 and snmpTrapOID.0 is enterprise.0.specific,
            // {…,32473,2,0,1}, because generic is 6. Then come the original binding and
            // snmpTrapEnterprise.0.
            EXPECT_EQ(m.version, snmpber::kVersion2c);
            EXPECT_EQ(m.pduType, snmpber::kTrapV2);
            EXPECT_EQ(m.requestId, 12);
            ASSERT_EQ(m.bindings.size(), 4u);
            EXPECT_EQ(m.bindings[0].value, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 500));
            EXPECT_EQ(m.bindings[1].value, snmpber::Value::ObjectId({1, 3, 6, 1, 4, 1, 32473, 2, 0, 1}));
            EXPECT_EQ(m.bindings[2].value, snmpber::Value::Int(3));
            EXPECT_EQ(m.bindings[3].value, snmpber::Value::ObjectId(snmpber::Oid(ent, ent + 8)));
        }
        // The PDU is freed on each pass; the binding list is shared and freed once after the loop.
        SnmpFreePdu(pdu);
    }
    SnmpFreeVbl(vbl);
}

// An SNMPv2 trap without trap fields, sent to an SNMPv1 entity, takes its
// SNMPv1 fields from sysUpTime.0, snmpTrapOID.0 and snmpTrapEnterprise.0.
TEST_F(WinSnmpSession, V2TrapToV1EntityIsTranslated) {
    RawPeer manager;
    SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
    HSNMP_ENTITY dst = Entity("127.0.0.1", manager.port());
    HSNMP_CONTEXT ctx = Context("public");
    // Index 0 appends a new binding, so the calls below build the list in order.
    auto bind = [&](HSNMP_VBL vbl, const char* name, smiVALUE v) {
        smiOID o{};
        ASSERT_NE(SnmpStrToOid(name, &o), SNMPAPI_FAILURE);
        EXPECT_NE(SnmpSetVb(vbl, 0, &o, &v), SNMPAPI_FAILURE);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    };
    smiUINT32 linkUp[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 4};
    smiUINT32 ent[] = {1, 3, 6, 1, 4, 1, 32473};
    smiVALUE up{}, trapOid{}, enterprise{}, ifIndex{};
    up.syntax = SNMP_SYNTAX_TIMETICKS;
    up.value.uNumber = 42;
    trapOid.syntax = SNMP_SYNTAX_OID;
    trapOid.value.oid = {10, linkUp};
    enterprise.syntax = SNMP_SYNTAX_OID;
    enterprise.value.oid = {7, ent};
    ifIndex.syntax = SNMP_SYNTAX_INT;
    ifIndex.value.sNumber = 2;
    HSNMP_VBL vbl = SnmpCreateVbl(session, nullptr, nullptr);
    bind(vbl, "1.3.6.1.2.1.1.3.0", up);
    bind(vbl, "1.3.6.1.6.3.1.1.4.1.0", trapOid);
    bind(vbl, "1.3.6.1.2.1.2.2.1.1.2", ifIndex);
    bind(vbl, "1.3.6.1.6.3.1.1.4.3.0", enterprise);
    // Bindings in order: sysUpTime.0 = 42, snmpTrapOID.0 = linkUp, ifIndex.2 = 2,
    // snmpTrapEnterprise.0.
    HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_TRAP, 1, 0, 0, vbl);
    ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, pdu), SNMPAPI_SUCCESS);
    auto d = manager.receive();
    ASSERT_TRUE(d);
    snmpber::Message m = Parse(*d);
    EXPECT_EQ(m.pduType, snmpber::kTrapV1);
    // linkUp becomes generic trap 3 and sysUpTime gives timestamp 42. The three notification
    // bindings are taken out, leaving only ifIndex.
    EXPECT_EQ(m.genericTrap, 3);
    EXPECT_EQ(m.timeStamp, 42u);
    EXPECT_EQ(m.enterprise, snmpber::Oid(ent, ent + 7));
    ASSERT_EQ(m.bindings.size(), 1u);
    EXPECT_EQ(m.bindings[0].value, snmpber::Value::Int(2));

    // Neither trap fields nor the SNMPv2 form: nothing to send as SNMPv1.
    HSNMP_VBL plain = SnmpCreateVbl(session, nullptr, nullptr);
    bind(plain, "1.3.6.1.2.1.2.2.1.1.2", ifIndex);
    HSNMP_PDU bare = SnmpCreatePdu(session, SNMP_PDU_TRAP, 2, 0, 0, plain);
    // Without sysUpTime.0 and snmpTrapOID.0, and without trap fields, the send fails with
    // SNMPAPI_PDU_INVALID.
    EXPECT_EQ(SnmpSendMsg(session, 0, dst, ctx, bare), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_PDU_INVALID));
}

namespace {

// A minimal notification: sysUpTime.0 = 7 and snmpTrapOID.0 = coldStart, with the version left at
// the Message default.
snmpber::Message Notification(uint8_t type, int32_t requestId) {
    snmpber::Message m;
    m.community = {'t', 'r', 'a', 'p', 's'};
    m.pduType = type;
    m.requestId = requestId;
    m.bindings.push_back({{1, 3, 6, 1, 2, 1, 1, 3, 0}, snmpber::Value::Unsigned(snmpber::Syntax::TimeTicks, 7)});
    m.bindings.push_back({{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, snmpber::Value::ObjectId({1, 3, 6, 1, 6, 3, 1, 1, 5, 1})});
    return m;
}

// Takes every event posted to `w` so far without reading the PDUs.
int TakeEvents(HWND w) {
    int n = 0;
    MSG m;
    while (PeekMessageA(&m, w, kMsg, kMsg, PM_REMOVE)) ++n;
    return n;
}

}  // namespace

// An inform that a session took is confirmed from the trap port with the
// inform's own fields; the PDU's destination is the address it was sent to.
TEST_F(WinSnmpSession, TakenInformIsConfirmedFromTrapPort) {
    int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS);

    RawPeer agent;
    snmpber::Message inform = Notification(snmpber::kInform, 4321);
    // The inform goes to the trap port, and its confirmation must come back from that same port.
    agent.sendTo(trapPort, Encode(inform));
    int from = 0;
    auto answer = agent.receive(&from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(from, trapPort);
    snmpber::Message r = Parse(*answer);
    EXPECT_EQ(r.pduType, snmpber::kResponse);
    EXPECT_EQ(r.version, inform.version);
    EXPECT_EQ(r.community, inform.community);
    EXPECT_EQ(r.requestId, 4321);
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_EQ(r.errorIndex, 0);
    // The response echoes the inform's bindings, with error status and index both 0.
    EXPECT_EQ(r.bindings, inform.bindings);

    ASSERT_TRUE(NextEvent(window));
    Received got;
    ASSERT_TRUE(got.take(session));
    char text[64];
    ASSERT_EQ(SnmpEntityToStr(got.dst, sizeof text, text), SNMPAPI_SUCCESS);
    EXPECT_STREQ(text, "127.0.0.1");
    smiUINT32 port = 0;
    SnmpGetEntityPort(got.dst, &port);
    EXPECT_EQ(port, static_cast<smiUINT32>(trapPort));
}

// Past the session's queue bound notifications are lost and counted, and an
// inform that found no room is not confirmed; once there is room it is.
TEST_F(WinSnmpSession, NotificationsWithoutRoomAreCountedAndInformsUnanswered) {
    int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS);
    EXPECT_EQ(QvSnmpGetLostCount(session), 0u);
    // An unknown handle gives 0, not a failure.
    EXPECT_EQ(QvSnmpGetLostCount(0xDEAD), 0u);

    RawPeer agent;
    const std::vector<uint8_t> trap = Encode(Notification(snmpber::kTrapV2, 0));
    // kQueue is the bound in PDUs this test expects; kOver datagrams go past it.
    constexpr int kQueue = 4096, kOver = 3;
    int sent = 0, events = 0;
    // Settled means every datagram sent so far has either posted an event or been counted as lost.
    auto settled = [&] {
        events += TakeEvents(window);
        return events + static_cast<int>(QvSnmpGetLostCount(session)) == sent;
    };
    // In batches, so that the kernel's buffer never overflows.
    while (sent < kQueue + kOver) {
        // Batches of 64, each waited on until settled.
        for (int i = 0; i < 64 && sent < kQueue + kOver; ++i, ++sent) agent.sendTo(trapPort, trap);
        ASSERT_TRUE(qvtest::WaitUntil(settled));
    }
    // 4099 sent: 4096 events, and 3 lost.
    EXPECT_EQ(events, kQueue);
    EXPECT_EQ(QvSnmpGetLostCount(session), static_cast<smiUINT32>(kOver));

    const std::vector<uint8_t> inform = Encode(Notification(snmpber::kInform, 99));
    // With the queue still full the inform is lost too, which makes the lost count 4.
    agent.sendTo(trapPort, inform);
    ++sent;
    ASSERT_TRUE(qvtest::WaitUntil(settled));
    EXPECT_EQ(QvSnmpGetLostCount(session), static_cast<smiUINT32>(kOver + 1));
    // The 1 ms limit still makes one recvfrom attempt of up to 20 ms.
    EXPECT_FALSE(agent.receive(nullptr, std::chrono::milliseconds(1))) << "a lost inform is not confirmed";

    {
        // Reading one PDU frees a slot; the block's end frees its handles before the inform is
        // resent.
        Received one;
        ASSERT_TRUE(one.take(session));
    }
    // The resent inform now finds room and is confirmed with request id 99.
    agent.sendTo(trapPort, inform);
    auto answer = agent.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Parse(*answer).requestId, 99);
}

namespace {

// A notification as large as a datagram may be, of tiny bindings: a few
// times its own size once decoded.
snmpber::Message HugeNotification() {
    snmpber::Message m = Notification(snmpber::kTrapV2, 0);
    // 16 bytes of slack are left, and the test asserts the result still fits.
    const size_t room = snmpber::kMaxMessageSize - Encode(m).size() - 16;
    // In BER each {1, 3} binding with a Null value takes 7 bytes: a 2-byte sequence header, a
    // 3-byte OID and a 2-byte Null.
    for (size_t i = 0; i < room / 7; ++i) m.bindings.push_back({{1, 3}, snmpber::Value::Null()});
    return m;
}

}  // namespace

// The queue is bounded in decoded bytes as well as in PDUs: huge
// notifications fill half of it and are then lost and counted, ordinary
// ones still find room, and what is read frees its share.
TEST_F(WinSnmpSession, HugeNotificationsLeaveRoomForOrdinaryOnes) {
    int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS);
    // 9 is a sentinel, so the check below proves QvSnmpGetQueued wrote both outputs.
    smiUINT32 pdus = 9, bytes = 9;
    ASSERT_EQ(QvSnmpGetQueued(session, &pdus, &bytes), SNMPAPI_SUCCESS);
    EXPECT_EQ(pdus + bytes, 0u);
    // An unknown handle fails, and the byte count may be null.
    EXPECT_EQ(QvSnmpGetQueued(0xDEAD, &pdus, nullptr), SNMPAPI_FAILURE);

    RawPeer agent;
    const std::vector<uint8_t> huge = Encode(HugeNotification());
    ASSERT_LE(huge.size(), snmpber::kMaxMessageSize);
    const std::vector<uint8_t> small = Encode(Notification(snmpber::kTrapV2, 0));
    int sent = 0, events = 0;
    auto settled = [&] {
        events += TakeEvents(window);
        return events + static_cast<int>(QvSnmpGetLostCount(session)) == sent;
    };
    // Rounds of four huge notifications, until 8 are lost or 200 rounds have passed.
    for (int round = 0; round < 200 && QvSnmpGetLostCount(session) < 8; ++round) {
        for (int i = 0; i < 4; ++i, ++sent) agent.sendTo(trapPort, huge);
        ASSERT_TRUE(qvtest::WaitUntil(settled));
    }
    ASSERT_GE(QvSnmpGetLostCount(session), 8u) << "the bytes never ran out";
    const int hugeQueued = events;
    ASSERT_EQ(QvSnmpGetQueued(session, &pdus, &bytes), SNMPAPI_SUCCESS);
    // Every event that was not lost is still queued, because none was read.
    EXPECT_EQ(pdus, static_cast<smiUINT32>(hugeQueued));
    EXPECT_LT(hugeQueued, 100);
    // The decoded bytes stay at or below 32 MiB (32 << 20), yet they are at least twice the
    // encoded size of each queued huge notification.
    EXPECT_LE(bytes, 32u << 20);
    EXPECT_GE(bytes, static_cast<smiUINT32>(hugeQueued) * huge.size() * 2) << "decoded, a tiny binding costs more";

    const smiUINT32 lost = QvSnmpGetLostCount(session);
    // 512 small notifications, in 8 batches of 64, must all find room even though huge ones are
    // queued.
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 64; ++i, ++sent) agent.sendTo(trapPort, small);
        ASSERT_TRUE(qvtest::WaitUntil(settled));
    }
    EXPECT_EQ(QvSnmpGetLostCount(session), lost) << "ordinary notifications were crowded out";
    EXPECT_EQ(events, hugeQueued + 8 * 64);

    // Reading every queued PDU must bring both counts back to 0.
    for (int i = 0; i < events; ++i) {
        Received got;
        ASSERT_TRUE(got.take(session));
    }
    ASSERT_EQ(QvSnmpGetQueued(session, &pdus, &bytes), SNMPAPI_SUCCESS);
    // Once drained, no PDU and no byte remain queued.
    EXPECT_EQ(pdus + bytes, 0u);
}
