#include "valuetext.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mibname.h"

using valuetext::BindingLine;
using valuetext::BrowserStyle;
using valuetext::DayWord;
using valuetext::ListenerStyle;
using valuetext::SetUtilityStyle;
using valuetext::TimeTicksText;
using valuetext::ValueText;

namespace {

// Values over storage that outlives them.
struct Values {
    // Each helper call appends its data here and returns a value that points into the new entry.
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::vector<uint32_t>> ids;

    smiVALUE Octets(uint32_t syntax, std::vector<uint8_t> b) {
        bytes.push_back(std::move(b));
        smiVALUE v{};
        v.syntax = syntax;
        v.value.string.len = static_cast<smiUINT32>(bytes.back().size());
        // Empty data gets a null pointer, so the zero-length and no-pointer paths are both
        // reached.
        v.value.string.ptr = bytes.back().empty() ? nullptr : bytes.back().data();
        return v;
    }
    smiOID Oid(std::vector<uint32_t> i) {
        ids.push_back(std::move(i));
        return smiOID{static_cast<smiUINT32>(ids.back().size()),
                      ids.back().empty() ? nullptr : ids.back().data()};
    }
    smiVALUE OidValue(std::vector<uint32_t> i) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OID;
        v.value.oid = Oid(std::move(i));
        return v;
    }
};

// Sets uNumber; the INT cases expect the same bits to read back through sNumber, as with -5.
smiVALUE Number(uint32_t syntax, uint32_t n) {
    smiVALUE v{};
    v.syntax = syntax;
    v.value.uNumber = n;
    return v;
}

smiVALUE Counter64(uint32_t hi, uint32_t lo) {
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_CNTR64;
    v.value.hNumber.hipart = hi;
    v.value.hNumber.lopart = lo;
    return v;
}

// The default style is the set utility's.
std::string Text(const smiVALUE& v, const valuetext::DisplayStyle& s = SetUtilityStyle()) {
    auto t = ValueText(v, s);
    return t ? *t : std::string("<none>");
}

// Cases cover zero, exactly one and two days, the last tick before a day, and values above 2^31,
// which stay positive. For example, 2147483648 splits into 248 days, 13 h, 13 min, 56 s and 48
// hundredths.
TEST(TimeTicksText, ShownUnsigned) {
    struct Case { uint32_t ticks; DayWord word; const char* want; } cases[] = {
        {0, DayWord::SingularForOne, "0 days 00h:00m:00s.00th"},
        {8640000, DayWord::SingularForOne, "1 day 00h:00m:00s.00th"},
        {17280000, DayWord::SingularForOne, "2 days 00h:00m:00s.00th"},
        {123456, DayWord::SingularForOne, "0 days 00h:20m:34s.56th"},
        {8639999, DayWord::SingularForOne, "0 days 23h:59m:59s.99th"},
        {2147483648u, DayWord::SingularForOne, "248 days 13h:13m:56s.48th"},
        {4294967295u, DayWord::SingularForOne, "497 days 02h:27m:52s.95th"},
        {8640000, DayWord::AlwaysDays, "1 days 00h:00m:00s.00th"},
        {4294967295u, DayWord::AlwaysDays, "497 days 02h:27m:52s.95th"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimeTicksText(c.ticks, c.word), c.want) << c.ticks;
}

TEST(ValueText, SetUtilityRule) {
    Values s;
    struct Case { smiVALUE v; std::string want; } cases[] = {
        {Number(SNMP_SYNTAX_INT, static_cast<uint32_t>(-5)), "-5"},
        {Number(SNMP_SYNTAX_INT, 2147483647u), "2147483647"},
        {Number(SNMP_SYNTAX_CNTR32, 4294967295u), "4294967295"},
        {Number(SNMP_SYNTAX_GAUGE32, 2147483648u), "2147483648"},
        {Number(SNMP_SYNTAX_TIMETICKS, 4294967295u), "497 days 02h:27m:52s.95th"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {}), "(zero-length)"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {'a', 'b', 0}), "ab"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {0, 'a'}), "00.61 (hex)"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {'a', 0, 'b'}), "61.00.62 (hex)"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {1, 2}), "\x01\x02"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {0xFF, 0x1A}), "\xFF\x1A"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {0}), ""},
        {s.Octets(SNMP_SYNTAX_OPAQUE, {}), " (hex)"},
        {s.Octets(SNMP_SYNTAX_OPAQUE, {0xAB, 0x01}), "ab.01 (hex)"},
        {s.Octets(SNMP_SYNTAX_NSAPADDR, {0x47, 0}), "47.00 (hex)"},
        {s.Octets(SNMP_SYNTAX_IPADDR, {}), ""},
        {s.Octets(SNMP_SYNTAX_IPADDR, {10, 1, 2, 255}), "10.1.2.255"},
        {s.OidValue({0, 0}), "(null-oid) 0.0"},
        {s.OidValue({0, 0, 0}), "0.0.0"},
        {s.OidValue({}), ""},
        {Counter64(1, 0), "1.0 (hex)"},
        {Counter64(0xABCDEF01u, 0xFF), "abcdef01.ff (hex)"},
        {Number(SNMP_SYNTAX_NULL, 0), "NULL"},
        {Number(SNMP_SYNTAX_NOSUCHOBJECT, 0), "NOSUCHOBJECT"},
        {Number(SNMP_SYNTAX_NOSUCHINSTANCE, 0), "NOSUCHINSTANCE"},
        {Number(SNMP_SYNTAX_ENDOFMIBVIEW, 0), "ENDOFMIBVIEW"},
        {Number(SNMP_SYNTAX_BITS, 1), "<none>"},
        {Number(SNMP_SYNTAX_UINT32, 1), "<none>"},
        {Number(77, 1), "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.v), c.want) << "syntax " << c.v.syntax;
}

