// The Mbk* calls. libsmi only parses: every module that enters the tree is
// copied into our own records (nodetree.h), so lookups never touch libsmi
// and a module can leave the tree again (libsmi cannot unload one).

#include "mibkit.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "moduleload.h"
#include "nodetree.h"

using namespace mibkit;

namespace {

// The room must hold the text plus its NUL. For the 7-character "ifIndex", a *length of 5 fails
// and becomes 8; a *length of 8 copies 7 bytes and a NUL and becomes 7. `have` keeps the offered
// room for the detail message before *length is overwritten.
BOOL PutString(std::string_view text, LPDWORD length, LPSTR buffer) {
    if (!length || !buffer) return Fail(MBK_ERR_BAD_ARGUMENT);
    if (*length < text.size() + 1) {
        DWORD have = *length;
        *length = DWORD(text.size() + 1);
        return Fail(MBK_ERR_BUFFER_TOO_SMALL, "the text needs " + std::to_string(text.size() + 1) +
                                                  " bytes, " + std::to_string(have) + " offered");
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *length = DWORD(text.size());
    return Ok();
}

// Unknown codes answer nullptr, so MbkGetErrorText can write the numbered text instead.
const char* ErrorText(DWORD code) {
    switch (code) {
    case MBK_ERR_NONE: return "No error";
    case MBK_ERR_BAD_ARGUMENT: return "Invalid argument";
    case MBK_ERR_NO_MEMORY: return "Not enough memory";
    case MBK_ERR_MODULE_NOT_FOUND: return "MIB module not found";
    case MBK_ERR_PARSE: return "MIB module could not be parsed";
    case MBK_ERR_NOT_LOADED: return "MIB module is not loaded";
    case MBK_ERR_BAD_HANDLE: return "Invalid node or list element handle";
    case MBK_ERR_BAD_ATTRIBUTE: return "Attribute not available for this node";
    case MBK_ERR_BUFFER_TOO_SMALL: return "Buffer too small";
    case MBK_ERR_NOT_FOUND: return "No such node, name or element";
    case MBK_ERR_INIT: return "MIB parser could not be started";
    case MBK_ERR_ALREADY_LOADED: return "MIB module is already loaded";
    default: return nullptr;
    }
}

// Runs a call's body: memory that runs out inside it answers
// MBK_ERR_NO_MEMORY and `none` (FALSE, NULL or 0); the body has then
// changed nothing. Calls that need no memory (the walk, list elements, user
// data, the error text) do without it.
template <typename R, typename Body>
R Guarded(R none, Body&& body) {
    // Only std::bad_alloc is caught; any other exception leaves the call.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        Fail(MBK_ERR_NO_MEMORY);
        return none;
    }
}

// Moves the tree's generation on when a load or unload ends, still under
// the tree's lock, whatever the outcome (an exception among them).
struct Generation {
    // The destructor runs when the load or unload body returns or throws. Because it is declared
    // after the writer lock, it is destroyed first, so the bump still happens under the lock.
    ~Generation() { S().generation.fetch_add(1, std::memory_order_seq_cst); }
};

}  // namespace

// Reads this thread's record and sets no error itself.
QV_API DWORD MbkGetLastError(void) { return tlsError.code; }

QV_API DWORD MbkGetTreeGeneration(void) { return S().generation.load(std::memory_order_seq_cst); }

QV_API BOOL MbkLoadModule(LPCSTR identity) {
    // A missing or empty identity fails before the lock is taken.
    if (!identity || !*identity) return Fail(MBK_ERR_BAD_ARGUMENT, "no module identity");
    return Guarded(FALSE, [&] {
        // The writer lock shuts out every reader for the whole load.
        qv::WriterLock lock(g_treeLock);
        // Declared after the lock, so its destructor runs while the lock is still held.
        const Generation bump;
        return LoadLocked(identity);
    });
}

