/*
 * Pins down how TextToValue turns text into an SNMP value for each syntax: which texts it accepts,
 * what it stores, and which it refuses. Converted sets the syntax, runs the conversion and frees
 * the value when it goes out of scope, so every case cleans up even after a failed assertion. Oid
 * and Bytes copy the stored array into a vector so the tests can compare whole results. Most tests
 * walk a table of texts, checking the return code and, for accepted texts, the stored value.
 */
#include "valuetext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A converted value released at scope exit.
struct Converted {
    // Value-initialised, so the syntax is the only field set before the call, and a conversion
    // that stores nothing leaves the array lengths at zero.
    smiVALUE v{};
    int rc = 0;
    Converted(uint32_t syntax, const char* text) {
        v.syntax = syntax;
        // The syntax must be set before this call, because the result depends on it.
        rc = TextToValue(&v, text);
    }
    // Runs whether the conversion returned 1 or 0.
    ~Converted() { FreeTextValue(&v); }
    // Copies exactly len numbers starting at ptr, so a zero length gives an empty vector.
    std::vector<uint32_t> Oid() const { return {v.value.oid.ptr, v.value.oid.ptr + v.value.oid.len}; }
    std::vector<uint8_t> Bytes() const {
        return {v.value.string.ptr, v.value.string.ptr + v.value.string.len};
    }
};

TEST(TextToValue, IntegerReadsSignedAndRefusesWhatDoesNotFit) {
    // Reading skips leading white space, takes one sign, and stops at the first non-digit. So
    // "12abc" stores 12 and "1 2" stores 1. A text with no digits ("", "-", "abc") still answers 1
    // and stores 0.
    struct Case { const char* text; int32_t want; } cases[] = {
        {"42", 42}, {"  -17", -17}, {"+8", 8}, {"\t\n 5", 5},
        {"abc", 0}, {"", 0}, {"-", 0}, {"12abc", 12}, {"1 2", 1},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
    };
    for (const auto& c : cases) {
        Converted x(SNMP_SYNTAX_INT, c.text);
        EXPECT_EQ(x.rc, 1) << c.text;
        EXPECT_EQ(x.v.value.sNumber, c.want) << c.text;
    }
    // What would be stored is not what was written.
    for (const char* text : {"2147483648", "-2147483649", "4294967297", "99999999999", "99999999999999999999999"}) {
        // Only numbers beyond the 32-bit signed range answer 0, even by one: 2147483648 is
        // INT32_MAX + 1.
        Converted x(SNMP_SYNTAX_INT, text);
        EXPECT_EQ(x.rc, 0) << text;
    }
}

TEST(TextToValue, UnsignedKindsReadDecimalAndRefuseWhatDoesNotFit) {
    struct Case { const char* text; uint32_t want; } cases[] = {
        {"0", 0}, {"4294967295", 4294967295u}, {"-0", 0}, {" +7x", 7}, {"x7", 0}, {"", 0}, {"0x10", 0},
    };
    // The same table holds for all three unsigned syntaxes. Reading is decimal only, so "0x10"
    // stops at the x and stores 0, and "-0" is accepted as 0.
    for (uint32_t syntax : {SNMP_SYNTAX_CNTR32, SNMP_SYNTAX_GAUGE32, SNMP_SYNTAX_TIMETICKS}) {
        for (const auto& c : cases) {
            Converted x(syntax, c.text);
            EXPECT_EQ(x.rc, 1) << c.text;
            EXPECT_EQ(x.v.value.uNumber, c.want) << syntax << " " << c.text;
        }
        // Any negative number other than zero is refused, including "-4294967295", which would
        // wrap to 1 in 32 bits.
        for (const char* text : {"4294967296", "123456789012345", "-1", "-5", "-4294967295"}) {
            Converted x(syntax, text);
            EXPECT_EQ(x.rc, 0) << syntax << " " << text;
        }
    }
}

TEST(TextToValue, OctetStringTakesTheBytesWithoutTerminator) {
    // The stored length equals the text length, with no terminating zero counted.
    Converted some(SNMP_SYNTAX_OCTETS, "Some octets");
    ASSERT_EQ(some.rc, 1);
    std::vector<uint8_t> bytes = some.Bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Some octets");

    Converted empty(SNMP_SYNTAX_OCTETS, "");
    ASSERT_EQ(empty.rc, 1);
    EXPECT_EQ(empty.v.value.string.len, 0u);
}

