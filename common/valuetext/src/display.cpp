// The display rule for one variable binding and its building blocks.
#include "valuetext.h"

#include <stdio.h>

#include <array>
#include <iterator>

#include "mibname.h"

namespace valuetext {
namespace {

// Digit tables indexed by one nibble, 0 to 15; HexBytes picks one by case, so the byte 0xAB reads
// "ab" or "AB".
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// A length with no data behind it is shown as no data.
uint32_t UsableLength(const smiOCTETS& o) { return o.ptr ? o.len : 0; }

}  // namespace

// Splits hundredths of a second by successive division. For 123456: 56 hundredths, then 1234 s
// gives 34 s, then 20 min, 0 h and 0 days, so the text is "0 days 00h:20m:34s.56th". The largest
// input, 4294967295, still fits the 64-byte buffer as "497 days 02h:27m:52s.95th".
std::string TimeTicksText(uint32_t ticks, DayWord word) {
    uint32_t hundredths = ticks % 100u;
    uint32_t t = ticks / 100u;
    uint32_t seconds = t % 60u;
    t /= 60u;
    uint32_t minutes = t % 60u;
    t /= 60u;
    uint32_t hours = t % 24u;
    uint32_t days = t / 24u;
    // Only exactly one day under SingularForOne says "day"; zero days and AlwaysDays both say
    // "days".
    const char* unit = (days == 1 && word == DayWord::SingularForOne) ? "day" : "days";
    char buf[64];
    snprintf(buf, sizeof buf, "%u %s %02uh:%02um:%02us.%02uth", days, unit, hours, minutes,
             seconds, hundredths);
    return buf;
}

// Writes each byte as two digits, high nibble first, with a dot between bytes and none after the
// last, so {0xAB, 0x01} gives "ab.01". Data with no pointer or no length gives an empty string.
std::string HexBytes(const smiOCTETS& octets, HexCase hexCase) {
    const char* digits = hexCase == HexCase::Upper ? kHexUpper : kHexLower;
    uint32_t n = UsableLength(octets);
    std::string s;
    // Two digits plus a dot per byte, so n*3 covers the whole result.
    s.reserve(n * 3u);
    for (uint32_t i = 0; i < n; ++i) {
        if (i) s += '.';
        s += digits[octets.ptr[i] >> 4];
        s += digits[octets.ptr[i] & 0x0F];
    }
    return s;
}

std::string DecimalBytes(const smiOCTETS& octets) {
    uint32_t n = UsableLength(octets);
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) s += '.';
        s += std::to_string(static_cast<unsigned>(octets.ptr[i]));
    }
    return s;
}

// NulBeforeLast flags only a NUL that has a byte after it, so {'a', 0} stays text and {'a', 0,
// 'b'} turns to hex. The other rule flags any byte outside 9 to 13 and 32 to 126, a trailing NUL
// and 127 included. Empty data is never hex.
bool OctetsShownAsHex(const smiOCTETS& octets, HexWhen when) {
    uint32_t n = UsableLength(octets);
    for (uint32_t i = 0; i < n; ++i) {
        smiBYTE b = octets.ptr[i];
        if (when == HexWhen::NulBeforeLast) {
            if (b == 0 && i + 1 < n) return true;
        } else if (!((b >= 9 && b <= 13) || (b >= 32 && b <= 126))) {
            return true;
        }
    }
    return false;
}

// A null pointer or zero length gives an empty string; otherwise the sub-identifiers are written
// in decimal, dot-joined.
std::string DottedSubids(const smiOID& oid) {
    std::string s;
    if (!oid.ptr) return s;
    for (uint32_t i = 0; i < oid.len; ++i) {
        if (i) s += '.';
        s += std::to_string(oid.ptr[i]);
    }
    return s;
}

