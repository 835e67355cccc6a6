// The agent server core: subtrees, start-up, views, one binding's answer,
// teardown.
#include "agentserver.h"

#include "startupreport.h"

#include <dllsupport/mutexlock.h>
#include <registry/keyutil.h>
#include <winreg.h>
#include <winsnmp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

AgentServer* g_server = nullptr;

// Routes the store's callbacks to the server's clients.
class HubCallbacks : public StoreCallbacks {
public:
    bool IsRegistered(const ClientSession* session) const override { return AgentServer_IsClient(session); }
    void Callback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                  uint32_t cookie) override {
        if (g_server && g_server->hub)
            g_server->hub->RequestCallback(session, row, data, flag, cookie);
    }
};
HubCallbacks g_callbacks;

// Reads a REG_SZ value; the registry's answer and the value's type go to
// `rc` and `type`, and nothing when it is missing or of another type.
std::optional<std::string> QueryText(HKEY key, const char* name, LONG& rc, DWORD& type) {
    char buf[SUBTREE_TEXT_BYTES];
    DWORD size = sizeof buf - 1;
    type = 0;
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    buf[std::min<DWORD>(size, sizeof buf - 1)] = 0;
    return std::string(buf);
}

// Reads a REG_SZ value of the subtree key `path` into `out`; false (and
// said why) when it is missing, of another type or does not fit the buffer.
bool ReadText(HKEY key, const std::string& path, const char* name, std::optional<std::string>& out) {
    LONG rc = 0;
    DWORD type = 0;
    out = QueryText(key, name, rc, type);
    if (!out) {
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: value \"%s\" %s", path.c_str(), name,
                             TextValueProblem(rc, type).c_str());
        return false;
    }
    return true;
}

void FreeSubtrees(AgentServer& s) {
    for (MibSubtree* t : s.subtrees)
        delete t;
    s.subtrees.clear();
}

}  // namespace

AgentServer* AgentServer_Current() {
    return g_server;
}

// Process-wide pointer, set by the extension-agent exports.
void AgentServer_SetCurrent(AgentServer* s) {
    g_server = s;
}

bool AgentServer_IsClient(const ClientSession* session) {
    if (!session || !g_server)
        return false;
    const auto& c = g_server->clients;
    return std::find(c.begin(), c.end(), session) != c.end();
}

// ---------------------------------------------------------------------------
// Subtrees

MibSubtree::~MibSubtree() {
    if (rootOid.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &rootOid);
    rootOid = smiOID{0, nullptr};
    if (loadedModule && moduleIdentity)
        MbkUnloadModule(moduleIdentity->c_str());
    if (handle)
        HandleRegistry::Instance().Release(handle);
}

int MibSubtree_SetKeyPath(MibSubtree& t, const char* text) {
    if (!text)
        return 0;
    try {
        t.keyPath = std::string(text);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int MibSubtree_ReadRegistry(MibSubtree& t) {
    if (!t.keyPath)
        return 0;
    HKEY key = nullptr;
    const std::string& path = *t.keyPath;
    // Read access is all the server needs of the key.
    if (const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key); rc != ERROR_SUCCESS) {
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s cannot be opened: %s", path.c_str(),
                             SystemErrorText(rc).c_str());
        return 0;
    }
    const bool ok = ReadText(key, path, SUBTREE_ROOT_OID_VALUE, t.rootOidText) &&
                    ReadText(key, path, SUBTREE_IDENTITY_VALUE, t.identity) &&
                    ReadText(key, path, SUBTREE_MODULE_VALUE, t.moduleIdentity);
    RegCloseKey(key);
    return ok ? 1 : 0;
}

int MibSubtree_LoadModule(MibSubtree& t) {
    if (!t.moduleIdentity)
        return 0;
    if (MbkLoadModule(t.moduleIdentity->c_str())) {
        t.loadedModule = true;
        return 1;
    }
    if (MbkGetLastError() == MBK_ERR_ALREADY_LOADED)
        return 1;
    ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: mibkit cannot load module \"%s\": %s",
                         t.keyPath ? t.keyPath->c_str() : "", t.moduleIdentity->c_str(),
                         MibkitLastErrorText().c_str());
    return 0;
}

