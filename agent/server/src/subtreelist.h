// What the server's start-up and teardown do with the listed subtrees once
// the list is read (AgentServer_ReadSubtreeList): load them, find the end of
// the whole view, free them. Internal to the server core.
#pragma once

#include "agentserver.h"

// Reads the key of every subtree of `s`'s list and loads its module. A
// subtree whose key or module fails is reported, freed and its slot left
// null; a root OID text that does not parse is reported, and its subtree kept
// without a view.
void LoadSubtrees(AgentServer& s);

// Sets `s.endOfView` and `s.endOfView2` (their numbers in `s.endOfViewIds`)
// to the greatest root OID of the remaining subtrees, its last
// sub-identifier raised by one. 0 when no subtree with a root that parses is
// left, or when that OID is longer than END_OF_VIEW_CAPACITY.
int ChooseEndOfView(AgentServer& s) REQUIRES(g_serverGate);

// Frees every subtree of `s`'s list (each releases its handle and unloads
// the module it loaded) and empties the list.
void FreeSubtrees(AgentServer& s);
