// CSnmpAgent's value conversion between VARIANTs or C values and the SNMP
// value of an object's syntax.
#include "agentstate.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace vendrax;

namespace {

constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;  // 0x2011
constexpr VARTYPE kLongArray = VT_ARRAY | VT_I4;   // 0x2003

bool IsNumberSyntax(smiUINT32 syntax) {
    switch (syntax) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    // All five syntaxes are carried in the signed sNumber field, both when written and when read.
    case SNMP_SYNTAX_UINT32: return true;
    default: return false;
    }
}

bool IsOctetSyntax(smiUINT32 syntax) { return syntax == SNMP_SYNTAX_BITS || syntax == SNMP_SYNTAX_OCTETS; }


// Storage that the new value points into for the time of one call.
struct Scratch {
    // The smiVALUE built by the conversions holds pointers into these members, so a Scratch must
    // outlive the write that uses it.
    std::vector<smiBYTE> bytes;
    std::vector<smiUINT32> ids;
    qvsnmp::ScopedOid parsed;  // from SnmpStrToOid
};

void SetOctets(smiVALUE& v, smiUINT32 syntax, Scratch& s) {
    v.syntax = syntax;
    v.value.string = smiOCTETS{smiUINT32(s.bytes.size()), s.bytes.data()};
}

void SetIds(smiVALUE& v, Scratch& s) {
    v.syntax = SNMP_SYNTAX_OID;
    v.value.oid = smiOID{smiUINT32(s.ids.size()), s.ids.data()};
}

// Writes the low `count` bytes of n, least significant first: 0x1234 with count 2 gives 0x34,
// 0x12.
void LittleEndian(uint32_t n, size_t count, std::vector<smiBYTE>& out) {
    out.clear();
    for (size_t i = 0; i < count; ++i) out.push_back(smiBYTE(n >> (8 * i)));
}

// "a.b.c.d", each 0 to 255; text after the fourth number is ignored.
bool ParseIpAddress(const char* text, std::vector<smiBYTE>& out) {
    unsigned n[4];
    if (!text || std::sscanf(text, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]) != 4) return false;
    out.clear();
    for (unsigned part : n) {
        if (part > 255) return false;
        out.push_back(smiBYTE(part));
    }
    return true;
}

// The elements of a one-dimensional array of `vt` whose element size is
// `size`; false when the array is not one.
template <typename T>
bool ReadArray(const VARIANT& v, VARTYPE vt, std::vector<T>& out) {
    SAFEARRAY* a = v.parray;
    // Rejects more than one dimension and an element size other than T's; then the element type
    // must equal vt without its VT_ARRAY flag.
    if (!a || a->cDims != 1 || a->cbElements != sizeof(T)) return false;
    VARTYPE elementType = 0;
    if (FAILED(SafeArrayGetVartype(a, &elementType)) || elementType != VARTYPE(vt & VT_TYPEMASK)) return false;
    LONG lower = 0, upper = 0;
    if (FAILED(SafeArrayGetLBound(a, 1, &lower)) || FAILED(SafeArrayGetUBound(a, 1, &upper))) return false;
    // Bounds are inclusive: lower 1 and upper 4 give 4 elements; an empty array has upper one
    // below lower and gives 0, where a null data pointer is allowed.
    const long long count = (long long)upper - lower + 1;
    if (count < 0) return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return false;
    const bool ok = count == 0 || data;
    if (ok) out.assign(static_cast<const T*>(data), static_cast<const T*>(data) + count);
    SafeArrayUnaccessData(a);
    return ok;
}

