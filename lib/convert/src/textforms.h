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

// Sockets-style address parse: parts in decimal, octal after a leading 0 or
// hex after 0x; a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits) or a; trailing
// white space allowed. Network byte order; 0xFFFFFFFF when unreadable.
uint32_t InetAddr(const char* text);

// One number in the C library's "%i" form at `p` (white space, sign, 0x / 0
// prefixes). Wraps modulo 2^64, so the low bits are the value's own. Sets
// `end` past the number; false when no number starts there.
bool ScanInteger(const char* p, uint64_t& value, const char*& end);

}  // namespace convaid