// Only exactly two sub-identifiers, both zero, count; {0, 0, 0} does not.
bool IsNullOid(const smiOID& oid) {
    return oid.len == 2 && oid.ptr && oid.ptr[0] == 0 && oid.ptr[1] == 0;
}

namespace detail {

// Tries prefixes from the whole OID down to rule.shortestPrefix and takes the first one the lookup
// names, so the longest known prefix wins. Its length goes to found, and the remaining
// sub-identifiers follow in decimal. For 1.3.6.1.2.1.1.1.0 with sysDescr known at length 8, the
// result is "sysDescr.0" and the prefix length is 8.
std::string ComposeMibName(const smiOID& oid, const MibNameRule& rule, NodeNameLookup lookup,
                           void* context, uint32_t* prefixLength) {
    uint32_t len = oid.ptr ? oid.len : 0;
    std::string text;
    uint32_t found = 0;
    bool known = false;
    if (lookup) {
        // The n > 0 test ends the loop before the empty prefix even when shortestPrefix is 0,
        // where n >= 0 alone would always hold for an unsigned n. So the empty prefix is asked
        // only in the separate step below.
        for (uint32_t n = len; n >= rule.shortestPrefix && n > 0; --n) {
            // Each prefix shares the OID's storage; only the length shrinks.
            if (std::optional<std::string> name = lookup(smiOID{n, oid.ptr}, rule.nameLength, context)) {
                // An empty name still counts as found and ends the search.
                text = *name;
                found = n;
                known = true;
                break;
            }
        }
        // A name for the empty prefix leads the whole OID. Found stays 0, so every sub-identifier
        // follows the name, as in "root.1.3".
        if (!known && rule.shortestPrefix == 0) {
            if (std::optional<std::string> name = lookup(smiOID{0, oid.ptr}, rule.nameLength, context)) {
                text = *name;
                known = true;
            }
        }
    }
    for (uint32_t i = found; i < len; ++i) {
        // A dot goes before each number when a name leads; without a name the first number starts
        // the text. An empty name therefore leaves a result that begins with a dot, as in ".0".
        if (known || i > 0) text += '.';
        text += std::to_string(oid.ptr[i]);
    }
    // Written in every case, 0 when nothing was named.
    if (prefixLength) *prefixLength = found;
    return text;
}

}  // namespace detail

// Each byte below 0x20, and 0x7F, becomes \x followed by two lowercase hex digits, so a tab
// becomes "\x09". All other bytes, 0x80 and up included, pass through unchanged.
std::string EscapeControls(const char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x20 || b == 0x7F) {
            s += "\\x";
            s += digits[b >> 4];
            s += digits[b & 0x0F];
        } else {
            s += static_cast<char>(b);
        }
    }
    return s;
}

// The default style is the rule FormatSnmpValue prints with.
DisplayStyle SetUtilityStyle() { return DisplayStyle{}; }

// Keeps the default rule but shows OIDs and OID values as plain numbers, ignores the name bit and
// escapes control bytes in text.
DisplayStyle ListenerStyle() {
    DisplayStyle s;
    s.honourOidNameBit = false;
    s.oidValuesByName = false;
    s.escapeControls = true;
    return s;
}

// Shows octets with any unprintable byte as uppercase hex and always says "days". It pads
// Counter64 halves to eight digits, lets the empty prefix be named, and still prints a line whose
// value has no text.
DisplayStyle BrowserStyle() {
    DisplayStyle s;
    s.names.shortestPrefix = 0;
    s.days = DayWord::AlwaysDays;
    s.octetsHex = HexWhen::AnyUnprintable;
    s.hexCase = HexCase::Upper;
    s.zeroLength = " (zero-length)";
    s.counter64 = Counter64Form::PaddedHex;
    s.integerWord = "(int, int32)";
    s.valueTextRequired = false;
    return s;
}