QV_API BOOL MbkUnloadModule(LPCSTR identity) {
    if (!identity || !*identity) return Fail(MBK_ERR_BAD_ARGUMENT, "no module identity");
    return Guarded(FALSE, [&] {
        qv::WriterLock lock(g_treeLock);
        const Generation bump;
        return UnloadLocked(identity);
    });
}

// Needs no memory, so that it can tell of a call that found none.
QV_API BOOL MbkGetErrorText(DWORD code, LPSTR buffer, DWORD size) {
    // With no room it cannot report anything, so it answers FALSE and writes nothing.
    if (!buffer || size == 0) return FALSE;
    const char* base = ErrorText(code);
    if (!base) {
        // snprintf cuts the text to size bytes, NUL included.
        std::snprintf(buffer, size, "Unknown mibkit error %u", unsigned(code));
        return FALSE;
    }
    // The detail is added only for the calling thread's own last code. For example, code 204 right
    // after a failed parse gives the base text followed by the parse detail.
    if (code == tlsError.code && !tlsError.detail.empty())
        std::snprintf(buffer, size, "%s: %s", base, tlsError.detail.c_str());
    else
        std::snprintf(buffer, size, "%s", base);
    return TRUE;
}

QV_API HMBKNODE MbkMapStrToNode(LPCSTR name) {
    return Guarded(HMBKNODE{}, [&]() -> HMBKNODE {
        qv::ReaderLock lock(g_treeLock);
        State& s = S();
        // The root is answered only while at least one module is loaded.
        if (!name || !*name) {
            if (TreeEmpty()) {
                Fail(MBK_ERR_NOT_FOUND, "no module is loaded");
                return nullptr;
            }
            Ok();
            return HandleOf(s.root);
        }
        std::string_view key(name);
        // The front entry of the name's list answers. An empty list counts as not found and falls
        // through to the fixed names.
        if (auto it = s.byName.find(key); it != s.byName.end() && !it->second.empty()) {
            Ok();
            return HandleOf(it->second.front()->node);
        }
        // The top arcs answer to their fixed names even when no module defines them, but only if
        // the root has that child.
        for (uint32_t arc = 0; arc <= 2; ++arc) {
            if (key != TopArcName(arc)) continue;
            auto it = s.root->children.find(arc);
            if (it != s.root->children.end()) {
                Ok();
                return HandleOf(it->second);
            }
        }
        // "root" is checked after byName, so a module-defined node named "root" answers first.
        if (key == "root" && !TreeEmpty()) {
            Ok();
            return HandleOf(s.root);
        }
        Fail(MBK_ERR_NOT_FOUND, "no node named '" + std::string(key) + "'");
        return nullptr;
    });
}

QV_API HMBKNODE MbkMapOidToNode(smiLPCOID oid) {
    return Guarded(HMBKNODE{}, [&]() -> HMBKNODE {
        // A zero length with a null pointer passes this check and is refused below as the empty
        // OID. The check runs before the lock.
        if (!oid || (oid->len && !oid->ptr)) {
            Fail(MBK_ERR_BAD_ARGUMENT);
            return nullptr;
        }
        qv::ReaderLock lock(g_treeLock);
        if (oid->len == 0) {
            Fail(MBK_ERR_NOT_FOUND, "the empty OID names no node");
            return nullptr;
        }
        // The map is searched with a span over the caller's sub-identifiers, so the OID is not
        // copied. Mappable turns away implied nodes.
        auto it = S().byOid.find(std::span<const uint32_t>(oid->ptr, oid->len));
        if (it == S().byOid.end() || !Mappable(it->second)) {
            Fail(MBK_ERR_NOT_FOUND);
            return nullptr;
        }
        Ok();
        return HandleOf(it->second);
    });
}

