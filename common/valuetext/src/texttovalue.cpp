// Command-line text to typed SNMP values.
#include "valuetext.h"

#include <stdlib.h>
#include <string.h>

namespace valuetext {
namespace {

// The C locale's white space, as the C library's readers skip it.
bool IsSpace(char c) {
    // Fixed to the C locale's six characters, so the result does not depend on the current locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result of reading one number. Magnitude keeps only the low 32 bits and overflow records any
// loss. Digits says at least one digit was read, and end points just past the last character read.
struct Scan {
    uint32_t magnitude = 0;   // modulo 2^32
    bool negative = false;
    bool digits = false;
    bool overflow = false;    // the magnitude went past 4294967295
    const char* end = nullptr;
};

// White space, an optional sign and decimal digits, accumulated in unsigned
// arithmetic so that wrapping is defined.
Scan ScanNumber(const char* p) {
    Scan s;
    while (IsSpace(*p)) ++p;
    if (*p == '+' || *p == '-') {
        s.negative = (*p == '-');
        ++p;
    }
    for (; IsDigit(*p); ++p) {
        uint32_t d = static_cast<uint32_t>(*p - '0');
        // Checked before multiplying, so the check itself never wraps. With magnitude 429496729,
        // d=5 passes because (4294967295-5)/10 is 429496729, while d=6 sets overflow.
        if (s.magnitude > (UINT32_MAX - d) / 10u) s.overflow = true;
        s.magnitude = s.magnitude * 10u + d;
        s.digits = true;
    }
    s.end = p;
    return s;
}

// Negation in unsigned arithmetic, so "-5" gives 4294967291, the bit pattern of -5.
uint32_t Signed(const Scan& s) { return s.negative ? 0u - s.magnitude : s.magnitude; }

// The number as written fits the syntax: a stored value that differed from
// the text would be reported as set.
bool FitsInt32(const Scan& s) {
    // Negative values may reach 2147483648, the magnitude of INT32_MIN; positive values stop at
    // 2147483647.
    return !s.overflow && s.magnitude <= (s.negative ? 2147483648u : 2147483647u);
}
bool FitsUint32(const Scan& s) {
    // "-0" passes because it reads as zero; any other minus sign fails.
    return !s.overflow && (!s.negative || s.magnitude == 0);
}

// Copies `n` bytes into fresh memory (none for n == 0); false without memory.
bool TakeBytes(smiOCTETS& out, const void* data, size_t n) {
    // Cleared first, so out is empty on every failure path.
    out.len = 0;
    out.ptr = nullptr;
    if (n == 0) return true;
    // The caller owns this memory and releases it with free, as FreeTextValue does.
    auto* p = static_cast<smiBYTE*>(malloc(n));
    if (!p) return false;
    memcpy(p, data, n);
    out.ptr = p;
    out.len = static_cast<smiUINT32>(n);
    return true;
}

}  // namespace

int32_t ParseInt32(const char* text) {
    if (!text) return 0;
    // Text with no digits gives 0. The result is the low 32 bits of the signed value, so
    // out-of-range text is not rejected here.
    return static_cast<int32_t>(Signed(ScanNumber(text)));
}

uint32_t ParseUint32(const char* text) {
    if (!text) return 0;
    Scan s = ScanNumber(text);
    // Overflow saturates to UINT32_MAX, while a minus sign wraps, so "-1" also gives 4294967295.
    if (s.overflow) return UINT32_MAX;
    return Signed(s);
}

// Fails on null text, on a part with no digits (so empty text or ".." fail) and when more than
// maxCount numbers appear. A single trailing dot is accepted. Anything between a number's digits
// and the next dot is passed over.
bool ReadDottedNumbers(const char* text, size_t maxCount, std::vector<uint32_t>& out) {
    out.clear();
    if (!text) return false;
    const char* p = text;
    for (;;) {
        Scan s = ScanNumber(p);
        if (!s.digits) return false;
        if (out.size() == maxCount) return false;
        out.push_back(Signed(s));
        const char* dot = strchr(s.end, '.');
        if (!dot || dot[1] == '\0') return true;
        p = dot + 1;
    }
}

}  // namespace valuetext

// Stores the parsed value even when it reports failure, and returns 1 only when the text fits the
// syntax. Memory taken for OCTETS, OID, IPADDR and OPAQUE is the caller's to release with
// FreeTextValue.
int TextToValue(smiVALUE* value, const char* text) {
    using namespace valuetext;
    if (!value) return 0;
    if (!text) text = "";
    switch (value->syntax) {
    case SNMP_SYNTAX_INT:
        value->value.sNumber = ParseInt32(text);
        // The text is scanned a second time for the range check; the value stored above is kept
        // either way.
        return FitsInt32(ScanNumber(text)) ? 1 : 0;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        value->value.uNumber = ParseUint32(text);
        return FitsUint32(ScanNumber(text)) ? 1 : 0;
    case SNMP_SYNTAX_OCTETS:
        // Copies the characters without a terminating NUL. Empty text leaves a null pointer with
        // length 0 and still succeeds.
        return TakeBytes(value->value.string, text, strlen(text)) ? 1 : 0;
    case SNMP_SYNTAX_NULL:
        memset(&value->value, 0, sizeof value->value);
        return 1;
    case SNMP_SYNTAX_NSAPADDR:
        value->value.string.len = 0;
        value->value.string.ptr = nullptr;
        return 1;
    case SNMP_SYNTAX_OID: {
        value->value.oid.len = 0;
        value->value.oid.ptr = nullptr;
        std::vector<uint32_t> ids;
        // Reads up to kMaxOidTextNumbers numbers; the OID stays empty on any failure.
        if (!ReadDottedNumbers(text, kMaxOidTextNumbers, ids)) return 0;
        auto* p = static_cast<smiUINT32*>(malloc(ids.size() * sizeof(smiUINT32)));
        if (!p) return 0;
        memcpy(p, ids.data(), ids.size() * sizeof(smiUINT32));
        value->value.oid.ptr = p;
        value->value.oid.len = static_cast<smiUINT32>(ids.size());
        return 1;
    }
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE: {
        value->value.string.len = 0;
        value->value.string.ptr = nullptr;
        std::vector<uint32_t> nums;
        // Exactly four numbers are needed; the list reader itself already fails past four.
        if (!ReadDottedNumbers(text, 4, nums) || nums.size() != 4) return 0;
        smiBYTE bytes[4];
        // Only the low byte of each number is kept, so 256 becomes 0.
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<smiBYTE>(nums[i] & 0xFFu);
        return TakeBytes(value->value.string, bytes, sizeof bytes) ? 1 : 0;
    }
    default:
        return 0;
    }
}

// Frees memory only for the syntaxes that carry a pointer, and resets them to empty. A second call
// therefore passes null to free.
void FreeTextValue(smiVALUE* value) {
    if (!value) return;
    switch (value->syntax) {
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        free(value->value.string.ptr);
        value->value.string.ptr = nullptr;
        value->value.string.len = 0;
        break;
    case SNMP_SYNTAX_OID:
        free(value->value.oid.ptr);
        value->value.oid.ptr = nullptr;
        value->value.oid.len = 0;
        break;
    default:
        break;
    }
}
