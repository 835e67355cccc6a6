// The calls that need no peer: set-up, OIDs, entities, contexts, PDUs and
// binding lists, and their errors.
#include "fixture.h"

#include <winsnmp/holders.h>

#include <cstdlib>

using namespace wsnmptest;

TEST(WinSnmpStartup, ReportsVersionAndModesAndCountsStartups) {
    // Before any SnmpStartup, each call fails and the last error, read with session 0, reports not
    // initialized; a clean-up with no start-up also fails.
    EXPECT_EQ(SnmpStrToOid("1.3", nullptr), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_NOT_INITIALIZED));
    EXPECT_EQ(SnmpCleanup(), SNMPAPI_FAILURE);

    // minor starts at 9, so an unwritten output cannot pass as the expected 0.
    smiUINT32 major = 0, minor = 9, level = 0, translate = 9, retransmit = 9;
    ASSERT_EQ(SnmpStartup(&major, &minor, &level, &translate, &retransmit), SNMPAPI_SUCCESS);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(level, static_cast<smiUINT32>(SNMPAPI_V2_SUPPORT));
    EXPECT_EQ(translate, static_cast<smiUINT32>(SNMPAPI_TRANSLATED));
    EXPECT_EQ(retransmit, static_cast<smiUINT32>(SNMPAPI_ON));

    EXPECT_EQ(SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1), SNMPAPI_SUCCESS);
    // Translate mode 3 and retransmit mode 2 are refused; the first failure leaves MODE_INVALID as
    // the last error.
    EXPECT_EQ(SnmpSetTranslateMode(3), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_MODE_INVALID));
    EXPECT_EQ(SnmpSetRetransmitMode(2), SNMPAPI_FAILURE);

    // A second start-up sees the mode the first one set; one clean-up each.
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, &translate, nullptr), SNMPAPI_SUCCESS);
    // Start-ups are counted: after this second one the count is 2, the two clean-ups below bring
    // it to 0, and the third clean-up has nothing left to balance.
    EXPECT_EQ(translate, static_cast<smiUINT32>(SNMPAPI_UNTRANSLATED_V1));
    EXPECT_EQ(SnmpCleanup(), SNMPAPI_SUCCESS);
    EXPECT_EQ(SnmpCleanup(), SNMPAPI_SUCCESS);
    EXPECT_EQ(SnmpCleanup(), SNMPAPI_FAILURE);

    smiVENDORINFO info;
    // With the count back at 0 the library is not started, so vendor info fails like any other
    // call.
    EXPECT_EQ(SnmpGetVendorInfo(&info), SNMPAPI_FAILURE);
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, &translate, nullptr), SNMPAPI_SUCCESS);
    // A fresh start-up after the count reached 0 reports translated again: the untranslated mode
    // set earlier did not outlive the last clean-up.
    EXPECT_EQ(translate, static_cast<smiUINT32>(SNMPAPI_TRANSLATED));
    EXPECT_EQ(SnmpGetVendorInfo(&info), SNMPAPI_SUCCESS);
    // Only a non-empty vendor name is required; its text is not pinned.
    EXPECT_STRNE(info.vendorName, "");
    EXPECT_EQ(SnmpCleanup(), SNMPAPI_SUCCESS);
}

TEST(WinSnmpStartup, OpenRefusesAWindowThatDoesNotExist) {
    // All five outputs may be null. This test has no fixture, so it cleans up itself.
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS);
    // The handle is built from a number no window was created with. SnmpOpen signals failure as a
    // zero session handle and sets HWND_INVALID.
    EXPECT_EQ(SnmpOpen(QV_U32_TO_HWND(0x7fff1234), kMsg), 0u);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_HWND_INVALID));
    // A null window is refused the same way; its error code is not checked.
    EXPECT_EQ(SnmpOpen(nullptr, kMsg), 0u);
    SnmpCleanup();
}

using WinSnmpOid = WinSnmp;