int MibSubtree_GetView(MibSubtree& t, AsnObjectIdentifier* view) {
    if (!t.rootOidText)
        return 0;
    if (!t.rootOid.ptr) {
        smiOID o{0, nullptr};
        if (!SnmpStrToOid(t.rootOidText->c_str(), &o) || o.len == 0 || !o.ptr) {
            if (o.ptr)
                SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
            return 0;
        }
        t.rootOid = o;
    }
    view->idLength = t.rootOid.len;
    view->ids = t.rootOid.ptr;
    return 1;
}

int AgentServer_GetView(AgentServer& s, uint32_t index, AsnObjectIdentifier* view) {
    if (!view || index >= s.subtrees.size() || !s.subtrees[index])
        return 0;
    return MibSubtree_GetView(*s.subtrees[index], view);
}

namespace {

// ERROR_MORE_DATA when a value of the subtree list has a name or data longer
// than a subtree has room for.
LONG SubtreeEntryFits(const std::string& name, const std::string& data) {
    return name.size() + 1 < SUBTREE_NAME_CHARS && data.size() < SUBTREE_TEXT_BYTES ? ERROR_SUCCESS
                                                                                     : ERROR_MORE_DATA;
}

// Whether the first value of the subtree list reads: ERROR_SUCCESS, or why
// not.
LONG ReadFirstListValue(HKEY key) {
    LONG first = ERROR_NO_MORE_ITEMS;   // until a value is met
    const LONG rc =
        qvregistry::ForEachValue(key, [&](const std::string& name, DWORD, const std::string& data) -> LONG {
            first = SubtreeEntryFits(name, data);
            return ERROR_NO_MORE_ITEMS;   // the first value is all it looks at
        });
    return rc == ERROR_SUCCESS || rc == ERROR_NO_MORE_ITEMS ? first : rc;
}

// Why the subtree list's key gives no subtree, or "" when it may: it holds
// at least one value, with a name and data, and its first value reads.
std::string SubtreeListProblem(HKEY key) {
    DWORD values = 0, longestName = 0, longestData = 0;
    LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                               &longestData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        return "cannot be read: " + SystemErrorText(rc);
    if (values < 1)
        return "holds no value: add one REG_SZ value per subtree, naming the subtree's key";
    if (longestName < 1 || longestData < 1)
        return "holds only values with an empty name or empty data";
    rc = ReadFirstListValue(key);
    if (rc != ERROR_SUCCESS)
        return "cannot be read: " + SystemErrorText(rc);
    return {};
}

// Adds the subtree that value `index` of the subtree list names, or says
// why the value is skipped.
void AddListedSubtree(AgentServer& s, DWORD index, const std::string& name, DWORD type, const std::string& data) {
    if (const LONG rc = SubtreeEntryFits(name, data); rc != ERROR_SUCCESS) {
        ReportStartupProblem("value %u of the subtree list cannot be read: %s; skipped", unsigned(index),
                             SystemErrorText(rc).c_str());
        return;
    }
    if (type != REG_SZ) {
        ReportStartupProblem("value \"%s\" of the subtree list is not of type REG_SZ: skipped", name.c_str());
        return;
    }
    auto* t = new (std::nothrow) MibSubtree;
    if (!t)
        return;
    t->server = &s;
    t->index = s.subtreeCounter;
    // The key path ends at the first NUL of the data.
    if (!MibSubtree_SetKeyPath(*t, data.c_str())) {
        delete t;
        return;
    }
    try {
        s.subtrees.push_back(t);
    } catch (const std::bad_alloc&) {
        delete t;
        return;
    }
    t->handle = HandleRegistry::Instance().Issue(t, HANDLE_KIND_SUBTREE);
    ++s.subtreeCounter;
}

}  // namespace

int AgentServer_ReadSubtreeList(AgentServer& s) {
    s.subtreeCounter = 0;
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, SUBTREE_LIST_KEY);
    if (!key) {
        ReportStartupProblem("cannot open the subtree list HKEY_LOCAL_MACHINE\\%s: %s", SUBTREE_LIST_KEY,
                             SystemErrorText(key.error()).c_str());
        return 0;
    }
    if (const std::string problem = SubtreeListProblem(key.get()); !problem.empty()) {
        ReportStartupProblem("the subtree list HKEY_LOCAL_MACHINE\\%s %s", SUBTREE_LIST_KEY, problem.c_str());
        fputs("\nFAIL konec\n\n", stdout);
        fflush(stdout);
        return 0;
    }
    DWORD index = 0;
    const LONG rc =
        qvregistry::ForEachValue(key.get(), [&](const std::string& name, DWORD type, const std::string& data) {
            AddListedSubtree(s, index++, name, type, data);
        });
    if (rc != ERROR_SUCCESS)
        ReportStartupProblem("value %u of the subtree list cannot be read: %s; skipped", unsigned(index),
                             SystemErrorText(rc).c_str());
    return 1;
}

