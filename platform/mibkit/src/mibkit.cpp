// The node tree behind the Mbk* calls. libsmi only parses: every module that
// enters the tree is copied into our own records, so lookups never touch
// libsmi and a module can leave the tree again (libsmi cannot unload one).

#include "mibkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "searchpath.h"

#define class smi_class_
#include <smi.h>
#undef class

namespace {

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

struct State {
    std::shared_mutex lock;
    bool smiUp = false;
    std::vector<SmiMessage> messages;  // collected while a load runs

    std::vector<std::unique_ptr<Module>> modules;  // in the order they entered
    std::unordered_map<std::string, Module*, StrHash, std::equal_to<>> moduleByName;
    std::unordered_map<std::string, std::string> identities;  // identity -> module

    Node* root = nullptr;
    std::vector<Slot> slots;
    std::vector<uint32_t> freeSlots;
    std::unordered_map<std::vector<uint32_t>, Node*, OidHash, OidEq> byOid;
    std::unordered_map<std::string, std::vector<Definition*>, StrHash, std::equal_to<>> byName;
    std::vector<std::string> traps;
};

// Never destroyed: callers may still ask from their own exit handlers.
State& S() {
    static State* state = [] {
        auto* s = new State;
        s->root = new Node;
        s->slots.push_back({s->root, 1});
        s->root->slot = 0;
        return s;
    }();
    return *state;
}

// ---------------------------------------------------------------------------
// Last error, per thread

struct LastError {
    DWORD code = 0;
    std::string detail;
};
thread_local LastError tlsError;

BOOL Fail(DWORD code, std::string detail = {}) {
    tlsError.code = code;
    tlsError.detail = std::move(detail);
    return FALSE;
}
BOOL Ok() {
    tlsError.code = MBK_ERR_NONE;
    tlsError.detail.clear();
    return TRUE;
}

// ---------------------------------------------------------------------------
// Handles: node handles carry a slot number and a 16-bit generation, list
// elements the node handle plus the element index in the upper 16 bits.

constexpr uint32_t kGenMask = 0xFFFF;

HMBKNODE HandleOf(const Node* n) {
    uintptr_t v = (uintptr_t(n->gen & kGenMask) << 32) | (uintptr_t(n->slot) + 1);
    return reinterpret_cast<HMBKNODE>(v);
}

Node* ResolveBits(uintptr_t v) {
    State& s = S();
    uint32_t index = uint32_t(v & 0xFFFFFFFFu);
    uint32_t gen = uint32_t((v >> 32) & kGenMask);
    if (index == 0 || index > s.slots.size()) return nullptr;
    const Slot& slot = s.slots[index - 1];
    if (!slot.node || (slot.gen & kGenMask) != gen) return nullptr;
    return slot.node;
}

Node* Resolve(HMBKNODE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v >> 48) return nullptr;  // a list element, not a node
    return ResolveBits(v);
}

HMBKLISTELEMENT ElementOf(const Node* n, size_t index) {
    uintptr_t v = reinterpret_cast<uintptr_t>(HandleOf(n)) | (uintptr_t(index + 1) << 48);
    return reinterpret_cast<HMBKLISTELEMENT>(v);
}

