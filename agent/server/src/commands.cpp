// The handlers of the clients' commands. Each works on the server's own copy
// of the request record; every handle is checked by lookup and every length
// against the record's inline arrays before it is used.
#include "clientsession.h"
#include "commandwindowserver.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// The handlers, each (record, out code) -> result word.
uint32_t Cmd_RegisterClient(void* record, uint32_t* code);
uint32_t Cmd_UnregisterClient(void* record, uint32_t* code);
uint32_t Cmd_OpenSubtree(void* record, uint32_t* code);
uint32_t Cmd_ReleaseSubtree(void* record, uint32_t* code);
uint32_t Cmd_AddRow(void* record, uint32_t* code);
uint32_t Cmd_DeleteRow(void* record, uint32_t* code);
uint32_t Cmd_FindObject(void* record, uint32_t* code);
uint32_t Cmd_GetValue(void* record, uint32_t* code);
uint32_t Cmd_SetValue(void* record, uint32_t* code);
uint32_t Cmd_GetSubscription(void* record, uint32_t* code);
uint32_t Cmd_SetSubscription(void* record, uint32_t* code);
uint32_t Cmd_SetFlags(void* record, uint32_t* code);
uint32_t Cmd_GetFlags(void* record, uint32_t* code);
uint32_t Cmd_GetRowColumn(void* record, uint32_t* code);
uint32_t Cmd_EnumClients(void* record, uint32_t* code);
uint32_t Cmd_GetClientInformation(void* record, uint32_t* code);
uint32_t Cmd_EnumRows(void* record, uint32_t* code);
uint32_t Cmd_EnumSubtrees(void* record, uint32_t* code);
uint32_t Cmd_FindTable(void* record, uint32_t* code);
uint32_t Cmd_FindRow(void* record, uint32_t* code);

template <typename R>
R& As(void* record) {
    return *static_cast<R*>(record);
}

uint32_t Fail(uint32_t* code, uint32_t c) {
    *code = c;
    return 0;
}

// The sender named by the record's first word.
ClientSession* Sender(const void* record) {
    AgentHandle h = 0;
    std::memcpy(&h, record, sizeof h);
    return ClientSession_Find(h);
}

AsnObjectIdentifier AsAsn(const smiOID& o) {
    return AsnObjectIdentifier{o.len, o.ptr};
}

MibObject* ObjectOfNode(HMBKNODE node) {
    void* data = nullptr;
    if (!node || !MbkGetNodeUserData(node, &data))
        return nullptr;
    return MibStore::Instance().FromUserData(data);
}

MibTable* TableOfExactOid(const smiOID& oid) {
    if (oid.len == 0)
        return nullptr;
    MibObject* o = ObjectOfNode(MbkMapOidToNode(&oid));
    return o && o->kind == MIB_KIND_TABLE ? static_cast<MibTable*>(o) : nullptr;
}

// A row handle that names a row of `table`.
MibRow* RowOf(const MibTable& table, TableEntryInstanceHandle h) {
    if (h == 0)
        return nullptr;
    MibRow* row = MibStore::Instance().FindRow(h);
    return row && MibTable_HasRow(table, row) ? row : nullptr;
}

std::string_view Cut(std::string_view text, size_t n) {
    return text.substr(0, std::min(text.size(), n));
}

}  // namespace

