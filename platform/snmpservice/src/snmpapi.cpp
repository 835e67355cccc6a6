// The SNMP utility functions that the service and its extension agents share.
// Memory crosses between them, so every block comes from the C heap here.
#include <snmpservice/snmpext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {

// A request of zero bytes still allocates one, so success always returns a usable pointer. calloc
// zero-fills the block, so a binding list allocated here starts with empty names and values that
// the free functions below can release safely.
LPVOID SnmpUtilMemAlloc(UINT nBytes) {
    return std::calloc(nBytes ? nBytes : 1, 1);
}

VOID SnmpUtilMemFree(LPVOID pMem) {
    std::free(pMem);
}

// A size of zero becomes one byte, so the call reallocates rather than leaning on realloc's
// implementation-defined handling of a zero size.
LPVOID SnmpUtilMemReAlloc(LPVOID pMem, UINT nBytes) {
    return std::realloc(pMem, nBytes ? nBytes : 1);
}

// dst is emptied before any check, so after every return past the null test it holds either a
// fresh copy or nothing. Its old ids are not freed here, so the caller frees them first, as SetOid
// in the test agent does. A null or empty src gives an empty dst and success.
SNMPAPI SnmpUtilOidCpy(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src) {
    if (!dst)
        return SNMPAPI_ERROR;
    dst->idLength = 0;
    dst->ids = nullptr;
    if (!src || src->idLength == 0)
        return SNMPAPI_NOERROR;
    if (!src->ids)
        return SNMPAPI_ERROR;
    auto* ids = static_cast<UINT*>(std::malloc(sizeof(UINT) * src->idLength));
    if (!ids)
        return SNMPAPI_ERROR;
    std::memcpy(ids, src->ids, sizeof(UINT) * src->idLength);
    dst->ids = ids;
    dst->idLength = src->idLength;
    return SNMPAPI_NOERROR;
}

SNMPAPI SnmpUtilOidAppend(AsnObjectIdentifier* dst, const AsnObjectIdentifier* src) {
    if (!dst)
        return SNMPAPI_ERROR;
    if (!src || src->idLength == 0)
        return SNMPAPI_NOERROR;
    if (!src->ids || (dst->idLength && !dst->ids))
        return SNMPAPI_ERROR;
    // The sum is taken in size_t so that two long identifiers cannot wrap around UINT before the
    // bound check.
    const size_t total = size_t(dst->idLength) + src->idLength;
    if (total > std::numeric_limits<UINT>::max())
        return SNMPAPI_ERROR;
    // src may be dst itself: remember its words before the block moves.
    const UINT srcLen = src->idLength;
    // Appending an identifier to itself, for example 1.3 to 1.3, must give 1.3.1.3. realloc may
    // move or release the old block, so the copy below reads from the new block rather than from
    // src->ids.
    const bool self = src == dst || src->ids == dst->ids;
    auto* ids = static_cast<UINT*>(std::realloc(dst->ids, sizeof(UINT) * total));
    if (!ids)
        return SNMPAPI_ERROR;
    // dst->idLength still holds the old length here, so the new words land straight after the
    // existing ones.
    std::memcpy(ids + dst->idLength, self ? ids : src->ids, sizeof(UINT) * srcLen);
    dst->ids = ids;
    dst->idLength = UINT(total);
    return SNMPAPI_NOERROR;
}

VOID SnmpUtilOidFree(AsnObjectIdentifier* oid) {
    if (!oid)
        return;
    std::free(oid->ids);
    oid->ids = nullptr;
    oid->idLength = 0;
}

// A null identifier counts as length zero. Only the first n words are compared, and a prefix sorts
// first. For a = 1.3.6 and b = 1.3 with n = 2, both are cut to 1.3 and the result is 0. With n =
// 3, a keeps three words and b two, so the result is 1.
INT SnmpUtilOidNCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b, UINT n) {
    const UINT la = a ? a->idLength : 0, lb = b ? b->idLength : 0;
    const UINT common = std::min(std::min(la, lb), n);
    for (UINT i = 0; i < common; ++i) {
        if (a->ids[i] != b->ids[i])
            return a->ids[i] < b->ids[i] ? -1 : 1;
    }
    const UINT ea = std::min(la, n), eb = std::min(lb, n);
    return ea == eb ? 0 : (ea < eb ? -1 : 1);
}

INT SnmpUtilOidCmp(const AsnObjectIdentifier* a, const AsnObjectIdentifier* b) {
    return SnmpUtilOidNCmp(a, b, std::numeric_limits<UINT>::max());
}

