// The node tree that answers every Mbk* call: its records, the one state
// they live in (guarded by g_treeLock: shared for lookups, exclusive for
// loads and unloads), node and list-element handles, and the tree's upkeep.
// The library has no thread of its own: any caller's thread takes
// g_treeLock, a leaf under which no other lock is taken.
#pragma once

#include "mibkit.h"

#include "locks/mutex.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mibkit {

// ---------------------------------------------------------------------------
// Records

struct Module;
struct Node;

struct NamedNumber {
    std::string label;
    int32_t number = 0;
};

struct Definition {
    Module* module = nullptr;
    Node* node = nullptr;
    std::string name;
    int32_t kind = MBK_KIND_NODE;
    int32_t syntax = -1;  // -1: none
    int32_t access = -1;  // -1: none
    bool hasNamed = false;
    std::vector<NamedNumber> named;
    bool entry = false;
    std::vector<uint32_t> indexObject;   // an entry's sole INDEX object
    bool hasRange = false;
    int32_t rangeMin = 0;
    int32_t rangeMax = 0;
    bool notification = false;
    bool generic = false;
    std::vector<uint32_t> enterprise;
    int32_t specific = 0;
};

struct Module {
    std::string name;
    std::string path;
    bool explicitLoad = false;
    std::vector<std::string> imports;
    std::vector<std::unique_ptr<Definition>> defs;
};

struct Node {
    std::vector<uint32_t> oid;
    Node* parent = nullptr;
    std::map<uint32_t, Node*> children;
    std::vector<Definition*> defs;  // in the order modules entered; front answers
    std::atomic<void*> user{nullptr};
    uint32_t slot = 0;
    uint32_t gen = 1;

    Definition* def() const { return defs.empty() ? nullptr : defs.front(); }
};

struct OidHash {
    using is_transparent = void;
    size_t operator()(std::span<const uint32_t> s) const noexcept {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t v : s) {
            h ^= v;
            h *= 1099511628211ull;
        }
        return static_cast<size_t>(h ^ (h >> 29));
    }
    size_t operator()(const std::vector<uint32_t>& v) const noexcept {
        return (*this)(std::span<const uint32_t>(v));
    }
};

struct OidEq {
    using is_transparent = void;
    bool operator()(std::span<const uint32_t> a, std::span<const uint32_t> b) const noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};

struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SmiMessage {
    std::string path;
    int line = 0;
    int severity = 0;
    std::string text;
    std::string tag;
};

struct Slot {
    Node* node = nullptr;
    uint32_t gen = 1;
};

// Every lookup holds it shared, every load and unload exclusively; never
// destroyed, as the state it guards.
inline qv::SharedMutex& g_treeLock = *new qv::SharedMutex;

struct State {
    // The root alone, before anybody can look.
    State() {
        root = new Node;
        slots.push_back({root, 1});
        root->slot = 0;
    }
    std::atomic<DWORD> generation{0};   // see MbkGetTreeGeneration
    bool smiUp GUARDED_BY(g_treeLock) = false;
    std::vector<SmiMessage> messages GUARDED_BY(g_treeLock);  // collected while a load runs
    bool messagesLost GUARDED_BY(g_treeLock) = false;         // one found no memory

    std::vector<std::unique_ptr<Module>> modules GUARDED_BY(g_treeLock);  // in the order they entered
    std::unordered_map<std::string, Module*, StrHash, std::equal_to<>> moduleByName GUARDED_BY(g_treeLock);
    std::unordered_map<std::string, std::string> identities GUARDED_BY(g_treeLock);  // identity -> module

    Node* root GUARDED_BY(g_treeLock) = nullptr;
    std::vector<Slot> slots GUARDED_BY(g_treeLock);
    std::vector<uint32_t> freeSlots GUARDED_BY(g_treeLock);
    std::unordered_map<std::vector<uint32_t>, Node*, OidHash, OidEq> byOid GUARDED_BY(g_treeLock);
    std::unordered_map<std::string, std::vector<Definition*>, StrHash, std::equal_to<>> byName GUARDED_BY(g_treeLock);
    std::vector<std::string> traps GUARDED_BY(g_treeLock);
};