// ---------------------------------------------------------------------------
// Start-up and teardown

namespace {

// The greatest root OID of the remaining subtrees, its last sub-identifier
// raised by one.
int ChooseEndOfView(AgentServer& s) {
    int best = -1;
    smiOID bestOid{0, nullptr};
    for (size_t i = 0; i < s.subtrees.size(); ++i) {
        MibSubtree* t = s.subtrees[i];
        if (!t || !t->rootOidText)
            continue;
        smiOID o{0, nullptr};
        if (!SnmpStrToOid(t->rootOidText->c_str(), &o))
            continue;
        smiINT order = 0;
        if (best < 0 || (SnmpOidCompare(&o, &bestOid, 0, &order) && order > 0)) {
            if (bestOid.ptr)
                SnmpFreeDescriptor(SNMP_SYNTAX_OID, &bestOid);
            bestOid = o;
            best = int(i);
        } else {
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        }
    }
    if (bestOid.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &bestOid);
    if (best < 0)
        return 0;
    if (!AgentServer_GetView(s, uint32_t(best), &s.endOfView))
        return 0;
    UINT n = s.endOfView.idLength;
    if (n == 0 || n > END_OF_VIEW_CAPACITY)
        return 0;
    std::copy(s.endOfView.ids, s.endOfView.ids + n, s.endOfViewIds);
    // A last sub-identifier that cannot grow carries into the one before,
    // so that the OID still follows the whole subtree.
    while (n > 0 && s.endOfViewIds[n - 1] == 0xFFFFFFFFu)
        --n;
    if (n == 0)
        return 0;
    ++s.endOfViewIds[n - 1];
    s.endOfView = AsnObjectIdentifier{n, s.endOfViewIds};
    s.endOfView2 = s.endOfView;
    return 1;
}

// A root OID text that does not parse leaves the subtree without a view.
void ReportUnparsableRoot(const MibSubtree& t) {
    smiOID o{0, nullptr};
    const bool ok = SnmpStrToOid(t.rootOidText->c_str(), &o) && o.len > 0;
    if (o.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    if (!ok)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s: value \"%s\" \"%s\" is not a dotted OID",
                             t.keyPath->c_str(), SUBTREE_ROOT_OID_VALUE, t.rootOidText->c_str());
}

// The service stops asking for views at the first dropped subtree.
void ReportDropped(const MibSubtree& t, size_t slot, bool firstDropped) {
    const char* path = t.keyPath ? t.keyPath->c_str() : "";
    if (slot == 0)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped: without the first subtree of the list "
                             "the agent does not start", path);
    else if (firstDropped)
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped: it and the subtrees listed after it "
                             "get no view", path);
    else
        ReportStartupProblem("subtree key HKEY_LOCAL_MACHINE\\%s dropped", path);
}

// Reads and loads every listed subtree; one that fails is dropped.
void LoadSubtrees(AgentServer& s) {
    bool dropped = false;
    for (size_t i = 0; i < s.subtrees.size(); ++i) {
        MibSubtree*& t = s.subtrees[i];
        if (MibSubtree_ReadRegistry(*t)) {
            ReportUnparsableRoot(*t);
            if (MibSubtree_LoadModule(*t))
                continue;
        }
        ReportDropped(*t, i, !dropped);
        dropped = true;
        delete t;
        t = nullptr;
    }
}

int StartClientHub(AgentServer& s, ClientHubFactory makeHub) {
    if (!makeHub)
        return 1;
    try {
        s.hub = makeHub();
    } catch (const std::bad_alloc&) {
        s.hub.reset();
    }
    if (s.hub && s.hub->Start(s, s.mutex))
        return 1;
    ReportStartupProblem("the command window for client applications cannot be created: %s",
                         SystemErrorText(LONG(GetLastError())).c_str());
    return 0;
}

}  // namespace

