// Against net-snmp's agent and command-line tools on loopback.
#include "fixture.h"

#include <testsupport/netsnmp.h>

#include <fstream>

using namespace wsnmptest;

namespace {

// Environment for net-snmp's command-line tools, rooted in this test's temporary directory.
std::map<std::string, std::string> ToolEnv(const qvtest::TempDir& dir) { return qvtest::NetSnmpToolEnv(dir.path()); }

class WinSnmpInterop : public WinSnmp {
protected:
    // A fresh temporary directory for each test, kept alive for as long as the tools that use it.
    qvtest::TempDir dir;
};

}  // namespace

// Walks the start of the system group of snmpd with GetNext requests.
TEST_F(WinSnmpInterop, GetNextWalkAgainstSnmpd) {
    qvtest::Snmpd snmpd("rocommunity public 127.0.0.1\nsysName walkme");
    ASSERT_TRUE(snmpd.started()) << snmpd.output();
    int port = snmpd.port();

    // Entities made after this call speak SNMPv1; V2TrapToV1EntityIsTranslated relies on the same
    // mode.
    SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
    HSNMP_ENTITY agent = Entity("127.0.0.1", port);
    SnmpSetRetry(agent, 3);
    // With a unit of 10 ms (5 means 50 ms in the session tests), each attempt waits 500 ms, and
    // there are 3 retries.
    SnmpSetTimeout(agent, 50);
    HSNMP_CONTEXT ctx = Context("public");
    smiOID current{};
    ASSERT_NE(SnmpStrToOid("1.3.6.1.2.1.1", &current), SNMPAPI_FAILURE);

    // snmpd needs a moment to bind: the first request may time out.
    std::vector<std::string> names;
    std::string sysName;
    // id rises with every attempt, timed-out ones included. The 100 attempts therefore bound the
    // wait for snmpd to bind, and the loop stops once five names are in.
    for (smiINT32 id = 1; id <= 100 && names.size() < 5; ++id) {
        HSNMP_VBL vbl = SnmpCreateVbl(session, &current, nullptr);
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, id, 0, 0, vbl);
        ASSERT_EQ(SnmpSendMsg(session, 0, agent, ctx, pdu), SNMPAPI_SUCCESS);
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        auto ev = NextEvent(window);
        ASSERT_TRUE(ev);
        // A time-out names the request in lParam. The walk then resends from the same OID under
        // the next id.
        if (ev->wParam == SNMPAPI_TL_TIMEOUT) {
            EXPECT_EQ(ev->lParam, id);
            continue;
        }
        ASSERT_EQ(ev->wParam, 0u);
        Received r;
        ASSERT_TRUE(r.take(session));
        ASSERT_EQ(r.requestId, id);
        ASSERT_EQ(r.status, 0);
        smiOID name{};
        smiVALUE value{};
        ASSERT_EQ(SnmpGetVb(r.vbl, 1, &name, &value), SNMPAPI_SUCCESS);
        char text[200];
        SnmpOidToStr(&name, sizeof text, text);
        names.push_back(text);
        // Only sysName.0, which is 1.3.6.1.2.1.1.5.0, is kept, and only when it came back as an
        // octet string.
        if (names.back() == "1.3.6.1.2.1.1.5.0" && value.syntax == SNMP_SYNTAX_OCTETS)
            sysName.assign(reinterpret_cast<char*>(value.value.string.ptr), value.value.string.len);
        // The returned name becomes the next starting point. The old OID is freed first; current
        // now owns name's descriptor and frees it on the next pass or after the loop.
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &current);
        current = name;
        // Only the value is freed here, because name lives on as current.
        Received::FreeValue(value);
    }
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &current);
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(names[1], "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(names[2], "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(sysName, "walkme");
}

