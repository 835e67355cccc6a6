// Building the store: one object per scalar and per table of the loaded MIB
// modules, found by the kind and the names of the nodes.
#include "agentserver.h"
#include "mibstore.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The instance suffix of every scalar.
const OidVec kScalarSuffix = {0};

// Tables and their entries are known by the ends of their names.
constexpr std::string_view kTableSuffix = "Table";
constexpr std::string_view kEntrySuffix = "Entry";
static_assert(kTableSuffix.size() == kEntrySuffix.size());

// Room for a node's name. SMI descriptors have at most 64 characters: a name
// that does not fit here is no object's.
constexpr DWORD MAX_NODE_NAME_BYTES = 2048;

bool NodeName(HMBKNODE node, std::string& out) {
    char buf[MAX_NODE_NAME_BYTES];
    DWORD len = sizeof buf;
    if (!node || !MbkGetNodeString(node, MBK_ATTR_NAME, &len, buf))
        return false;
    out.assign(buf, std::min<DWORD>(len, sizeof buf - 1));
    return true;
}

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int ClassifyObjectNode(HMBKNODE node) {
    std::string name;
    // A name that is no more than its suffix names no table, entry or column.
    if (!NodeName(node, name) || name.size() <= kTableSuffix.size())
        return 0;
    if (EndsWith(name, kTableSuffix))
        return NODE_CLASS_TABLE;
    if (EndsWith(name, kEntrySuffix))
        return NODE_CLASS_ENTRY;
    HMBKNODE parent = MbkFindNodeParent(node);
    std::string parentName, grandName;
    if (!NodeName(parent, parentName) || !EndsWith(parentName, kEntrySuffix))
        return 0;
    if (NodeName(MbkFindNodeParent(parent), grandName) && EndsWith(grandName, kTableSuffix))
        return NODE_CLASS_COLUMN;
    return 0;
}

int ClassifyNode(HMBKNODE node) {
    LONG kind = 0;
    if (!MbkGetNodeInt(node, MBK_ATTR_KIND, &kind))
        return NODE_CLASS_UNKNOWN;
    switch (kind) {
    case MBK_KIND_OBJECT_TYPE: {
        int c = ClassifyObjectNode(node);
        return c == 0 ? NODE_CLASS_SCALAR : c;
    }
    case MBK_KIND_NODE:
    case MBK_KIND_MODULE_IDENTITY:
    case MBK_KIND_OBJECT_IDENTITY:
    case MBK_KIND_OBJECT_GROUP:
    case MBK_KIND_NOTIFICATION_GROUP:
    case MBK_KIND_MODULE_COMPLIANCE:
        return NODE_CLASS_OTHER;
    default:
        return NODE_CLASS_UNKNOWN;
    }
}

int AgentServer_BuildObjects() {
    HMBKNODE root = MbkMapStrToNode(nullptr);
    if (!root)
        return 0;
    MibStore& store = MibStore::Instance();
    for (HMBKNODE node = root; node; node = FindNextNode(node)) {
        switch (ClassifyNode(node)) {
        case NODE_CLASS_SCALAR: {
            auto v = std::make_unique<MibVariable>();
            v->kind = MIB_KIND_SCALAR;
            v->node = node;
            MibVariable_LoadNodeSyntax(*v);
            v->suffix = &kScalarSuffix;
            v->baseOid = &v->nodeOid;
            v->ownsBase = true;
            v->prefixLength = v->nodeOid.empty() ? -1 : int32_t(v->nodeOid.size());
            store.Add(v.get());
            MbkSetNodeUserData(node, static_cast<MibObject*>(v.get()));
            store.Keep(std::move(v), node);
            break;
        }
        case NODE_CLASS_ENTRY: {
            auto t = std::make_unique<MibTable>();
            t->kind = MIB_KIND_TABLE;
            t->node = node;
            if (!MibTable_Attach(*t, node)) {
                MbkSetNodeUserData(node, nullptr);
                break;
            }
            store.Add(t.get());
            MbkSetNodeUserData(node, static_cast<MibObject*>(t.get()));
            store.Keep(std::move(t), node);
            break;
        }
        case NODE_CLASS_COLUMN:
            break;   // its table put itself there
        default:
            MbkSetNodeUserData(node, nullptr);
            break;
        }
    }
    return 1;
}

void AgentServer_DestroyObjects() {
    MibStore::Instance().DestroyBuilt();
}