// The new value from a VARIANT for an object of `syntax`; false for a
// combination the conversion does not take.
bool FromVariant(smiUINT32 syntax, const VARIANT& in, smiVALUE& out, Scratch& s) {
    const VARTYPE vt = in.vt;
    if (IsNumberSyntax(syntax)) {
        // Only VT_I2 and VT_I4 are accepted; VT_I2 is sign-extended, so -1 is written as -1
        // whatever the syntax.
        if (vt != VT_I2 && vt != VT_I4) return false;
        out.syntax = syntax;
        out.value.sNumber = vt == VT_I2 ? smiINT(in.iVal) : smiINT(in.lVal);
        return true;
    }
    if (IsOctetSyntax(syntax)) {
        if (vt == VT_I2) {
            // Numbers become little-endian bytes: VT_I2 0x1234 gives 0x34, 0x12, and VT_I4 gives
            // four bytes.
            LittleEndian(uint16_t(in.iVal), 2, s.bytes);
        } else if (vt == VT_I4) {
            LittleEndian(uint32_t(in.lVal), 4, s.bytes);
        } else if (vt == VT_BSTR) {
            // Text is written as its UTF-8 bytes with no terminator.
            const std::string text = qvole::Utf8FromBstr(in.bstrVal);
            s.bytes.assign(text.begin(), text.end());
        } else if (vt != kByteArray || !ReadArray(in, kByteArray, s.bytes)) {
            return false;
        }
        SetOctets(out, syntax, s);
        return true;
    }
    if (syntax == SNMP_SYNTAX_OID) {
        if (vt == VT_I4) {
            // A VT_I4 becomes a one-part OID; a negative value wraps, -1 giving 4294967295.
            s.ids.assign(1, smiUINT32(in.lVal));
        } else if (vt == VT_BSTR) {
            const std::string text = qvole::Utf8FromBstr(in.bstrVal);
            if (!ParseOid(text.c_str(), s.parsed)) return false;
            out.syntax = SNMP_SYNTAX_OID;
            // The value points into s.parsed, which holds it for the Scratch's lifetime.
            out.value.oid = s.parsed.get();
            return true;
        } else {
            std::vector<LONG> ids;
            if (vt != kLongArray || !ReadArray(in, kLongArray, ids)) return false;
            // Each LONG is taken as unsigned, with the same wrap of negatives.
            s.ids.assign(ids.begin(), ids.end());
        }
        SetIds(out, s);
        return true;
    }
    if (syntax == SNMP_SYNTAX_IPADDR) {
        if (vt == VT_I4) {
            const uint32_t n = uint32_t(in.lVal);
            // Unlike octet strings, a VT_I4 address is big-endian: 0xC0A80001 gives 192.168.0.1.
            s.bytes = {smiBYTE(n >> 24), smiBYTE(n >> 16), smiBYTE(n >> 8), smiBYTE(n)};
        } else if (vt == VT_BSTR) {
            if (!ParseIpAddress(qvole::Utf8FromBstr(in.bstrVal).c_str(), s.bytes)) return false;
        } else {
            if (vt != kByteArray || !ReadArray(in, kByteArray, s.bytes) || s.bytes.size() < 4) return false;
            // Arrays longer than four keep only their first four bytes.
            s.bytes.resize(4);
        }
        SetOctets(out, syntax, s);
        return true;
    }
    return false;
}

bool FromText(smiUINT32 syntax, const CString& text, smiVALUE& out, Scratch& s) {
    // Text is taken only for OCTETS, OID and IPADDR syntaxes; BITS and the number syntaxes are
    // refused, and octet text is copied byte for byte without conversion.
    if (syntax == SNMP_SYNTAX_OCTETS) {
        s.bytes.assign(text.begin(), text.end());
        SetOctets(out, syntax, s);
        return true;
    }
    if (syntax == SNMP_SYNTAX_OID) {
        if (!ParseOid(text.c_str(), s.parsed)) return false;
        out.syntax = syntax;
        out.value.oid = s.parsed.get();
        return true;
    }
    if (syntax == SNMP_SYNTAX_IPADDR) {
        if (!ParseIpAddress(text.c_str(), s.bytes)) return false;
        SetOctets(out, syntax, s);
        return true;
    }
    return false;
}

bool FromBytes(smiUINT32 syntax, const BYTE* bytes, int length, smiVALUE& out, Scratch& s) {
    const size_t n = size_t(length);
    // Octet and BITS syntaxes take any length, including 0; an IPADDR takes exactly four bytes.
    if (IsOctetSyntax(syntax) || (syntax == SNMP_SYNTAX_IPADDR && n == 4)) {
        s.bytes.assign(bytes, bytes + n);
        SetOctets(out, syntax, s);
        return true;
    }
    // Each four bytes form one little-endian sub-identifier, so 01 00 00 00 03 00 00 00 gives 1.3;
    // a length that is not a multiple of four is refused.
    if (syntax == SNMP_SYNTAX_OID && n % 4 == 0) {
        s.ids.clear();
        for (size_t i = 0; i < n; i += 4)
            s.ids.push_back(smiUINT32(bytes[i]) | smiUINT32(bytes[i + 1]) << 8 | smiUINT32(bytes[i + 2]) << 16 |
                            smiUINT32(bytes[i + 3]) << 24);
        SetIds(out, s);
        return true;
    }
    return false;
}