// snmptrap -v1, snmptrap -v2c and snmpinform reach a registered session;
// the library confirms the inform from the trap port, so snmpinform succeeds
// without the session answering it.
TEST_F(WinSnmpInterop, TrapsAndInformFromNetSnmpTools) {
    // The environment variable moves the library's trap port to a free one, so neither the tools
    // nor the test need the standard port.
    int trapPort = qvtest::FreeUdpPort();
    qvtest::ScopedEnv env("QUORVIX_SNMP_TRAP_PORT", std::to_string(trapPort).c_str());
    // No filter: every notification arriving at the trap port is posted to this session's window.
    ASSERT_EQ(SnmpRegister(session, 0, 0, 0, nullptr, SNMPAPI_ON), SNMPAPI_SUCCESS);
    const std::string to = "127.0.0.1:" + std::to_string(trapPort);
    auto env2 = ToolEnv(dir);

    // Each case gives the PDU type, entity version, snmpTrapOID.0 value and binding count the
    // session should see. The v1 trap's generic 3 (linkUp) becomes 1.3.6.1.6.3.1.1.5.4, with four
    // bindings: sysUpTime.0, snmpTrapOID.0, the one given, and snmpTrapEnterprise.0.
    struct Case {
        std::vector<std::string> argv;
        smiINT type;
        smiUINT32 version;
        const char* trapOid;
        smiUINT32 count;
    } cases[] = {
        {{"snmptrap", "-v1", "-c", "public", "-m", "", to, "1.3.6.1.4.1.32473.2", "127.0.0.1", "3", "0", "99",
          "1.3.6.1.2.1.2.2.1.1.2", "i", "2"},
         SNMP_PDU_V1TRAP, 1, "1.3.6.1.6.3.1.1.5.4", 4},
        {{"snmptrap", "-v2c", "-c", "public", "-m", "", to, "777", "1.3.6.1.4.1.32473.0.5",
          "1.3.6.1.4.1.32473.9.1", "s", "hello"},
         SNMP_PDU_TRAP, 2, "1.3.6.1.4.1.32473.0.5", 3},
        {{"snmpinform", "-v2c", "-c", "private", "-m", "", "-r", "3", "-t", "2", to, "778",
          "1.3.6.1.4.1.32473.0.6", "1.3.6.1.4.1.32473.9.2", "u", "7"},
         SNMP_PDU_INFORM, 2, "1.3.6.1.4.1.32473.0.6", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        // The tool runs as a child process while the test waits for the library's event.
        qvtest::Child tool(c.argv, env2);
        auto ev = NextEvent(window);
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->wParam, 0u);
        Received r;
        ASSERT_TRUE(r.take(session));
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.community(), c.type == SNMP_PDU_INFORM ? "private" : "public");
        smiUINT32 version = 0;
        ASSERT_EQ(QvSnmpGetEntityVersion(r.src, &version), SNMPAPI_SUCCESS);
        EXPECT_EQ(version, c.version);
        ASSERT_EQ(SnmpCountVbl(r.vbl), c.count);
        // In every case the second binding is snmpTrapOID.0, so its value is the trap identity.
        EXPECT_EQ(r.oid(2), "1.3.6.1.6.3.1.1.4.1.0");
        smiVALUE trapOid = r.value(2);
        ASSERT_EQ(trapOid.syntax, static_cast<smiUINT32>(SNMP_SYNTAX_OID));
        char text[200];
        SnmpOidToStr(&trapOid.value.oid, sizeof text, text);
        EXPECT_STREQ(text, c.trapOid);
        Received::FreeValue(trapOid);
        // For snmpinform, exit code 0 means the confirmation sent by the library reached it.
        EXPECT_EQ(tool.wait(), 0) << tool.err();
        // Retransmissions of the inform that crossed the answer are dropped
        // by the caller, not here: take whatever else arrived.
        for (int i = 0; i < 10 && NextEvent(window, std::chrono::milliseconds(50)); ++i) {
            Received extra;
            extra.take(session);
        }
    }
}

// snmpget answered by a listening entity, the way the request listener
// answers: noSuchName for the first binding.
TEST_F(WinSnmpInterop, SnmpgetAnsweredByListeningEntity) {
    int port = qvtest::FreeUdpPort();
    HSNMP_ENTITY local = Entity("0.0.0.0", port);
    ASSERT_EQ(SnmpListen(local, SNMPAPI_ON), SNMPAPI_SUCCESS);

    qvtest::Child get({"snmpget", "-v1", "-c", "public", "-m", "", "-On", "-r", "0", "-t", "5",
                       "127.0.0.1:" + std::to_string(port), "1.3.6.1.2.1.1.5.0"},
                      ToolEnv(dir));
    auto ev = NextEvent(window);
    ASSERT_TRUE(ev);
    Received r;
    // dst is expected to be the listening handle itself, so the destructor must not free it.
    r.keep = local;
    ASSERT_TRUE(r.take(session));
    EXPECT_EQ(r.dst, local);
    EXPECT_EQ(r.type, SNMP_PDU_GET);
    EXPECT_EQ(r.oid(1), "1.3.6.1.2.1.1.5.0");
    // Turns the received GET into its reply in place: same request id and bindings, errorStatus
    // noSuchName, index 1.
    smiINT type = SNMP_PDU_RESPONSE, status = SNMP_ERROR_NOSUCHNAME, index = 1;
    ASSERT_EQ(SnmpSetPduData(r.pdu, &type, &r.requestId, &status, &index, &r.vbl), SNMPAPI_SUCCESS);
    // dst and src are swapped, so the reply leaves from the listener and goes back to the tool.
    ASSERT_EQ(SnmpSendMsg(session, r.dst, r.src, r.ctx, r.pdu), SNMPAPI_SUCCESS);
    // snmpget's exit status is not checked; its output must name the error and the OID.
    get.wait();
    EXPECT_NE((get.out() + get.err()).find("(noSuchName) There is no such variable name in this MIB"),
              std::string::npos)
        << get.out() << get.err();
    EXPECT_NE((get.out() + get.err()).find("1.3.6.1.2.1.1.5.0"), std::string::npos);
}