namespace {

struct NamedSyntax {
    uint32_t syntax;
    const char* name;
};

// INTEGER is left out: its word is the caller's.
constexpr NamedSyntax kSyntaxNames[] = {
    {SNMP_SYNTAX_OCTETS, "octets"},
    {SNMP_SYNTAX_NULL, "null"},
    {SNMP_SYNTAX_OID, "oid"},
    {SNMP_SYNTAX_IPADDR, "ipaddr"},
    {SNMP_SYNTAX_CNTR32, "cntr32"},
    {SNMP_SYNTAX_GAUGE32, "gauge32"},
    {SNMP_SYNTAX_TIMETICKS, "timeticks"},
    {SNMP_SYNTAX_OPAQUE, "opaque"},
    {SNMP_SYNTAX_NSAPADDR, "nsapaddr"},
    {SNMP_SYNTAX_CNTR64, "cntr64"},
    {SNMP_SYNTAX_NOSUCHOBJECT, "nosuchobject"},
    {SNMP_SYNTAX_NOSUCHINSTANCE, "nosuchinstance"},
    {SNMP_SYNTAX_ENDOFMIBVIEW, "endofmibview"},
};
constexpr size_t kNamedSyntaxCount = std::size(kSyntaxNames);

// Index into kSyntaxNames, or kNamedSyntaxCount when the syntax has no name.
size_t NamedSyntaxIndex(uint32_t syntax) {
    // Linear search over the thirteen entries; a miss leaves i at kNamedSyntaxCount.
    size_t i = 0;
    while (i < kNamedSyntaxCount && kSyntaxNames[i].syntax != syntax) ++i;
    return i;
}

}  // namespace

// For INT the caller's word is returned unchanged; syntaxes outside the table give null.
const char* SyntaxName(uint32_t syntax, const char* integerWord) {
    if (syntax == SNMP_SYNTAX_INT) return integerWord;
    size_t i = NamedSyntaxIndex(syntax);
    return i < kNamedSyntaxCount ? kSyntaxNames[i].name : nullptr;
}

// The returned pointer refers into a function-local static built on first use, so it stays valid
// for the rest of the program. For INT the style's own word is returned as is.
const char* SyntaxWord(uint32_t syntax, const DisplayStyle& style) {
    if (syntax == SNMP_SYNTAX_INT) return style.integerWord;
    // Built once from the names, so both forms come from one table.
    static const std::array<std::string, kNamedSyntaxCount> parenthesised = [] {
        std::array<std::string, kNamedSyntaxCount> words;
        for (size_t i = 0; i < kNamedSyntaxCount; ++i)
            words[i] = std::string("(") + kSyntaxNames[i].name + ")";
        return words;
    }();
    size_t i = NamedSyntaxIndex(syntax);
    return i < kNamedSyntaxCount ? parenthesised[i].c_str() : nullptr;
}

