// Number and text conversions of libconvaid.
#include "convaid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Builds the 64-bit struct with the high word first, as the cases list it.
CONVAID_WORDS64 Words(uint32_t high, uint32_t low) { return CONVAID_WORDS64{high, low}; }

struct ToTextCase {
    const char* what;
    int kind;  // 0 Uint32, 1 Int64, 2 Uint64
    uint32_t high, low;
    int radix;
    // Buffer length in chars passed to the call, terminator included.
    int length;
    BOOL ok;
    // Expected buffer contents after the call; failures still write an empty string.
    const char* text;
};

BOOL CallToText(const ToTextCase& c, char* buf) {
    CONVAID_WORDS64 w = Words(c.high, c.low);
    switch (c.kind) {
    // Only the low word feeds the 32-bit conversion.
    case 0: return Uint32ToString(c.low, c.radix, buf, c.length);
    case 1: return Int64ToString(&w, c.radix, buf, c.length);
    default: return Uint64ToString(&w, c.radix, buf, c.length);
    }
}

// Radixes 2 to 32 are accepted, with digits above 9 as capital letters (in radix 32, 31*32+10
// gives "VA"). Text longer than length - 1 keeps its leading digits, so -123 with length 3 becomes
// "-1". Int64 in hex and binary shows the two's-complement bits rather than a sign.
TEST(ConvaidNumberToText, RadixLimitsTruncationAndSigns) {
    const ToTextCase cases[] = {
        {"u32 max decimal", 0, 0, 0xFFFFFFFFu, 10, 2000, TRUE, "4294967295"},
        {"u32 max hex", 0, 0, 0xFFFFFFFFu, 16, 2000, TRUE, "FFFFFFFF"},
        {"u32 5 binary", 0, 0, 5, 2, 2000, TRUE, "101"},
        {"u32 zero", 0, 0, 0, 7, 2000, TRUE, "0"},
        {"u32 radix 32 upper", 0, 0, 31 * 32 + 10, 32, 2000, TRUE, "VA"},
        {"u32 radix 1", 0, 0, 5, 1, 2000, FALSE, ""},
        {"u32 radix 33", 0, 0, 5, 33, 2000, FALSE, ""},
        {"u32 negative radix", 0, 0, 5, -10, 2000, FALSE, ""},
        {"u32 cut to length - 1", 0, 0, 123456, 10, 4, TRUE, "123"},
        {"u32 length 1", 0, 0, 9, 10, 1, TRUE, ""},
        {"i64 -1 decimal", 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 10, 2000, TRUE, "-1"},
        {"i64 -1 hex", 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 16, 2000, TRUE, "FFFFFFFFFFFFFFFF"},
        {"i64 min decimal", 1, 0x80000000u, 0, 10, 2000, TRUE, "-9223372036854775808"},
        {"i64 min binary", 1, 0x80000000u, 0, 2, 2000, TRUE,
         "1000000000000000000000000000000000000000000000000000000000000000"},
        {"i64 2^32", 1, 1, 0, 10, 2000, TRUE, "4294967296"},
        {"i64 minus cut", 1, 0xFFFFFFFFu, 0xFFFFFF85u, 10, 3, TRUE, "-1"},
        {"i64 radix 33", 1, 0, 1, 33, 2000, FALSE, ""},
        {"u64 max decimal", 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 10, 2000, TRUE, "18446744073709551615"},
        {"u64 max radix 32", 2, 0xFFFFFFFFu, 0xFFFFFFFFu, 32, 2000, TRUE, "FVVVVVVVVVVVV"},
        {"u64 zero", 2, 0, 0, 2, 2000, TRUE, "0"},
        {"u64 radix 0", 2, 0, 1, 0, 2000, FALSE, ""},
    };
    for (const auto& c : cases) {
        // The buffer is 2000 bytes of 'x', so STREQ also proves a terminator was written.
        std::vector<char> buf(2000, 'x');
        EXPECT_EQ(CallToText(c, buf.data()), c.ok) << c.what;
        EXPECT_STREQ(buf.data(), c.text) << c.what;
    }
}

// After "42" every remaining byte up to length is zeroed, and the byte at index length is left
// alone.
TEST(ConvaidNumberToText, ShortTextZeroFillsWholeBuffer) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(Uint32ToString(42, 10, buf, 12));
    for (int i = 2; i < 12; ++i) EXPECT_EQ(buf[i], '\0') << i;
    EXPECT_EQ(buf[12], 'x');  // nothing past the given length
}

// Zero or negative length fails for all three calls without touching the buffer.
TEST(ConvaidNumberToText, LengthBelowOneWritesNothing) {
    CONVAID_WORDS64 w = Words(0, 1);
    for (int length : {0, -1}) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        EXPECT_FALSE(Uint32ToString(1, 10, buf, length));
        EXPECT_FALSE(Int64ToString(&w, 10, buf, length));
        EXPECT_FALSE(Uint64ToString(&w, 10, buf, length));
        EXPECT_EQ(buf[0], 'x');
    }
}

