// Value text of the suite: command-line text to a typed SNMP value, and the
// display rule that turns one variable binding into a line of text.
//
// FormatSnmpValue is the set utility's own form of the rule. The request
// listener, the trap receiver and the query browser show bindings by the same
// rule with a few differences; the building blocks in namespace valuetext
// (TimeTicks text, octets as text or hex, OID texts, syntax words, a style
// record with the presets of each program) let them reuse it.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <winsnmp/types.h>

// Option bits of FormatSnmpValue. The parts always come in the order
// NEWLINE, OID_NUMERIC, OID_NAME, MARKER, SYNTAX, VALUE.
#define FORMAT_OID_NUMERIC 0x01u
#define FORMAT_OID_NAME 0x02u
#define FORMAT_VALUE 0x04u
#define FORMAT_MARKER 0x08u
#define FORMAT_SYNTAX 0x10u
#define FORMAT_NEWLINE 0x20u

// Fills `value` (whose syntax the caller set) from `text`. 1 on success,
// 0 on failure; a number outside its syntax's range (INTEGER -2147483648 to
// 2147483647, the unsigned kinds 0 to 4294967295) is a failure. Octets and sub-identifiers the value receives are owned by
// it: release them with FreeTextValue, after a failure as after a success.
int TextToValue(smiVALUE* value, const char* text);

// Releases what TextToValue put into `value` and leaves it empty (the syntax
// stays). For values that TextToValue filled, whether it succeeded or not,
// and for zeroed ones.
void FreeTextValue(smiVALUE* value);

// Writes the display line of one binding to standard output, without a line
// break at its end. 1 when a line was written; 0 (nothing written) when the
// value text was asked for a syntax that has none. Neither argument is
// changed or freed.
int FormatSnmpValue(const smiOID* oid, const smiVALUE* value, uint32_t options);

