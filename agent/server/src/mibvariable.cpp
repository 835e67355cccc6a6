// A variable of the store, a scalar or a column instance: its value in the
// WinSNMP forms and in the SNMP service's bindings, its OID, and its
// subscribers.
#include "mibstore.h"

#include <winsnmp/winsnmp.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The default OID value and the default IpAddress.
const uint32_t kDefaultOid[2] = {0, 0};
// The default values are not copied into the binding: ToVarBind points the binding straight at
// kDefaultIpAddress with dynamic FALSE, so the service never frees it.
BYTE kDefaultIpAddress[4] = {0, 0, 0, 0};

bool IsNumberSyntax(uint32_t s) {
    // NULL counts as a number syntax, so SetValue accepts it and copies the number as well.
    return s == SNMP_SYNTAX_INT || s == SNMP_SYNTAX_NULL || s == SNMP_SYNTAX_CNTR32 || s == SNMP_SYNTAX_GAUGE32 ||
           s == SNMP_SYNTAX_TIMETICKS || s == SNMP_SYNTAX_UINT32;
}

void ClearValue(MibVariable& v) {
    v.octets.clear();
    v.oidValue.clear();
    v.number = 0;
    v.low = 0;
    // Clearing returns the variable to its default syntax; callers that want another syntax set it
    // afterwards.
    v.syntax = v.defaultSyntax;
}

// Frees what the service allocated for a binding's octets.
void FreeDynamicOctets(SnmpVarBind* b) {
    const BYTE t = b->value.asnType;
    AsnOctetString& s = b->value.asnValue.string;
    // Only octet-type strings that have a length and are marked dynamic belong to the service. The
    // fields are reset, so a second call does nothing.
    if ((t == ASN_OCTETSTRING || t == ASN_SEQUENCE || t == ASN_IPADDRESS || t == ASN_OPAQUE) && s.length &&
        s.dynamic) {
        SnmpUtilMemFree(s.stream);
        s.stream = nullptr;
        s.length = 0;
        s.dynamic = FALSE;
    }
}

// An old OID value would be lost when the binding takes another value.
void FreeOldOidValue(SnmpVarBind* b) {
    // Only a binding that holds an OID has ids to free; the object member is zeroed whatever the
    // type was.
    if (b->value.asnType == ASN_OBJECTIDENTIFIER)
        SnmpUtilOidFree(&b->value.asnValue.object);
    b->value.asnValue.object = AsnObjectIdentifier{0, nullptr};
}

int PutOctets(SnmpVarBind* b, BYTE type, const std::vector<uint8_t>& data) {
    FreeOldOidValue(b);
    b->value.asnType = type;
    AsnOctetString& s = b->value.asnValue.string;
    // Empty data leaves a null, non-dynamic string. When allocation fails, the binding keeps the
    // new type with an empty string and the call reports VARBIND_NO_MEMORY.
    s = AsnOctetString{nullptr, 0, FALSE};
    if (data.empty())
        return VARBIND_WRITTEN;
    auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(data.size())));
    if (!p)
        return VARBIND_NO_MEMORY;
    std::memcpy(p, data.data(), data.size());
    s = AsnOctetString{p, UINT(data.size()), TRUE};
    return VARBIND_WRITTEN;
}

}  // namespace

void MibVariable_LoadNodeSyntax(MibVariable& v) {
    if (!v.node)
        return;
    LONG syntax = 0;
    // Nothing changes when the node has no syntax attribute. The access and the node OID are read
    // only when the access attribute exists.
    if (!MbkGetNodeInt(v.node, MBK_ATTR_SYNTAX, &syntax))
        return;
    v.defaultSyntax = uint32_t(syntax);
    smiVALUE d{};
    d.syntax = v.defaultSyntax;
    // OID and IpAddress get non-empty defaults, two zero sub-ids and 0.0.0.0. Other syntaxes get a
    // zeroed value.
    switch (v.defaultSyntax) {
    case SNMP_SYNTAX_OID:
        d.value.oid = smiOID{2, const_cast<smiUINT32*>(kDefaultOid)};
        break;
    case SNMP_SYNTAX_IPADDR:
        d.value.string = smiOCTETS{4, kDefaultIpAddress};
        break;
    default:
        break;   // empty octets, zero numbers, an empty value of another syntax
    }
    // SetValue copies the default arrays into the variable's own vectors, so nothing points into
    // the constants.
    MibVariable_SetValue(v, d);
    LONG access = 0;
    if (!MbkGetNodeInt(v.node, MBK_ATTR_ACCESS, &access))
        return;
    v.access = access;
    ReadNodeOid(v.node, v.nodeOid);
}

