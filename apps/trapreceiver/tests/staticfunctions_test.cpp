// The binding text and tree routines against the standard modules.
#include "fixture.h"

#include "StaticFunctions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTreeWidget>

#include <cstring>

namespace {

class StaticFunctionsTest : public ::testing::Test {
protected:
    // This runs once for the suite. A module that is already loaded counts as success, so it does
    // not matter which suite loaded it first in the process.
    static void SetUpTestSuite() {
        pealixtest::TestApp();
        ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS);
        for (const char* m : {"RFC1213-MIB", "SNMPv2-MIB", "IF-MIB", "QUORVIX-TEST-V1-MIB"})
            ASSERT_TRUE(MbkLoadModule(m) || MbkGetLastError() == MBK_ERR_ALREADY_LOADED) << m;
    }
    static void TearDownTestSuite() { SnmpCleanup(); }
};

// strtoul moves p past each number and a following dot is skipped, so "1.3.6" gives {1, 3, 6} and
// "" gives an empty vector. The input must hold only digits and dots.
std::vector<smiUINT32> Subids(const char* dotted) {
    std::vector<smiUINT32> out;
    for (const char* p = dotted; *p;) {
        out.push_back(static_cast<smiUINT32>(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == '.') ++p;
    }
    return out;
}

// Each row gives one FormatVarBind input, the binding's OID and value, followed by the name,
// syntax word, value text and kind it must produce.
struct Case {
    const char* oid;
    smiUINT32 syntax;
    std::vector<uint8_t> bytes;   // octets, or unused
    int64_t number;               // numbers; Counter64: high word << 32 | low word
    const char* oidValue;         // OID values
    const char* name;
    const char* word;
    const char* text;
    int32_t kind;
};

TEST_F(StaticFunctionsTest, FormatVarBindTexts) {
    const std::vector<uint8_t> none;
    // 8640000 ticks are 86400 s, which is one day. 4294967295 ticks are 42949672.95 s, which is
    // 497 days (42940800 s) plus 8872.95 s, giving 02h:27m:52s.95th. Octets holding a zero byte
    // print as hex, while tab, CR and LF stay text. An enum value without a label, such as 99,
    // prints bare.
    const Case cases[] = {
        {"1.3.6.1.2.1.2.2.1.2.3", SNMP_SYNTAX_OCTETS, {'a', 'b', 'c'}, 0, nullptr, "ifDescr.3", "octets", "abc", 3},
        {"1.3.6.1.2.1.1.1.0", SNMP_SYNTAX_OCTETS, {'a', 'b', 'c', 0}, 0, nullptr, "sysDescr.0", "octets",
         "61.62.63.00 (hex)", 2},
        {"1.3.6.1.2.1.1.1.0", SNMP_SYNTAX_OCTETS, {0}, 0, nullptr, "sysDescr.0", "octets", "00 (hex)", 2},
        {"1.3.6.1.2.1.1.1.0", SNMP_SYNTAX_OCTETS, {0, 26, 255}, 0, nullptr, "sysDescr.0", "octets", "00.1A.FF (hex)", 2},
        {"1.3.6.1.2.1.1.1.0", SNMP_SYNTAX_OCTETS, {}, 0, nullptr, "sysDescr.0", "octets", "(zero-length)", 2},
        {"1.3.6.1.2.1.1.1.0", SNMP_SYNTAX_OCTETS, {'a', '\t', 'b', '\r', '\n'}, 0, nullptr, "sysDescr.0", "octets",
         "a\tb\r\n", 2},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_OPAQUE, {}, 0, nullptr, "quorvix.9", "opaque", " (hex)", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_NSAPADDR, {0xAB, 1}, 0, nullptr, "quorvix.9", "nsapaddr",
         "AB.01 (hex)", 1},
        {"1.3.6.1.2.1.1.3.0", SNMP_SYNTAX_TIMETICKS, {}, 8640000, nullptr, "sysUpTime.0", "timeticks",
         "1 days 00h:00m:00s.00th", 2},
        {"1.3.6.1.2.1.1.3.0", SNMP_SYNTAX_TIMETICKS, {}, 4294967295, nullptr, "sysUpTime.0", "timeticks",
         "497 days 02h:27m:52s.95th", 2},
        {"1.3.6.1.2.1.2.2.1.7.1", SNMP_SYNTAX_INT, {}, 2, nullptr, "ifAdminStatus.1", "int32", "down(2)", 3},
        {"1.3.6.1.2.1.2.2.1.7.1", SNMP_SYNTAX_INT, {}, 99, nullptr, "ifAdminStatus.1", "int32", "99", 3},
        {"1.3.6.1.4.1.32473.4.1.2.0", SNMP_SYNTAX_INT, {}, 2, nullptr, "qvV1Status.0", "int32", "failed(2)", 2},
        {"1.3.6.1.4.1.32473.99", SNMP_SYNTAX_INT, {}, -5, nullptr, "quorvix.99", "int32", "-5", 1},
        {"1.3.6.1.2.1.2.2.1.10.4", SNMP_SYNTAX_CNTR32, {}, 4294967295, nullptr, "ifInOctets.4", "cntr32",
         "4294967295", 3},
        {"1.3.6.1.2.1.2.2.1.5.4", SNMP_SYNTAX_GAUGE32, {}, 100, nullptr, "ifSpeed.4", "gauge32", "100", 3},
        {"1.3.6.1.2.1.31.1.1.1.6.1", SNMP_SYNTAX_CNTR64, {}, int64_t{1} << 32, nullptr, "ifHCInOctets.1", "cntr64",
         "4294967296", 3},
        {"1.3.6.1.2.1.1.2.0", SNMP_SYNTAX_OID, {}, 0, "1.3.6.1.2.1.1.2.0", "sysObjectID.0", "oid", "sysObjectID.0", 2},
        {"1.3.6.1.2.1.1.2.0", SNMP_SYNTAX_OID, {}, 0, "", "sysObjectID.0", "oid", "(zero-length)", 2},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_IPADDR, {10, 1, 2, 3}, 0, nullptr, "quorvix.9", "ipaddr",
         "10.1.2.3", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_IPADDR, {10, 1}, 0, nullptr, "quorvix.9", "ipaddr", "10.1", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_NULL, {}, 0, nullptr, "quorvix.9", "null", "null", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_NOSUCHOBJECT, {}, 0, nullptr, "quorvix.9", "nosuchobject",
         "no such object", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_NOSUCHINSTANCE, {}, 0, nullptr, "quorvix.9", "nosuchinstance",
         "no such instance", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_ENDOFMIBVIEW, {}, 0, nullptr, "quorvix.9", "endofmibview",
         "end of mib view", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_BITS, {0x80}, 0, nullptr, "quorvix.9", "", "", 1},
        {"1.3.6.1.4.1.32473.9", SNMP_SYNTAX_UINT32, {}, 7, nullptr, "quorvix.9", "", "", 1},
        {"2.999.1", SNMP_SYNTAX_NULL, {}, 0, nullptr, "2.999.1", "null", "null", 1},
    };
    for (const auto& c : cases) {
        // The trace names the failing row, since every row shares one test.
        SCOPED_TRACE(std::string(c.oid) + " " + c.text);
        std::vector<smiUINT32> ids = Subids(c.oid);
        smiOID oid{static_cast<smiUINT32>(ids.size()), ids.data()};
        // The bytes are copied because the value's byte pointer is not const while the row is.
        std::vector<uint8_t> bytes = c.bytes;
        std::vector<smiUINT32> valueIds = c.oidValue ? Subids(c.oidValue) : std::vector<smiUINT32>{};
        smiVALUE v{};
        v.syntax = c.syntax;
        // The syntax decides which union member is filled. Empty OIDs and strings pass nullptr,
        // and Counter64 splits the number, so 1 << 32 becomes high word 1 and low word 0.
        if (c.syntax == SNMP_SYNTAX_OID) {
            v.value.oid = {static_cast<smiUINT32>(valueIds.size()), valueIds.empty() ? nullptr : valueIds.data()};
        } else if (c.syntax == SNMP_SYNTAX_CNTR64) {
            v.value.hNumber = {static_cast<smiUINT32>(c.number >> 32), static_cast<smiUINT32>(c.number)};
        } else if (c.syntax == SNMP_SYNTAX_INT) {
            v.value.sNumber = static_cast<smiINT32>(c.number);
        } else if (c.bytes.empty() && c.syntax != SNMP_SYNTAX_OCTETS && c.syntax != SNMP_SYNTAX_OPAQUE) {
            v.value.uNumber = static_cast<smiUINT32>(c.number);
        } else {
            v.value.string = {static_cast<smiUINT32>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
        }
        // The outputs start as "old" so each row proves they are overwritten. The BITS and UINT32
        // rows expect an empty word and text, not the leftovers.
        std::string name = "old", word = "old", text = "old";
        int32_t kind = 0;
        FormatVarBind(oid, v, name, word, text, kind);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(kind, c.kind);
    }
}