// The named number behind an element handle, or null.
const NamedNumber* ResolveElement(HMBKLISTELEMENT h, Node** nodeOut = nullptr,
                                  size_t* indexOut = nullptr) {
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
// Tree upkeep

Node* NewChild(Node* parent, uint32_t arc) {
    State& s = S();
    auto* n = new Node;
    n->oid = parent->oid;
    n->oid.push_back(arc);
    n->parent = parent;
    if (!s.freeSlots.empty()) {
        n->slot = s.freeSlots.back();
        s.freeSlots.pop_back();
        s.slots[n->slot].node = n;
    } else {
        n->slot = uint32_t(s.slots.size());
        s.slots.push_back({n, 1});
    }
    n->gen = s.slots[n->slot].gen;
    parent->children.emplace(arc, n);
    s.byOid.emplace(n->oid, n);
    return n;
}

Node* EnsureNode(const std::vector<uint32_t>& oid) {
    Node* cur = S().root;
    for (uint32_t arc : oid) {
        auto it = cur->children.find(arc);
        cur = it != cur->children.end() ? it->second : NewChild(cur, arc);
    }
    return cur;
}

void FreeNode(Node* n) {
    State& s = S();
    s.byOid.erase(n->oid);
    n->parent->children.erase(n->oid.back());
    Slot& slot = s.slots[n->slot];
    slot.node = nullptr;
    slot.gen = (slot.gen % kGenMask) + 1;
    s.freeSlots.push_back(n->slot);
    delete n;
}

// Removes nodes that no definition and no descendant keeps any more.
void Prune(Node* n) {
    while (n != S().root && n->defs.empty() && n->children.empty()) {
        Node* parent = n->parent;
        FreeNode(n);
        n = parent;
    }
}

bool IsTopArc(const Node* n) { return n->oid.size() == 1 && n->oid[0] <= 2; }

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

// Whether lookups by OID or name may answer with the node.
bool Mappable(const Node* n) { return !n->defs.empty() || IsTopArc(n); }

bool TreeEmpty() { return S().root->children.empty(); }

void RebuildTraps() {
    State& s = S();
    s.traps.clear();
    std::unordered_set<std::string> seen;
    // Pre-order, iterative: the tree can be deep.
    std::vector<Node*> stack{s.root};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if (const Definition* d = n->def(); d && d->kind == MBK_KIND_NOTIFICATION_TYPE) {
            if (seen.insert(d->name).second) s.traps.push_back(d->name);
        }
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->second);
    }
}

// ---------------------------------------------------------------------------
// Copying a parsed module

int32_t SyntaxOfType(SmiType* type) {
    static const std::unordered_map<std::string_view, int32_t> known = {
        {"Integer32", SNMP_SYNTAX_INT},        {"INTEGER", SNMP_SYNTAX_INT},
        {"Counter32", SNMP_SYNTAX_CNTR32},     {"Counter", SNMP_SYNTAX_CNTR32},
        {"Gauge32", SNMP_SYNTAX_GAUGE32},      {"Gauge", SNMP_SYNTAX_GAUGE32},
        {"Unsigned32", SNMP_SYNTAX_GAUGE32},   {"TimeTicks", SNMP_SYNTAX_TIMETICKS},
        {"IpAddress", SNMP_SYNTAX_IPADDR},     {"NetworkAddress", SNMP_SYNTAX_IPADDR},
        {"Opaque", SNMP_SYNTAX_OPAQUE},        {"Counter64", SNMP_SYNTAX_CNTR64},
        {"UInteger32", SNMP_SYNTAX_UINT32},    {"NsapAddress", SNMP_SYNTAX_NSAPADDR},
    };
    if (!type) return -1;
    for (SmiType* t = type; t; t = smiGetParentType(t)) {
        if (!t->name) continue;
        auto it = known.find(t->name);
        if (it != known.end()) return it->second;
    }
    switch (type->basetype) {
    case SMI_BASETYPE_INTEGER32:
    case SMI_BASETYPE_ENUM: return SNMP_SYNTAX_INT;
    case SMI_BASETYPE_OCTETSTRING: return SNMP_SYNTAX_OCTETS;
    case SMI_BASETYPE_OBJECTIDENTIFIER: return SNMP_SYNTAX_OID;
    case SMI_BASETYPE_UNSIGNED32: return SNMP_SYNTAX_GAUGE32;
    case SMI_BASETYPE_UNSIGNED64: return SNMP_SYNTAX_CNTR64;
    case SMI_BASETYPE_BITS: return SNMP_SYNTAX_BITS;
    default: return -1;
    }
}

int32_t NumberOf(const SmiValue& v) {
    switch (v.basetype) {
    case SMI_BASETYPE_INTEGER32: return v.value.integer32;
    case SMI_BASETYPE_UNSIGNED32: return int32_t(v.value.unsigned32);
    case SMI_BASETYPE_INTEGER64: return int32_t(v.value.integer64);
    case SMI_BASETYPE_UNSIGNED64: return int32_t(v.value.unsigned64);
    default: return v.value.integer32;
    }
}