// Never destroyed: callers may still ask from their own exit handlers.
inline State& S() {
    static State* state = new State;
    return *state;
}

// ---------------------------------------------------------------------------
// Last error, per thread

struct LastError {
    DWORD code = 0;
    std::string detail;
};
extern thread_local LastError tlsError;

// Sets this thread's error and answers FALSE.
BOOL Fail(DWORD code, std::string detail = {});
// Clears this thread's error and answers TRUE.
BOOL Ok();

// ---------------------------------------------------------------------------
// Handles: node handles carry a slot number and a 16-bit generation, list
// elements the node handle plus the element index in the upper 16 bits.

inline constexpr uint32_t kGenMask = 0xFFFF;

inline HMBKNODE HandleOf(const Node* n) {
    uintptr_t v = (uintptr_t(n->gen & kGenMask) << 32) | (uintptr_t(n->slot) + 1);
    return reinterpret_cast<HMBKNODE>(v);
}

inline Node* ResolveBits(uintptr_t v) REQUIRES_SHARED(g_treeLock) {
    State& s = S();
    uint32_t index = uint32_t(v & 0xFFFFFFFFu);
    uint32_t gen = uint32_t((v >> 32) & kGenMask);
    if (index == 0 || index > s.slots.size()) return nullptr;
    const Slot& slot = s.slots[index - 1];
    if (!slot.node || (slot.gen & kGenMask) != gen) return nullptr;
    // A live slot and its node name each other.
    assert(slot.node->slot == index - 1 && slot.node->gen == slot.gen);
    return slot.node;
}

inline Node* Resolve(HMBKNODE h) REQUIRES_SHARED(g_treeLock) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v >> 48) return nullptr;  // a list element, not a node
    return ResolveBits(v);
}

inline HMBKLISTELEMENT ElementOf(const Node* n, size_t index) {
    uintptr_t v = reinterpret_cast<uintptr_t>(HandleOf(n)) | (uintptr_t(index + 1) << 48);
    return reinterpret_cast<HMBKLISTELEMENT>(v);
}

// The named number behind an element handle, or null.
inline const NamedNumber* ResolveElement(HMBKLISTELEMENT h, Node** nodeOut = nullptr,
                                  size_t* indexOut = nullptr) REQUIRES_SHARED(g_treeLock) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    size_t index = size_t(v >> 48);
    if (index == 0) return nullptr;
    Node* n = ResolveBits(v & ((uintptr_t(1) << 48) - 1));
    if (!n) return nullptr;
    Definition* d = n->def();
    if (!d || index > d->named.size()) return nullptr;
    if (nodeOut) *nodeOut = n;
    if (indexOut) *indexOut = index - 1;
    return &d->named[index - 1];
}

// ---------------------------------------------------------------------------
// Tree upkeep (under the exclusive lock). What needs memory either
// succeeds or (std::bad_alloc) changes nothing; what frees needs none.

// For asserts: the node sits where its OID says (under its parent by its
// last arc, in the OID index) and holds the slot that names it.
bool NodeIsSound(const Node* n) REQUIRES_SHARED(g_treeLock);
// The node at `oid`, made with its missing ancestors.
Node* EnsureNode(const std::vector<uint32_t>& oid) REQUIRES(g_treeLock);
// Removes nodes that no definition and no descendant keeps any more.
void Prune(Node* n) REQUIRES(g_treeLock);
// The name of a top arc (0, 1, 2), or null.
const char* TopArcName(uint32_t arc);
// The node's name: its definition's, or the one of a top arc, or its last arc.
std::string NodeName(const Node* n) REQUIRES_SHARED(g_treeLock);
// Whether lookups by OID or name may answer with the node.
bool Mappable(const Node* n) REQUIRES_SHARED(g_treeLock);
bool TreeEmpty() REQUIRES_SHARED(g_treeLock);
// The list of notification names that MbkEnumTrap answers from, as it
// will be once the `leaving` modules have left the tree.
std::vector<std::string> TrapList(const std::set<const Module*>& leaving = {}) REQUIRES_SHARED(g_treeLock);

// Room for one more element, grown as push_back grows it, so that the
// push_back after it needs no memory.
template <typename T>
void RoomForOneMore(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, v.size() * 2));
}

}  // namespace mibkit
