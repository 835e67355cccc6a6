#include "oidutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace snmpsvc {

int CompareOid(const Oid& a, const Oid& b) {
    auto r = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool IsPrefix(const Oid& prefix, const Oid& oid) {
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

bool ParseOid(const std::string& text, Oid& out) {
    out.clear();
    size_t i = (!text.empty() && text[0] == '.') ? 1 : 0;
    if (i >= text.size())
        return false;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned long long v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + unsigned(text[i] - '0');
            if (v > 0xFFFFFFFFull)
                return false;
            ++i;
        }
        out.push_back(uint32_t(v));
        if (out.size() > snmpber::kMaxOidLength)
            return false;
        if (i < text.size()) {
            if (text[i] != '.' || i + 1 == text.size())
                return false;
            ++i;
        }
    }
    return true;
}

}  // namespace snmpsvc