// Each text either parses and prints back as `back`, or fails with OID_INVALID. A leading dot is
// dropped. 4294967295 is the largest 32-bit sub-identifier, so 4294967296 overflows and is
// refused. Empty parts, a trailing dot, letters, names, signs and spaces are all refused.
TEST_F(WinSnmpOid, TextToOidAndBack) {
    struct Case {
        const char* text;
        const char* back;   // null: refused
    } cases[] = {
        {"1.3.6.1.4.1.32473", "1.3.6.1.4.1.32473"},
        {".1.3.6", "1.3.6"},
        {"0", "0"},
        {"4294967295.0", "4294967295.0"},
        {"", nullptr},
        {".", nullptr},
        {"1..3", nullptr},
        {"1.3.", nullptr},
        {"1.3.a", nullptr},
        {"sysName", nullptr},
        {"1.-3", nullptr},
        {"4294967296", nullptr},
        {"1 .3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        smiOID oid{};
        SNMPAPI_STATUS r = SnmpStrToOid(c.text, &oid);
        if (!c.back) {
            EXPECT_EQ(r, SNMPAPI_FAILURE);
            EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_OID_INVALID));
            continue;
        }
        // On success SnmpStrToOid returns the count of sub-identifiers, which equals oid.len. For
        // example, "1.3.6.1.4.1.32473" returns 7.
        ASSERT_EQ(r, oid.len);
        char buf[64];
        EXPECT_NE(SnmpOidToStr(&oid, sizeof buf, buf), SNMPAPI_FAILURE);
        EXPECT_STREQ(buf, c.back);
        EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid), SNMPAPI_SUCCESS);
        // Freeing the descriptor nulls its ptr, so the same struct can be reused for the next
        // case.
        EXPECT_EQ(oid.ptr, nullptr);
    }

    // The longest OID parses; one more sub-identifier does not.
    std::string longest = "1";
    // "1" plus MAXOBJIDSIZE-1 copies of ".1" gives exactly MAXOBJIDSIZE sub-identifiers.
    for (int i = 1; i < MAXOBJIDSIZE; ++i) longest += ".1";
    smiOID oid{};
    EXPECT_EQ(SnmpStrToOid(longest.c_str(), &oid), static_cast<SNMPAPI_STATUS>(MAXOBJIDSIZE));
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
    // One extra ".1" goes past the limit, so the parse fails.
    EXPECT_EQ(SnmpStrToOid((longest + ".1").c_str(), &oid), SNMPAPI_FAILURE);

    // Too small a buffer: failure, with the text cut and terminated.
    ASSERT_NE(SnmpStrToOid("1.3.6.1.2.1", &oid), SNMPAPI_FAILURE);
    // "1.3.6.1.2.1" needs 12 bytes with its terminator. Six bytes hold five characters plus NUL,
    // giving "1.3.6", and the call reports OUTPUT_TRUNCATED.
    char small[6];
    EXPECT_EQ(SnmpOidToStr(&oid, sizeof small, small), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_OUTPUT_TRUNCATED));
    EXPECT_STREQ(small, "1.3.6");
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
}

// The comparison result comes back through r as -1, 0 or 1. A maxlen of 0 compares whole OIDs;
// otherwise only the first maxlen sub-identifiers count. A and B differ only in the fifth
// sub-identifier (2 vs 4), so at maxlen 4 they are equal. C is a prefix of A, so it sorts first
// unless maxlen is 3. An empty OID sorts before any other, and two empty OIDs are equal.
TEST_F(WinSnmpOid, CopyCompareAndFree) {
    smiUINT32 a[] = {1, 3, 6, 1, 2};
    smiUINT32 b[] = {1, 3, 6, 1, 4};
    smiUINT32 c[] = {1, 3, 6};
    smiOID A{5, a}, B{5, b}, C{3, c}, Empty{0, nullptr};
    struct Case {
        smiOID x, y;
        smiUINT32 maxlen;
        int want;
    } cases[] = {
        {A, B, 0, -1}, {B, A, 0, 1}, {A, A, 0, 0}, {C, A, 0, -1}, {A, C, 0, 1},
        {A, B, 4, 0}, {A, C, 3, 0}, {Empty, C, 0, -1}, {Empty, Empty, 0, 0},
    };
    for (const auto& k : cases) {
        // r starts at 99 so that a result the call never wrote fails every case.
        smiINT r = 99;
        ASSERT_EQ(SnmpOidCompare(&k.x, &k.y, k.maxlen, &r), SNMPAPI_SUCCESS);
        EXPECT_EQ(r, k.want) << k.x.len << " vs " << k.y.len << " max " << k.maxlen;
    }
    smiINT r = 0;
    // A maxlen above MAXOBJIDSIZE is refused with SIZE_INVALID, even though A and B are short.
    EXPECT_EQ(SnmpOidCompare(&A, &B, MAXOBJIDSIZE + 1, &r), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_SIZE_INVALID));

    smiOID copy{};
    ASSERT_EQ(SnmpOidCopy(&A, &copy), SNMPAPI_SUCCESS);
    ASSERT_EQ(copy.len, 5u);
    // The copy gets its own array: its pointer differs from a while its contents match. It must be
    // freed with the OID syntax.
    EXPECT_NE(copy.ptr, a);
    EXPECT_EQ(copy.ptr[4], 2u);
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OID, &copy), SNMPAPI_SUCCESS);

    // copy was already freed above. Naming a non-OID syntax fails with SYNTAX_INVALID, and a null
    // descriptor pointer also fails.
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_INT, &copy), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_SYNTAX_INVALID));
    EXPECT_EQ(SnmpFreeDescriptor(SNMP_SYNTAX_OID, nullptr), SNMPAPI_FAILURE);
}

