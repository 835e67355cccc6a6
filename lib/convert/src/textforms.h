// Text checks and parsers behind the conversion exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convaid {

// Leading blanks (0x20 only), digits, at most one blank, end. Empty passes.
bool IsDecimalText(const char* text);

// Digits and dots only, one optional trailing blank as the last character,
// exactly three dots. Empty and overlong parts are left to the parser.
bool IsDottedQuadText(const char* text);

// The address of a text IsDottedQuadText accepted, read the sockets way:
// each of the four parts decimal, or octal after a leading 0, at most 255.
// Network byte order; 0xFFFFFFFF for an empty or oversized part or an 8 or
// 9 in an octal one.
uint32_t InetAddr(const char* text);

// One number in the C library's "%i" form at `p` (white space, sign, 0x / 0
// prefixes). Wraps modulo 2^64, so the low bits are the value's own. Sets
// `end` past the number; false when no number starts there.
bool ScanInteger(const char* p, uint64_t& value, const char*& end);

}  // namespace convaid