// Any syntax without a case, such as BITS or UINT32, gives no text, which BindingLine may use to
// withdraw the whole line.
std::optional<std::string> ValueText(const smiVALUE& value, const DisplayStyle& style) {
    const smiOCTETS& o = value.value.string;
    switch (value.syntax) {
    case SNMP_SYNTAX_INT:
        // sNumber is signed, so a stored 0xFFFFFFFB shows as "-5".
        return std::to_string(value.value.sNumber);
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
        return std::to_string(value.value.uNumber);
    case SNMP_SYNTAX_TIMETICKS:
        return TimeTicksText(value.value.uNumber, style.days);
    case SNMP_SYNTAX_OCTETS: {
        uint32_t n = UsableLength(o);
        // Empty or pointer-less data shows the style's zeroLength text instead of nothing.
        if (n == 0) return std::string(style.zeroLength);
        if (OctetsShownAsHex(o, style.octetsHex)) return HexBytes(o, style.hexCase) + " (hex)";
        // A NUL as the last byte ends the text.
        if (o.ptr[n - 1] == 0) --n;
        if (style.escapeControls) return EscapeControls(reinterpret_cast<const char*>(o.ptr), n);
        return std::string(reinterpret_cast<const char*>(o.ptr), n);
    }
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        // These syntaxes are hex whatever their bytes; empty data gives " (hex)" with a leading
        // space.
        return HexBytes(o, style.hexCase) + " (hex)";
    case SNMP_SYNTAX_IPADDR:
        return DecimalBytes(o);
    case SNMP_SYNTAX_OID: {
        // The null-OID marker only precedes the OID text; the OID itself is still written, by name
        // or dotted.
        std::string s = IsNullOid(value.value.oid) ? "(null-oid) " : "";
        s += style.oidValuesByName ? MibNameForm(value.value.oid, style.names)
                                   : DottedSubids(value.value.oid);
        return s;
    }
    case SNMP_SYNTAX_CNTR64: {
        char buf[40];
        // PaddedHex gives eight uppercase digits per half, so hi 1 and lo 255 give
        // "00000001.000000FF (hex)", which is 23 characters and fits the 40-byte buffer. The other
        // form is unpadded lowercase, "1.ff (hex)".
        const char* form = style.counter64 == Counter64Form::PaddedHex ? "%08X.%08X (hex)"
                                                                       : "%x.%x (hex)";
        snprintf(buf, sizeof buf, form, value.value.hNumber.hipart, value.value.hNumber.lopart);
        return std::string(buf);
    }
    case SNMP_SYNTAX_NULL: return std::string("NULL");
    case SNMP_SYNTAX_NOSUCHOBJECT: return std::string("NOSUCHOBJECT");
    case SNMP_SYNTAX_NOSUCHINSTANCE: return std::string("NOSUCHINSTANCE");
    case SNMP_SYNTAX_ENDOFMIBVIEW: return std::string("ENDOFMIBVIEW");
    default: return std::nullopt;
    }
}

// Appends the parts in a fixed order whatever the bits: newline, dotted OID, name form, marker,
// syntax word, value. Each bit adds only its own part, so the numeric and name bits together put
// both forms side by side with no separator.
std::optional<std::string> BindingLine(const smiOID& oid, const smiVALUE& value,
                                       uint32_t options, const DisplayStyle& style) {
    std::string line;
    if (options & FORMAT_NEWLINE) line += '\n';
    if (options & FORMAT_OID_NUMERIC) line += OidText(oid);
    if ((options & FORMAT_OID_NAME) && style.honourOidNameBit)
        line += MibNameForm(oid, style.names);
    if (options & FORMAT_MARKER) line += " **** ";
    if (options & FORMAT_SYNTAX) {
        if (const char* word = SyntaxWord(value.syntax, style)) line += word;
        // The space is added even when the syntax has no word, which leaves a lone space for BITS.
        line += ' ';
    }
    if (options & FORMAT_VALUE) {
        std::optional<std::string> text = ValueText(value, style);
        if (text) {
            line += *text;
        } else if (style.valueTextRequired) {
            return std::nullopt;
        }
    }
    return line;
}

int PrintBinding(const smiOID* oid, const smiVALUE* value, uint32_t options,
                 const DisplayStyle& style) {
    // A missing value prints nothing and returns 0; a missing OID is shown as an empty one.
    if (!value) return 0;
    static const smiOID kEmpty = {0, nullptr};
    std::optional<std::string> line = BindingLine(oid ? *oid : kEmpty, *value, options, style);
    if (!line) return 0;
    // The line is written as is, with no newline at the end; a newline comes only at the front,
    // under FORMAT_NEWLINE.
    fwrite(line->data(), 1, line->size(), stdout);
    return 1;
}

}  // namespace valuetext

// Uses the set utility's style and returns 1 when a line was written, 0 otherwise.
int FormatSnmpValue(const smiOID* oid, const smiVALUE* value, uint32_t options) {
    return valuetext::PrintBinding(oid, value, options, valuetext::SetUtilityStyle());
}