// A new one-dimensional array, lower bound 0, of the value's elements.
template <typename T, typename Src>
bool ToArray(VARTYPE vt, const Src* elements, size_t count, VARIANT* out) {
    SAFEARRAY* a = SafeArrayCreateVector(vt, 0, ULONG(count));
    if (!a) return false;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) {
        SafeArrayDestroy(a);
        return false;
    }
    // Elements are converted with T(...), so OID sub-identifiers above 2147483647 become negative
    // LONGs.
    for (size_t i = 0; i < count; ++i) static_cast<T*>(data)[i] = T(elements[i]);
    SafeArrayUnaccessData(a);
    // vt is set only after the data is filled, so on failure *out stays as the caller left it.
    out->vt = VARTYPE(VT_ARRAY | vt);
    out->parray = a;
    return true;
}

bool FillVariant(const smiVALUE& current, VARIANT* value) {
    // Whatever *value held is released first, so callers must pass an initialised VARIANT.
    VariantClear(value);
    const smiUINT32 syntax = current.syntax;
    if (IsNumberSyntax(syntax)) {
        value->vt = VT_I4;
        // Counter, gauge and timeticks values above 2147483647 come back negative, since the
        // signed sNumber is copied into a LONG.
        value->lVal = LONG(current.value.sNumber);
        return true;
    }
    if (IsOctetSyntax(syntax) || syntax == SNMP_SYNTAX_IPADDR || syntax == SNMP_SYNTAX_OPAQUE ||
        syntax == SNMP_SYNTAX_NSAPADDR)
        return ToArray<BYTE>(VT_UI1, current.value.string.ptr, current.value.string.len, value);
    if (syntax == SNMP_SYNTAX_OID) return ToArray<LONG>(VT_I4, current.value.oid.ptr, current.value.oid.len, value);
    // A syntax with no conversion leaves *value empty and still returns TRUE.
    return true;
}

// Where a value is read and written (the agent object's handles, or the
// table classes' own), and the control that gets the Error events.
struct ValueSite {
    AgentHandle agent;
    SubtreeHandle subtree;
    CVDFrameworkXCtrl* control;
};

// The object's current value; a failed read is reported with the Error event.
bool ReadCurrent(const ValueSite& site, DataHandle handle, smiVALUE& current) {
    current = smiVALUE{};
    if (WsvdGetData(site.agent, site.subtree, handle, &current)) return true;
    CSnmpAgent::ReportClientError(true, site.control);
    return false;
}

// *value filled from the object's current value.
int ReadInto(const ValueSite& site, DataHandle handle, VARIANT* value) {
    smiVALUE current;
    if (!ReadCurrent(site, handle, current)) return FALSE;
    const bool ok = FillVariant(current, value);
    // FillVariant copies the bytes into a new array, so the read value can be freed right after.
    FreeValue(current);
    return ok ? TRUE : FALSE;
}

// How a write shows: a trace line before it; on failure the client
// library's error traced, with the Error event when `event`.
struct WriteReport {
    bool trace;
    bool event;
};

// The value that `convert(syntax, next, scratch)` makes for the object's
// syntax (that of its current value), written; FALSE with nothing written
// when the syntax cannot take it.
template <class Convert>
int ConvertAndWrite(const ValueSite& site, DataHandle handle, WriteReport report, Convert convert) {
    smiVALUE current;
    // The current value is read only to learn the object's syntax and is freed at once; an object
    // that cannot be read cannot be written.
    if (!ReadCurrent(site, handle, current)) return FALSE;
    const smiUINT32 syntax = current.syntax;
    FreeValue(current);
    smiVALUE next{};
    Scratch scratch;
    // A conversion the syntax cannot take returns FALSE without a trace line or an Error event.
    if (!convert(syntax, next, scratch)) return FALSE;
    if (report.trace) Trace("\nWsvdSetData ");
    // `scratch` is still in scope here, so the pointers in `next` stay valid for the write.
    if (WsvdSetData(site.agent, site.subtree, handle, &next)) return TRUE;
    CSnmpAgent::ReportClientError(report.event, site.control);
    return FALSE;
}

}  // namespace