TEST(ValueText, ListenerAndBrowserDifferences) {
    Values s;
    // Each row gives the listener's text, then the browser's. The browser treats a trailing NUL,
    // 127 and control bytes other than 9 to 13 as unprintable and shows the whole value as
    // uppercase hex. The listener escapes such bytes in place and keeps lowercase hex.
    struct Case { smiVALUE v; std::string listener, browser; } cases[] = {
        {s.Octets(SNMP_SYNTAX_OCTETS, {}), "(zero-length)", " (zero-length)"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {'H', 'i'}), "Hi", "Hi"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {'H', 'i', 0}), "Hi", "48.69.00 (hex)"},
        // The listener prints what any host sends: control bytes escaped.
        {s.Octets(SNMP_SYNTAX_OCTETS, {'a', '\t', '\r'}), "a\\x09\\x0d", "a\t\r"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {0, 26, 255}), "00.1a.ff (hex)", "00.1A.FF (hex)"},
        {s.Octets(SNMP_SYNTAX_OCTETS, {'a', 127}), "a\\x7f", "61.7F (hex)"},
        {s.Octets(SNMP_SYNTAX_OPAQUE, {0xAB}), "ab (hex)", "AB (hex)"},
        {Number(SNMP_SYNTAX_TIMETICKS, 8640000), "1 day 00h:00m:00s.00th",
         "1 days 00h:00m:00s.00th"},
        {Counter64(1, 255), "1.ff (hex)", "00000001.000000FF (hex)"},
        {s.OidValue({0, 0}), "(null-oid) 0.0", "(null-oid) 0.0"},
        {s.OidValue({1, 3, 4294967295u}), "1.3.4294967295", "1.3.4294967295"},
        {Number(SNMP_SYNTAX_BITS, 1), "<none>", "<none>"},
    };
    // Both styles run on every row, so a change to one shows up against the other.
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.v, ListenerStyle()), c.listener) << "syntax " << c.v.syntax;
        EXPECT_EQ(Text(c.v, BrowserStyle()), c.browser) << "syntax " << c.v.syntax;
    }
}

// A 1407-byte value turns to hex through its leading NUL; the check is that all of it is shown.
TEST(ValueText, LongOctetsAreNotCut) {
    Values s;
    std::vector<uint8_t> b(1407, 'x');
    b[0] = 0;
    std::string hex = Text(s.Octets(SNMP_SYNTAX_OCTETS, b));
    // Two digits per byte plus a dot between bytes is 1407*3-1 = 4220 characters, and " (hex)"
    // adds 6, giving 4226.
    EXPECT_EQ(hex.size(), 1407u * 3 - 1 + 6);
    // The leading NUL, then 'x' bytes, which are 0x78.
    EXPECT_EQ(hex.substr(0, 9), "00.78.78.");
    EXPECT_EQ(hex.substr(hex.size() - 8), "78 (hex)");
}