void CopyNamedNumbers(SmiType* type, Definition& d) {
    for (SmiType* t = type; t; t = smiGetParentType(t)) {
        SmiNamedNumber* nn = smiGetFirstNamedNumber(t);
        if (!nn) continue;
        for (; nn; nn = smiGetNextNamedNumber(nn))
            d.named.push_back({nn->name ? nn->name : "", NumberOf(nn->value)});
        d.hasNamed = true;
        return;
    }
}

// The bounds of the first type in the chain that has a range.
void CopyRange(SmiType* type, Definition& d) {
    for (SmiType* t = type; t; t = smiGetParentType(t)) {
        SmiRange* r = smiGetFirstRange(t);
        if (!r) continue;
        d.rangeMin = NumberOf(r->minValue);
        d.rangeMax = NumberOf(r->maxValue);
        for (r = smiGetNextRange(r); r; r = smiGetNextRange(r)) {
            d.rangeMin = std::min(d.rangeMin, NumberOf(r->minValue));
            d.rangeMax = std::max(d.rangeMax, NumberOf(r->maxValue));
        }
        d.hasRange = true;
        return;
    }
}

// The one object of a row's INDEX, when the clause names exactly one.
void CopySoleIndex(SmiNode* row, Definition& d) {
    if (row->indexkind != SMI_INDEX_INDEX || row->implied) return;
    SmiElement* e = smiGetFirstElement(row);
    if (!e || smiGetNextElement(e)) return;
    SmiNode* object = smiGetElementNode(e);
    if (object && object->oidlen) d.indexObject.assign(object->oid, object->oid + object->oidlen);
}

int32_t AccessOf(SmiNode* n) {
    switch (n->access) {
    case SMI_ACCESS_NOT_ACCESSIBLE: return MBK_ACCESS_NOT_ACCESSIBLE;
    case SMI_ACCESS_NOTIFY: return MBK_ACCESS_NOTIFY;
    case SMI_ACCESS_READ_ONLY: return MBK_ACCESS_READ_ONLY;
    case SMI_ACCESS_READ_WRITE: {
        // The parser folds read-create into read-write and marks the row.
        if (n->nodekind == SMI_NODEKIND_COLUMN) {
            SmiNode* row = smiGetParentNode(n);
            if (row && row->nodekind == SMI_NODEKIND_ROW && row->create) return MBK_ACCESS_READ_CREATE;
        }
        return MBK_ACCESS_READ_WRITE;
    }
    default: return MBK_ACCESS_NOT_ACCESSIBLE;
    }
}

const std::vector<uint32_t> kSnmpOid = {1, 3, 6, 1, 2, 1, 11};
const std::vector<uint32_t> kSnmpTrapsOid = {1, 3, 6, 1, 6, 3, 1, 1, 5};

