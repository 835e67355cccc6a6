/*
 * Turns a module that libsmi parsed into Definition records and links them into the node tree, and
 * takes them out again. AddModule registers the Module under its name, then passes each named node
 * with an OID to AddDefinition. AddDefinition fills a Definition through FillDefinition and its
 * helpers, which read kind, syntax, access, named numbers, range, index and trap fields, and hangs
 * it on the node that EnsureNode gives. RemoveModule undoes this for one module, and AddModule
 * calls it itself when a throw stops the copy halfway. CollectClosure puts a module after what it
 * imports, so callers can add modules in that order.
 */
#include "modulecopy.h"

namespace mibkit {
namespace {

// Walks from the type through its parents and answers the syntax of the first name found in the
// table, so a type derived from Counter32 gives SNMP_SYNTAX_CNTR32 however many levels lie
// between. Only when no name in the chain is known does the base type of the type itself decide:
// an OCTET STRING convention gives SNMP_SYNTAX_OCTETS. A null type or an unmapped base type gives
// -1.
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

// Narrows any numeric value to int32_t by conversion, so an Unsigned32 of 4294967295 reads as -1
// and 64-bit values keep only their low 32 bits; other base types read the integer32 member.
int32_t NumberOf(const SmiValue& v) {
    switch (v.basetype) {
    case SMI_BASETYPE_INTEGER32: return v.value.integer32;
    case SMI_BASETYPE_UNSIGNED32: return int32_t(v.value.unsigned32);
    case SMI_BASETYPE_INTEGER64: return int32_t(v.value.integer64);
    case SMI_BASETYPE_UNSIGNED64: return int32_t(v.value.unsigned64);
    default: return v.value.integer32;
    }
}

// Copies every named number of the first type in the parent chain that has any, so a derived
// type's own list hides its parent's. A null label becomes an empty string, and hasNamed stays
// false when no type has a list.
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
        // Several ranges merge into one span from the least minimum to the greatest maximum, so
        // (1..5 | 10..20) gives 1..20 and the gap is lost.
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
    // Only a plain INDEX clause without IMPLIED counts; an index taken from another row, two or
    // more objects, or an object without an OID leave indexObject empty.
    if (row->indexkind != SMI_INDEX_INDEX || row->implied) return;
    SmiElement* e = smiGetFirstElement(row);
    if (!e || smiGetNextElement(e)) return;
    SmiNode* object = smiGetElementNode(e);
    if (object && object->oidlen) d.indexObject.assign(object->oid, object->oid + object->oidlen);
}

// Any access value not listed here reads as not accessible.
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

// Sets the kind and that kind's own fields; fields a kind does not use keep their defaults, such
// as syntax and access at -1 for plain nodes. The notification case reads the last arc, so n needs
// a nonzero oidlen, which AddModule checks before each call.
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

}  // namespace

namespace {

// One definition of the module joins the tree. The module owns it first,
// so that RemoveModule takes back whatever joined when memory runs out.
void AddDefinition(Module* mod, SmiNode* n) REQUIRES(g_treeLock) {
    State& s = S();
    auto made = std::make_unique<Definition>();
    made->module = mod;
    FillDefinition(n, *made);
    const std::vector<uint32_t> oid(n->oid, n->oid + n->oidlen);
    // The module owns the definition before the tree is touched, so a throw from EnsureNode leaves
    // a definition with a null node, which RemoveModule only drops from the module's list.
    mod->defs.push_back(std::move(made));
    Definition* d = mod->defs.back().get();
    Node* node = EnsureNode(oid);
    try {
        // If joining the node's list fails, Prune frees the nodes EnsureNode just made, since none
        // holds a definition or child yet; d->node stays null.
        node->defs.push_back(d);
    } catch (...) {
        Prune(node);
        throw;
    }
    // node is set only once d sits in node->defs, because RemoveModule erases d from that list
    // whenever node is set. If the byName insert then throws, it may leave an empty entry, which
    // RemoveModule finds and erases.
    d->node = node;
    s.byName[d->name].push_back(d);
}

}  // namespace

void AddModule(SmiModule* sm, bool explicitLoad) {
    State& s = S();
    auto made = std::make_unique<Module>();
    made->name = sm->name;
    made->path = sm->path ? sm->path : "";
    made->explicitLoad = explicitLoad;
    for (SmiImport* im = smiGetFirstImport(sm); im; im = smiGetNextImport(im)) {
        if (im->module && *im->module &&
            std::find(made->imports.begin(), made->imports.end(), im->module) == made->imports.end())
            made->imports.push_back(im->module);
    }
    // Room in modules comes before the name is registered, so once the emplace succeeds the
    // push_back needs no memory and the two containers never disagree.
    RoomForOneMore(s.modules);
    s.moduleByName.emplace(made->name, made.get());
    s.modules.push_back(std::move(made));
    Module* mod = s.modules.back().get();
    try {
        for (SmiNode* n = smiGetFirstNode(sm, SMI_NODEKIND_ANY); n; n = smiGetNextNode(n, SMI_NODEKIND_ANY)) {
            if (n->name && *n->name && n->oidlen) AddDefinition(mod, n);
        }
    } catch (...) {
        RemoveModule(mod);
        throw;
    }
}

void RemoveModule(Module* mod) {
    State& s = S();
    for (auto& d : mod->defs) {
        // The last definition may have joined only part of the way.
        if (Node* n = d->node) {
            n->defs.erase(std::find(n->defs.begin(), n->defs.end(), d.get()));
            Prune(n);
        }
        auto it = s.byName.find(d->name);
        if (it != s.byName.end()) {
            auto& v = it->second;
            v.erase(std::remove(v.begin(), v.end(), d.get()), v.end());
            if (v.empty()) s.byName.erase(it);
        }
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

// Depth-first, each module after its imports: if A imports B and C, and B imports C, order gets C,
// B, A. seen stops repeats and endless cycles, but in a cycle one module lands before one of its
// imports. Imports that smiGetModule does not give are skipped.
void CollectClosure(SmiModule* m, std::vector<SmiModule*>& order, std::set<std::string>& seen) {
    if (!m || !m->name || !seen.insert(m->name).second) return;
    for (SmiImport* im = smiGetFirstImport(m); im; im = smiGetNextImport(im)) {
        if (im->module && *im->module) CollectClosure(smiGetModule(im->module), order, seen);
    }
    order.push_back(m);
}

}  // namespace mibkit
