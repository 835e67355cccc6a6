// OID helpers of the daemon on the codec's Oid (a vector of sub-identifiers).
#pragma once

#include <snmpber/ber.h>

#include <string>

namespace snmpsvc {

using snmpber::Oid;

// Lexicographic order, a prefix first.
int CompareOid(const Oid& a, const Oid& b);
// True when `prefix` is a prefix of `oid` (or equal to it).
bool IsPrefix(const Oid& prefix, const Oid& oid);
std::string OidText(const Oid& oid);

}  // namespace snmpsvc