uint32_t DispatchCommand(uint32_t command, void* record, uint32_t argument, uint32_t* code) {
    (void)argument;
    *code = RC_SUCCESS;
    if (!record)
        return Fail(code, RC_BAD_COMMAND);
    if (!AgentServer_Current()) {
        // The private event opened for a registration would stay open.
        if (command == CW_CONNECT_AGENT) {
            auto& r = As<ConnectAgentRequest>(record);
            if (r.serverWord)
                CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.serverWord)));
            r.serverWord = 0;
        }
        return Fail(code, RC_BAD_COMMAND);
    }
    switch (command) {
    case CW_CONNECT_AGENT: return Cmd_RegisterClient(record, code);
    case CW_DISCONNECT_AGENT: return Cmd_UnregisterClient(record, code);
    case CW_OPEN_SUBTREE: return Cmd_OpenSubtree(record, code);
    case CW_RELEASE_SUBTREE: return Cmd_ReleaseSubtree(record, code);
    case CW_ADD_TABLE_ENTRY: return Cmd_AddRow(record, code);
    case CW_DELETE_TABLE_ENTRY: return Cmd_DeleteRow(record, code);
    case CW_GET_DATA_HANDLE: return Cmd_FindObject(record, code);
    case CW_GET_DATA: return Cmd_GetValue(record, code);
    case CW_SET_DATA: return Cmd_SetValue(record, code);
    case CW_GET_DATA_OPTIONS: return Cmd_GetSubscription(record, code);
    case CW_SET_DATA_OPTIONS: return Cmd_SetSubscription(record, code);
    case CW_SET_TABLE_ENTRY_OPTIONS: return Cmd_SetFlags(record, code);
    case CW_GET_TABLE_ENTRY_OPTIONS: return Cmd_GetFlags(record, code);
    case CW_GET_TABLE_DATA_HANDLE: return Cmd_GetRowColumn(record, code);
    case CW_ENUM_CLIENT: return Cmd_EnumClients(record, code);
    case CW_GET_CLIENT_INFORMATION: return Cmd_GetClientInformation(record, code);
    case CW_ENUM_TABLE_ENTRY_INSTANCE: return Cmd_EnumRows(record, code);
    case CW_ENUM_SUBTREE: return Cmd_EnumSubtrees(record, code);
    case CW_GET_TABLE_ENTRY_HANDLE: return Cmd_FindTable(record, code);
    case CW_GET_TABLE_ENTRY_INSTANCE_HANDLE: return Cmd_FindRow(record, code);
    default: return Fail(code, RC_BAD_COMMAND);
    }
}

namespace {

uint32_t Cmd_RegisterClient(void* record, uint32_t* code) {
    auto& r = As<ConnectAgentRequest>(record);
    HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.serverWord));
    auto fail = [&](uint32_t c) {
        if (event)
            CloseHandle(event);
        return Fail(code, c);
    };
    AgentServer* server = AgentServer_Current();
    if (ClientSession_Find(r.agent))
        return fail(RC_ALREADY_CONNECTED);
    auto* s = new (std::nothrow) ClientSession;
    if (!s)
        return fail(RC_NO_MEMORY);
    s->privateEvent = event;
    try {
        ReadPrivateEventName(r, s->privateEventName);
    } catch (const std::bad_alloc&) {
        s->privateEventName.clear();   // only its clean-up after a drop is lost
    }
    s->window = r.window;
    s->message = r.message;
    s->callbackToken = r.callbackToken;
    SetText(s->name, Cut(TextOf(r.clientName), CLIENT_NAME_CHARS));
    SetText(s->exePath, Cut(TextOf(r.exePath), CLIENT_PATH_CHARS));
    s->processHandle = r.processHandle;
    s->processId = r.processId;
    s->threadHandle = r.threadHandle;
    s->threadId = r.threadId;
    s->id = ClientSession_NextId();
    s->registrationTime = static_cast<uint32_t>(std::time(nullptr));
    s->handle = HandleRegistry::Instance().Issue(s, HANDLE_KIND_SESSION);
    bool added = false;
    if (s->handle) {
        try {
            server->clients.push_back(s);
            added = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!added) {
        if (s->handle)
            HandleRegistry::Instance().Release(s->handle);
        s->privateEvent = nullptr;
        delete s;
        return fail(RC_NO_MEMORY);
    }
    r.agent = s->handle;
    PostClientAppeared(s);
    return 1;
}

uint32_t Cmd_UnregisterClient(void* record, uint32_t* code) {
    ClientSession* s = Sender(record);
    if (!s)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    ClientSession_Drop(s);
    return 1;
}

