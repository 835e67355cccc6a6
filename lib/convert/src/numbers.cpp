// The number and text conversion exports. None keeps state.
#include "convaid.h"
#include "textforms.h"

#include <cstdint>
#include <cstring>

namespace {

// Large enough for 64 binary digits, a minus sign and the terminator.
constexpr size_t kWorkArea = 256;
// The most bytes StringToOctets reads into its local buffer before copying them out.
constexpr size_t kMaxOctets = 4096;

uint64_t Join(const CONVAID_WORDS64* v) {
    // Example: {hipart 1, lopart 2} gives 0x100000002.
    return static_cast<uint64_t>(v->hipart) << 32 | v->lopart;
}

void Split(uint64_t n, CONVAID_WORDS64* v) {
    v->hipart = static_cast<smiUINT32>(n >> 32);
    v->lopart = static_cast<smiUINT32>(n);
}

// Shared tail of the three number-to-text exports.
BOOL NumberToText(uint64_t magnitude, bool negative, INT radix, LPSTR buffer, INT length) {
    // A length below 1 returns before the buffer is touched. After this point, a bad radix leaves
    // an empty string.
    if (length < 1) return FALSE;
    buffer[0] = '\0';
    if (radix < 2 || radix > 32) return FALSE;

    // Lower-case digits cover radix 32, and the loop at the end turns them to upper case.
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    char work[kWorkArea];
    size_t pos = sizeof work;
    work[--pos] = '\0';
    // Digits are written backwards from the end of the work area. The do-while makes zero give
    // "0". For example, 255 in radix 16 gives "ff", which becomes "FF".
    do {
        work[--pos] = kDigits[magnitude % static_cast<unsigned>(radix)];
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude != 0);
    if (negative) work[--pos] = '-';

    // Copy with zero fill, then force the terminator into the last byte: a
    // long text is cut, not refused.
    const char* text = work + pos;
    size_t textLen = sizeof work - 1 - pos;
    size_t cap = static_cast<size_t>(length);
    // Example: with length 3 and the text "1234", three bytes "123" are copied, then byte 2
    // becomes the terminator, leaving "12" and still answering TRUE.
    size_t n = textLen < cap ? textLen : cap;
    std::memcpy(buffer, text, n);
    if (n < cap) std::memset(buffer + n, 0, cap - n);
    buffer[cap - 1] = '\0';

    for (char* p = buffer; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return TRUE;
}

BOOL DecimalTo64(LPCSTR text, CONVAID_WORDS64* value) {
    if (!convaid::IsDecimalText(text)) return FALSE;
    // The output is zeroed before parsing, so a text reading 0 answers FALSE with the output at
    // {0, 0}.
    Split(0, value);
    const char* p = text;
    while (*p == ' ') ++p;
    uint64_t n = 0;
    // Unsigned arithmetic wraps the number modulo 2^64 instead of refusing it.
    for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n == 0) return FALSE;
    Split(n, value);
    return TRUE;
}

}  // namespace

QV_API BOOL Uint32ToString(DWORD value, INT radix, LPSTR buffer, INT bufferLength) {
    return NumberToText(value, false, radix, buffer, bufferLength);
}

QV_API BOOL Int64ToString(const CONVAID_WORDS64* value, INT radix, LPSTR buffer, INT bufferLength) {
    uint64_t bits = Join(value);
    // Only radix 10 treats the top bit as a sign. The two's-complement negation gives the
    // magnitude, so all ones prints as "-1".
    bool negative = radix == 10 && (bits >> 63) != 0;
    return NumberToText(negative ? 0 - bits : bits, negative, radix, buffer, bufferLength);
}

QV_API BOOL Uint64ToString(const CONVAID_WORDS64* value, INT radix, LPSTR buffer, INT bufferLength) {
    return NumberToText(Join(value), false, radix, buffer, bufferLength);
}

QV_API BOOL StringToUint32(LPCSTR text, DWORD* value) {
    if (!convaid::IsDecimalText(text)) return FALSE;
    const char* p = text;
    while (*p == ' ') ++p;
    uint32_t n = 0;
    // Wraps modulo 2^32: "4294967296" stores 0 and answers TRUE.
    for (; *p >= '0' && *p <= '9'; ++p) n = n * 10u + static_cast<uint32_t>(*p - '0');
    *value = n;
    return TRUE;
}

QV_API BOOL StringToInt64(LPCSTR text, CONVAID_WORDS64* value) {
    return DecimalTo64(text, value);
}

QV_API BOOL StringToUint64(LPCSTR text, CONVAID_WORDS64* value) {
    return DecimalTo64(text, value);
}

QV_API BOOL StringToIpAddr(LPCSTR text, DWORD* address) {
    if (!convaid::IsDottedQuadText(text)) return FALSE;
    *address = convaid::InetAddr(text);
    // The address is stored even when the answer is FALSE.
    return *address != 0xFFFFFFFFu;
}

QV_API BOOL StringToOctets(LPSTR text, BYTE* destination, INT capacity, INT* length) {
    *length = 0;
    // The caller's text is rewritten in place, so it must be writable.
    for (char* p = text; *p; ++p)
        if (std::strchr("!,./:;_|", *p)) *p = ' ';

    BYTE bytes[kMaxOctets];
    size_t count = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        uint64_t v = 0;
        const char* end = nullptr;
        // An unreadable token ends the scan, and the bytes read so far are kept.
        if (!convaid::ScanInteger(p, v, end)) break;
        // One byte too many is enough to refuse: stop reading there.
        if (count == kMaxOctets) {
            // Pushing the count past the cap makes the check below refuse the whole text.
            ++count;
            break;
        }
        // Only the low eight bits are kept, so 256 gives 0 and 0x1ff gives 0xff.
        bytes[count++] = static_cast<BYTE>(v & 0xFF);
        p = end;
        while (*p && *p != ' ') ++p;
    }
    // On refusal the destination is untouched and the length stays 0.
    if (count == 0 || count > kMaxOctets || capacity < 0 || count > static_cast<size_t>(capacity))
        return FALSE;
    std::memcpy(destination, bytes, count);
    *length = static_cast<INT>(count);
    return TRUE;
}

QV_API LONGLONG TruncDouble(double value) {
    constexpr LONGLONG kOut = INT64_MIN;
    // The negated test also catches NaN.
    if (!(value >= -0x1p63 && value < 0x1p63)) return kOut;
    // The cast truncates toward zero, so -2.7 gives -2.
    return static_cast<LONGLONG>(value);
}