void FillDefinition(SmiNode* n, Definition& d) {
    d.name = n->name;
    switch (n->nodekind) {
    case SMI_NODEKIND_NODE:
        d.kind = n->decl == SMI_DECL_MODULEIDENTITY   ? MBK_KIND_MODULE_IDENTITY
                 : n->decl == SMI_DECL_OBJECTIDENTITY ? MBK_KIND_OBJECT_IDENTITY
                                                      : MBK_KIND_NODE;
        break;
    case SMI_NODEKIND_SCALAR:
    case SMI_NODEKIND_COLUMN:
        d.kind = MBK_KIND_OBJECT_TYPE;
        d.access = AccessOf(n);
        d.syntax = SyntaxOfType(smiGetNodeType(n));
        CopyNamedNumbers(smiGetNodeType(n), d);
        if (d.syntax == SNMP_SYNTAX_INT) CopyRange(smiGetNodeType(n), d);
        break;
    case SMI_NODEKIND_TABLE:
    case SMI_NODEKIND_ROW:
        d.kind = MBK_KIND_OBJECT_TYPE;
        d.access = AccessOf(n);
        d.syntax = SNMP_SYNTAX_SEQUENCE;
        d.entry = n->nodekind == SMI_NODEKIND_ROW;
        if (d.entry) CopySoleIndex(n, d);
        break;
    case SMI_NODEKIND_NOTIFICATION: {
        d.kind = MBK_KIND_NOTIFICATION_TYPE;
        d.notification = true;
        std::vector<uint32_t> oid(n->oid, n->oid + n->oidlen);
        d.specific = int32_t(oid.back());
        size_t cut = (n->decl == SMI_DECL_TRAPTYPE || (oid.size() >= 2 && oid[oid.size() - 2] == 0)) ? 2 : 1;
        if (oid.size() > cut) d.enterprise.assign(oid.begin(), oid.end() - cut);
        d.generic = d.enterprise == kSnmpOid || d.enterprise == kSnmpTrapsOid;
        break;
    }
    case SMI_NODEKIND_GROUP:
        d.kind = n->decl == SMI_DECL_NOTIFICATIONGROUP ? MBK_KIND_NOTIFICATION_GROUP : MBK_KIND_OBJECT_GROUP;
        break;
    case SMI_NODEKIND_COMPLIANCE: d.kind = MBK_KIND_MODULE_COMPLIANCE; break;
    case SMI_NODEKIND_CAPABILITIES: d.kind = MBK_KIND_AGENT_CAPABILITIES; break;
    default: d.kind = MBK_KIND_NODE; break;  // labels such as org(3) in an OID value
    }
}

void AddModule(SmiModule* sm, bool explicitLoad) {
    State& s = S();
    auto mod = std::make_unique<Module>();
    mod->name = sm->name;
    mod->path = sm->path ? sm->path : "";
    mod->explicitLoad = explicitLoad;
    for (SmiImport* im = smiGetFirstImport(sm); im; im = smiGetNextImport(im)) {
        if (im->module && *im->module &&
            std::find(mod->imports.begin(), mod->imports.end(), im->module) == mod->imports.end())
            mod->imports.push_back(im->module);
    }
    for (SmiNode* n = smiGetFirstNode(sm, SMI_NODEKIND_ANY); n; n = smiGetNextNode(n, SMI_NODEKIND_ANY)) {
        if (!n->name || !*n->name || n->oidlen == 0) continue;
        auto d = std::make_unique<Definition>();
        d->module = mod.get();
        FillDefinition(n, *d);
        d->node = EnsureNode(std::vector<uint32_t>(n->oid, n->oid + n->oidlen));
        d->node->defs.push_back(d.get());
        s.byName[d->name].push_back(d.get());
        mod->defs.push_back(std::move(d));
    }
    s.moduleByName[mod->name] = mod.get();
    s.modules.push_back(std::move(mod));
}

void RemoveModule(Module* mod) {
    State& s = S();
    for (auto& d : mod->defs) {
        Node* n = d->node;
        n->defs.erase(std::find(n->defs.begin(), n->defs.end(), d.get()));
        auto it = s.byName.find(d->name);
        if (it != s.byName.end()) {
            auto& v = it->second;
            v.erase(std::remove(v.begin(), v.end(), d.get()), v.end());
            if (v.empty()) s.byName.erase(it);
        }
        Prune(n);
    }
    s.moduleByName.erase(mod->name);
    for (auto it = s.identities.begin(); it != s.identities.end();) {
        if (it->second == mod->name)
            it = s.identities.erase(it);
        else
            ++it;
    }
    s.modules.erase(std::find_if(s.modules.begin(), s.modules.end(),
                                 [&](const auto& m) { return m.get() == mod; }));
}

// Imports first, so that a module's own definitions come after theirs.
void CollectClosure(SmiModule* m, std::vector<SmiModule*>& order, std::set<std::string>& seen) {
    if (!m || !m->name || !seen.insert(m->name).second) return;
    for (SmiImport* im = smiGetFirstImport(m); im; im = smiGetNextImport(im)) {
        if (im->module && *im->module) CollectClosure(smiGetModule(im->module), order, seen);
    }
    order.push_back(m);
}

// ---------------------------------------------------------------------------
// libsmi

