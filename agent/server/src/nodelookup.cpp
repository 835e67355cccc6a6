// Finding the tree node that answers for an OID, the node after one, and
// the store's object a node carries.
#include "agentserver.h"

#include <algorithm>

namespace {

// The last node without children this thread found: every OID below it
// maps to it while the tree's generation stays the same. Trivially
// destroyed, so that no thread's exit runs code of this module after the
// service has unloaded it.
struct LeafMemo {
    static constexpr UINT kRoom = 32;
    DWORD generation = 0;
    UINT length = 0;
    UINT oid[kRoom];
    HMBKNODE node = nullptr;
};
thread_local LeafMemo t_leaf;

bool UnderLeaf(const LeafMemo& m, const AsnObjectIdentifier& oid, DWORD generation) {
    return m.node && m.generation == generation && oid.idLength >= m.length &&
           std::equal(m.oid, m.oid + m.length, oid.ids);
}

void Remember(HMBKNODE node, const AsnObjectIdentifier& oid, UINT length, DWORD generation) {
    t_leaf.node = nullptr;
    if (length > LeafMemo::kRoom)
        return;
    std::copy(oid.ids, oid.ids + length, t_leaf.oid);
    t_leaf.length = length;
    t_leaf.generation = generation;
    t_leaf.node = node;
}

}  // namespace

HMBKNODE FindNodeForOid(const AsnObjectIdentifier& oid) {
    if (oid.idLength == 0 || !oid.ids)
        return nullptr;
    // Read before the look-up: a load meanwhile leaves the memo stale.
    const DWORD generation = MbkGetTreeGeneration();
    if (UnderLeaf(t_leaf, oid, generation))
        return t_leaf.node;
    for (UINT n = oid.idLength; n >= 1; --n) {
        smiOID o{n, oid.ids};
        HMBKNODE node = MbkMapOidToNode(&o);
        if (!node)
            continue;
        if (!MbkFindNodeChild(node))
            Remember(node, oid, n, generation);
        return node;
    }
    return nullptr;
}

HMBKNODE FindNextNode(HMBKNODE node) {
    if (HMBKNODE child = MbkFindNodeChild(node))
        return child;
    for (HMBKNODE cur = node; cur; cur = MbkFindNodeParent(cur)) {
        if (HMBKNODE sibling = MbkFindNodeNextSibling(cur))
            return sibling;
    }
    return nullptr;
}

MibObject* ObjectOfNode(HMBKNODE node) {
    void* data = nullptr;
    if (!node || !MbkGetNodeUserData(node, &data))
        return nullptr;
    return MibStore::Instance().FromUserData(data);
}
