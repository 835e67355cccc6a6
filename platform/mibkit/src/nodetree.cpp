/*
 * Keeps the per-thread last error and the upkeep of the node tree. NewChild and EnsureNode grow
 * the tree, and FreeNode and Prune shrink it. Each node holds a slot whose generation FreeNode
 * bumps, so handles to freed nodes stop resolving. Growth either succeeds or throws with nothing
 * changed, because memory is reserved before the first change; freeing needs none. TrapList reads
 * the tree in OID order.
 */
#include "nodetree.h"

#include <unordered_set>

namespace mibkit {

thread_local LastError tlsError;

BOOL Fail(DWORD code, std::string detail) {
    tlsError.code = code;
    tlsError.detail = std::move(detail);
    return FALSE;
}

BOOL Ok() {
    tlsError.code = MBK_ERR_NONE;
    tlsError.detail.clear();
    return TRUE;
}

namespace {

// A new child of `parent`, or (std::bad_alloc) none and nothing changed.
Node* NewChild(Node* parent, uint32_t arc) REQUIRES(g_treeLock) {
    State& s = S();
    auto n = std::make_unique<Node>();
    n->oid.reserve(parent->oid.size() + 1);
    n->oid = parent->oid;
    n->oid.push_back(arc);
    n->parent = parent;
    // Room first, so that neither taking a slot here nor freeing one later
    // needs memory.
    if (s.freeSlots.empty()) RoomForOneMore(s.slots);
    // freeSlots keeps room for one entry per slot, so FreeNode's push_back cannot allocate: with
    // 16 slots at capacity 16, slots grows to 32 and freeSlots to 33.
    if (s.freeSlots.capacity() < s.slots.size() + 1) s.freeSlots.reserve(s.slots.capacity() + 1);
    // A throw from either insert leaves the tree as it was, and the unique_ptr frees n.
    const auto child = parent->children.emplace(arc, n.get()).first;
    try {
        s.byOid.emplace(n->oid, n.get());
    } catch (...) {
        parent->children.erase(child);
        throw;
    }
    if (!s.freeSlots.empty()) {
        n->slot = s.freeSlots.back();
        s.freeSlots.pop_back();
        s.slots[n->slot].node = n.get();
    } else {
        n->slot = uint32_t(s.slots.size());
        s.slots.push_back({n.get(), 1});
    }
    // The node copies the slot's current generation, which FreeNode raised when the slot was last
    // freed.
    n->gen = s.slots[n->slot].gen;
    assert(NodeIsSound(n.get()));
    return n.release();
}

}  // namespace

// An empty oid gives the root. On a throw, cur is the deepest node reached; the nodes this call
// made hold no definitions or children, so Prune frees them upward until a node still holds
// something or the root is reached.
Node* EnsureNode(const std::vector<uint32_t>& oid) {
    Node* cur = S().root;
    try {
        for (uint32_t arc : oid) {
            auto it = cur->children.find(arc);
            cur = it != cur->children.end() ? it->second : NewChild(cur, arc);
        }
    } catch (...) {
        // The implied nodes made on the way go again.
        Prune(cur);
        throw;
    }
    return cur;
}

namespace {

void FreeNode(Node* n) REQUIRES(g_treeLock) {
    assert(n != S().root && n->defs.empty() && n->children.empty() && NodeIsSound(n));
    State& s = S();
    s.byOid.erase(n->oid);
    n->parent->children.erase(n->oid.back());
    Slot& slot = s.slots[n->slot];
    slot.node = nullptr;
    // Generations run from 1 to 65535 and wrap to 1, never 0: 65535 becomes 1, and 5 becomes 6.
    slot.gen = (slot.gen % kGenMask) + 1;
    s.freeSlots.push_back(n->slot);
    delete n;
}

}  // namespace

bool NodeIsSound(const Node* n) {
    const State& s = S();
    if (n->slot >= s.slots.size() || s.slots[n->slot].node != n || s.slots[n->slot].gen != n->gen) return false;
    if (n == s.root) return !n->parent && n->oid.empty();
    const Node* p = n->parent;
    if (!p || n->oid.size() != p->oid.size() + 1 || !std::equal(p->oid.begin(), p->oid.end(), n->oid.begin()))
        return false;
    const auto child = p->children.find(n->oid.back());
    const auto indexed = s.byOid.find(n->oid);
    return child != p->children.end() && child->second == n && indexed != s.byOid.end() && indexed->second == n;
}

void Prune(Node* n) {
    // Climbs while the node is empty, so removing the last definition at 1.2.3 also frees 1.2 and
    // 1 when they held nothing else.
    while (n != S().root && n->defs.empty() && n->children.empty()) {
        Node* parent = n->parent;
        FreeNode(n);
        n = parent;
    }
}

namespace {

bool IsTopArc(const Node* n) { return n->oid.size() == 1 && n->oid[0] <= 2; }

}  // namespace

const char* TopArcName(uint32_t arc) {
    static const char* const names[] = {"ccitt", "iso", "joint-iso-ccitt"};
    return arc <= 2 ? names[arc] : nullptr;
}

std::string NodeName(const Node* n) {
    if (const Definition* d = n->def()) return d->name;
    if (n == S().root) return "root";
    if (IsTopArc(n)) return TopArcName(n->oid[0]);
    return std::to_string(n->oid.back());
}

bool Mappable(const Node* n) { return !n->defs.empty() || IsTopArc(n); }

bool TreeEmpty() { return S().root->children.empty(); }

std::vector<std::string> TrapList(const std::set<const Module*>& leaving) {
    State& s = S();
    std::vector<std::string> traps;
    std::unordered_set<std::string> seen;
    // Pre-order, iterative: the tree can be deep.
    std::vector<Node*> stack{s.root};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        // The first definition whose module stays decides, as that is the one node->def() will
        // give once the others have left. A name met at several nodes is listed once.
        const auto stays = std::find_if(n->defs.begin(), n->defs.end(),
                                        [&](const Definition* d) { return !leaving.count(d->module); });
        if (stays != n->defs.end() && (*stays)->kind == MBK_KIND_NOTIFICATION_TYPE) {
            if (seen.insert((*stays)->name).second) traps.push_back((*stays)->name);
        }
        // Children go on in reverse so they pop in ascending arc order, which keeps the list in
        // OID order.
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->second);
    }
    return traps;
}

}  // namespace mibkit
