// The browser's binding lines, start-up texts, request ids and entity reuse,
// on the WinSNMP and mibkit stand-ins (no peer needed).
#include <gtest/gtest.h>

#include <mibkit.h>
#include <winsnmp/winsnmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "memolimits.h"
#include "sessionwindow.h"
#include "snmpsession.h"

namespace treelume {
namespace {

// Fixture for tests that open sessions or entities: it starts WinSNMP before each test and cleans
// up after it, so every such test runs on a started library.
class WinSnmpStarted : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), SNMPAPI_SUCCESS); }
    void TearDown() override { SnmpCleanup(); }
};

// The value points into the caller's vector without copying, so the vector must outlive the
// returned value. Opaque, IP address and BITS values reuse the same octet layout through the
// syntax argument.
smiVALUE Octets(std::vector<smiBYTE>& bytes, smiUINT32 syntax = SNMP_SYNTAX_OCTETS) {
    smiVALUE v{};
    v.syntax = syntax;
    v.value.string = smiOCTETS{static_cast<smiUINT32>(bytes.size()), bytes.data()};
    return v;
}

// Fills the unsigned member only; the NOSUCHOBJECT and ENDOFMIBVIEW cases also use it, with 0,
// since they carry no value.
smiVALUE Number(smiUINT32 syntax, smiUINT32 n) {
    smiVALUE v{};
    v.syntax = syntax;
    v.value.uNumber = n;
    return v;
}

// One expectation: what labels a failure, value is rendered, and line is the expected text that
// follows the fixed OID prefix.
struct LineCase {
    const char* what;
    smiVALUE value;
    const char* line;   // after "1.3.6.1.2.1.1.3.0 **** "
};

using BindingLineTest = WinSnmpStarted;