uint32_t Cmd_OpenSubtree(void* record, uint32_t* code) {
    auto& r = As<OpenSubtreeRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    smiOID oid{0, nullptr};
    if (ViewRequestOid(r.root, oid) != RC_SUCCESS)
        return Fail(code, RC_BAD_OID);
    for (const MibSubtree* t : AgentServer_Current()->subtrees) {
        // A subtree whose view was never handed out has no parsed root.
        if (!t || !t->rootOid.ptr)
            continue;
        if (t->rootOid.len == oid.len && CompareOids(t->rootOid.ptr, t->rootOid.len, oid.ptr, oid.len) == 0) {
            r.subtree = t->handle;
            return 1;
        }
    }
    return Fail(code, RC_BAD_OID);
}

// Releasing a subtree holds nothing to free: it checks the handle only.
uint32_t Cmd_ReleaseSubtree(void* record, uint32_t* code) {
    auto& r = As<ReleaseSubtreeRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    AgentServer* server = AgentServer_Current();
    auto* t = static_cast<MibSubtree*>(HandleRegistry::Instance().Find(r.subtree, HANDLE_KIND_SUBTREE));
    if (!t || std::find(server->subtrees.begin(), server->subtrees.end(), t) == server->subtrees.end())
        return Fail(code, RC_BAD_SUBTREE_HANDLE);
    return 1;
}

uint32_t Cmd_AddRow(void* record, uint32_t* code) {
    auto& r = As<AddTableEntryRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    smiOID entry{0, nullptr}, instance{0, nullptr};
    if (ViewRequestOid(r.entryOid, entry) != RC_SUCCESS || ViewRequestOid(r.instanceOid, instance) != RC_SUCCESS)
        return Fail(code, RC_BAD_OID);
    MibTable* t = TableOfExactOid(entry);
    if (!t)
        return Fail(code, RC_BAD_OID);
    MibRow* row = nullptr;
    uint32_t c = 0;
    if (!MibTable_AddRow(*t, instance.ptr, instance.len, &row, &c) || !row)
        return Fail(code, c ? c : RC_ENTRY_CREATION_FAILED);
    if (!MibRow_SetOptions(*row, r.options)) {
        MibTable_DeleteRow(*t, row, nullptr);
        return Fail(code, RC_NO_MEMORY);
    }
    row->creator = sender->handle;
    r.tableEntry = t->handle;
    r.instance = row->handle;
    return 1;
}

uint32_t Cmd_DeleteRow(void* record, uint32_t* code) {
    auto& r = As<DeleteTableEntryRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_TABLE_ENTRY_HANDLE);
    MibRow* row = RowOf(*t, r.instance);
    if (!row)
        return Fail(code, RC_BAD_INSTANCE_HANDLE);
    uint32_t c = 0;
    if (!MibTable_DeleteRow(*t, row, &c))
        return Fail(code, c ? c : RC_BAD_INSTANCE_HANDLE);
    return 1;
}

uint32_t Cmd_FindObject(void* record, uint32_t* code) {
    auto& r = As<GetDataHandleRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    smiOID oid{0, nullptr};
    if (ViewRequestOid(r.oid, oid) != RC_SUCCESS || oid.len == 0)
        return Fail(code, RC_BAD_OID);
    const AsnObjectIdentifier asn = AsAsn(oid);
    MibObject* o = ObjectOfNode(FindNodeForOid(asn));
    if (!o)
        return Fail(code, RC_BAD_OID);
    if (o->kind == MIB_KIND_SCALAR) {
        r.data = o->handle;
        return 1;
    }
    MibVariable* v = nullptr;
    if (o->kind == MIB_KIND_TABLE && MibTable_FindInstance(*static_cast<MibTable*>(o), asn, &v) && v) {
        r.data = v->handle;
        return 1;
    }
    return Fail(code, RC_BAD_OID);
}

