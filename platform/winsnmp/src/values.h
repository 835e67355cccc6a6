// Values and OIDs between the WinSNMP forms (smiVALUE, smiOID) and the
// codec's.
#pragma once

#include <winsnmp/winsnmp.h>

#include "snmpber/ber.h"

#include <cstdlib>
#include <cstring>

namespace qvwinsnmp {

// False for a null OID, one longer than MAXOBJIDSIZE, or a length without
// sub-identifiers.
bool OidIn(smiLPCOID o, snmpber::Oid& out);
// 0, or the WinSNMP error that refuses the value.
SNMPAPI_STATUS ValueIn(smiLPCVALUE v, snmpber::Value& out);
// False when the memory for its descriptor could not be had.
bool ValueOut(const snmpber::Value& v, smiVALUE& out);

// Copies into memory that SnmpFreeDescriptor releases; an empty copy has a
// null pointer.
template <class T>
bool CopyOut(const T* src, size_t n, smiUINT32& len, T*& ptr) {
    len = 0;
    ptr = nullptr;
    if (n == 0) return true;
    ptr = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (!ptr) return false;
    std::memcpy(ptr, src, n * sizeof(T));
    len = static_cast<smiUINT32>(n);
    return true;
}

}  // namespace qvwinsnmp