using WinSnmpEntity = WinSnmp;

TEST_F(WinSnmpEntity, AddressesPortsVersionsAndIpx) {
    // An entity made from a dotted address in translated mode defaults to port 161, UDP and
    // version v2c. It prints back as the same address.
    HSNMP_ENTITY any = Entity("0.0.0.0");
    smiUINT32 port = 0, transport = 0, version = 0;
    ASSERT_EQ(SnmpGetEntityPort(any, &port), SNMPAPI_SUCCESS);
    EXPECT_EQ(port, 161u);
    ASSERT_EQ(SnmpGetEntityTransport(any, &transport), SNMPAPI_SUCCESS);
    EXPECT_EQ(transport, static_cast<smiUINT32>(SNMPAPI_TRANSPORT_UDP));
    ASSERT_EQ(QvSnmpGetEntityVersion(any, &version), SNMPAPI_SUCCESS);
    EXPECT_EQ(version, static_cast<smiUINT32>(SNMPAPI_VERSION_V2C));
    char text[30];
    ASSERT_EQ(SnmpEntityToStr(any, sizeof text, text), SNMPAPI_SUCCESS);
    EXPECT_STREQ(text, "0.0.0.0");

    EXPECT_EQ(SnmpSetPort(any, 16100), SNMPAPI_SUCCESS);
    SnmpGetEntityPort(any, &port);
    EXPECT_EQ(port, 16100u);
    // 70000 does not fit a 16-bit port, so it is refused.
    EXPECT_EQ(SnmpSetPort(any, 70000), SNMPAPI_FAILURE);

    {
        // While the variable is set, an entity created in this block takes 17777 as its port
        // instead of 161. The ScopedEnv holder ends with the block.
        qvtest::ScopedEnv env("QUORVIX_SNMP_PORT", "17777");
        HSNMP_ENTITY e = Entity("127.0.0.1");
        SnmpGetEntityPort(e, &port);
        EXPECT_EQ(port, 17777u);
        char small[5];
        EXPECT_EQ(SnmpEntityToStr(e, sizeof small, small), SNMPAPI_FAILURE);
        EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_OUTPUT_TRUNCATED));
        EXPECT_EQ(SnmpFreeEntity(e), SNMPAPI_SUCCESS);
        // After the first free the handle is dead: a second free fails with ENTITY_INVALID.
        EXPECT_EQ(SnmpFreeEntity(e), SNMPAPI_FAILURE);
        EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_ENTITY_INVALID));
    }

    // The translate mode is read when an entity is created, so an entity made after switching to
    // untranslated v1 is version v1.
    ASSERT_EQ(SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1), SNMPAPI_SUCCESS);
    HSNMP_ENTITY v1 = Entity("10.0.0.1");
    QvSnmpGetEntityVersion(v1, &version);
    EXPECT_EQ(version, static_cast<smiUINT32>(SNMPAPI_VERSION_V1));

    // An address in this other form is recognised but refused as an unsupported transport. That is
    // distinct from the ENTITY_UNKNOWN given below to malformed dotted addresses, host names,
    // empty text and null.
    EXPECT_EQ(SnmpStrToEntity(session, "00000000:000000000000"), 0u);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_TL_NOT_SUPPORTED));
    const char* bads[] = {"", "300.1.1.1", "host.example", "1.2.3", nullptr};
    for (const char* bad : bads) {
        EXPECT_EQ(SnmpStrToEntity(session, bad), 0u) << (bad ? bad : "null");
        EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_ENTITY_UNKNOWN));
    }
    // session+1000 names no session, so nothing is created and the error goes to the global slot
    // read with 0.
    EXPECT_EQ(SnmpStrToEntity(session + 1000, "1.2.3.4"), 0u);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_SESSION_INVALID));
}