uint32_t Cmd_GetValue(void* record, uint32_t* code) {
    auto& r = As<GetDataRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibVariable* v = MibStore::Instance().FindVariable(r.data);
    if (!v)
        return Fail(code, RC_BAD_DATA_HANDLE);
    smiVALUE value{};
    if (!MibVariable_GetValue(*v, &value))
        return Fail(code, RC_BAD_DATA_OBJECT);
    if (PackValue(value, r.value) != RC_SUCCESS)
        return Fail(code, RC_BAD_DATA_OBJECT);
    if (r.wantOid) {
        r.instanceOid.length = 0;
        r.instanceOid.pointerWord = 0;
        uint32_t count = 0;
        if (!MibVariable_GetInstanceOid(*v, &count, r.instanceOid.ids, CW_MAX_REPLY_OID) || count > CW_MAX_REPLY_OID)
            return Fail(code, RC_BAD_DATA_OBJECT);
        r.instanceOid.length = count;
    }
    return 1;
}

uint32_t Cmd_SetValue(void* record, uint32_t* code) {
    auto& r = As<SetDataRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    smiVALUE value{};
    if (ViewValue(r.value, value) != RC_SUCCESS)
        return Fail(code, RC_BAD_DATA_OBJECT);
    MibVariable* v = MibStore::Instance().FindVariable(r.data);
    if (!v)
        return Fail(code, RC_BAD_DATA_HANDLE);
    if (value.syntax != v->syntax)
        return Fail(code, RC_BAD_SYNTAX);
    if (!MibVariable_SetValue(*v, value))
        return Fail(code, RC_NO_MEMORY);
    return 1;
}

uint32_t Cmd_GetSubscription(void* record, uint32_t* code) {
    auto& r = As<DataOptionsRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibVariable* v = MibStore::Instance().FindVariable(r.target);
    if (!v)
        return Fail(code, RC_BAD_DATA_HANDLE);
    uint32_t mask = 0;
    uint32_t cookie = r.cookie;
    MibVariable_GetSubscription(*v, sender, &mask, &cookie);
    r.eventMask = mask;
    r.cookie = cookie;
    return 1;
}

uint32_t Cmd_SetSubscription(void* record, uint32_t* code) {
    auto& r = As<DataOptionsRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibStore& store = MibStore::Instance();
    uint32_t c = 0;
    if (MibVariable* v = store.FindVariable(r.target))
        MibVariable_Subscribe(*v, sender, r.eventMask, r.cookie, &c);
    else if (MibTable* t = store.FindTable(r.target))
        MibTable_Subscribe(*t, sender, r.eventMask, r.cookie, &c);
    else
        return Fail(code, RC_BAD_DATA_HANDLE);
    // Result 1 even when the subscription could not be kept.
    *code = c;
    return 1;
}

uint32_t Cmd_SetFlags(void* record, uint32_t* code) {
    auto& r = As<TableEntryOptionsRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_TABLE_ENTRY_HANDLE);
    if (r.instance == 0) {
        t->options = r.options;
        return 1;
    }
    MibRow* row = RowOf(*t, r.instance);
    if (!row)
        return Fail(code, RC_BAD_INSTANCE_HANDLE);
    if (!MibRow_SetOptions(*row, r.options))
        return Fail(code, RC_NO_MEMORY);
    return 1;
}

uint32_t Cmd_GetFlags(void* record, uint32_t* code) {
    auto& r = As<TableEntryOptionsRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_TABLE_ENTRY_HANDLE);
    if (r.instance == 0) {
        r.options = t->options;
        return 1;
    }
    MibRow* row = RowOf(*t, r.instance);
    if (!row)
        return Fail(code, RC_BAD_INSTANCE_HANDLE);
    r.options = row->options;
    return 1;
}

uint32_t Cmd_GetRowColumn(void* record, uint32_t* code) {
    auto& r = As<GetTableDataHandleRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_OID);
    MibRow* row = RowOf(*t, r.instance);
    if (!row)
        return Fail(code, RC_BAD_INSTANCE_HANDLE);
    if (r.column < 1 || r.column > row->columnCount || r.column >= row->columns.size() || !row->columns[r.column])
        return Fail(code, RC_BAD_TABLE_ENTRY_INDEX);
    r.data = row->columns[r.column]->handle;
    return 1;
}