// Names of up to 2,000 characters and values of any length are whole.
TEST_F(StaticFunctionsTest, LongValuesAndOidsAreWhole) {
    // 60000 bytes of 0x01 print as "01" pairs joined by 59999 dots, 179999 characters in all,
    // followed by " (hex)".
    std::vector<uint8_t> bytes(60000, 0x01);
    std::vector<smiUINT32> ids(128, 4294967295u);
    // The OID 1.3 followed by 126 sub-ids of 4294967295 is named "org" plus 126 copies of
    // ".4294967295" (11 characters each), 1389 characters in all.
    ids[0] = 1;
    ids[1] = 3;
    smiOID oid{static_cast<smiUINT32>(ids.size()), ids.data()};
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = {static_cast<smiUINT32>(bytes.size()), bytes.data()};
    std::string name, word, text;
    int32_t kind = 0;
    FormatVarBind(oid, v, name, word, text, kind);
    EXPECT_EQ(text.size(), 60000u * 3 - 1 + std::strlen(" (hex)"));
    EXPECT_EQ(name.rfind("org.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::strlen("org") + 126 * std::strlen(".4294967295"));
}

TEST_F(StaticFunctionsTest, EnumLabelsAndNodeTests) {
    smiUINT32 admin[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 7};
    smiOID adminOid{10, admin};
    HMBKNODE node = MbkMapOidToNode(&adminOid);
    ASSERT_NE(node, nullptr);
    // GetEnumLabel appends to the text it is given, so "x:" with label 1 gives "x:up". A missing
    // label or a null node leaves the text unchanged.
    std::string text = "x:";
    EXPECT_TRUE(GetEnumLabel(node, 1, text));
    EXPECT_EQ(text, "x:up");
    EXPECT_FALSE(GetEnumLabel(node, 42, text));
    EXPECT_FALSE(GetEnumLabel(nullptr, 1, text));
    EXPECT_EQ(text, "x:up");
    EXPECT_TRUE(IsColumnarNode(node));
    EXPECT_FALSE(IsColumnarNode(nullptr));

    smiUINT32 upTime[] = {1, 3, 6, 1, 2, 1, 1, 3};
    smiOID upTimeOid{8, upTime};
    HMBKNODE upTimeNode = MbkMapOidToNode(&upTimeOid);
    ASSERT_NE(upTimeNode, nullptr);
    smiUINT32 inst[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    smiUINT32 notInst[] = {1, 3, 6, 1, 2, 1, 1, 3, 1};
    smiUINT32 tooLong[] = {1, 3, 6, 1, 2, 1, 1, 3, 0, 0};
    // Only the scalar's OID followed by a single 0 counts as an instance. A trailing .1, an extra
    // .0 or a null node do not.
    EXPECT_TRUE(IsScalarInstance(upTimeNode, smiOID{9, inst}));
    EXPECT_FALSE(IsScalarInstance(upTimeNode, smiOID{9, notInst}));
    EXPECT_FALSE(IsScalarInstance(upTimeNode, smiOID{10, tooLong}));
    EXPECT_FALSE(IsScalarInstance(nullptr, smiOID{9, inst}));
    EXPECT_FALSE(IsColumnarNode(upTimeNode));
}

// What SnmpGetVb hands out is freed for every syntax that holds data, BITS
// included (the sanitizer preset reports a leak otherwise).
TEST_F(StaticFunctionsTest, FreeVarBindFreesWhatGetVbGave) {
    // SnmpOpen takes a window and a message for its notifications, so the test creates a
    // message-only window for it.
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "PealixFreeTest";
    RegisterClassA(&wc);
    HWND window = CreateWindowExA(0, "PealixFreeTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    HSNMP_SESSION session = SnmpOpen(window, WM_USER);
    ASSERT_NE(session, 0u);
    smiUINT32 ids[] = {1, 3, 6, 1};
    smiOID oid{4, ids};
    uint8_t data[] = {1, 2, 3, 4};
    smiUINT32 valueIds[] = {1, 3};
    // Index 0 appends, so the list ends up with one binding per syntax, all on the same OID. INT
    // carries no pointer data.
    HSNMP_VBL vbl = SnmpCreateVbl(session, nullptr, nullptr);
    for (smiUINT32 syntax : {SNMP_SYNTAX_OCTETS, SNMP_SYNTAX_BITS, SNMP_SYNTAX_IPADDR, SNMP_SYNTAX_OPAQUE,
                             SNMP_SYNTAX_NSAPADDR, SNMP_SYNTAX_OID, SNMP_SYNTAX_INT}) {
        smiVALUE v{};
        v.syntax = syntax;
        if (syntax == SNMP_SYNTAX_OID)
            v.value.oid = {2, valueIds};
        else if (syntax != SNMP_SYNTAX_INT)
            v.value.string = {4, data};
        ASSERT_NE(SnmpSetVb(vbl, 0, &oid, &v), SNMPAPI_FAILURE) << syntax;
    }
    const SNMPAPI_STATUS n = SnmpCountVbl(vbl);
    // Binding indexes start at 1. Each result from SnmpGetVb is freed, and its pointers must come
    // back null, except for INT, which has no pointer.
    for (SNMPAPI_STATUS i = 1; i <= n; ++i) {
        smiOID name{};
        smiVALUE value{};
        ASSERT_EQ(SnmpGetVb(vbl, i, &name, &value), SNMPAPI_SUCCESS);
        FreeVarBind(&name, &value);
        EXPECT_EQ(name.ptr, nullptr);
        if (value.syntax != SNMP_SYNTAX_INT) {
            EXPECT_EQ(value.value.string.ptr, nullptr) << value.syntax;
        }
    }
    // Null arguments must be accepted without effect.
    FreeVarBind(nullptr, nullptr);
    // The list is freed before its session is closed, and the window outlives the session that
    // posts to it.
    SnmpFreeVbl(vbl);
    SnmpClose(session);
    DestroyWindow(window);
}

TEST_F(StaticFunctionsTest, TreeTextByMode) {
    QTreeWidget tree;
    auto* first = new QTreeWidgetItem(&tree, QStringList{"one"});
    auto* child = new QTreeWidgetItem(first, QStringList{"one.a"});
    new QTreeWidgetItem(child, QStringList{"one.a.i"});
    new QTreeWidgetItem(first, QStringList{"one.b"});
    auto* second = new QTreeWidgetItem(&tree, QStringList{"two"});
    new QTreeWidgetItem(second, QStringList{"two.a"});
    // Only "one" is expanded, so the displayed copy keeps one.a and one.b but drops one.a.i and
    // two.a. Each depth adds two spaces, and each line ends in CR LF.
    first->setExpanded(true);   // one.a stays collapsed

    EXPECT_EQ(TreeText(tree, kCopyFull).toStdString(),
              "one\r\n  one.a\r\n    one.a.i\r\n  one.b\r\ntwo\r\n  two.a\r\n");
    EXPECT_EQ(TreeText(tree, kCopyDisplayed).toStdString(), "one\r\n  one.a\r\n  one.b\r\ntwo\r\n");
    // Mode 7 matches neither copy mode and yields the top-level items only.
    EXPECT_EQ(TreeText(tree, 7).toStdString(), "one\r\ntwo\r\n");
    EXPECT_EQ(TreeText(QTreeWidget(), kCopyFull).toStdString(), "");

    // The clipboard receives the same text that TreeText gives for that mode.
    CopyTreeToClipboard(tree, kCopyDisplayed);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "one\r\n  one.a\r\n  one.b\r\ntwo\r\n");
}

}  // namespace