void OnSmiError(char* path, int line, int severity, char* msg, char* tag) {
    // Called only while a load holds the lock exclusively. The parser hands
    // the message text over to the handler, which frees it.
    S().messages.push_back({path ? path : "", line, severity, msg ? msg : "", tag ? tag : ""});
    std::free(msg);
}

bool StartSmi(const std::string& path) {
    State& s = S();
    if (!s.smiUp) {
        if (smiInit(nullptr) != 0) return false;
        smiSetFlags(smiGetFlags() | SMI_FLAG_ERRORS | SMI_FLAG_NODESCR);
        smiSetErrorLevel(1);
        smiSetErrorHandler(OnSmiError);
        s.smiUp = true;
    }
    smiSetPath(path.c_str());
    return true;
}

// Forgets everything libsmi parsed: after a failure (it keeps half-parsed
// modules) and after an unload (so that a later load reads the files anew).
void ResetSmi() {
    State& s = S();
    if (s.smiUp) {
        smiExit();
        s.smiUp = false;
    }
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FindInPath(const std::vector<std::string>& folders, const std::string& file) {
    for (const auto& f : folders) {
        std::string p = f + "/" + file;
        if (IsFile(p)) return p;
    }
    return {};
}

std::string Where(const SmiMessage& m) {
    if (m.path.empty()) return m.text;
    std::string out = m.path;
    if (m.line > 0) out += ":" + std::to_string(m.line);
    return out + ": " + m.text;
}

bool IsNotFoundTag(const std::string& tag) {
    return tag == "module-not-found" || tag == "module-not-readable";
}

// Marks an already known module as loaded by this identity.
BOOL Adopt(Module* mod, const std::string& identity) {
    if (mod->explicitLoad) return Fail(MBK_ERR_ALREADY_LOADED, "module '" + mod->name + "' is already loaded");
    mod->explicitLoad = true;
    S().identities[identity] = mod->name;
    return Ok();
}

BOOL LoadLocked(const std::string& identity) {
    State& s = S();
    if (s.identities.count(identity))
        return Fail(MBK_ERR_ALREADY_LOADED, "'" + identity + "' is already loaded");

    const std::string path = mibkit::ModulePath();
    const std::vector<std::string> folders = mibkit::SplitPath(path);
    static const std::string kFilePrefix = "SmiFile:";

    std::string target;       // what libsmi is asked for: a module name or a file path
    std::string moduleName;   // when loading by name
    if (identity.compare(0, kFilePrefix.size(), kFilePrefix) == 0) {
        std::string file = identity.substr(kFilePrefix.size());
        if (file.empty()) return Fail(MBK_ERR_BAD_ARGUMENT, "no file name after 'SmiFile:'");
        if (file.find('/') != std::string::npos) {
            if (!IsFile(file)) return Fail(MBK_ERR_MODULE_NOT_FOUND, "no file '" + file + "'");
            target = file;
        } else {
            target = FindInPath(folders, file);
            static const std::string kTolvik = ".tolvik";
            if (target.empty() && file.size() > kTolvik.size() &&
                file.compare(file.size() - kTolvik.size(), kTolvik.size(), kTolvik) == 0)
                moduleName = target = file.substr(0, file.size() - kTolvik.size());
            if (target.empty())
                return Fail(MBK_ERR_MODULE_NOT_FOUND, "no file '" + file + "' along the module path '" + path + "'");
        }
    } else {
        moduleName = target = identity;
    }
    if (!moduleName.empty()) {
        if (moduleName.find('/') != std::string::npos)
            return Fail(MBK_ERR_BAD_ARGUMENT, "a module name holds no '/': '" + moduleName + "'");
        auto it = s.moduleByName.find(moduleName);
        if (it != s.moduleByName.end()) return Adopt(it->second, identity);
    }

    if (!StartSmi(path)) return Fail(MBK_ERR_INIT, "libsmi did not start");
    s.messages.clear();
    char* loaded = smiLoadModule(target.c_str());
    if (!loaded && !moduleName.empty()) {
        // The parser does not know our own file suffix.
        std::string alt = FindInPath(folders, moduleName + ".tolvik");
        if (!alt.empty()) {
            s.messages.clear();
            loaded = smiLoadModule(alt.c_str());
        }
    }
    if (!loaded) {
        std::vector<SmiMessage> msgs = std::move(s.messages);
        ResetSmi();
        for (const auto& m : msgs) {
            if (!IsNotFoundTag(m.tag)) continue;
            if (!moduleName.empty())
                return Fail(MBK_ERR_MODULE_NOT_FOUND,
                            "no file for module '" + moduleName + "' along the module path '" + path + "'");
            return Fail(MBK_ERR_MODULE_NOT_FOUND, Where(m));
        }
        for (const auto& m : msgs)
            if (m.severity <= 1) return Fail(MBK_ERR_PARSE, Where(m));
        return Fail(MBK_ERR_PARSE, "'" + target + "' gave no module");
    }

    SmiModule* sm = smiGetModule(loaded);
    if (!sm) {
        ResetSmi();
        return Fail(MBK_ERR_PARSE, "'" + target + "' gave no module");
    }
    // Severe messages about the module's own file fail the load; those about
    // its imports do not (some standard modules carry harmless faults).
    const std::string ownPath = sm->path ? sm->path : "";
    for (const auto& m : s.messages) {
        if (m.severity > 1 || m.path != ownPath) continue;
        DWORD code = IsNotFoundTag(m.tag) ? MBK_ERR_MODULE_NOT_FOUND : MBK_ERR_PARSE;
        std::string detail = "module '" + std::string(sm->name) + "', " + Where(m);
        ResetSmi();
        return Fail(code, detail);
    }
    s.messages.clear();

    auto known = s.moduleByName.find(sm->name);
    if (known != s.moduleByName.end()) return Adopt(known->second, identity);

    std::vector<SmiModule*> order;
    std::set<std::string> seen;
    CollectClosure(sm, order, seen);
    for (SmiModule* m : order) {
        if (s.moduleByName.count(m->name)) continue;
        AddModule(m, m == sm);
    }
    s.identities[identity] = sm->name;
    RebuildTraps();
    return Ok();
}

BOOL UnloadLocked(const std::string& identity) {
    State& s = S();
    Module* mod = nullptr;
    if (auto it = s.identities.find(identity); it != s.identities.end()) {
        mod = s.moduleByName.at(it->second);
    } else if (auto m = s.moduleByName.find(identity); m != s.moduleByName.end() && m->second->explicitLoad) {
        mod = m->second;
    }
    if (!mod) return Fail(MBK_ERR_NOT_LOADED, "'" + identity + "' is not loaded");
    mod->explicitLoad = false;
    for (auto it = s.identities.begin(); it != s.identities.end();) {
        if (it->second == mod->name)
            it = s.identities.erase(it);
        else
            ++it;
    }

    // Keep what loaded modules still import.
    std::set<std::string> needed;
    std::vector<const Module*> todo;
    for (const auto& m : s.modules)
        if (m->explicitLoad) todo.push_back(m.get());
    while (!todo.empty()) {
        const Module* m = todo.back();
        todo.pop_back();
        if (!needed.insert(m->name).second) continue;
        for (const auto& imp : m->imports) {
            auto it = s.moduleByName.find(imp);
            if (it != s.moduleByName.end()) todo.push_back(it->second);
        }
    }
    std::vector<Module*> drop;
    for (const auto& m : s.modules)
        if (!needed.count(m->name)) drop.push_back(m.get());
    // Importers leave before their imports, newest first.
    for (auto it = drop.rbegin(); it != drop.rend(); ++it) RemoveModule(*it);
    ResetSmi();
    RebuildTraps();
    return Ok();
}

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

}  // namespace

