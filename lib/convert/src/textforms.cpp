/*
 * Shape checks and parsers over NUL-terminated text for decimal numbers, dotted IPv4 addresses and
 * C-style integers, none of which allocate. InetAddr expects text that already passed
 * IsDottedQuadText: it reads four parts without looking for the end of the text after the fourth.
 * ScanInteger reports where it stopped, so a caller can walk a list of numbers.
 */
#include "textforms.h"

namespace convaid {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any non-digit maps to 99, above every base used here, so each digit loop stops on it.
    return 99;
}

}  // namespace

bool IsDecimalText(const char* text) {
    const char* p = text;
    while (*p == ' ') ++p;
    while (IsDigit(*p)) ++p;
    // One trailing blank only: "42 " passes, while "42  " stops on the second blank and fails.
    if (*p == ' ') ++p;
    return *p == '\0';
}

bool IsDottedQuadText(const char* text) {
    if (*text == '\0') return false;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (++dots > 3) return false;
        } else if (*p == ' ') {
            if (p[1] != '\0') return false;
        } else if (!IsDigit(*p)) {
            return false;
        }
    }
    return dots == 3;
}

uint32_t InetAddr(const char* text) {
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    uint32_t host = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (!IsDigit(*p)) return kNone;   // an empty part
        // A leading 0 makes the part octal, so "011" reads as 9 and "08" fails on the 8.
        const unsigned base = *p == '0' ? 8 : 10;
        unsigned v = 0;
        for (; IsDigit(*p); ++p) {
            const unsigned d = static_cast<unsigned>(*p - '0');
            if (d >= base) return kNone;   // 8 or 9 in octal
            v = v * base + d;
            // Checked after each digit, so "1234" fails as soon as v reaches 1234, long before it
            // could overflow.
            if (v > 0xFF) return kNone;
        }
        host = host << 8 | v;
        if (*p == '.') ++p;
    }
    // Network order: the first part in the lowest-addressed byte.
    uint32_t out = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&out);
    bytes[0] = static_cast<unsigned char>(host >> 24);
    bytes[1] = static_cast<unsigned char>(host >> 16);
    bytes[2] = static_cast<unsigned char>(host >> 8);
    bytes[3] = static_cast<unsigned char>(host);
    return out;
}

bool ScanInteger(const char* p, uint64_t& value, const char*& end) {
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    unsigned base = 10;
    const char* digits = p;
    if (*p == '0') {
        base = 8;
        // "0x" counts only when a hex digit follows; otherwise base 8 reads the 0 alone and stops
        // at the x, so "0x 5" gives 0 with end at the x.
        if ((p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
            base = 16;
            digits = p + 2;
        }
    }
    uint64_t v = 0;
    const char* q = digits;
    while (DigitValue(*q) < static_cast<int>(base)) {
        v = v * base + static_cast<unsigned>(DigitValue(*q));
        ++q;
    }
    // A lone sign or a non-digit start fails here, and value and end are then left unwritten.
    if (q == digits) return false;
    // Negation wraps modulo 2^64, so "-1" gives 2^64 - 1, whose low byte is 255.
    value = negative ? 0 - v : v;
    end = q;
    return true;
}

}  // namespace convaid
