// BSTR texts and their UTF-8 form, GUID texts.
#include <ole/oletypes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The 32-bit byte length sits just before the first unit, so this is valid only for pointers made
// by SysAllocStringLen.
uint32_t* Header(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it becomes 0xC0|0x03 = 0xC3,
// then 0x80|0x29 = 0xA9. Callers pass no surrogates and nothing above 0x10FFFF.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// One code point from UTF-8 at `p` (of `left` bytes); sets `used`.
char32_t DecodeUtf8(const unsigned char* p, size_t left, size_t& used) {
    used = 1;
    const unsigned char b = p[0];
    if (b < 0x80) return b;
    // The lead byte sets the number of continuation bytes. Bytes 0x80 to 0xC1 (a stray
    // continuation byte or an overlong two-byte lead) give -1.
    int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    // A sequence cut off by the end of the input gives U+FFFD with `used` still 1, so the caller
    // resumes at the next byte.
    if (extra < 0 || size_t(extra) >= left) return kReplacement;
    // Keeps the lead's payload bits: mask 0x1F for one extra byte, 0x0F for two, 0x07 for three.
    char32_t c = b & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        // A missing continuation byte consumes only the lead, so the byte that broke the sequence
        // is decoded on its own.
        if ((p[i] & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (p[i] & 0x3F);
    }
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
    // surrogates.
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return kReplacement;
    used = size_t(extra) + 1;
    return c;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT units) {
    const size_t bytes = size_t(units) * sizeof(OLECHAR);
    // Room for the length word, the units and one terminating unit.
    auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    // Stores bytes, not units: 3 units store 6.
    block[0] = uint32_t(bytes);
    BSTR s = reinterpret_cast<BSTR>(block + 1);
    if (text)
        std::memcpy(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    // Terminates the text so a BSTR also reads as zero-terminated text.
    s[units] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    UINT n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
    if (text) std::free(Header(text));
}

UINT SysStringByteLen(BSTR text) { return text ? *Header(text) : 0; }
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

BSTR QvBstrFromUtf8(const char* text, size_t bytes) {
    std::u16string units;
    // No input byte yields more than one unit (a 4-byte sequence gives 2 units), so `bytes` is
    // enough capacity.
    units.reserve(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < bytes;) {
        size_t used = 1;
        const char32_t c = DecodeUtf8(p + i, bytes - i, used);
        i += used;
        // Splits a supplementary code point into a surrogate pair. U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (c >= 0x10000) {
            units += char16_t(0xD800 + ((c - 0x10000) >> 10));
            units += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += char16_t(c);
        }
    }
    // Null when the allocation fails.
    return SysAllocStringLen(units.data(), UINT(units.size()));
}

namespace qvole {

std::string Utf8FromUtf16(const OLECHAR* text, size_t units) {
    std::string out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        char32_t c = text[i];
        // Joins a high surrogate with the low one after it. D83D DE00 becomes 0x10000 + (0x3D<<10)
        // + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8FromBstr(BSTR text) { return text ? Utf8FromUtf16(text, SysStringLen(text)) : std::string(); }

std::string GuidText(REFGUID guid) {
    char text[39];
    QvGuidToText(guid, text);
    return text;
}

}  // namespace qvole

void QvGuidToText(REFGUID g, char text[39]) {
    // 38 characters plus the zero fill exactly 39 bytes. Data4 is printed byte by byte in order.
    std::snprintf(text, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

HRESULT QvGuidFromText(const char* text, GUID* guid) {
    if (!text || !guid) return E_INVALIDARG;
    static const char kForm[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    // Checking the length first keeps every text[i] read below inside the string.
    if (std::strlen(text) != sizeof kForm - 1) return CO_E_CLASSSTRING;
    uint8_t bytes[16];
    int n = 0;
    for (size_t i = 0; kForm[i]; ++i) {
        if (kForm[i] != 'X') {
            if (text[i] != kForm[i]) return CO_E_CLASSSTRING;
            continue;
        }
        const char c = text[i];
        // Either letter case is accepted, although QvGuidToText writes upper case.
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return CO_E_CLASSSTRING;
        // Two digits per byte, high nibble first; the 32 digits fill 16 bytes.
        if (n % 2 == 0)
            bytes[n / 2] = uint8_t(v << 4);
        else
            bytes[n / 2] |= uint8_t(v);
        ++n;
    }
    // The first eight bytes are read big-endian, in text order: "{01234567-..." gives Data1
    // 0x01234567.
    guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

void ClearExcepInfo(EXCEPINFO* info) {
    if (!info) return;
    SysFreeString(info->bstrSource);
    SysFreeString(info->bstrDescription);
    SysFreeString(info->bstrHelpFile);
    *info = EXCEPINFO{};
}
