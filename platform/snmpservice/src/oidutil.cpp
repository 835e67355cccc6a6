/*
 * Compares, tests and prints OIDs as plain sequences of sub-identifiers: order goes element by
 * element with a shorter prefix first, and text is the sub-identifiers joined by dots.
 */
#include "oidutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace snmpsvc {

int CompareOid(const Oid& a, const Oid& b) {
    auto r = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    // Folds the three-way ordering into -1, 0 or 1, so callers only test the sign.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool IsPrefix(const Oid& prefix, const Oid& oid) {
    // The size check comes first, so std::equal never reads past the end of `oid`.
    return prefix.size() <= oid.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

std::string OidText(const Oid& oid) {
    std::string s;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i)
            s += '.';
        s += std::to_string(oid[i]);
    }
    return s;
}

}  // namespace snmpsvc