// ---------------------------------------------------------------------------
// Exports

QV_API DWORD MbkGetLastError(void) { return tlsError.code; }

QV_API BOOL MbkLoadModule(LPCSTR identity) {
    if (!identity || !*identity) return Fail(MBK_ERR_BAD_ARGUMENT, "no module identity");
    try {
        std::unique_lock lock(S().lock);
        return LoadLocked(identity);
    } catch (const std::bad_alloc&) {
        return Fail(MBK_ERR_NO_MEMORY);
    }
}

QV_API BOOL MbkUnloadModule(LPCSTR identity) {
    if (!identity || !*identity) return Fail(MBK_ERR_BAD_ARGUMENT, "no module identity");
    try {
        std::unique_lock lock(S().lock);
        return UnloadLocked(identity);
    } catch (const std::bad_alloc&) {
        return Fail(MBK_ERR_NO_MEMORY);
    }
}

QV_API BOOL MbkGetErrorText(DWORD code, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0) return FALSE;
    const char* base = ErrorText(code);
    std::string text;
    if (base) {
        text = base;
        if (code == tlsError.code && !tlsError.detail.empty()) text += ": " + tlsError.detail;
    } else {
        text = "Unknown mibkit error " + std::to_string(code);
    }
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return base ? TRUE : FALSE;
}