// No MIB module is loaded, so the OID prints as dotted numbers. Ticks are hundredths of a second:
// 8640000 + 361 is 86400 s (1 day) plus 3.61 s. 4294967295 is 42949672.95 s, which is 497 days, 2
// h, 27 min and 52.95 s, so the count is read as unsigned.
TEST_F(BindingLineTest, EachSyntaxWithoutModules) {
    std::vector<smiBYTE> hi{72, 105}, hiNul{72, 105, 0}, empty, ip{10, 1, 2, 3}, bits{0x80};
    smiUINT32 nullSubids[] = {0, 0};
    smiVALUE nullOid{};
    nullOid.syntax = SNMP_SYNTAX_OID;
    nullOid.value.oid = smiOID{2, nullSubids};
    smiVALUE c64{};
    c64.syntax = SNMP_SYNTAX_CNTR64;
    // The high part 1 and the low part 255 each print as eight hex digits, high first:
    // 00000001.000000FF.
    c64.value.hNumber = smiCNTR64{1, 255};
    smiVALUE negative{};
    negative.syntax = SNMP_SYNTAX_INT;
    negative.value.sNumber = -5;
    const LineCase cases[] = {
        {"integer", negative, "(int, int32) -5"},
        {"counter max", Number(SNMP_SYNTAX_CNTR32, 4294967295u), "(cntr32) 4294967295"},
        {"gauge 2^31", Number(SNMP_SYNTAX_GAUGE32, 2147483648u), "(gauge32) 2147483648"},
        {"ticks, one day", Number(SNMP_SYNTAX_TIMETICKS, 8640000u + 361u), "(timeticks) 1 days 00h:00m:03s.61th"},
        {"ticks unsigned", Number(SNMP_SYNTAX_TIMETICKS, 4294967295u), "(timeticks) 497 days 02h:27m:52s.95th"},
        {"text", Octets(hi), "(octets) Hi"},
        {"NUL makes hex", Octets(hiNul), "(octets) 48.69.00 (hex)"},
        {"empty octets: two blanks", Octets(empty), "(octets)  (zero-length)"},
        {"opaque empty", Octets(empty, SNMP_SYNTAX_OPAQUE), "(opaque)  (hex)"},
        {"ip address", Octets(ip, SNMP_SYNTAX_IPADDR), "(ipaddr) 10.1.2.3"},
        {"null oid", nullOid, "(oid) (null-oid) 0.0"},
        {"counter64", c64, "(cntr64) 00000001.000000FF (hex)"},
        {"BITS: marker and two blanks", Octets(bits, SNMP_SYNTAX_BITS), " "},
        {"UInteger32", Number(SNMP_SYNTAX_UINT32, 7), " "},
        {"noSuchObject", Number(SNMP_SYNTAX_NOSUCHOBJECT, 0), "(nosuchobject) NOSUCHOBJECT"},
        {"endOfMibView", Number(SNMP_SYNTAX_ENDOFMIBVIEW, 0), "(endofmibview) ENDOFMIBVIEW"},
    };
    // The same OID serves every case, so each expected line differs only after the marker.
    smiUINT32 subids[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    smiOID oid{9, subids};
    for (const LineCase& c : cases) {
        EXPECT_EQ(BindingLine(oid, c.value), std::string("1.3.6.1.2.1.1.3.0 **** ") + c.line) << c.what;
    }
}

// The same OID prints as numbers until RFC1213-MIB is loaded and then as sysUpTime.0. An OID value
// is named the same way: the trailing 7 stays numeric after ifIndex. 100 ticks are exactly one
// second.
TEST_F(BindingLineTest, NamesFromLoadedModules) {
    smiUINT32 subids[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    smiOID oid{9, subids};
    smiVALUE ticks = Number(SNMP_SYNTAX_TIMETICKS, 100);
    EXPECT_EQ(MibName(oid), "1.3.6.1.2.1.1.3.0");
    ASSERT_TRUE(MbkLoadModule("RFC1213-MIB"));
    EXPECT_EQ(BindingLine(oid, ticks), "sysUpTime.0 **** (timeticks) 0 days 00h:00m:01s.00th");
    smiUINT32 value[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 7};
    smiVALUE oidValue{};
    oidValue.syntax = SNMP_SYNTAX_OID;
    oidValue.value.oid = smiOID{11, value};
    EXPECT_EQ(ValueText(oidValue), "ifIndex.7");
    // Unloads the module so names from it do not stay loaded for later tests.
    MbkUnloadModule("RFC1213-MIB");
}

// Room counts bytes, and the mark is counted within it, so a cut text is never longer than room.
// The last two cases pin where the cut falls: with eight 'a's the two-byte character still fits
// before the mark, with nine it would pass the room and is dropped whole rather than split.
TEST(CutToRoom, LongTextsEndWithTheMarkWithinTheirRoom) {
    const std::string mark = kCutMark;
    const std::string e9 = "\xC3\xA9";   // two bytes of one character
    struct Case {
        const char* what;
        std::string text;
        size_t room;
        std::string cut;
    };
    const Case cases[] = {
        {"fits", "abcdef", 20, "abcdef"},
        {"exactly the room", std::string(20, 'a'), 20, std::string(20, 'a')},
        {"one byte more", std::string(21, 'a'), 20, std::string(20 - mark.size(), 'a') + mark},
        {"not inside a character", std::string(9, 'a') + e9 + std::string(20, 'z'), 20, std::string(9, 'a') + mark},
        {"a character that fits whole", std::string(8, 'a') + e9 + std::string(20, 'z'), 20,
         std::string(8, 'a') + e9 + mark},
    };
    for (const Case& c : cases) EXPECT_EQ(CutToRoom(c.text, c.room), c.cut) << c.what;
}

// A 65,000-byte value: the line keeps its name and the start of the value.
TEST_F(BindingLineTest, HugeValuesAreCutToTheLineRoom) {
    // Both printable and all-zero octets are tested, because zeros switch the rendering to hex.
    // Each line is cut to exactly kLineRoom, keeps the OID and the start of the type text, and
    // ends with the mark.
    std::vector<smiBYTE> text(65000, 'x'), binary(65000, 0);
    smiUINT32 subids[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    smiOID oid{9, subids};
    // Each copied smiVALUE still points into text or binary, which stay alive for the whole loop.
    for (smiVALUE value : {Octets(text), Octets(binary), Octets(binary, SNMP_SYNTAX_OPAQUE)}) {
        const std::string line = BindingLine(oid, value);
        EXPECT_EQ(line.size(), kLineRoom);
        EXPECT_TRUE(line.starts_with("1.3.6.1.2.1.1.1.0 **** (")) << line.substr(0, 40);
        EXPECT_TRUE(line.ends_with(kCutMark));
    }
}

// Small limits: 5 lines, 40 characters, 2 lines dropped at once.
TEST(MemoDrops, FullInLinesOrCharactersDropsTheOldestFirst) {
    // Each case lists memo line lengths, including the line break, and the lines waiting to be
    // appended. In "several drops" the memo holds 40 characters; with 29 more, dropping two lines
    // leaves 20 + 29 plus breaks, still over 40, so a second block of two goes: four drops.
    const MemoLimits limits{5, 40, 2};
    struct Case {
        const char* what;
        std::vector<int64_t> memo;   // characters of each line, break included
        QStringList pending;
        int memoDrops;
        qsizetype pendingDrops;
    };
    const Case cases[] = {
        {"room for all", {4, 4}, {"abc", "abc"}, 0, 0},
        {"full in lines", {4, 4, 4, 4, 4}, {"abc"}, 2, 0},
        {"full in characters", {30, 4}, {"123456789"}, 2, 0},
        {"several drops for one long line", {10, 10, 10, 10}, {QString(29, 'x')}, 4, 0},
        {"pending lines go once the memo is empty", {4}, {"a", "b", "c", "d", "e", "f", "g"}, 1, 3},
        {"a line longer than the memo goes in alone", {4, 4}, {QString(60, 'x')}, 2, 0},
        {"empty memo", {}, {"a", "b", "c", "d", "e", "f"}, 0, 2},
    };
    for (const Case& c : cases) {
        int64_t chars = 0;
        for (int64_t n : c.memo) chars += n;
        size_t next = 0;
        // The callback hands out the oldest remaining memo line's length in order. at() throws if
        // the plan asks for more lines than the count it was given.
        const MemoDrops d = PlanMemoDrops(static_cast<int>(c.memo.size()), chars, c.pending, limits,
                                          [&] { return c.memo.at(next++); });
        EXPECT_EQ(d.memoLines, c.memoDrops) << c.what;
        EXPECT_EQ(d.pendingLines, c.pendingDrops) << c.what;
    }
}

// Known codes map to fixed texts; any other code falls back to its decimal number.
TEST(StartupTexts, KnownValuesByNameOthersByNumber) {
    EXPECT_EQ(LevelText(3), "Level 3");
    EXPECT_EQ(LevelText(9), "9");
    EXPECT_EQ(TranslateModeText(1), "UnTranslated V1");
    EXPECT_EQ(TranslateModeText(3), "3");
    EXPECT_EQ(RetransmitModeText(1), "Executing the retransmission policy");
    EXPECT_EQ(RetransmitModeText(2), "2");
}

// The id after INT32_MAX wraps to 0 instead of overflowing to a negative value. Random ids lie in
// [0, INT32_MAX), so they are never the largest.
TEST(RequestIds, WrapToZeroAfterTheLargest) {
    EXPECT_EQ(NextRequestId(5), 6);
    EXPECT_EQ(NextRequestId(INT32_MAX), 0);
    for (int i = 0; i < 100; ++i) {
        int32_t id = RandomRequestId();
        EXPECT_GE(id, 0);
        EXPECT_LT(id, INT32_MAX);
    }
}

// No fixture is used: each successful StartWinSnmp is a start that needs its own cleanup. The
// first call prints six version lines, sets translate mode 1 and reports it. The mode persists
// across starts, so the second call prints six lines with no "OK" line. The child variant prints
// nothing and opens no message box.
TEST(Startup, MainWindowPrintsAndSwitchesToV1Once) {
    std::vector<std::string> lines, boxes;
    auto print = [&](const std::string& l) { lines.push_back(l); };
    auto box = [&](const std::string& t) { boxes.push_back(t); };
    ASSERT_TRUE(StartWinSnmp(0, kMainWindowStartup, print, box));
    const std::vector<std::string> first = {
        "Initializing QV-WinSNMP module", "nMajorVersion: 2", "nMinorVersion: 0", "nLevel: Level 2",
        "nTranslateMode: Translated", "nRetransmitMode: Executing the retransmission policy",
        "SnmpSetTranslateMode OK"};
    EXPECT_EQ(lines, first);
    // Already in mode 1: no "OK" line; the silent variant prints nothing.
    lines.clear();
    ASSERT_TRUE(StartWinSnmp(0, kMainWindowStartup, print, box));
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "nTranslateMode: UnTranslated V1");
    lines.clear();
    ASSERT_TRUE(StartWinSnmp(0, kChildWindowStartup, print, box));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(boxes.empty());
    // One SnmpCleanup for each of the three successful starts above.
    for (int i = 0; i < 3; ++i) SnmpCleanup();
}

using EntityTest = WinSnmpStarted;

// The information and discovery windows keep what did not change.
TEST_F(EntityTest, OpenEntitiesRemakesOnlyWhatChanged) {
    // The window only gives SnmpOpen a handle and message; no replies are expected, so the handler
    // does nothing.
    SessionWindow window(kInfoSessionMessage, [](WPARAM, LPARAM) {});
    SnmpEntity e;
    e.window = window.Handle();
    e.session = SnmpOpen(e.window, kInfoSessionMessage);
    ASSERT_NE(e.session, 0u);
    e.agentAddress = "127.0.0.1";
    e.managerAddress = "127.0.0.2";
    e.communityText = "public";
    int reads = 0;
    PolicyReader policy = [&]() -> std::optional<EntityPolicy> {
        ++reads;
        return EntityPolicy{2, 100};
    };
    // Each entity and the context exist only after this call; the next open compares against the
    // handles kept here.
    ASSERT_TRUE(OpenEntities(e, policy));
    EXPECT_TRUE(e.open);
    const HSNMP_ENTITY agent = e.agentEntity, manager = e.managerEntity;
    const HSNMP_CONTEXT context = e.context;
    ASSERT_NE(agent, 0u);
    ASSERT_NE(context, 0u);

    // Addresses and community are unchanged, so a second open must keep all three handles as they
    // are.
    ASSERT_TRUE(OpenEntities(e, policy));
    EXPECT_EQ(e.agentEntity, agent);
    EXPECT_EQ(e.managerEntity, manager);
    EXPECT_EQ(e.context, context);

    e.agentAddress = "127.0.0.3";
    e.communityText = "other";
    // Only the agent address changed, so the manager entity is kept. The third argument supplies
    // the community text and wins over communityText.
    ASSERT_TRUE(OpenEntities(e, policy, [] { return std::string("fromfield"); }));
    EXPECT_EQ(e.managerEntity, manager);
    char text[64] = {};
    ASSERT_EQ(SnmpEntityToStr(e.agentEntity, sizeof text, text), SNMPAPI_SUCCESS);
    EXPECT_STREQ(text, "127.0.0.3");
    EXPECT_EQ(e.communityOctets, "fromfield");

    // A policy that cannot be read stops the open.
    e.open = false;
    // The manager address changes, so the open needs the policy; a reader that yields nothing
    // makes it fail and leaves open false.
    e.managerAddress = "127.0.0.9";
    EXPECT_FALSE(OpenEntities(e, [] { return std::optional<EntityPolicy>(); }));
    EXPECT_FALSE(e.open);

    const HSNMP_SESSION session = e.session;
    // OpenHandles closes only when open is set, so this first call must leave the session handle
    // untouched.
    CloseSession(e, CloseStyle::OpenHandles);
    EXPECT_EQ(e.session, session);  // not open: nothing was closed
    e.open = true;
    CloseSession(e, CloseStyle::OpenHandles);
    EXPECT_EQ(e.session, 0u);
    EXPECT_EQ(e.agentEntity, 0u);
    EXPECT_EQ(e.context, 0u);
    EXPECT_FALSE(e.open);
}

// Each octet-based syntax owns its bytes; freeing must release them, which a leak check catches,
// and mark the value NULL. A library-allocated OID is freed the same way.
TEST_F(EntityTest, FreeSnmpValueReleasesOctetsOfEverySyntaxAndMarksNull) {
    for (smiUINT32 syntax : {SNMP_SYNTAX_OCTETS, SNMP_SYNTAX_BITS, SNMP_SYNTAX_IPADDR, SNMP_SYNTAX_OPAQUE,
                             SNMP_SYNTAX_NSAPADDR}) {
        smiVALUE v{};
        v.syntax = syntax;
        v.value.string.len = 3;
        v.value.string.ptr = static_cast<smiLPBYTE>(std::malloc(3));
        FreeSnmpValue(v);   // the sanitizer build reports a leak otherwise
        EXPECT_EQ(v.syntax, static_cast<smiUINT32>(SNMP_SYNTAX_NULL));
    }
    smiVALUE oid{};
    oid.syntax = SNMP_SYNTAX_OID;
    ASSERT_NE(SnmpStrToOid("1.3.6.1", &oid.value.oid), SNMPAPI_FAILURE);
    FreeSnmpValue(oid);
    EXPECT_EQ(oid.syntax, static_cast<smiUINT32>(SNMP_SYNTAX_NULL));
}

// A default entity has no session. SetCurrentOid still parses the OID, and a failed get-next still
// uses up a request id. OpenSession fails even with a readable policy. The parsed OID is released
// at the end.
TEST_F(EntityTest, RequestsWithoutASessionAreNotSent) {
    SnmpEntity e;
    ASSERT_TRUE(SetCurrentOid(e, "1.3.6.1.2.1.1.3"));
    const int32_t before = e.lastRequestId;
    EXPECT_FALSE(SendGetNext(e));
    EXPECT_EQ(e.lastRequestId, before + 1);
    EXPECT_FALSE(OpenSession(e, [] { return std::optional<EntityPolicy>(EntityPolicy{}); }));
    ReleaseCurrentOid(e);
}

}  // namespace
}  // namespace treelume