namespace {

// A relative of a node under the tree's lock: `pick` answers it, or null
// when the node has none (MBK_ERR_NOT_FOUND).
template <typename Pick>
HMBKNODE FindRelative(HMBKNODE node, Pick pick) {
    // The handle is resolved under the lock, so a node removed by an unload is refused instead of
    // being read.
    qv::ReaderLock lock(g_treeLock);
    Node* n = Resolve(node);
    if (!n) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    Node* found = pick(*n);
    if (!found) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return HandleOf(found);
}

}  // namespace

QV_API HMBKNODE MbkFindNodeChild(HMBKNODE node) {
    return FindRelative(node, [](Node& n) -> Node* {
        // Children are keyed by their last sub-identifier, so begin() is the lowest arc.
        return n.children.empty() ? nullptr : n.children.begin()->second;
    });
}

QV_API HMBKNODE MbkFindNodeParent(HMBKNODE node) {
    return FindRelative(node, [](Node& n) -> Node* { return n.parent; });
}

QV_API HMBKNODE MbkFindNodeNextSibling(HMBKNODE node) {
    return FindRelative(node, [](Node& n) -> Node* {
        // Only the root has no parent; this check also keeps oid.back() off the root's empty OID.
        if (!n.parent) return nullptr;
        // The next greater key among the parent's children. With siblings 1, 2 and 5, node 2 gives
        // 5 and node 5 gives none.
        auto it = n.parent->children.upper_bound(n.oid.back());
        return it == n.parent->children.end() ? nullptr : it->second;
    });
}

QV_API BOOL MbkGetNodeOid(HMBKNODE node, DWORD attribute, smiLPOID oid) {
    return Guarded(FALSE, [&]() -> BOOL {
        if (!oid) return Fail(MBK_ERR_BAD_ARGUMENT);
        // Both OID attributes share the copy path below.
        if (attribute != MBK_ATTR_OID && attribute != MBK_ATTR_INDEX_OBJECT) return Fail(MBK_ERR_BAD_ATTRIBUTE);
        qv::ReaderLock lock(g_treeLock);
        Node* n = Resolve(node);
        if (!n) return Fail(MBK_ERR_BAD_HANDLE);
        const Definition* d = n->def();
        // This test makes sure d is non-null whenever the INDEX_OBJECT branch reads d->indexObject
        // below.
        if (attribute == MBK_ATTR_INDEX_OBJECT && (!d || d->indexObject.empty()))
            return Fail(MBK_ERR_BAD_ATTRIBUTE, "not an entry indexed by one object");
        const std::vector<uint32_t>& ids = attribute == MBK_ATTR_OID ? n->oid : d->indexObject;
        const size_t len = ids.size();
        // Library-allocated path. An empty OID (the root) leaves ptr null, so the caller has
        // nothing to free.
        if (!oid->ptr) {
            if (len == 0) {
                oid->len = 0;
                return Ok();
            }
            // malloc: WinSNMP's SnmpFreeDescriptor releases it with free().
            auto* room = static_cast<smiUINT32*>(std::malloc(len * sizeof(smiUINT32)));
            if (!room) return Fail(MBK_ERR_NO_MEMORY);
            std::memcpy(room, ids.data(), len * sizeof(smiUINT32));
            oid->ptr = room;
            oid->len = smiUINT32(len);
            return Ok();
        }
        // Caller-buffer path. An OID of 130 sub-identifiers fails with nothing copied and len
        // unchanged.
        if (len > MBK_OID_ROOM) return Fail(MBK_ERR_BUFFER_TOO_SMALL);
        if (len) std::memcpy(oid->ptr, ids.data(), len * sizeof(smiUINT32));
        oid->len = smiUINT32(len);
        return Ok();
    });
}