TEST_F(WinSnmpEntity, ContextsKeepTheirOctets) {
    // The community holds an embedded NUL and is 6 bytes long. It comes back whole, so contexts
    // are kept by length and not as C strings.
    const std::string community("pu\0lic", 6);
    HSNMP_CONTEXT c = Context(community);
    ASSERT_NE(c, 0u);
    smiOCTETS o{};
    ASSERT_EQ(SnmpContextToStr(c, &o), SNMPAPI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o.ptr), o.len), community);
    // The octets handed out by SnmpContextToStr are released through SnmpFreeDescriptor.
    SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &o);
    EXPECT_EQ(SnmpFreeContext(c), SNMPAPI_SUCCESS);
    // A freed context handle fails with CONTEXT_INVALID.
    EXPECT_EQ(SnmpContextToStr(c, &o), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_CONTEXT_INVALID));

    HSNMP_CONTEXT empty = Context("");
    ASSERT_NE(empty, 0u);
    ASSERT_EQ(SnmpContextToStr(empty, &o), SNMPAPI_SUCCESS);
    // An empty context is a valid handle, and its text comes back with length 0.
    EXPECT_EQ(o.len, 0u);
    // Null octets give a zero handle.
    EXPECT_EQ(SnmpStrToContext(session, nullptr), 0u);
}

using WinSnmpPdu = WinSnmp;

