// The last error, the descriptors the library hands out, and OIDs.
#include "library.h"
#include "values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace qvwinsnmp;

// Handle 0 reads the library-wide last error, any other handle reads that session's own; an
// unknown handle gets SNMPAPI_SESSION_INVALID as the return value, and the function records
// nothing itself.
SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION h) {
    Library& lib = Lib();
    qv::MutexLock lock(lib.mu);
    if (h == 0) return lib.lastError;
    Session* s = Find(lib.sessions, h);
    return s ? s->lastError : SNMPAPI_SESSION_INVALID;
}

// Only the byte-string syntaxes and OIDs own memory here. Resetting ptr and len means a second
// call on the same descriptor frees a null pointer, which does nothing. Every other syntax fails
// with SNMPAPI_SYNTAX_INVALID.
SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor) {
    Library& lib = Lib();
    qv::MutexLock lock(lib.mu);
    if (!descriptor) return Fail(lib, SNMPAPI_OPERATION_INVALID);
    switch (syntax) {
    case SNMP_SYNTAX_BITS:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        auto* d = static_cast<smiOCTETS*>(descriptor);
        std::free(d->ptr);
        d->ptr = nullptr;
        d->len = 0;
        return SNMPAPI_SUCCESS;
    }
    case SNMP_SYNTAX_OID: {
        auto* d = static_cast<smiOID*>(descriptor);
        std::free(d->ptr);
        d->ptr = nullptr;
        d->len = 0;
        return SNMPAPI_SUCCESS;
    }
    }
    return Fail(lib, SNMPAPI_SYNTAX_INVALID);
}

// Parses dotted decimal with one optional leading dot and returns the count of sub-identifiers.
// For example, ".1.3.6" gives {1,3,6} and returns 3. It rejects an empty string, "1..3", "1.3.",
// any non-digit and any part above 4294967295.
SNMPAPI_STATUS SnmpStrToOid(LPCSTR text, smiLPOID out) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!text || !out) return Fail(lib, SNMPAPI_OPERATION_INVALID);
        const char* p = text;
        if (*p == '.') ++p;
        std::vector<smiUINT32> ids;
        while (*p) {
            if (*p < '0' || *p > '9') return Fail(lib, SNMPAPI_OID_INVALID);
            uint64_t v = 0;
            while (*p >= '0' && *p <= '9') {
                v = v * 10 + static_cast<unsigned>(*p++ - '0');
                // The check runs after every digit, so v never exceeds 0xFFFFFFFF before the next
                // multiply, and 0xFFFFFFFF*10+9 still fits in 64 bits.
                if (v > 0xFFFFFFFFull) return Fail(lib, SNMPAPI_OID_INVALID);
            }
            // Checked before the push, so at most MAXOBJIDSIZE parts are ever kept.
            if (ids.size() >= MAXOBJIDSIZE) return Fail(lib, SNMPAPI_OID_INVALID);
            ids.push_back(static_cast<smiUINT32>(v));
            if (*p == '.') {
                ++p;
                // A dot must be followed by another part, so a trailing dot fails.
                if (!*p) return Fail(lib, SNMPAPI_OID_INVALID);
            } else if (*p) {
                return Fail(lib, SNMPAPI_OID_INVALID);
            }
        }
        if (ids.empty()) return Fail(lib, SNMPAPI_OID_INVALID);
        if (!CopyOut(ids.data(), ids.size(), out->len, out->ptr)) return Fail(lib, SNMPAPI_ALLOC_ERROR);
        return out->len;
    });
}

// Returns the bytes written including the terminator. For example, {1,3,6} becomes "1.3.6" and
// returns 6. With size 4 the output is cut to "1.3" and the call fails with
// SNMPAPI_OUTPUT_TRUNCATED. Null pointers and size 0 report SNMPAPI_SIZE_INVALID.
SNMPAPI_STATUS SnmpOidToStr(smiLPCOID oid, smiUINT32 size, LPSTR out) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!oid || !out || size == 0) return Fail(lib, SNMPAPI_SIZE_INVALID);
        if (oid->len == 0 || !oid->ptr || oid->len > MAXOBJIDSIZE) return Fail(lib, SNMPAPI_OID_INVALID);
        std::string text;
        for (smiUINT32 i = 0; i < oid->len; ++i) {
            if (i) text += '.';
            text += std::to_string(oid->ptr[i]);
        }
        if (text.size() + 1 > size) {
            std::memcpy(out, text.data(), size - 1);
            out[size - 1] = '\0';
            return Fail(lib, SNMPAPI_OUTPUT_TRUNCATED);
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        return static_cast<SNMPAPI_STATUS>(text.size() + 1);
    });
}

// The copy is built in a local first, so dst stays untouched when allocation fails. An empty OID
// (len 0) is accepted.
SNMPAPI_STATUS SnmpOidCopy(smiLPCOID src, smiLPOID dst) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!src || !dst) return Fail(lib, SNMPAPI_OPERATION_INVALID);
        if (src->len > MAXOBJIDSIZE || (src->len && !src->ptr)) return Fail(lib, SNMPAPI_OID_INVALID);
        smiOID copy{};
        if (!CopyOut(src->ptr, src->len, copy.len, copy.ptr)) return Fail(lib, SNMPAPI_ALLOC_ERROR);
        *dst = copy;
        return SNMPAPI_SUCCESS;
    });
}

// maxlen 0 compares whole OIDs; otherwise only the first maxlen parts count. For example, with
// x={1,3,6} and y={1,3,6,1}, maxlen 0 gives -1 because the shorter prefix sorts first, while
// maxlen 3 gives 0.
SNMPAPI_STATUS SnmpOidCompare(smiLPCOID x, smiLPCOID y, smiUINT32 maxlen, smiLPINT result) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!x || !y || !result) return Fail(lib, SNMPAPI_OPERATION_INVALID);
        if (maxlen > MAXOBJIDSIZE) return Fail(lib, SNMPAPI_SIZE_INVALID);
        if ((x->len && !x->ptr) || (y->len && !y->ptr) || x->len > MAXOBJIDSIZE || y->len > MAXOBJIDSIZE)
            return Fail(lib, SNMPAPI_OID_INVALID);
        smiUINT32 lx = x->len, ly = y->len;
        if (maxlen) {
            lx = std::min(lx, maxlen);
            ly = std::min(ly, maxlen);
        }
        smiUINT32 n = std::min(lx, ly);
        int r = 0;
        for (smiUINT32 i = 0; i < n && r == 0; ++i)
            if (x->ptr[i] != y->ptr[i]) r = x->ptr[i] < y->ptr[i] ? -1 : 1;
        if (r == 0 && lx != ly) r = lx < ly ? -1 : 1;
        *result = r;
        return SNMPAPI_SUCCESS;
    });
}
