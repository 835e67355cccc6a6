// The parts of the display rule that ask WinSNMP (dotted OID text) and the
// MIB-module library (node names).
#include "valuetext.h"

#include <string.h>

#include <vector>

#include <mibkit.h>
#include <winsnmp/winsnmp.h>

#include "mibname.h"

namespace valuetext {
namespace {

std::optional<std::string> MibkitNodeName(const smiOID& prefix, uint32_t nameLength, void*) {
    HMBKNODE node = MbkMapOidToNode(&prefix);
    if (!node) return std::nullopt;
    // The room is reused: a fresh one of up to 2,000 bytes for every name
    // costs more than the lookup when a flood of bindings is shown.
    thread_local std::vector<char> room;
    if (room.size() < nameLength) room.resize(nameLength);
    DWORD len = nameLength;
    // A node whose name cannot be read still ends the search.
    if (nameLength == 0 || !MbkGetNodeString(node, MBK_ATTR_NAME, &len, room.data())) return std::string();
    return std::string(room.data(), strnlen(room.data(), nameLength));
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