QV_API BOOL MbkGetNodeInt(HMBKNODE node, DWORD attribute, LONG* value) {
    return Guarded(FALSE, [&]() -> BOOL {
        if (!value) return Fail(MBK_ERR_BAD_ARGUMENT);
        qv::ReaderLock lock(g_treeLock);
        Node* n = Resolve(node);
        if (!n) return Fail(MBK_ERR_BAD_HANDLE);
        const Definition* d = n->def();
        switch (attribute) {
        // The root and implied nodes have no definition, so they report MBK_KIND_NODE and not a
        // table entry.
        case MBK_ATTR_KIND: *value = d ? d->kind : MBK_KIND_NODE; return Ok();
        case MBK_ATTR_TABLE_ENTRY: *value = (d && d->entry) ? 1 : 0; return Ok();
        case MBK_ATTR_SYNTAX:
            // A negative syntax marks a definition that does not hold the attribute; access
            // follows the same rule.
            if (!d || d->syntax < 0) return Fail(MBK_ERR_BAD_ATTRIBUTE, "the node has no syntax");
            *value = d->syntax;
            return Ok();
        case MBK_ATTR_ACCESS:
            if (!d || d->access < 0) return Fail(MBK_ERR_BAD_ATTRIBUTE, "the node has no access");
            *value = d->access;
            return Ok();
        case MBK_ATTR_RANGE_MIN:
        case MBK_ATTR_RANGE_MAX:
            if (!d || !d->hasRange) return Fail(MBK_ERR_BAD_ATTRIBUTE, "the node has no range");
            *value = attribute == MBK_ATTR_RANGE_MIN ? d->rangeMin : d->rangeMax;
            return Ok();
        case MBK_ATTR_SPECIFIC_TRAP:
            if (!d || !d->notification) return Fail(MBK_ERR_BAD_ATTRIBUTE, "not a notification type");
            *value = d->specific;
            return Ok();
        default: return Fail(MBK_ERR_BAD_ATTRIBUTE);
        }
    });
}

QV_API BOOL MbkGetNodeString(HMBKNODE node, DWORD attribute, LPDWORD length, LPSTR buffer) {
    return Guarded(FALSE, [&]() -> BOOL {
        if (!length || !buffer) return Fail(MBK_ERR_BAD_ARGUMENT);
        qv::ReaderLock lock(g_treeLock);
        Node* n = Resolve(node);
        if (!n) return Fail(MBK_ERR_BAD_HANDLE);
        const Definition* d = n->def();
        switch (attribute) {
        case MBK_ATTR_NAME: return PutString(NodeName(n), length, buffer);
        case MBK_ATTR_MODULE:
            if (!d) return Fail(MBK_ERR_BAD_ATTRIBUTE, "no module defines the node");
            return PutString(d->module->name, length, buffer);
        case MBK_ATTR_ENTERPRISE: {
            if (!d || !d->notification) return Fail(MBK_ERR_BAD_ATTRIBUTE, "not a notification type");
            // Generic traps answer the fixed name without a lookup.
            if (d->generic) return PutString("snmp", length, buffer);
            auto it = S().byOid.find(std::span<const uint32_t>(d->enterprise));
            // The enterprise OID must map to a defined node, not an implied one.
            if (d->enterprise.empty() || it == S().byOid.end() || !Mappable(it->second))
                return Fail(MBK_ERR_NOT_FOUND, "no module names the enterprise");
            return PutString(NodeName(it->second), length, buffer);
        }
        default: return Fail(MBK_ERR_BAD_ATTRIBUTE);
        }
    });
}

QV_API BOOL MbkGetNodeList(HMBKNODE node, DWORD attribute, HMBKLISTELEMENT* first) {
    return Guarded(FALSE, [&]() -> BOOL {
        if (!first) return Fail(MBK_ERR_BAD_ARGUMENT);
        if (attribute != MBK_ATTR_NAMED_NUMBERS) return Fail(MBK_ERR_BAD_ATTRIBUTE);
        qv::ReaderLock lock(g_treeLock);
        Node* n = Resolve(node);
        if (!n) return Fail(MBK_ERR_BAD_HANDLE);
        const Definition* d = n->def();
        if (!d || d->named.empty()) return Fail(MBK_ERR_BAD_ATTRIBUTE, "the node has no named numbers");
        *first = ElementOf(n, 0);
        return Ok();
    });
}