TEST(TextToValue, NullAndNsapIgnoreTheText) {
    // The text is not read for these syntaxes, and the NSAP address stays empty.
    Converted null(SNMP_SYNTAX_NULL, "anything");
    EXPECT_EQ(null.rc, 1);
    Converted nsap(SNMP_SYNTAX_NSAPADDR, "1.2.3");
    EXPECT_EQ(nsap.rc, 1);
    EXPECT_EQ(nsap.v.value.string.len, 0u);
}

TEST(TextToValue, ObjectIdentifierDottedReader) {
    // Numbers wrap modulo 2^32 ("1.4294967296" gives 0, "1.-1" gives 4294967295). One trailing dot
    // is allowed, but an empty or blank-only part between dots is refused.
    struct Case { const char* text; bool ok; std::vector<uint32_t> want; } cases[] = {
        {"1.3.6.1", true, {1, 3, 6, 1}},
        {"1.3.6.1.", true, {1, 3, 6, 1}},          // a dot at the very end
        {"1.2x.3", true, {1, 2, 3}},               // junk before a dot is skipped
        {" 1. 2 .3", true, {1, 2, 3}},
        {"7", true, {7}},
        {"1.-1", true, {1, 4294967295u}},           // "%d" in 32 bits
        {"1.4294967295", true, {1, 4294967295u}},
        {"1.4294967296", true, {1, 0}},
        {"1..2", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {".1", false, {}},
        {"1.2. ", false, {}},                       // a part of white space only
        {"1.+", false, {}},
        {"abc", false, {}},
    };
    for (const auto& c : cases) {
        Converted x(SNMP_SYNTAX_OID, c.text);
        EXPECT_EQ(x.rc, c.ok ? 1 : 0) << c.text;
        if (c.ok) {
            EXPECT_EQ(x.Oid(), c.want) << c.text;
        }
    }
}

TEST(TextToValue, ObjectIdentifierOfAtMost1408Numbers) {
    std::string text = "1";
    // One leading number plus 1407 ".2" parts makes 1408 numbers. The next ".3" makes 1409, which
    // is refused.
    for (int i = 1; i < 1408; ++i) text += ".2";
    Converted most(SNMP_SYNTAX_OID, text.c_str());
    ASSERT_EQ(most.rc, 1);
    EXPECT_EQ(most.v.value.oid.len, 1408u);

    text += ".3";
    Converted tooMany(SNMP_SYNTAX_OID, text.c_str());
    EXPECT_EQ(tooMany.rc, 0);
}

TEST(TextToValue, IpAddressAndOpaqueTakeExactlyFourNumbers) {
    // Each part keeps its value modulo 256: 300 gives 44, -1 gives 255, 256 gives 0. Exactly four
    // numbers are needed. One trailing dot or junk after the fourth number is accepted, but a
    // fifth number or an empty part is refused.
    struct Case { const char* text; bool ok; std::vector<uint8_t> want; } cases[] = {
        {"10.1.2.3", true, {10, 1, 2, 3}},
        {"300.1.1.1", true, {44, 1, 1, 1}},
        {"-1.0.0.256", true, {255, 0, 0, 0}},
        {"10.1.2.3.", true, {10, 1, 2, 3}},
        {"10.1.2.3x", true, {10, 1, 2, 3}},
        {"10.1.2", false, {}},
        {"10.1.2.3.4", false, {}},
        {"10.1.2.3..", false, {}},
        {"10..2.3", false, {}},
        {"", false, {}},
        {"a.b.c.d", false, {}},
    };
    for (uint32_t syntax : {SNMP_SYNTAX_IPADDR, SNMP_SYNTAX_OPAQUE}) {
        for (const auto& c : cases) {
            Converted x(syntax, c.text);
            EXPECT_EQ(x.rc, c.ok ? 1 : 0) << syntax << " " << c.text;
            if (c.ok) {
                EXPECT_EQ(x.Bytes(), c.want) << c.text;
            }
        }
    }
}

TEST(TextToValue, SyntaxesWithoutTextFormFail) {
    // Syntaxes with no text form fail, and so do unknown codes such as 0 and 999.
    for (uint32_t syntax : {SNMP_SYNTAX_BITS, SNMP_SYNTAX_CNTR64, SNMP_SYNTAX_UINT32,
                            SNMP_SYNTAX_NOSUCHOBJECT, 0, 999}) {
        Converted x(syntax, "1");
        EXPECT_EQ(x.rc, 0) << syntax;
    }
}

TEST(TextToValue, NullArgumentsDoNotCrash) {
    // A null value or a null text answers 0, and FreeTextValue must accept a null pointer.
    EXPECT_EQ(TextToValue(nullptr, "1"), 0);
    Converted x(SNMP_SYNTAX_OID, nullptr);
    EXPECT_EQ(x.rc, 0);
    FreeTextValue(nullptr);
}

}  // namespace