DWORD ReadQueryWait() {
    return qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, SERVICE_PARAMETERS_KEY, SERVICE_REQUEST_TIMEOUT_VALUE, 1,
                                  0xFFFFFFFFu, DEFAULT_QUERY_WAIT_MS);
}

int AgentServer_SetClientAccess(SECURITY_DESCRIPTOR* descriptor, DWORD rights) {
    const AgentServer* s = g_server;
    if (s && !s->clientGroup.empty())
        return QvSetGroupAccess(descriptor, s->clientGroup.c_str(), rights) ? 1 : 0;
    return QvSetEveryoneAccess(descriptor, rights) ? 1 : 0;
}

namespace {

std::string ReadClientGroup() {
    // Optional: a missing value admits every local user, and says nothing.
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, SERVER_SETTINGS_KEY);
    return key ? qvregistry::ReadText(key.get(), CLIENT_GROUP_VALUE).value_or(std::string()) : std::string();
}

}  // namespace

int AgentServer_Start(AgentServer& s, ClientHubFactory makeHub) {
    // Before the mutex exists, and then holding it: the store is ours alone.
    const StoreLockMark held;
    s.queryWaitMs = ReadQueryWait();
    s.clientGroup = ReadClientGroup();
    smiUINT32 major = 0, minor = 0, level = 0, translate = 0, retransmit = 0;
    if (!SnmpStartup(&major, &minor, &level, &translate, &retransmit)) {
        ReportStartupProblem("WinSNMP cannot be started");
        return 0;
    }
    s.winsnmpStarted = true;

    s.securityDescriptor = new (std::nothrow) SECURITY_DESCRIPTOR;
    if (!s.securityDescriptor || !InitializeSecurityDescriptor(s.securityDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !AgentServer_SetClientAccess(s.securityDescriptor, SYNCHRONIZE | MUTEX_MODIFY_STATE)) {
        if (!s.clientGroup.empty())
            ReportStartupProblem("value \"%s\" under HKEY_LOCAL_MACHINE\\%s: \"%s\" is no group of this machine",
                                 CLIENT_GROUP_VALUE, SERVER_SETTINGS_KEY, s.clientGroup.c_str());
        else
            ReportStartupProblem("the security descriptor of the named objects cannot be built");
        return 0;
    }
    s.securityAttributes.nLength = sizeof s.securityAttributes;
    s.securityAttributes.lpSecurityDescriptor = s.securityDescriptor;
    s.securityAttributes.bInheritHandle = TRUE;

    s.mutex = CreateMutexA(&s.securityAttributes, TRUE, CW_MUTEX_NAME);
    if (!s.mutex) {
        const std::string reason = SystemErrorText(LONG(GetLastError()));
        // The first object made is where a group that cannot be applied shows.
        if (!s.clientGroup.empty())
            ReportStartupProblem("value \"%s\" under HKEY_LOCAL_MACHINE\\%s: the named objects cannot be given to "
                                 "group \"%s\" (%s); that needs the service to be a member of the group or to "
                                 "hold CAP_CHOWN",
                                 CLIENT_GROUP_VALUE, SERVER_SETTINGS_KEY, s.clientGroup.c_str(), reason.c_str());
        else
            ReportStartupProblem("cannot create the mutex %s: %s", CW_MUTEX_NAME, reason.c_str());
        return 0;
    }

    if (!AgentServer_ReadSubtreeList(s))
        return 0;
    LoadSubtrees(s);

    MibStore::Instance().SetCallbacks(&g_callbacks);
    s.objectsBuilt = true;
    const bool anyLeft = std::any_of(s.subtrees.begin(), s.subtrees.end(), [](MibSubtree* t) { return t; });
    if (!AgentServer_BuildObjects()) {
        ReportStartupProblem(anyLeft ? "the MIB objects of the loaded modules cannot be built"
                                     : "no subtree of the list is left to serve");
        return 0;
    }

    if (!ChooseEndOfView(s)) {
        ReportStartupProblem(anyLeft ? "the greatest root OID of the subtrees is longer than 128 numbers"
                                     : "no subtree of the list is left to serve");
        return 0;
    }
    return StartClientHub(s, makeHub);
}

void AgentServer_Destruct(AgentServer& s) {
    // Once the client hub has stopped no other thread uses the store.
    const StoreLockMark held;
    if (s.hub)
        s.hub->Stop();
    for (ClientSession* c : s.clients) {
        if (s.hub)
            s.hub->DestroySession(c);
    }
    s.clients.clear();
    s.hub.reset();
    if (s.objectsBuilt) {
        AgentServer_DestroyObjects();
        s.objectsBuilt = false;
    }
    MibStore::Instance().SetCallbacks(nullptr);
    FreeSubtrees(s);
    s.endOfView = s.endOfView2 = AsnObjectIdentifier{0, nullptr};
    delete s.securityDescriptor;
    s.securityDescriptor = nullptr;
    if (s.mutex)
        CloseHandle(s.mutex);
    s.mutex = nullptr;
    if (s.trapEvent)
        CloseHandle(s.trapEvent);
    s.trapEvent = nullptr;
    if (s.winsnmpStarted)
        SnmpCleanup();
    s.winsnmpStarted = false;
}

void AgentServer_Destroy() {
    AgentServer* s = g_server;
    if (!s)
        return;
    AgentServer_Destruct(*s);
    g_server = nullptr;
    delete s;
}

// ---------------------------------------------------------------------------
// One binding

void AgentServer_QueryVarBind(SnmpVarBind* binding, UINT requestType, AsnInteger32* status) {
    HMBKNODE node = FindNodeForOid(binding->name);
    if (!node) {
        *status = SNMP_ERRORSTATUS_NOSUCHNAME;
        return;
    }
    void* data = nullptr;
    if (!MbkGetNodeUserData(node, &data)) {
        *status = SNMP_ERRORSTATUS_GENERR;
        return;
    }
    MibObject* object = MibStore::Instance().FromUserData(data);
    StoreAccess access;
    switch (requestType) {
    case SNMP_PDU_GET:
        AgentServer_Get(binding, status, node, object);
        break;
    case SNMP_PDU_GETNEXT:
        AgentServer_GetNext(binding, status, node, object);
        break;
    case SNMP_PDU_SET: {
        AsnInteger32 index = 0;
        AgentServer_SetBindings(binding, 1, status, &index);
        break;
    }
    default:
        break;   // the other phases of a Set store nothing
    }
}

void AgentServer_Get(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object) {
    (void)node;
    MibVariable* v = nullptr;
    if (object && object->kind == MIB_KIND_SCALAR) {
        v = static_cast<MibVariable*>(object);
        if (!MibVariable_MatchExact(*v, binding->name))
            v = nullptr;
    } else if (object && object->kind == MIB_KIND_TABLE) {
        if (!MibTable_FindInstance(*static_cast<MibTable*>(object), binding->name, &v))
            v = nullptr;
    }
    if (!v) {
        *status = SNMP_ERRORSTATUS_NOSUCHNAME;
        return;
    }
    MibVariable_Notify(*v, EVT_PRE_GET);
    if (MibVariable_ToVarBind(*v, binding) == VARBIND_NO_MEMORY)
        *status = SNMP_ERRORSTATUS_GENERR;
    MibVariable_Notify(*v, EVT_POST_GET);
    MibVariable_Notify(*v, EVT_GET);
}

void AgentServer_GetNext(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object) {
    MibStore& store = MibStore::Instance();
    MibVariable* v = nullptr;
    for (;;) {
        if (!node) {
            *status = SNMP_ERRORSTATUS_NOSUCHNAME;
            return;
        }
        if (object) {
            if (object->kind == MIB_KIND_SCALAR) {
                auto* scalar = static_cast<MibVariable*>(object);
                if (MibVariable_IsAfter(*scalar, binding->name)) {
                    v = scalar;
                    break;
                }
            } else if (object->kind == MIB_KIND_TABLE) {
                if (MibTable_FindNextInstance(*static_cast<MibTable*>(object), binding->name, node, &v))
                    break;
            } else {
                *status = SNMP_ERRORSTATUS_NOSUCHNAME;
                return;
            }
        }
        node = FindNextNode(node);
        if (!node) {
            *status = SNMP_ERRORSTATUS_NOSUCHNAME;
            return;
        }
        void* data = nullptr;
        if (!MbkGetNodeUserData(node, &data)) {
            *status = SNMP_ERRORSTATUS_GENERR;
            return;
        }
        object = store.FromUserData(data);
    }
    MibVariable_Notify(*v, EVT_PRE_GETNEXT);
    if (!MibVariable_WriteVarBindOid(*v, binding) || MibVariable_ToVarBind(*v, binding) == VARBIND_NO_MEMORY)
        *status = SNMP_ERRORSTATUS_GENERR;
    MibVariable_Notify(*v, EVT_POST_GETNEXT);
    MibVariable_Notify(*v, EVT_GETNEXT);
}

namespace {

// The command window carries these values to clients; a longer one would
// be stored and then refused to every client that reads it.
bool FitsCommandWindow(const SnmpVarBind& b) {
    switch (b.value.asnType) {
    case ASN_OCTETSTRING:
    case ASN_BITS:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
    case ASN_NSAPADDRESS:
        return b.value.asnValue.string.length <= CW_MAX_VALUE_OCTETS;
    case ASN_OBJECTIDENTIFIER:
        return b.value.asnValue.object.idLength <= CW_MAX_VALUE_OID;
    default:
        return true;
    }
}

// The variable a Set binding names among what exists now; null when none.
MibVariable* FindSetTarget(const SnmpVarBind& b, MibObject* object) {
    MibVariable* v = nullptr;
    if (object && object->kind == MIB_KIND_SCALAR) {
        v = static_cast<MibVariable*>(object);
        return MibVariable_MatchExact(*v, b.name) ? v : nullptr;
    }
    if (object && object->kind == MIB_KIND_TABLE && MibTable_FindInstance(*static_cast<MibTable*>(object), b.name, &v))
        return v;
    return nullptr;
}

MibObject* ObjectForOid(const AsnObjectIdentifier& oid) {
    HMBKNODE node = FindNodeForOid(oid);
    void* data = nullptr;
    if (!node || !MbkGetNodeUserData(node, &data))
        return nullptr;
    return MibStore::Instance().FromUserData(data);
}

// Whether a Set may make a row with this instance. For an entry indexed by
// one INTEGER object the instance is one sub-identifier within that
// object's range; other index kinds are not checked.
bool InstanceFitsIndex(const MibTable& t, const uint32_t* instance, size_t length) {
    UINT ids[MBK_OID_ROOM];
    smiOID indexOid{0, ids};
    if (!t.entryNode || !MbkGetNodeOid(t.entryNode, MBK_ATTR_INDEX_OBJECT, &indexOid))
        return true;
    HMBKNODE index = MbkMapOidToNode(&indexOid);
    LONG syntax = 0;
    if (!index || !MbkGetNodeInt(index, MBK_ATTR_SYNTAX, &syntax) || syntax != SNMP_SYNTAX_INT)
        return true;
    LONG low = 0, high = INT32_MAX;
    if (!MbkGetNodeInt(index, MBK_ATTR_RANGE_MIN, &low) || !MbkGetNodeInt(index, MBK_ATTR_RANGE_MAX, &high)) {
        low = 0;
        high = INT32_MAX;
    }
    return length == 1 && instance[0] <= uint32_t(INT32_MAX) && int64_t(instance[0]) >= low &&
           int64_t(instance[0]) <= high;
}

// A row a Set made, until every binding of the Set has passed.
struct CreatedRow {
    MibTable* table;
    MibRow* row;
};

// Checks one binding without storing anything. A missing row of a table is
// made (enabled, nobody told) and recorded in `created`.
AsnInteger32 CheckSetBinding(SnmpVarBind& b, std::vector<CreatedRow>& created) {
    if (!FindNodeForOid(b.name))
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    MibObject* object = ObjectForOid(b.name);
    MibVariable* v = FindSetTarget(b, object);
    if (!v && object && object->kind == MIB_KIND_TABLE) {
        auto& t = *static_cast<MibTable*>(object);
        const size_t start = t.entryOid.size() + 1;
        if (b.name.idLength <= start)
            return SNMP_ERRORSTATUS_NOSUCHNAME;
        if (!InstanceFitsIndex(t, b.name.ids + start, b.name.idLength - start))
            return SNMP_ERRORSTATUS_NOCREATION;
        MibRow* row = nullptr;
        uint32_t code = 0;
        if (!MibTable_AddRow(t, b.name.ids + start, b.name.idLength - start, &row, &code)) {
            // A hidden row of a client holds the instance: it cannot be
            // created. Anything else is the agent's own failure.
            return code == RC_DUPLICATE_INSTANCE ? SNMP_ERRORSTATUS_NOSUCHNAME : SNMP_ERRORSTATUS_GENERR;
        }
        // Room for every binding's row was made before the first.
        created.push_back(CreatedRow{&t, row});
        if (!MibRow_SetEnabled(*row, true))
            return SNMP_ERRORSTATUS_GENERR;
        v = FindSetTarget(b, object);
    }
    if (!v)
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    if (!MibVariable_IsWritable(*v))
        return SNMP_ERRORSTATUS_READONLY;
    if (!MibVariable_HasSyntax(*v, &b))
        return SNMP_ERRORSTATUS_BADVALUE;
    // SNMPv2's code; the service answers an SNMPv1 manager badValue.
    if (!FitsCommandWindow(b))
        return SNMP_ERRORSTATUS_WRONGLENGTH;
    return SNMP_ERRORSTATUS_NOERROR;
}

// The answer carries the stored value. It keeps the value as the manager
// sent it for a syntax without an SNMPv1 form, and when memory for the copy
// runs out.
void StoreSetValue(MibVariable& v, SnmpVarBind& b, MibValue&& value) {
    MibVariable_Notify(v, EVT_PRE_SET);
    MibVariable_Store(v, std::move(value));
    SnmpVarBind answer{};
    if (MibVariable_ToVarBind(v, &answer) == VARBIND_WRITTEN) {
        SnmpUtilAsnAnyFree(&b.value);
        b.value = answer.value;
    }
    MibVariable_Notify(v, EVT_POST_SET);
    MibVariable_Notify(v, EVT_SET);
}

void RemoveCreatedRows(const std::vector<CreatedRow>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        MibTable_DeleteRow(*it->table, it->row, nullptr);
}

// Every binding checked (rows made) and its value copied; false with
// status and index set, the rows removed again, when one fails.
bool PrepareSet(SnmpVarBind* bindings, UINT count, std::vector<CreatedRow>& created, std::vector<MibValue>& values,
                AsnInteger32* status, AsnInteger32* index) {
    for (UINT i = 0; i < count; ++i) {
        *status = CheckSetBinding(bindings[i], created);
        if (*status == SNMP_ERRORSTATUS_NOERROR) {
            MibVariable* v = FindSetTarget(bindings[i], ObjectForOid(bindings[i].name));
            if (!MibVariable_CopyVarBind(*v, &bindings[i], &values[i]))
                *status = SNMP_ERRORSTATUS_GENERR;
        }
        if (*status != SNMP_ERRORSTATUS_NOERROR) {
            // A Set that fails changes nothing: the rows it made go again.
            RemoveCreatedRows(created);
            *index = AsnInteger32(i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

void AgentServer_SetBindings(SnmpVarBind* bindings, UINT count, AsnInteger32* status, AsnInteger32* index) {
    // Clients called back may delete rows; those stay in memory until the
    // Set is over, since the bindings still point into them.
    StoreAccess access;
    *status = SNMP_ERRORSTATUS_NOERROR;
    *index = 0;
    std::vector<CreatedRow> created;
    std::vector<MibValue> values;
    // A Set that fails takes back the rows it made: room for that first.
    bool room = false;
    try {
        created.reserve(count);
        values.resize(count);
        room = MibStore::Instance().MakeRoomToRetire(count);
    } catch (const std::bad_alloc&) {
    }
    if (!room) {
        *status = SNMP_ERRORSTATUS_GENERR;
        *index = 1;
        return;
    }
    if (!PrepareSet(bindings, count, created, values, status, index))
        return;
    for (const CreatedRow& c : created)
        MibTable_Notify(*c.table, EVT_CREATE_ENTRY, c.row);
    for (UINT i = 0; i < count; ++i) {
        // Looked up again: a client called back may have removed a row.
        MibVariable* v = FindSetTarget(bindings[i], ObjectForOid(bindings[i].name));
        if (!v) {
            *status = SNMP_ERRORSTATUS_GENERR;
            *index = AsnInteger32(i + 1);
            return;
        }
        StoreSetValue(*v, bindings[i], std::move(values[i]));
    }
}