// These are the types whose value is held as the union's AsnOctetString, with its stream, length
// and dynamic flag.
static bool HasOctets(BYTE type) {
    switch (type) {
    case ASN_OCTETSTRING:
    case ASN_BITS:
    case ASN_SEQUENCE:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
    case ASN_NSAPADDRESS:
        return true;
    default:
        return false;
    }
}

// dst is overwritten without being freed. A copied octet stream is marked dynamic, so
// SnmpUtilAsnAnyFree will release it, while an empty string leaves a null stream. Other types are
// copied by value.
SNMPAPI SnmpUtilAsnAnyCpy(AsnAny* dst, const AsnAny* src) {
    if (!dst || !src)
        return SNMPAPI_ERROR;
    std::memset(dst, 0, sizeof *dst);
    dst->asnType = src->asnType;
    if (src->asnType == ASN_OBJECTIDENTIFIER)
        return SnmpUtilOidCpy(&dst->asnValue.object, &src->asnValue.object);
    if (HasOctets(src->asnType)) {
        const AsnOctetString& s = src->asnValue.string;
        if (s.length == 0)
            return SNMPAPI_NOERROR;
        if (!s.stream)
            return SNMPAPI_ERROR;
        auto* p = static_cast<BYTE*>(std::malloc(s.length));
        if (!p)
            return SNMPAPI_ERROR;
        std::memcpy(p, s.stream, s.length);
        dst->asnValue.string.stream = p;
        dst->asnValue.string.length = s.length;
        dst->asnValue.string.dynamic = TRUE;
        return SNMPAPI_NOERROR;
    }
    dst->asnValue = src->asnValue;
    return SNMPAPI_NOERROR;
}

// Only streams flagged as dynamic are freed, so a caller can hand out static text. Resetting the
// type to ASN_NULL and zeroing the value makes a second free do nothing.
VOID SnmpUtilAsnAnyFree(AsnAny* any) {
    if (!any)
        return;
    if (any->asnType == ASN_OBJECTIDENTIFIER) {
        SnmpUtilOidFree(&any->asnValue.object);
    } else if (HasOctets(any->asnType) && any->asnValue.string.dynamic) {
        std::free(any->asnValue.string.stream);
    }
    std::memset(&any->asnValue, 0, sizeof any->asnValue);
    any->asnType = ASN_NULL;
}

SNMPAPI SnmpUtilVarBindCpy(SnmpVarBind* dst, const SnmpVarBind* src) {
    if (!dst || !src)
        return SNMPAPI_ERROR;
    std::memset(dst, 0, sizeof *dst);
    if (!SnmpUtilOidCpy(&dst->name, &src->name))
        return SNMPAPI_ERROR;
    // If the value cannot be copied, the name already copied is freed, so dst never holds half a
    // binding.
    if (!SnmpUtilAsnAnyCpy(&dst->value, &src->value)) {
        SnmpUtilOidFree(&dst->name);
        return SNMPAPI_ERROR;
    }
    return SNMPAPI_NOERROR;
}

VOID SnmpUtilVarBindFree(SnmpVarBind* vb) {
    if (!vb)
        return;
    SnmpUtilOidFree(&vb->name);
    SnmpUtilAsnAnyFree(&vb->value);
}

SNMPAPI SnmpUtilVarBindListCpy(SnmpVarBindList* dst, const SnmpVarBindList* src) {
    if (!dst)
        return SNMPAPI_ERROR;
    dst->list = nullptr;
    dst->len = 0;
    if (!src || src->len == 0)
        return SNMPAPI_NOERROR;
    if (!src->list)
        return SNMPAPI_ERROR;
    // The zero-filled list means that a binding left unfilled holds no pointers. On a failure,
    // only the entries before i are freed, because those are the ones that were copied.
    auto* list = static_cast<SnmpVarBind*>(std::calloc(src->len, sizeof(SnmpVarBind)));
    if (!list)
        return SNMPAPI_ERROR;
    for (UINT i = 0; i < src->len; ++i) {
        if (!SnmpUtilVarBindCpy(&list[i], &src->list[i])) {
            for (UINT j = 0; j < i; ++j)
                SnmpUtilVarBindFree(&list[j]);
            std::free(list);
            return SNMPAPI_ERROR;
        }
    }
    dst->list = list;
    dst->len = src->len;
    return SNMPAPI_NOERROR;
}

VOID SnmpUtilVarBindListFree(SnmpVarBindList* vbl) {
    if (!vbl)
        return;
    // A null list with a nonzero len is tolerated, and only the array and its entries are
    // released.
    for (UINT i = 0; vbl->list && i < vbl->len; ++i)
        SnmpUtilVarBindFree(&vbl->list[i]);
    std::free(vbl->list);
    vbl->list = nullptr;
    vbl->len = 0;
}

}  // extern "C"
