// Value conversion between the WinSNMP forms and the codec's.
#include "values.h"

namespace qvwinsnmp {

using snmpber::Syntax;

bool OidIn(smiLPCOID o, snmpber::Oid& out) {
    // A zero length with a null pointer is accepted and gives an empty OID.
    if (!o || o->len > MAXOBJIDSIZE || (o->len && !o->ptr)) return false;
    out.assign(o->ptr, o->ptr + o->len);
    return true;
}

SNMPAPI_STATUS ValueIn(smiLPCVALUE v, snmpber::Value& out) {
    // Reset first, so a null `v` or any failing case leaves a default value behind.
    out = snmpber::Value{};
    if (!v) return 0;
    switch (v->syntax) {
    case SNMP_SYNTAX_INT:
        out = snmpber::Value::Int(v->value.sNumber);
        return 0;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    case SNMP_SYNTAX_UINT32:
        // The cast keeps the numeric syntax code, the same code that ValueOut writes back.
        out = snmpber::Value::Unsigned(static_cast<Syntax>(v->syntax), v->value.uNumber);
        return 0;
    case SNMP_SYNTAX_CNTR64:
        // The halves are joined high first: hipart 1 and lopart 2 give 4294967298.
        out = snmpber::Value::Counter64((uint64_t{v->value.hNumber.hipart} << 32) | v->value.hNumber.lopart);
        return 0;
    case SNMP_SYNTAX_BITS:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        const smiOCTETS& s = v->value.string;
        // A length without a pointer fails, while a zero length with a null pointer gives an empty
        // string.
        if (s.len && !s.ptr) return SNMPAPI_OPERATION_INVALID;
        // A string longer than the largest message could never be encoded.
        if (s.len > snmpber::kMaxMessageSize) return SNMPAPI_SIZE_INVALID;
        out = snmpber::Value::Octets(static_cast<Syntax>(v->syntax), std::vector<uint8_t>(s.ptr, s.ptr + s.len));
        return 0;
    }
    case SNMP_SYNTAX_OID: {
        snmpber::Oid o;
        if (!OidIn(&v->value.oid, o)) return SNMPAPI_OID_INVALID;
        out = snmpber::Value::ObjectId(std::move(o));
        return 0;
    }
    case SNMP_SYNTAX_NULL:
        // NULL needs no payload; the default value from the reset stands.
        return 0;
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        out = snmpber::Value::Exception(static_cast<Syntax>(v->syntax));
        return 0;
    }
    // Reached only for a syntax code that no case names.
    return SNMPAPI_SYNTAX_INVALID;
}

bool ValueOut(const snmpber::Value& v, smiVALUE& out) {
    // Zeroing leaves every pointer null, so only string and OID syntaxes carry memory.
    std::memset(&out, 0, sizeof out);
    out.syntax = static_cast<smiUINT32>(v.syntax);
    switch (v.syntax) {
    case Syntax::Integer:
        out.value.sNumber = v.integer;
        return true;
    case Syntax::Counter32:
    case Syntax::Gauge32:
    case Syntax::TimeTicks:
    case Syntax::UInteger32:
        out.value.uNumber = v.unsigned32;
        return true;
    case Syntax::Counter64:
        out.value.hNumber.hipart = static_cast<smiUINT32>(v.counter64 >> 32);
        out.value.hNumber.lopart = static_cast<smiUINT32>(v.counter64);
        return true;
    case Syntax::Bits:
    case Syntax::OctetString:
    case Syntax::IpAddress:
    case Syntax::Opaque:
    case Syntax::NsapAddr:
        // For strings and OIDs, CopyOut's result decides success; the number syntaxes cannot fail.
        return CopyOut(v.bytes.data(), v.bytes.size(), out.value.string.len, out.value.string.ptr);
    case Syntax::Oid:
        return CopyOut(v.oid.data(), v.oid.size(), out.value.oid.len, out.value.oid.ptr);
    default:
        // NULL and the exception syntaxes keep their syntax code with an all-zero value.
        return true;
    }
}

}  // namespace qvwinsnmp