QV_API HMBKNODE MbkMapStrToNode(LPCSTR name) {
    std::shared_lock lock(S().lock);
    State& s = S();
    if (!name || !*name) {
        if (TreeEmpty()) {
            Fail(MBK_ERR_NOT_FOUND, "no module is loaded");
            return nullptr;
        }
        Ok();
        return HandleOf(s.root);
    }
    std::string_view key(name);
    if (auto it = s.byName.find(key); it != s.byName.end() && !it->second.empty()) {
        Ok();
        return HandleOf(it->second.front()->node);
    }
    for (uint32_t arc = 0; arc <= 2; ++arc) {
        if (key != TopArcName(arc)) continue;
        auto it = s.root->children.find(arc);
        if (it != s.root->children.end()) {
            Ok();
            return HandleOf(it->second);
        }
    }
    if (key == "root" && !TreeEmpty()) {
        Ok();
        return HandleOf(s.root);
    }
    Fail(MBK_ERR_NOT_FOUND, "no node named '" + std::string(key) + "'");
    return nullptr;
}

QV_API HMBKNODE MbkMapOidToNode(smiLPCOID oid) {
    if (!oid || (oid->len && !oid->ptr)) {
        Fail(MBK_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    std::shared_lock lock(S().lock);
    if (oid->len == 0) {
        Fail(MBK_ERR_NOT_FOUND, "the empty OID names no node");
        return nullptr;
    }
    auto it = S().byOid.find(std::span<const uint32_t>(oid->ptr, oid->len));
    if (it == S().byOid.end() || !Mappable(it->second)) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return HandleOf(it->second);
}

QV_API HMBKNODE MbkFindNodeChild(HMBKNODE node) {
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    if (n->children.empty()) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return HandleOf(n->children.begin()->second);
}

QV_API HMBKNODE MbkFindNodeParent(HMBKNODE node) {
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    if (!n->parent) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return HandleOf(n->parent);
}

QV_API HMBKNODE MbkFindNodeNextSibling(HMBKNODE node) {
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    if (!n->parent) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    auto it = n->parent->children.upper_bound(n->oid.back());
    if (it == n->parent->children.end()) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return HandleOf(it->second);
}

QV_API BOOL MbkGetNodeOid(HMBKNODE node, DWORD attribute, smiLPOID oid) {
    if (!oid) return Fail(MBK_ERR_BAD_ARGUMENT);
    if (attribute != MBK_ATTR_OID && attribute != MBK_ATTR_INDEX_OBJECT) return Fail(MBK_ERR_BAD_ATTRIBUTE);
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    const Definition* d = n->def();
    if (attribute == MBK_ATTR_INDEX_OBJECT && (!d || d->indexObject.empty()))
        return Fail(MBK_ERR_BAD_ATTRIBUTE, "not an entry indexed by one object");
    const std::vector<uint32_t>& ids = attribute == MBK_ATTR_OID ? n->oid : d->indexObject;
    const size_t len = ids.size();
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
    if (len > MBK_OID_ROOM) return Fail(MBK_ERR_BUFFER_TOO_SMALL);
    if (len) std::memcpy(oid->ptr, ids.data(), len * sizeof(smiUINT32));
    oid->len = smiUINT32(len);
    return Ok();
}

QV_API BOOL MbkGetNodeInt(HMBKNODE node, DWORD attribute, LONG* value) {
    if (!value) return Fail(MBK_ERR_BAD_ARGUMENT);
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    const Definition* d = n->def();
    switch (attribute) {
    case MBK_ATTR_KIND: *value = d ? d->kind : MBK_KIND_NODE; return Ok();
    case MBK_ATTR_TABLE_ENTRY: *value = (d && d->entry) ? 1 : 0; return Ok();
    case MBK_ATTR_SYNTAX:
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
}

QV_API BOOL MbkGetNodeString(HMBKNODE node, DWORD attribute, LPDWORD length, LPSTR buffer) {
    if (!length || !buffer) return Fail(MBK_ERR_BAD_ARGUMENT);
    std::shared_lock lock(S().lock);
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
        if (d->generic) return PutString("snmp", length, buffer);
        auto it = S().byOid.find(std::span<const uint32_t>(d->enterprise));
        if (d->enterprise.empty() || it == S().byOid.end() || !Mappable(it->second))
            return Fail(MBK_ERR_NOT_FOUND, "no module names the enterprise");
        return PutString(NodeName(it->second), length, buffer);
    }
    default: return Fail(MBK_ERR_BAD_ATTRIBUTE);
    }
}

QV_API BOOL MbkGetNodeList(HMBKNODE node, DWORD attribute, HMBKLISTELEMENT* first) {
    if (!first) return Fail(MBK_ERR_BAD_ARGUMENT);
    if (attribute != MBK_ATTR_NAMED_NUMBERS) return Fail(MBK_ERR_BAD_ATTRIBUTE);
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    const Definition* d = n->def();
    if (!d || d->named.empty()) return Fail(MBK_ERR_BAD_ATTRIBUTE, "the node has no named numbers");
    *first = ElementOf(n, 0);
    return Ok();
}

QV_API HMBKLISTELEMENT MbkFindNextListElement(HMBKLISTELEMENT element) {
    std::shared_lock lock(S().lock);
    Node* n = nullptr;
    size_t index = 0;
    if (!ResolveElement(element, &n, &index)) {
        Fail(MBK_ERR_BAD_HANDLE);
        return nullptr;
    }
    if (index + 1 >= n->def()->named.size()) {
        Fail(MBK_ERR_NOT_FOUND);
        return nullptr;
    }
    Ok();
    return ElementOf(n, index + 1);
}

QV_API BOOL MbkGetListElementInt(HMBKLISTELEMENT element, DWORD attribute, LONG* value) {
    if (!value) return Fail(MBK_ERR_BAD_ARGUMENT);
    std::shared_lock lock(S().lock);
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
    if (!length || !buffer) return Fail(MBK_ERR_BAD_ARGUMENT);
    std::shared_lock lock(S().lock);
    const NamedNumber* nn = ResolveElement(element);
    if (!nn) return Fail(MBK_ERR_BAD_HANDLE);
    if (attribute != MBK_ATTR_LABEL) return Fail(MBK_ERR_BAD_ATTRIBUTE);
    return PutString(nn->label, length, buffer);
}

QV_API DWORD MbkEnumTrap(DWORD index, LPSTR buffer, DWORD size) {
    std::shared_lock lock(S().lock);
    const auto& traps = S().traps;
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
    if (index > traps.size()) {
        Fail(MBK_ERR_NOT_FOUND);
        return 0;
    }
    DWORD len = size;
    if (!PutString(traps[index - 1], &len, buffer)) return 0;
    return len ? len : 1;
}

QV_API BOOL MbkGetNodeUserData(HMBKNODE node, void** data) {
    if (!data) return Fail(MBK_ERR_BAD_ARGUMENT);
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    *data = n->user.load(std::memory_order_acquire);
    return Ok();
}

QV_API BOOL MbkSetNodeUserData(HMBKNODE node, void* data) {
    std::shared_lock lock(S().lock);
    Node* n = Resolve(node);
    if (!n) return Fail(MBK_ERR_BAD_HANDLE);
    n->user.store(data, std::memory_order_release);
    return Ok();
}