namespace valuetext {

// ---- numbers read from text (32-bit rules, no undefined behaviour) ----

// White space, an optional sign, decimal digits; stops at the first other
// character. Wraps modulo 2^32; no digits give 0.
int32_t ParseInt32(const char* text);

// Like the C library's strtoul with base 10 on a 32-bit unsigned long: a
// minus negates modulo 2^32, a number beyond 4294967295 gives 4294967295,
// no digits give 0.
uint32_t ParseUint32(const char* text);

// Decimal numbers separated by "." as the OID, IpAddress and Opaque texts
// are read: each number as "%d" reads it (white space, sign, digits, kept in
// 32 bits), anything up to the next "." skipped, a "." at the very end
// allowed. False when a number cannot be read or more than `maxCount`
// numbers stand in the text.
bool ReadDottedNumbers(const char* text, size_t maxCount, std::vector<uint32_t>& out);

// The most numbers an OBJECT IDENTIFIER text may hold.
constexpr size_t kMaxOidTextNumbers = 1408;

// ---- building blocks of the display rule ----

enum class DayWord {
    SingularForOne,   // "1 day ...", else "N days ..."
    AlwaysDays,       // "1 days ..."
};

// Hundredths of a second as "D days HHh:MMm:SSs.CCth", read unsigned.
std::string TimeTicksText(uint32_t ticks, DayWord word = DayWord::SingularForOne);

enum class HexCase { Lower, Upper };

// Every byte as two hex digits, joined by "." ("61.00.62"); empty for none.
std::string HexBytes(const smiOCTETS& octets, HexCase hexCase = HexCase::Lower);

// Every byte in decimal, joined by "." ("10.1.2.3"); empty for none.
std::string DecimalBytes(const smiOCTETS& octets);

enum class HexWhen {
    NulBeforeLast,    // a NUL anywhere before the last byte
    AnyUnprintable,   // any byte outside 9..13 and 32..126
};

// Whether an OCTET STRING is shown in hex rather than as text.
bool OctetsShownAsHex(const smiOCTETS& octets, HexWhen when);

// Sub-identifiers in unsigned decimal joined by "." ("1.3.6.1"); the OID
// text of a program that does not ask WinSNMP.
std::string DottedSubids(const smiOID& oid);

// The OID is exactly 0.0.
bool IsNullOid(const smiOID& oid);

// WinSNMP's dotted text of the OID (SnmpOidToStr, 500 characters); the empty
// text when WinSNMP cannot give it.
std::string OidText(const smiOID& oid);

// How the MIB-name form of an OID is looked up.
struct MibNameRule {
    uint32_t shortestPrefix = 1;   // 0: the empty OID is asked for as well
    uint32_t nameLength = 500;     // room for the node name
};

// The MIB-name form: the name of the node of the longest known prefix and
// the rest of the sub-identifiers in decimal ("sysDescr.0"); the plain
// dotted form when no prefix is known. `prefixLength`, when given, receives
// the length of the prefix found (0 when none was).
std::string MibNameForm(const smiOID& oid, const MibNameRule& rule = {},
                        uint32_t* prefixLength = nullptr);

enum class Counter64Form {
    ShortHex,      // "%x.%x": "1.0 (hex)"
    PaddedHex,     // "%08X.%08X": "00000001.000000FF (hex)"
};

// The differences between the programs' forms of the display rule.
struct DisplayStyle {
    bool honourOidNameBit = true;     // FORMAT_OID_NAME adds the MIB-name form
    bool oidValuesByName = true;      // OID values by MIB name, else dotted
    MibNameRule names;
    DayWord days = DayWord::SingularForOne;
    HexWhen octetsHex = HexWhen::NulBeforeLast;
    HexCase hexCase = HexCase::Lower;
    const char* zeroLength = "(zero-length)";
    Counter64Form counter64 = Counter64Form::ShortHex;
    const char* integerWord = "(int,int32)";
    bool valueTextRequired = true;    // no value text for the syntax: no line
    bool escapeControls = false;      // octet text with control bytes as \xNN
};

// `n` bytes with every control byte (0x00 to 0x1F, 0x7F) written as \xNN
// (two lower-case hex digits), so that text from the network cannot drive
// the terminal; every other byte unchanged.
std::string EscapeControls(const char* bytes, size_t n);

// The set utility's rule (FormatSnmpValue).
DisplayStyle SetUtilityStyle();
// The request listener's: FORMAT_OID_NAME has no effect, OID values dotted,
// control bytes of octet text escaped.
DisplayStyle ListenerStyle();
// The query browser's main and discovery windows (lines built with
// FORMAT_OID_NAME | FORMAT_MARKER | FORMAT_SYNTAX | FORMAT_VALUE).
DisplayStyle BrowserStyle();

// The syntax word without parentheses ("octets", "cntr64"), or nullptr for a
// syntax that has none (BITS, UInteger32 and unknown codes). The programs
// spell INTEGER's word differently, so the caller gives it.
const char* SyntaxName(uint32_t syntax, const char* integerWord);

// The syntax word in parentheses ("(octets)"; INTEGER's is the style's), or
// nullptr for a syntax that has none (as SyntaxName).
const char* SyntaxWord(uint32_t syntax, const DisplayStyle& style = SetUtilityStyle());

// The value text, or nothing for a syntax that has none.
std::optional<std::string> ValueText(const smiVALUE& value,
                                     const DisplayStyle& style = SetUtilityStyle());

// The whole line under the option bits, or nothing when the value text was
// asked for, there is none, and the style requires one.
std::optional<std::string> BindingLine(const smiOID& oid, const smiVALUE& value,
                                       uint32_t options,
                                       const DisplayStyle& style = SetUtilityStyle());

// BindingLine written to standard output: FormatSnmpValue under another
// style (the request listener's PrintVarBind is this with ListenerStyle()).
int PrintBinding(const smiOID* oid, const smiVALUE* value, uint32_t options,
                 const DisplayStyle& style);

}  // namespace valuetext