QV_API HMBKLISTELEMENT MbkFindNextListElement(HMBKLISTELEMENT element) {
    qv::ReaderLock lock(g_treeLock);
    Node* n = nullptr;
    size_t index = 0;
    if (!ResolveElement(element, &n, &index)) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    // With 3 named numbers, index 2 is the last one, so the call fails with MBK_ERR_NOT_FOUND.
    if (index + 1 >= n->def()->named.size()) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return ElementOf(n, index + 1);
}

QV_API BOOL MbkGetListElementInt(HMBKLISTELEMENT element, DWORD attribute, LONG* value) {
    // Not guarded: this call allocates nothing.
    if (!value) return Fail(MBK_ERR_BAD_ARGUMENT);
    qv::ReaderLock lock(g_treeLock);
    const NamedNumber* nn = ResolveElement(element);
    if (!nn) return Fail(MBK_ERR_BAD_HANDLE);
    switch (attribute) {
    case MBK_ATTR_KIND: *value = MBK_KIND_NAMED_NUMBER; return Ok();
    case MBK_ATTR_NUMBER: *value = nn->number; return Ok();
    default: return Fail(MBK_ERR_BAD_ATTRIBUTE);
    }
}

QV_API BOOL MbkGetListElementString(HMBKLISTELEMENT element, DWORD attribute, LPDWORD length,
                                    LPSTR buffer) {
    return Guarded(FALSE, [&]() -> BOOL {
        if (!length || !buffer) return Fail(MBK_ERR_BAD_ARGUMENT);
        qv::ReaderLock lock(g_treeLock);
        const NamedNumber* nn = ResolveElement(element);
        if (!nn) return Fail(MBK_ERR_BAD_HANDLE);
        if (attribute != MBK_ATTR_LABEL) return Fail(MBK_ERR_BAD_ATTRIBUTE);
        return PutString(nn->label, length, buffer);
    });
}

QV_API DWORD MbkEnumTrap(DWORD index, LPSTR buffer, DWORD size) {
    return Guarded(DWORD{0}, [&]() -> DWORD {
        qv::ReaderLock lock(g_treeLock);
        const auto& traps = S().traps;
        // Index 0 asks for the count. It also clears the buffer so that the empty text promised
        // for index 0 holds.
        if (index == 0) {
            if (buffer && size) buffer[0] = '\0';
            if (traps.empty()) {
                Fail(MBK_ERR_NOT_FOUND, "no notification type is loaded");
                return 0;
            }
            Ok();
            return DWORD(traps.size());
        }
        if (!buffer || size == 0) {
            Fail(MBK_ERR_BAD_ARGUMENT);
            return 0;
        }
        // Indexes are 1-based: index n reads traps[n - 1].
        if (index > traps.size()) {
            Fail(MBK_ERR_NOT_FOUND);
            return 0;
        }
        DWORD len = size;
        // PutString sets the last error, including the room needed when the buffer is too small.
        if (!PutString(traps[index - 1], &len, buffer)) return 0;
        // The answer is the name's length. An empty name would answer 0, which reads as failure,
        // so 1 is returned instead.
        return len ? len : 1;
    });
}

QV_API BOOL MbkGetNodeUserData(HMBKNODE node, void** data) {
    if (!data) return Fail(MBK_ERR_BAD_ARGUMENT);
    // A reader lock is enough: it only keeps the node alive, and the pointer itself is atomic.
    qv::ReaderLock lock(g_treeLock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    *data = n->user.load(std::memory_order_acquire);
    return Ok();
}

QV_API BOOL MbkSetNodeUserData(HMBKNODE node, void* data) {
    qv::ReaderLock lock(g_treeLock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    // The release store pairs with the acquire load in MbkGetNodeUserData, so whatever was written
    // before the store is visible to the reader.
    n->user.store(data, std::memory_order_release);
    return Ok();
}