TEST(BindingLine, PartsInFixedOrderUnderEachBit) {
    Values s;
    smiOID oid = s.Oid({1, 3, 6, 1, 2, 1, 1, 3, 0});
    smiVALUE ticks = Number(SNMP_SYNTAX_TIMETICKS, 123456);
    smiVALUE abc = s.Octets(SNMP_SYNTAX_OCTETS, {'a', 0, 'b'});
    const std::string dotted = "1.3.6.1.2.1.1.3.0";
    // Each bit alone adds only its own part. 0x1D combines the dotted OID, marker, syntax word and
    // value. 0x3F adds the newline and the name form, which here repeats the dotted text because
    // nothing names the OID.
    struct Case { uint32_t options; const smiVALUE* v; std::string want; } cases[] = {
        {0, &ticks, ""},
        {FORMAT_NEWLINE, &ticks, "\n"},
        {FORMAT_OID_NUMERIC, &ticks, dotted},
        {FORMAT_OID_NAME, &ticks, dotted},   // no module loaded: plain dotted form
        {FORMAT_OID_NUMERIC | FORMAT_OID_NAME, &ticks, dotted + dotted},
        {FORMAT_MARKER, &ticks, " **** "},
        {FORMAT_SYNTAX, &ticks, "(timeticks) "},
        {FORMAT_VALUE, &ticks, "0 days 00h:20m:34s.56th"},
        {0x1D, &ticks, dotted + " **** (timeticks) 0 days 00h:20m:34s.56th"},
        {0x1D, &abc, dotted + " **** (octets) 61.00.62 (hex)"},
        {0x3F, &ticks, "\n" + dotted + dotted + " **** (timeticks) 0 days 00h:20m:34s.56th"},
    };
    for (const auto& c : cases) {
        auto line = BindingLine(oid, *c.v, c.options);
        // Stops at a withdrawn line, since the next step dereferences it.
        ASSERT_TRUE(line) << c.options;
        EXPECT_EQ(*line, c.want) << "options " << c.options;
    }
}

TEST(BindingLine, SyntaxWords) {
    // INT shows the default word "(int,int32) ", while BITS, UINT32 and 200 have no word and leave
    // only the space.
    struct Case { uint32_t syntax; const char* word; } cases[] = {
        {SNMP_SYNTAX_INT, "(int,int32) "}, {SNMP_SYNTAX_OCTETS, "(octets) "},
        {SNMP_SYNTAX_NULL, "(null) "}, {SNMP_SYNTAX_OID, "(oid) "},
        {SNMP_SYNTAX_IPADDR, "(ipaddr) "}, {SNMP_SYNTAX_CNTR32, "(cntr32) "},
        {SNMP_SYNTAX_GAUGE32, "(gauge32) "}, {SNMP_SYNTAX_TIMETICKS, "(timeticks) "},
        {SNMP_SYNTAX_OPAQUE, "(opaque) "}, {SNMP_SYNTAX_NSAPADDR, "(nsapaddr) "},
        {SNMP_SYNTAX_CNTR64, "(cntr64) "}, {SNMP_SYNTAX_NOSUCHOBJECT, "(nosuchobject) "},
        {SNMP_SYNTAX_NOSUCHINSTANCE, "(nosuchinstance) "},
        {SNMP_SYNTAX_ENDOFMIBVIEW, "(endofmibview) "},
        {SNMP_SYNTAX_BITS, " "}, {SNMP_SYNTAX_UINT32, " "}, {200, " "},
    };
    // An empty OID is enough, since only the syntax part is printed.
    smiOID none{0, nullptr};
    for (const auto& c : cases) {
        smiVALUE v = Number(c.syntax, 0);
        EXPECT_EQ(BindingLine(none, v, FORMAT_SYNTAX).value_or("<none>"), c.word) << c.syntax;
    }
    // The browser's integer word differs from the default by a space.
    EXPECT_EQ(*BindingLine(none, Number(SNMP_SYNTAX_INT, 3), 0x1C, BrowserStyle()),
              " **** (int, int32) 3");
}

TEST(BindingLine, NoValueTextSuppressesTheWholeLine) {
    Values s;
    smiOID oid = s.Oid({1, 3, 6, 1});
    smiVALUE bits = Number(SNMP_SYNTAX_BITS, 1);
    // With the value bit set, BITS has no text, so the default and listener styles withdraw the
    // whole line.
    EXPECT_FALSE(BindingLine(oid, bits, 0x1D));
    EXPECT_FALSE(BindingLine(oid, bits, FORMAT_VALUE, ListenerStyle()));
    // Without the value bit the line still stands.
    EXPECT_EQ(*BindingLine(oid, bits, 0x19), "1.3.6.1 ****  ");
    // The browser prints it anyway.
    EXPECT_EQ(*BindingLine(oid, bits, 0x1E, BrowserStyle()), "1.3.6.1 ****  ");
}

