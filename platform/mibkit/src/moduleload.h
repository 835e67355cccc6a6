// Loading and unloading modules by identity (under the exclusive lock):
// finding the file along the module path, parsing it with libsmi and
// copying what it defines into the node tree.
#pragma once

#include <string>

#include "nodetree.h"

namespace mibkit {

// The work of MbkLoadModule: the identity is a module name or
// "SmiFile:" and a file name or path.
BOOL LoadLocked(const std::string& identity) REQUIRES(g_treeLock);
// The work of MbkUnloadModule: what no loaded module still imports leaves.
BOOL UnloadLocked(const std::string& identity) REQUIRES(g_treeLock);

}  // namespace mibkit