// Index 0 of an enumeration takes the sender's snapshot (RC_NO_MEMORY when it cannot).
template <class Take>
uint32_t TakeSnapshot(uint32_t* code, Take take) {
    try {
        take();
    } catch (const std::bad_alloc&) {
        return Fail(code, RC_NO_MEMORY);
    }
    return 1;
}

uint32_t Cmd_EnumClients(void* record, uint32_t* code) {
    auto& r = As<ClientInformationRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    if (r.index == 0)
        return TakeSnapshot(code, [&] { ClientSession_SnapshotClients(*sender); });
    ClientSession* other = ClientSession_GetClientAt(*sender, r.index);
    if (!other)
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    ClientSession_GetInformation(*other, &r.info);
    return 1;
}

uint32_t Cmd_GetClientInformation(void* record, uint32_t* code) {
    auto& r = As<ClientInformationRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    ClientSession* other = ClientSession_Find(r.client);
    if (!other)
        return Fail(code, RC_BAD_CLIENT_HANDLE);
    ClientSession_GetInformation(*other, &r.info);
    return 1;
}

uint32_t Cmd_EnumRows(void* record, uint32_t* code) {
    auto& r = As<EnumTableEntryInstanceRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_TABLE_ENTRY_HANDLE);
    if (r.index == 0) {
        uint32_t c = 0;
        if (!ClientSession_SnapshotRows(*sender, *t, &c))
            return Fail(code, c);
        return 1;
    }
    MibRow* row = ClientSession_GetRowAt(*sender, r.index, *t);
    if (!row)
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    MibRow_FillInfo(*row, &r.info);
    return 1;
}

uint32_t Cmd_EnumSubtrees(void* record, uint32_t* code) {
    auto& r = As<EnumSubtreeRequest>(record);
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    if (r.index == 0)
        return TakeSnapshot(code, [&] { ClientSession_SnapshotSubtrees(*sender); });
    char text[CW_MODULE_IDENTITY_SIZE] = {};
    SubtreeHandle h = 0;
    if (!ClientSession_GetSubtreeAt(*sender, r.index, text, CW_MODULE_IDENTITY_SIZE - 1, &h))
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    std::memcpy(r.moduleIdentity, text, sizeof r.moduleIdentity);
    r.subtree = h;
    return 1;
}

uint32_t Cmd_FindTable(void* record, uint32_t* code) {
    auto& r = As<GetTableEntryHandleRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    smiOID oid{0, nullptr};
    if (ViewRequestOid(r.entryOid, oid) != RC_SUCCESS || oid.len == 0)
        return Fail(code, RC_BAD_OID);
    HMBKNODE node = MbkMapOidToNode(&oid);
    MibObject* o = ObjectOfNode(node);
    LONG isEntry = 0;
    if (!o || o->kind != MIB_KIND_TABLE || !MbkGetNodeInt(node, MBK_ATTR_TABLE_ENTRY, &isEntry) || isEntry != 1)
        return Fail(code, RC_BAD_OID);
    r.tableEntry = o->handle;
    return 1;
}

uint32_t Cmd_FindRow(void* record, uint32_t* code) {
    auto& r = As<GetTableEntryInstanceHandleRequest>(record);
    if (!Sender(record))
        return Fail(code, RC_BAD_AGENT_HANDLE);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_TABLE_ENTRY_HANDLE);
    smiOID instance{0, nullptr};
    if (ViewRequestOid(r.instanceOid, instance) != RC_SUCCESS)
        return Fail(code, RC_BAD_OID);
    MibRow* row = nullptr;
    if (!MibTable_FindRow(*t, instance.ptr, instance.len, &row) || !row)
        return Fail(code, RC_BAD_OID);
    r.instance = row->handle;
    return 1;
}

}  // namespace