TEST(BindingLine, ListenerIgnoresTheNameBit) {
    Values s;
    smiOID oid = s.Oid({1, 3, 6, 1, 2, 1, 1, 3, 0});
    // 0x03 prints the dotted form only once, because the listener ignores the name bit; that bit
    // alone yields an empty line.
    EXPECT_EQ(*BindingLine(oid, Number(SNMP_SYNTAX_NULL, 0), 0x03, ListenerStyle()),
              "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(*BindingLine(oid, Number(SNMP_SYNTAX_NULL, 0), FORMAT_OID_NAME, ListenerStyle()), "");
}

// Node names from a fixed table, to check how the name form is put together.
std::optional<std::string> TableLookup(const smiOID& prefix, uint32_t, void* context) {
    // The context is the test's map. The prefix's sub-identifiers form the key, so the empty
    // prefix looks up the empty key.
    auto* names = static_cast<std::map<std::vector<uint32_t>, std::string>*>(context);
    std::vector<uint32_t> key(prefix.ptr, prefix.ptr + prefix.len);
    auto it = names->find(key);
    if (it == names->end()) return std::nullopt;
    return it->second;
}

TEST(MibNameForm, LongestKnownPrefixThenTheRestInDecimal) {
    std::map<std::vector<uint32_t>, std::string> names = {
        {{1, 3, 6, 1, 2, 1, 1}, "system"},
        {{1, 3, 6, 1, 2, 1, 1, 1}, "sysDescr"},
        {{1, 3, 6, 1, 4, 1, 32473, 99, 1, 9, 1, 2}, "speakerFreqDescr"},
    };
    // With shortestPrefix 1, a named prefix leads and the rest follows, and a named node alone has
    // nothing after it. An OID shorter than every named one stays dotted with prefix length 0, as
    // does the empty OID.
    struct Case { std::vector<uint32_t> oid; uint32_t shortest; std::string want; uint32_t prefix; } cases[] = {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, 1, "sysDescr.0", 8},
        {{1, 3, 6, 1, 2, 1, 1, 1}, 1, "sysDescr", 8},
        {{1, 3, 6, 1, 2, 1, 1, 9, 4294967295u}, 1, "system.9.4294967295", 7},
        {{1, 3, 6, 1, 4, 1, 32473, 99, 1, 9, 1, 2, 50}, 1, "speakerFreqDescr.50", 12},
        {{1, 3, 6, 1, 4, 1, 32473, 1}, 1, "1.3.6.1.4.1.32473.1", 0},
        {{}, 1, "", 0},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> ids = c.oid;
        smiOID oid{static_cast<smiUINT32>(ids.size()), ids.empty() ? nullptr : ids.data()};
        // Starts at 99 so that each row shows the prefix length was written, 0 included.
        uint32_t prefix = 99;
        EXPECT_EQ(valuetext::detail::ComposeMibName(oid, {c.shortest, 500}, &TableLookup, &names,
                                                    &prefix),
                  c.want);
        EXPECT_EQ(prefix, c.prefix);
    }
}

TEST(MibNameForm, EmptyPrefixIsAskedOnlyWhenTheRuleSaysSo) {
    std::map<std::vector<uint32_t>, std::string> names = {{{}, "root"}};
    std::vector<uint32_t> ids = {1, 3};
    smiOID oid{2, ids.data()};
    // With shortestPrefix 1 the search stops at length 1 and never asks the empty prefix; with 0
    // the root name leads.
    EXPECT_EQ(valuetext::detail::ComposeMibName(oid, {1, 500}, &TableLookup, &names, nullptr), "1.3");
    EXPECT_EQ(valuetext::detail::ComposeMibName(oid, {0, 500}, &TableLookup, &names, nullptr),
              "root.1.3");
}

// Three captures: a complete line returning 1, then a BITS value with no text and a null value,
// both writing nothing and returning 0.
TEST(FormatSnmpValue, WritesTheLineWithoutLineBreak) {
    Values s;
    smiOID oid = s.Oid({1, 3, 6, 1, 2, 1, 1, 1, 0});
    smiVALUE v = s.Octets(SNMP_SYNTAX_OCTETS, {'a', 0, 'b'});
    testing::internal::CaptureStdout();
    int rc = FormatSnmpValue(&oid, &v, 0x1D);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    // No newline follows the line.
    EXPECT_EQ(out, "1.3.6.1.2.1.1.1.0 **** (octets) 61.00.62 (hex)");

    smiVALUE bits = Number(SNMP_SYNTAX_BITS, 0);
    testing::internal::CaptureStdout();
    rc = FormatSnmpValue(&oid, &bits, 0x1D);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");

    testing::internal::CaptureStdout();
    rc = FormatSnmpValue(&oid, nullptr, 0x1D);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
}

}  // namespace
