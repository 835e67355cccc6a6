// The MIB-name form of an OID, apart from where the node names come from.
#pragma once

#include "valuetext.h"

namespace valuetext::detail {

// The name of the node of exactly `prefix`, or nothing when no node is known.
using NodeNameLookup = std::optional<std::string> (*)(const smiOID& prefix,
                                                      uint32_t nameLength, void* context);

std::string ComposeMibName(const smiOID& oid, const MibNameRule& rule, NodeNameLookup lookup,
                           void* context, uint32_t* prefixLength);

}  // namespace valuetext::detail