int CSnmpAgent::SetValue(DataHandle handle, const VARIANT& value) {
    // Traced, with no Error event when the write fails.
    return ConvertAndWrite({m_hAgent, m_hSubtree, m_pControl}, handle, {true, false},
                           [&](smiUINT32 syntax, smiVALUE& next, Scratch& scratch) {
                               return FromVariant(syntax, value, next, scratch);
                           });
}

int CSnmpAgent::SetValue(const char* oid, const VARIANT& value) {
    const DataHandle handle = GetDataHandle(oid);
    return handle ? SetValue(handle, value) : FALSE;
}

int CSnmpAgent::SetValue(const char* oid, const CString& text) {
    const DataHandle handle = GetDataHandle(oid);
    if (!handle) return FALSE;
    // Not traced; a failed write raises the Error event.
    return ConvertAndWrite({m_hAgent, m_hSubtree, m_pControl}, handle, {false, true},
                           [&](smiUINT32 syntax, smiVALUE& next, Scratch& scratch) {
                               return FromText(syntax, text, next, scratch);
                           });
}

int CSnmpAgent::SetValue(const char* oid, int number) {
    const DataHandle handle = GetDataHandle(oid);
    if (!handle) return FALSE;
    smiVALUE current{};
    // Unlike the other setters this one reports nothing: a failed read or write just returns
    // FALSE.
    if (!WsvdGetData(m_hAgent, m_hSubtree, handle, &current)) return FALSE;
    const smiUINT32 syntax = current.syntax;
    FreeValue(current);
    // Only number syntaxes are written; the int is stored in sNumber as given, with no range check
    // for the unsigned syntaxes.
    if (!IsNumberSyntax(syntax)) return FALSE;
    smiVALUE next{};
    next.syntax = syntax;
    next.value.sNumber = number;
    return WsvdSetData(m_hAgent, m_hSubtree, handle, &next) ? TRUE : FALSE;
}

int CSnmpAgent::SetValue(const char* oid, const BYTE* bytes, int length) {
    // Checked before the OID lookup, so bad arguments never reach the agent.
    if (!bytes || length < 0) return FALSE;
    const DataHandle handle = GetDataHandle(oid);
    if (!handle) return FALSE;
    return ConvertAndWrite({m_hAgent, m_hSubtree, m_pControl}, handle, {false, true},
                           [&](smiUINT32 syntax, smiVALUE& next, Scratch& scratch) {
                               return FromBytes(syntax, bytes, length, next, scratch);
                           });
}

int CSnmpAgent::GetValue(DataHandle handle, VARIANT* value) {
    if (!handle || !value) return FALSE;
    return ReadInto({m_hAgent, m_hSubtree, m_pControl}, handle, value);
}

namespace vendrax {

int WriteVariant(DataHandle handle, const VARIANT& value, CVDFrameworkXCtrl* control) {
    // Table cells use the agent and subtree handles stored on CTableEntryInstance, and a write is
    // both traced and reported with the Error event.
    return ConvertAndWrite({CTableEntryInstance::m_hAgent, CTableEntryInstance::m_hSubtree, control}, handle,
                           {true, true}, [&](smiUINT32 syntax, smiVALUE& next, Scratch& scratch) {
                               return FromVariant(syntax, value, next, scratch);
                           });
}

int ReadVariant(DataHandle handle, VARIANT* value, CVDFrameworkXCtrl* control) {
    if (!value) return FALSE;
    return ReadInto({CTableEntryInstance::m_hAgent, CTableEntryInstance::m_hSubtree, control}, handle, value);
}

}  // namespace vendrax

int CSnmpAgent::GetValue(const char* oid, VARIANT* value) {
    // A null value pointer is refused before the OID is looked up.
    if (!value) return FALSE;
    const DataHandle handle = GetDataHandle(oid);
    return handle ? GetValue(handle, value) : FALSE;
}
