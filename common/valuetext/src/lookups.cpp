// The parts of the display rule that ask WinSNMP (dotted OID text) and the
// MIB-module library (node names).
#include "valuetext.h"

#include <string.h>

#include <mibkit.h>
#include <winsnmp.h>

#include "mibname.h"

namespace valuetext {
namespace {

std::optional<std::string> MibkitNodeName(const smiOID& prefix, uint32_t nameLength, void*) {
    HMBKNODE node = MbkMapOidToNode(&prefix);
    if (!node) return std::nullopt;
    // A node whose name cannot be read still ends the search.
    std::string name(nameLength, '\0');
    DWORD len = nameLength;
    if (!MbkGetNodeString(node, MBK_ATTR_NAME, &len, name.data())) return std::string();
    name.resize(strnlen(name.data(), name.size()));
    return name;
}

}  // namespace

std::string OidText(const smiOID& oid) {
    char buf[500];
    smiOID checked = oid.ptr ? oid : smiOID{0, nullptr};
    if (!SnmpOidToStr(&checked, sizeof buf, buf)) return std::string();
    buf[sizeof buf - 1] = '\0';
    return buf;
}

std::string MibNameForm(const smiOID& oid, const MibNameRule& rule, uint32_t* prefixLength) {
    return detail::ComposeMibName(oid, rule, &MibkitNodeName, nullptr, prefixLength);
}

}  // namespace valuetext