int MibVariable_SetValue(MibVariable& v, const smiVALUE& value) {
    const bool octets = QvSnmpSyntaxHoldsOctets(value.syntax);
    const bool number = IsNumberSyntax(value.syntax);
    const bool oid = value.syntax == SNMP_SYNTAX_OID;
    const bool counter64 = value.syntax == SNMP_SYNTAX_CNTR64;
    // An octet or OID value with a length but no pointer leaves the variable cleared with NULL
    // syntax. An unlisted syntax is cleared to the default syntax. Both return 0.
    if ((octets && value.value.string.len && !value.value.string.ptr) ||
        (oid && value.value.oid.len && !value.value.oid.ptr)) {
        ClearValue(v);
        v.syntax = SNMP_SYNTAX_NULL;
        return 0;
    }
    if (!octets && !number && !oid && !counter64) {
        ClearValue(v);
        return 0;
    }
    // Copied first: when memory runs out the old value stays.
    std::vector<uint8_t> newOctets;
    OidVec newOid;
    try {
        if (octets)
            newOctets.assign(value.value.string.ptr, value.value.string.ptr + value.value.string.len);
        if (oid)
            newOid.assign(value.value.oid.ptr, value.value.oid.ptr + value.value.oid.len);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ClearValue(v);
    v.syntax = value.syntax;
    v.octets.swap(newOctets);
    v.oidValue.swap(newOid);
    if (number)
        v.number = value.value.uNumber;
    if (counter64) {
        // Counter64 keeps its high half in number and its low half in low; 0x100000002 gives
        // number 1 and low 2.
        v.number = value.value.hNumber.hipart;
        v.low = value.value.hNumber.lopart;
    }
    return 1;
}

int MibVariable_GetValue(const MibVariable& v, smiVALUE* out) {
    // out points into the variable's own storage, so it is valid only until the variable changes.
    // An unlisted syntax returns 0, with out zeroed except for the syntax.
    std::memset(out, 0, sizeof *out);
    out->syntax = v.syntax;
    if (QvSnmpSyntaxHoldsOctets(v.syntax)) {
        out->value.string.len = smiUINT32(v.octets.size());
        out->value.string.ptr = v.octets.empty() ? nullptr : const_cast<smiBYTE*>(v.octets.data());
        return 1;
    }
    switch (v.syntax) {
    case SNMP_SYNTAX_OID:
        out->value.oid.len = smiUINT32(v.oidValue.size());
        out->value.oid.ptr = v.oidValue.empty() ? nullptr : const_cast<smiUINT32*>(v.oidValue.data());
        return 1;
    case SNMP_SYNTAX_NULL:
        return 1;
    case SNMP_SYNTAX_CNTR64:
        out->value.hNumber.hipart = v.number;
        out->value.hNumber.lopart = v.low;
        return 1;
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    case SNMP_SYNTAX_UINT32:
        out->value.uNumber = v.number;
        return 1;
    default:
        return 0;
    }
}

int MibVariable_GetInstanceOid(const MibVariable& v, uint32_t* count, uint32_t* ids, uint32_t capacity) {
    // A scalar reports its node OID. A column instance reports baseOid, then columnId, then
    // suffix: a base of 9, one column id and a suffix of 1 make 11 sub-ids. When capacity is too
    // small it returns 0 and leaves count unchanged.
    if (v.kind == MIB_KIND_SCALAR) {
        if (v.nodeOid.size() > capacity)
            return 0;
        std::copy(v.nodeOid.begin(), v.nodeOid.end(), ids);
        *count = uint32_t(v.nodeOid.size());
        return 1;
    }
    if (!v.baseOid || !v.suffix)
        return 0;
    const size_t total = v.baseOid->size() + 1 + v.suffix->size();
    if (total > capacity)
        return 0;
    uint32_t* p = std::copy(v.baseOid->begin(), v.baseOid->end(), ids);
    *p++ = v.columnId;
    std::copy(v.suffix->begin(), v.suffix->end(), p);
    *count = uint32_t(total);
    return 1;
}

int MibVariable_ToVarBind(const MibVariable& v, SnmpVarBind* b) {
    // Old dynamic octets are freed first, and each case that changes the type also frees any old
    // OID.
    FreeDynamicOctets(b);
    switch (v.syntax) {
    case SNMP_SYNTAX_INT:
        FreeOldOidValue(b);
        b->value.asnType = ASN_INTEGER;
        b->value.asnValue.number = AsnInteger32(v.number);
        return VARBIND_WRITTEN;
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_OPAQUE:
        // The WinSNMP syntax value is used directly as the ASN type byte.
        return PutOctets(b, BYTE(v.syntax), v.octets);
    case SNMP_SYNTAX_NULL:
        FreeOldOidValue(b);
        b->value.asnType = ASN_NULL;
        return VARBIND_WRITTEN;
    case SNMP_SYNTAX_OID: {
        FreeOldOidValue(b);
        b->value.asnType = ASN_OBJECTIDENTIFIER;
        // An empty OID value sends the default 0.0. SnmpUtilOidCpy gives the binding its own
        // allocated copy either way.
        AsnObjectIdentifier src = v.oidValue.empty()
                                      ? AsnObjectIdentifier{2, const_cast<UINT*>(kDefaultOid)}
                                      : AsnObjectIdentifier{UINT(v.oidValue.size()), const_cast<UINT*>(v.oidValue.data())};
        return SnmpUtilOidCpy(&b->value.asnValue.object, &src) == SNMPAPI_NOERROR ? VARBIND_WRITTEN
                                                                                  : VARBIND_NO_MEMORY;
    }
    case SNMP_SYNTAX_IPADDR:
        if (v.octets.size() == 4)
            return PutOctets(b, ASN_IPADDRESS, v.octets);
        FreeOldOidValue(b);
        b->value.asnType = ASN_IPADDRESS;
        b->value.asnValue.address = AsnOctetString{kDefaultIpAddress, 4, FALSE};
        return VARBIND_WRITTEN;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        FreeOldOidValue(b);
        b->value.asnType = BYTE(v.syntax);
        b->value.asnValue.unsigned32 = v.number;
        return VARBIND_WRITTEN;
    default:
        // UINT32 and Counter64, which are not listed, also end here.
        return VARBIND_NO_FORM;   // the binding keeps its type
    }
}

namespace {

// A binding's array, which may have no storage when it is empty.
template <class Vec, class T>
void CopyArray(Vec& out, const T* data, size_t length) {
    // A null pointer or a zero length leaves out empty.
    if (length && data)
        out.assign(data, data + length);
}

}  // namespace

int MibVariable_CopyVarBind(const MibVariable& v, const SnmpVarBind* b, MibValue* out) {
    *out = MibValue{};
    out->syntax = v.defaultSyntax;
    const BYTE t = b->value.asnType;
    try {
        switch (t) {
        case ASN_INTEGER:
        case ASN_COUNTER32:
        case ASN_GAUGE32:
        case ASN_TIMETICKS:
            out->syntax = t;
            out->number = b->value.asnValue.unsigned32;
            break;
        case ASN_OCTETSTRING:
        case ASN_SEQUENCE:
        case ASN_IPADDRESS:
        case ASN_OPAQUE:
            out->syntax = t;
            CopyArray(out->octets, b->value.asnValue.string.stream, b->value.asnValue.string.length);
            break;
        case ASN_NULL:
            out->syntax = SNMP_SYNTAX_NULL;
            break;
        case ASN_OBJECTIDENTIFIER:
            out->syntax = SNMP_SYNTAX_OID;
            CopyArray(out->oidValue, b->value.asnValue.object.ids, b->value.asnValue.object.idLength);
            break;
        default:
            break;   // the default syntax, empty
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

void MibVariable_Store(MibVariable& v, MibValue&& value) {
    // The value's vectors are taken by swap, and low stays 0 from ClearValue.
    ClearValue(v);
    v.syntax = value.syntax;
    v.number = value.number;
    v.octets.swap(value.octets);
    v.oidValue.swap(value.oidValue);
}

int MibVariable_WriteVarBindOid(const MibVariable& v, SnmpVarBind* b) {
    // The name is built in a stack buffer of 2*MAXOBJIDSIZE sub-ids, and in a heap vector when it
    // is longer.
    uint32_t ids[2 * MAXOBJIDSIZE];
    OidVec big;
    uint32_t* p = ids;
    const size_t total = (v.baseOid ? v.baseOid->size() : 0) + (v.kind == MIB_KIND_COLUMN ? 1 : 0) +
                         (v.suffix ? v.suffix->size() : 0);
    if (total > sizeof ids / sizeof ids[0]) {
        big.resize(total);
        p = big.data();
    }
    uint32_t* w = p;
    if (v.baseOid)
        w = std::copy(v.baseOid->begin(), v.baseOid->end(), w);
    if (v.kind == MIB_KIND_COLUMN)
        *w++ = v.columnId;
    if (v.suffix)
        w = std::copy(v.suffix->begin(), v.suffix->end(), w);
    // A name no shorter than the new one takes it in place (a walk's next
    // instance is mostly as long as the one asked after).
    if (b->name.ids && b->name.idLength >= total && total) {
        std::copy(p, p + total, b->name.ids);
        b->name.idLength = UINT(total);
        return 1;
    }
    // Otherwise the old name is freed and replaced by an allocated copy; a failed copy returns 0.
    SnmpUtilOidFree(&b->name);
    AsnObjectIdentifier src{UINT(total), p};
    return SnmpUtilOidCpy(&b->name, &src) == SNMPAPI_NOERROR ? 1 : 0;
}

bool MibVariable_MatchExact(const MibVariable& v, const AsnObjectIdentifier& oid) {
    // prefixLength counts the sub-ids before the instance suffix, and the OID must reach past
    // them. With a prefixLength of 10 and an OID of 12, its last 2 sub-ids are compared with the
    // suffix.
    if (!v.suffix || v.prefixLength < 0 || oid.idLength <= UINT(v.prefixLength) || !oid.ids)
        return false;
    return CompareOids(oid.ids + v.prefixLength, oid.idLength - UINT(v.prefixLength), v.suffix->data(),
                       v.suffix->size()) == 0;
}

bool MibVariable_IsAfter(const MibVariable& v, const AsnObjectIdentifier& oid) {
    // True when the OID sorts strictly before base OID followed by suffix, so this variable could
    // answer a GetNext for it.
    if (!v.suffix || v.prefixLength < 0 || !v.baseOid)
        return false;
    if (oid.idLength && !oid.ids)
        return false;
    // Compare with base OID + suffix without building it.
    const OidVec& base = *v.baseOid;
    const size_t n = std::min<size_t>(oid.idLength, base.size());
    int c = CompareOids(oid.ids, n, base.data(), n);
    // A difference within the common length decides the order.
    if (c != 0)
        return c < 0;
    if (oid.idLength <= base.size())
        return true;   // a prefix of the instance (or the base itself)
    return CompareOids(oid.ids + base.size(), oid.idLength - base.size(), v.suffix->data(), v.suffix->size()) < 0;
}

bool MibVariable_IsWritable(const MibVariable& v) {
    return v.access == MBK_ACCESS_READ_WRITE || v.access == MBK_ACCESS_READ_CREATE ||
           v.access == MBK_ACCESS_WRITE_ONLY;
}

bool MibVariable_HasSyntax(const MibVariable& v, const SnmpVarBind* b) {
    // The WinSNMP syntax and the ASN tag are compared as plain numbers.
    return v.syntax == b->value.asnType;
}

int MibVariable_Subscribe(MibVariable& v, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    return v.subscriptions.Subscribe(session, mask, cookie, code);
}

void MibVariable_GetSubscription(const MibVariable& v, const ClientSession* session, uint32_t* mask,
                                 uint32_t* cookie) {
    v.subscriptions.Get(session, mask, cookie);
}

void MibVariable_Notify(MibVariable& v, uint32_t flag) {
    StoreCallbacks* cb = MibStore::Instance().callbacks();
    if (!cb)
        return;
    // Unlike the table's notice, no row is involved, so the row handle is always 0; the variable's
    // own handle is the data.
    const uint32_t data = v.handle;
    v.subscriptions.Walk([&](const Subscription& s) {
        StoreLockMark::AssertHeld();
        if ((s.mask & flag) && cb->IsRegistered(s.session))
            cb->Callback(s.session, 0, data, flag, s.cookie);
    });
}