// Every syntax goes into a list and comes back out unchanged.
TEST_F(WinSnmpPdu, BindingsOfEverySyntax) {
    smiUINT32 name[] = {1, 3, 6, 1, 4, 1, 32473, 1, 0};
    smiOID oid{9, name};
    smiBYTE bytes[] = {'a', 0, 'c', 0xff};
    smiBYTE ip[] = {127, 0, 0, 1};
    smiUINT32 oidValue[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    std::vector<smiVALUE> values;
    // Each value starts zeroed. The syntax is set, then fill writes the matching union member.
    auto add = [&](smiUINT32 syntax, auto fill) {
        smiVALUE v{};
        v.syntax = syntax;
        fill(v);
        values.push_back(v);
    };
    add(SNMP_SYNTAX_INT, [](smiVALUE& v) { v.value.sNumber = -5; });
    add(SNMP_SYNTAX_BITS, [&](smiVALUE& v) { v.value.string = {1, bytes}; });
    add(SNMP_SYNTAX_OCTETS, [&](smiVALUE& v) { v.value.string = {4, bytes}; });
    // Zero-length octets with a null pointer must come back with length 0 and a null pointer, as
    // checked in the string case below.
    add(SNMP_SYNTAX_OCTETS, [&](smiVALUE& v) { v.value.string = {0, nullptr}; });
    add(SNMP_SYNTAX_NULL, [](smiVALUE&) {});
    add(SNMP_SYNTAX_OID, [&](smiVALUE& v) { v.value.oid = {10, oidValue}; });
    add(SNMP_SYNTAX_IPADDR, [&](smiVALUE& v) { v.value.string = {4, ip}; });
    add(SNMP_SYNTAX_CNTR32, [](smiVALUE& v) { v.value.uNumber = 4000000000u; });
    add(SNMP_SYNTAX_GAUGE32, [](smiVALUE& v) { v.value.uNumber = 7; });
    add(SNMP_SYNTAX_TIMETICKS, [](smiVALUE& v) { v.value.uNumber = 360000; });
    add(SNMP_SYNTAX_OPAQUE, [&](smiVALUE& v) { v.value.string = {2, bytes}; });
    add(SNMP_SYNTAX_NSAPADDR, [&](smiVALUE& v) { v.value.string = {3, bytes}; });
    add(SNMP_SYNTAX_CNTR64, [](smiVALUE& v) { v.value.hNumber = {0x12345678u, 0x9abcdef0u}; });
    add(SNMP_SYNTAX_UINT32, [](smiVALUE& v) { v.value.uNumber = 65536; });
    add(SNMP_SYNTAX_NOSUCHOBJECT, [](smiVALUE&) {});
    add(SNMP_SYNTAX_NOSUCHINSTANCE, [](smiVALUE&) {});
    add(SNMP_SYNTAX_ENDOFMIBVIEW, [](smiVALUE&) {});

    HSNMP_VBL list = SnmpCreateVbl(session, nullptr, nullptr);
    ASSERT_NE(list, 0u);
    EXPECT_EQ(SnmpCountVbl(list), 0u);
    // Index 0 appends and returns the new 1-based position, so the 17 appends return 1 through 17.
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(SnmpSetVb(list, 0, &oid, &values[i]), static_cast<SNMPAPI_STATUS>(i + 1));
    ASSERT_EQ(SnmpCountVbl(list), values.size());

    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i].syntax);
        smiOID o{};
        smiVALUE v{};
        // Bindings are numbered from 1, so value i sits at i+1; index 0 is refused further down.
        ASSERT_EQ(SnmpGetVb(list, static_cast<smiUINT32>(i + 1), &o, &v), SNMPAPI_SUCCESS);
        EXPECT_EQ(o.len, 9u);
        EXPECT_EQ(o.ptr[6], 32473u);
        ASSERT_EQ(v.syntax, values[i].syntax);
        const smiVALUE& want = values[i];
        switch (v.syntax) {
        case SNMP_SYNTAX_INT: EXPECT_EQ(v.value.sNumber, want.value.sNumber); break;
        case SNMP_SYNTAX_CNTR32: case SNMP_SYNTAX_GAUGE32: case SNMP_SYNTAX_TIMETICKS: case SNMP_SYNTAX_UINT32:
            EXPECT_EQ(v.value.uNumber, want.value.uNumber);
            break;
        case SNMP_SYNTAX_CNTR64:
            EXPECT_EQ(v.value.hNumber.hipart, want.value.hNumber.hipart);
            EXPECT_EQ(v.value.hNumber.lopart, want.value.hNumber.lopart);
            break;
        case SNMP_SYNTAX_OID:
            ASSERT_EQ(v.value.oid.len, want.value.oid.len);
            // 40 bytes is 10 sub-identifiers of 4 bytes each, the whole of oidValue.
            EXPECT_EQ(std::memcmp(v.value.oid.ptr, want.value.oid.ptr, 40), 0);
            break;
        case SNMP_SYNTAX_BITS: case SNMP_SYNTAX_OCTETS: case SNMP_SYNTAX_IPADDR: case SNMP_SYNTAX_OPAQUE:
        case SNMP_SYNTAX_NSAPADDR:
            ASSERT_EQ(v.value.string.len, want.value.string.len);
            if (want.value.string.len) EXPECT_EQ(std::memcmp(v.value.string.ptr, want.value.string.ptr, want.value.string.len), 0);
            else EXPECT_EQ(v.value.string.ptr, nullptr);
            break;
        default: break;
        }
        // Both the value and the name returned by SnmpGetVb are released before the next round.
        Received::FreeValue(v);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    }

    // Replace in place; indexes outside the list are refused.
    smiVALUE one{};
    one.syntax = SNMP_SYNTAX_INT;
    one.value.sNumber = 1;
    // A non-zero index inside the list replaces that binding: it returns the index, and the count
    // stays the same.
    EXPECT_EQ(SnmpSetVb(list, 2, &oid, &one), 2u);
    EXPECT_EQ(SnmpCountVbl(list), values.size());
    // Size+1 is past the end. Only index 0 appends, so this fails with INDEX_INVALID.
    EXPECT_EQ(SnmpSetVb(list, static_cast<smiUINT32>(values.size() + 1), &oid, &one), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_INDEX_INVALID));
    smiOID o{};
    smiVALUE v{};
    EXPECT_EQ(SnmpGetVb(list, 0, &o, &v), SNMPAPI_FAILURE);
    smiVALUE bad{};
    // A syntax the list does not know is refused with SYNTAX_INVALID.
    bad.syntax = 0x33;
    EXPECT_EQ(SnmpSetVb(list, 0, &oid, &bad), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_SYNTAX_INVALID));
    smiOID tooLong{MAXOBJIDSIZE + 1, name};
    // A name longer than MAXOBJIDSIZE is refused with OID_INVALID.
    EXPECT_EQ(SnmpSetVb(list, 0, &tooLong, &one), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_OID_INVALID));
    EXPECT_EQ(SnmpFreeVbl(list), SNMPAPI_SUCCESS);
    // After the list is freed, SnmpCountVbl returns failure and VBL_INVALID.
    EXPECT_EQ(SnmpCountVbl(list), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(0), static_cast<SNMPAPI_STATUS>(SNMPAPI_VBL_INVALID));
}

