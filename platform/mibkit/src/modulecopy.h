// Copying a module that libsmi parsed into the node tree, and taking it
// out again (under the exclusive lock).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "libsmi.h"
#include "nodetree.h"

namespace mibkit {

// Copies the module's definitions into the tree; `explicitLoad` when a
// caller named it rather than a module importing it.
void AddModule(SmiModule* sm, bool explicitLoad) REQUIRES(g_treeLock);
// Takes the module's definitions out of the tree and forgets the module.
void RemoveModule(Module* mod) REQUIRES(g_treeLock);
// The module and what it imports, imports first, so that a module's own
// definitions come after theirs; `seen` names the modules already taken.
void CollectClosure(SmiModule* m, std::vector<SmiModule*>& order, std::set<std::string>& seen);

}  // namespace mibkit