// Text passes only as leading blanks, digits and at most one trailing blank, space only and never
// tab. Empty or all-blank text reads as 0. Values wrap modulo 2^32, so 4294967338 = 2^32 + 42
// gives 42. A rejected text leaves the output unwritten.
TEST(ConvaidTextToNumber, Uint32Table) {
    struct Case {
        const char* text;
        BOOL ok;
        uint32_t value;
    } cases[] = {
        {"  42 ", TRUE, 42},
        {"42", TRUE, 42},
        {"", TRUE, 0},
        {"   ", TRUE, 0},
        {"0", TRUE, 0},
        {"4294967295", TRUE, 0xFFFFFFFFu},
        {"4294967296", TRUE, 0},            // wraps modulo 2^32
        {"4294967338", TRUE, 42},
        {"99999999999999999999999", TRUE, 0xF67FFFFFu},  // (10^23 - 1) mod 2^32
        {"42  ", FALSE, 0},
        {"-1", FALSE, 0},
        {"+1", FALSE, 0},
        {"\t1", FALSE, 0},
        {"1\t", FALSE, 0},
        {"4 2", FALSE, 0},
        {"0x10", FALSE, 0},
    };
    for (const auto& c : cases) {
        DWORD v = 0xDEADBEEF;
        EXPECT_EQ(StringToUint32(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : 0xDEADBEEF) << '"' << c.text << '"';
    }
}

// Both 64-bit parsers follow the same table: the decimal value wraps modulo 2^64 and is stored as
// high and low words. A result of 0, from "0", empty or blank text, or 2^64 itself, is still
// stored but reported FALSE.
TEST(ConvaidTextToNumber, SixtyFourBitTable) {
    struct Case {
        const char* text;
        BOOL ok;
        uint32_t high, low;
    } cases[] = {
        {"4294967296", TRUE, 1, 0},
        {" 18446744073709551615 ", TRUE, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"9223372036854775808", TRUE, 0x80000000u, 0},  // above INT64_MAX: the bit pattern
        {"18446744073709551617", TRUE, 0, 1},           // wraps modulo 2^64
        {"0", FALSE, 0, 0},
        {"", FALSE, 0, 0},
        {"  ", FALSE, 0, 0},
        {"18446744073709551616", FALSE, 0, 0},          // a multiple of 2^64 is 0
    };
    for (const auto& c : cases) {
        for (auto fn : {StringToInt64, StringToUint64}) {
            CONVAID_WORDS64 w = Words(7, 7);
            EXPECT_EQ(fn(c.text, &w), c.ok) << c.text;
            EXPECT_EQ(w.hipart, c.high) << c.text;
            EXPECT_EQ(w.lopart, c.low) << c.text;
        }
    }
    // Text that is not decimal leaves the output untouched.
    for (const char* bad : {"-1", "1  ", "x"}) {
        // Starting from 7:7 shows these texts fail before any store, unlike the zero cases above.
        CONVAID_WORDS64 w = Words(7, 7);
        EXPECT_FALSE(StringToInt64(bad, &w));
        EXPECT_EQ(w.hipart, 7u);
        EXPECT_EQ(w.lopart, 7u);
    }
}

// Bytes in memory order, so the network-order checks hold on either host byte order.
std::vector<uint8_t> Bytes(DWORD v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

TEST(ConvaidIpAddress, TextTable) {
    struct Case {
        const char* text;
        BOOL ok;
        bool stored;
        std::vector<uint8_t> bytes;  // memory order
    } cases[] = {
        {"10.0.0.1", TRUE, true, {10, 0, 0, 1}},
        {"192.168.1.20 ", TRUE, true, {192, 168, 1, 20}},  // one trailing blank
        {"0.0.0.0", TRUE, true, {0, 0, 0, 0}},
        {"010.0.0.011", TRUE, true, {8, 0, 0, 9}},         // octal parts
        {"255.255.255.255", FALSE, true, {255, 255, 255, 255}},
        {"1.2.3.256", FALSE, true, {255, 255, 255, 255}},
        {"1234.1.1.1", FALSE, true, {255, 255, 255, 255}},
        {"1..2.3", FALSE, true, {255, 255, 255, 255}},
        {"...", FALSE, true, {255, 255, 255, 255}},
        {"1.2.3.", FALSE, true, {255, 255, 255, 255}},
        {"08.1.1.1", FALSE, true, {255, 255, 255, 255}},   // 8 is no octal digit
        {"99999999999.1.1.1", FALSE, true, {255, 255, 255, 255}},
        {"10.0.0", FALSE, false, {}},
        {"1.2.3.4.5", FALSE, false, {}},
        {" 1.2.3.4", FALSE, false, {}},
        {"1.2.3.4  ", FALSE, false, {}},
        {"1.2. 3.4", FALSE, false, {}},
        {"1.2.3.4\t", FALSE, false, {}},
        {"0x1.2.3.4", FALSE, false, {}},
        {"", FALSE, false, {}},
    };
    for (const auto& c : cases) {
        DWORD v = 0x5A5A5A5A;
        EXPECT_EQ(StringToIpAddr(c.text, &v), c.ok) << c.text;
        if (c.stored) EXPECT_EQ(Bytes(v), c.bytes) << c.text;
        else EXPECT_EQ(v, 0x5A5A5A5Au) << c.text;
    }
}

// Fields are split at the separators shown, each read like a C integer and cut to its low eight
// bits, so -1 gives 255 and 256 gives 0. Reading ends at the first field where no number starts
// ("1 - 2" yields only 1), and TRUE needs at least one byte.
TEST(ConvaidOctets, TextTable) {
    struct Case {
        const char* text;
        int capacity;
        BOOL ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"1.3.6.1", 16, TRUE, {1, 3, 6, 1}},
        {"5..6", 16, TRUE, {5, 6}},
        {"1.2.3.4", 4, TRUE, {1, 2, 3, 4}},
        {"1.2.3.4", 3, FALSE, {}},
        {"10:20:ff", 16, TRUE, {10, 20}},
        {"0x0a 0x0b", 16, TRUE, {10, 11}},
        {"0X0A,010", 16, TRUE, {10, 8}},         // hex, then octal
        {"256 -1 +7", 16, TRUE, {0, 255, 7}},    // low eight bits
        {"1!2,3.4/5:6;7_8|9", 16, TRUE, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"  7   8  ", 16, TRUE, {7, 8}},
        {"12abc 34", 16, TRUE, {12, 34}},        // rest of a field is skipped
        {"09 5", 16, TRUE, {0, 5}},              // octal stops at 9
        {"0x 5", 16, TRUE, {0, 5}},              // "0x" alone reads as 0
        {"1 - 2", 16, TRUE, {1}},                // a lone sign is not a number
        {"18446744073709551617", 16, TRUE, {1}}, // huge: still its own low bits
        {"", 16, FALSE, {}},
        {"abc", 16, FALSE, {}},
        {"...", 16, FALSE, {}},
        {"1", 0, FALSE, {}},
        {"1", -5, FALSE, {}},
    };
    for (const auto& c : cases) {
        // A copy, since the call blanks separators in the text it is given.
        std::string text = c.text;
        std::vector<uint8_t> dest(32, 0xEE);
        INT length = 99;
        EXPECT_EQ(StringToOctets(text.data(), dest.data(), c.capacity, &length), c.ok) << c.text;
        // On failure the length comes back 0 and the destination is not written, as dest[0] stays
        // 0xEE.
        EXPECT_EQ(length, static_cast<int>(c.bytes.size())) << c.text;
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(dest[i], c.bytes[i]) << c.text << " byte " << i;
        // The byte after the last expected one stays 0xEE, so nothing is written past the result.
        EXPECT_EQ(dest[c.bytes.size()], 0xEE) << c.text;
    }
}

TEST(ConvaidOctets, SeparatorsAreBlankedInPlace) {
    char text[] = "1.2:3|x";
    BYTE dest[8];
    INT length = 0;
    EXPECT_TRUE(StringToOctets(text, dest, 8, &length));
    // Every separator turns into a blank; the x, where no number starts, is left as it was.
    EXPECT_STREQ(text, "1 2 3 x");
}

// 4096 fields fill the limit exactly; one more makes the call fail with length 0 and nothing
// written, though the buffer could hold 5000.
TEST(ConvaidOctets, AtMost4096Bytes) {
    std::string text;
    for (int i = 0; i < 4096; ++i) text += "1 ";
    std::vector<BYTE> dest(5000, 0xEE);
    INT length = 0;
    // The first call works on a copy, so text can be extended unchanged for the second.
    std::string copy = text;
    EXPECT_TRUE(StringToOctets(copy.data(), dest.data(), 5000, &length));
    EXPECT_EQ(length, 4096);

    text += "2";
    length = 7;
    std::fill(dest.begin(), dest.end(), 0xEE);
    EXPECT_FALSE(StringToOctets(text.data(), dest.data(), 5000, &length));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(dest[0], 0xEE);
}

// Truncation is toward zero (2.9 to 2, -2.9 to -2, -0.5 to 0); anything outside the 64-bit range,
// the infinities and NaN yield INT64_MIN, which is also the exact result for -2^63.
TEST(ConvaidTruncDouble, Table) {
    const LONGLONG kOut = std::numeric_limits<LONGLONG>::min();
    struct Case {
        double in;
        LONGLONG out;
    } cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {-0.5, 0},
        {0.0, 0},
        {4294967296.5, 4294967296LL},
        {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63
        {-9223372036854775808.0, kOut},                  // -2^63 itself is in range
        {9223372036854775808.0, kOut},
        {-1e19, kOut},
        {std::numeric_limits<double>::infinity(), kOut},
        {-std::numeric_limits<double>::infinity(), kOut},
        {std::nan(""), kOut},
    };
    for (const auto& c : cases) EXPECT_EQ(TruncDouble(c.in), c.out) << c.in;
}

}  // namespace