TEST_F(WinSnmpPdu, PduDataAndTrapFields) {
    smiUINT32 name[] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    smiOID oid{9, name};
    HSNMP_VBL list = SnmpCreateVbl(session, &oid, nullptr);   // one NULL binding
    ASSERT_NE(list, 0u);
    HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GETNEXT, 42, 0, 0, list);
    ASSERT_NE(pdu, 0u);
    SnmpFreeVbl(list);   // the PDU keeps its own copy

    // status and index start at 9, so the 0 read back proves the call wrote them.
    smiINT type = 0, status = 9, index = 9;
    smiINT32 id = 0;
    HSNMP_VBL got = 0;
    // got is a list handle of its own. The test frees it, and the second read gives a different
    // handle, so each read hands the caller a list to free.
    ASSERT_EQ(SnmpGetPduData(pdu, &type, &id, &status, &index, &got), SNMPAPI_SUCCESS);
    EXPECT_EQ(type, SNMP_PDU_GETNEXT);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(SnmpCountVbl(got), 1u);

    // The listener's answer: same id and list, new type and error.
    smiINT rtype = SNMP_PDU_RESPONSE, rstatus = SNMP_ERROR_NOSUCHNAME, rindex = 1;
    ASSERT_EQ(SnmpSetPduData(pdu, &rtype, &id, &rstatus, &rindex, &got), SNMPAPI_SUCCESS);
    HSNMP_VBL again = 0;
    // Passing null for an output skips that field.
    ASSERT_EQ(SnmpGetPduData(pdu, &type, nullptr, &status, &index, &again), SNMPAPI_SUCCESS);
    EXPECT_EQ(type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(status, SNMP_ERROR_NOSUCHNAME);
    EXPECT_EQ(index, 1);
    EXPECT_NE(again, got);
    SnmpFreeVbl(got);
    SnmpFreeVbl(again);

    smiINT wrong = 0x30;
    // 0x30 is not accepted as a PDU type, so the set fails with PDU_INVALID.
    EXPECT_EQ(SnmpSetPduData(pdu, &wrong, nullptr, nullptr, nullptr, nullptr), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_PDU_INVALID));
    // An unknown type gives a zero PDU. A list handle that was never created is refused with
    // VBL_INVALID.
    EXPECT_EQ(SnmpCreatePdu(session, 0x99, 1, 0, 0, 0), 0u);
    EXPECT_EQ(SnmpCreatePdu(session, SNMP_PDU_GET, 1, 0, 0, 12345), 0u);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_VBL_INVALID));

    // Request id 0 asks the library for one.
    HSNMP_PDU auto_id = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, 0);
    // Request id 0 was passed, yet the stored id is non-zero.
    ASSERT_EQ(SnmpGetPduData(auto_id, nullptr, &id, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS);
    EXPECT_NE(id, 0);

    smiUINT32 ent[] = {1, 3, 6, 1, 4};
    smiOID enterprise{5, ent};
    smiBYTE addr[] = {10, 0, 0, 1};
    smiOCTETS agent{4, addr};
    smiINT generic = 6, specific = 1;
    smiTIMETICKS stamp = 100;
    EXPECT_EQ(SnmpSetTrapFields(pdu, &enterprise, &agent, &generic, &specific, &stamp), SNMPAPI_SUCCESS);
    // The agent address must be 4 octets: the 4-octet one above is accepted and this 3-octet one
    // is refused.
    smiOCTETS badAgent{3, addr};
    EXPECT_EQ(SnmpSetTrapFields(pdu, nullptr, &badAgent, nullptr, nullptr, nullptr), SNMPAPI_FAILURE);
    // pdu+999 is not a PDU handle, so even valid fields are refused.
    EXPECT_EQ(SnmpSetTrapFields(pdu + 999, &enterprise, &agent, &generic, &specific, &stamp), SNMPAPI_FAILURE);

    EXPECT_EQ(SnmpFreePdu(pdu), SNMPAPI_SUCCESS);
    // A freed PDU handle fails the second time.
    EXPECT_EQ(SnmpFreePdu(pdu), SNMPAPI_FAILURE);
    // A handle of one kind is not taken for another.
    EXPECT_EQ(SnmpFreeVbl(auto_id), SNMPAPI_FAILURE);
}

TEST_F(WinSnmpPdu, NothingToReceiveIsNoop) {
    HSNMP_ENTITY s, d;
    HSNMP_CONTEXT c;
    HSNMP_PDU p;
    // With nothing received for the session, SnmpRecvMsg returns at once with failure and NOOP.
    EXPECT_EQ(SnmpRecvMsg(session, &s, &d, &c, &p), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<SNMPAPI_STATUS>(SNMPAPI_NOOP));
}

// Closing a session frees what it owns.
TEST_F(WinSnmpPdu, CloseFreesTheSessionsObjects) {
    HSNMP_ENTITY e = Entity("127.0.0.1");
    HSNMP_CONTEXT c = Context("public");
    HSNMP_VBL v = SnmpCreateVbl(session, nullptr, nullptr);
    HSNMP_PDU p = SnmpCreatePdu(session, SNMP_PDU_GET, 1, 0, 0, v);
    // Every object the session created becomes invalid once it closes, so each free below fails,
    // as does a second close.
    ASSERT_EQ(SnmpClose(session), SNMPAPI_SUCCESS);
    EXPECT_EQ(SnmpFreeEntity(e), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeContext(c), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeVbl(v), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreePdu(p), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpClose(session), SNMPAPI_FAILURE);
    // The handle is dead, so session is zeroed rather than left naming a closed session.
    session = 0;
}

// Each holder frees its kind once: when it goes, when out() or reset() takes
// a new one, and never after release() or a move.
TEST_F(WinSnmpPdu, HoldersFreeWhatTheyHold) {
    // The raw handles are kept outside the block so they can be checked after the holders are
    // gone.
    HSNMP_ENTITY kept = 0, moved = 0;
    HSNMP_CONTEXT context = 0;
    HSNMP_VBL list = 0;
    HSNMP_PDU pdu = 0;
    HSNMP_SESSION closed = 0;
    {
        qvsnmp::ScopedEntity a(Entity("127.0.0.1"));
        ASSERT_TRUE(a);
        moved = a.get();
        // Moving empties a, so only b frees the entity; moved must be dead after the block.
        qvsnmp::ScopedEntity b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), moved);
        qvsnmp::ScopedEntity c(Entity("127.0.0.2"));
        // release() hands the entity back unfreed. It is still valid after the block and is freed
        // by hand there.
        kept = c.release();
        qvsnmp::ScopedContext ctx(Context("public"));
        context = ctx.get();
        qvsnmp::ScopedVbl v(SnmpCreateVbl(session, nullptr, nullptr));
        list = v.get();
        qvsnmp::ScopedPdu p(SnmpCreatePdu(session, SNMP_PDU_GET, 1, 0, 0, list));
        pdu = p.get();
        *p.out() = SnmpCreatePdu(session, SNMP_PDU_GET, 2, 0, 0, list);
        EXPECT_EQ(SnmpFreePdu(pdu), SNMPAPI_FAILURE) << "out() freed the PDU it held";
        pdu = p.get();

        qvsnmp::ScopedOctets octets;
        // out() lets SnmpContextToStr fill the holder directly. reset() frees the octets and nulls
        // the pointer.
        ASSERT_EQ(SnmpContextToStr(context, octets.out()), SNMPAPI_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(octets.get().ptr), octets.get().len), "public");
        octets.reset();
        EXPECT_EQ(octets.get().ptr, nullptr);

        qvsnmp::ScopedOid oid;   // left to the holder: a leak shows under the sanitizer
        ASSERT_NE(SnmpStrToOid("1.3.6.1", oid.out()), SNMPAPI_FAILURE);
        EXPECT_EQ(oid.get().len, 4u);
        // The session holder closes its own session when the block ends. It opens with the
        // fixture's window and message.
        qvsnmp::ScopedSession own(SnmpOpen(window, kMsg));
        ASSERT_TRUE(own);
        closed = own.get();
    }
    // Each holder freed its handle at the end of the block, so every call on those handles fails.
    // Only the released entity frees successfully.
    EXPECT_EQ(SnmpClose(closed), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeEntity(moved), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeContext(context), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeVbl(list), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreePdu(pdu), SNMPAPI_FAILURE);
    EXPECT_EQ(SnmpFreeEntity(kept), SNMPAPI_SUCCESS) << "release() gave it up unfreed";
}
