// The handlers of the clients' commands. Each works on the server's own copy
// of the request record; every handle is checked by lookup and every length
// against the record's inline arrays before it is used.
#include "clientsession.h"
#include "commandwindowserver.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// The handlers, each (record, out code) -> result word. Registration comes
// from a client without a session; every other command from the registered
// sender that the record's first word names, looked up before its handler runs.
uint32_t Cmd_RegisterClient(void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_UnregisterClient(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_OpenSubtree(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_ReleaseSubtree(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_AddRow(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_DeleteRow(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_FindObject(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_GetValue(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_SetValue(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_GetSubscription(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_SetSubscription(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_SetFlags(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_GetFlags(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_GetRowColumn(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_EnumClients(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_GetClientInformation(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_EnumRows(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_EnumSubtrees(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_FindTable(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);
uint32_t Cmd_FindRow(ClientSession& sender, void* record, uint32_t* code) REQUIRES(g_serverGate);

using Handler = uint32_t (*)(ClientSession& sender, void* record, uint32_t* code);

// Reads the record as the request type that the command code selects; the record is the server's
// own copy of the payload.
template <typename R>
R& As(void* record) {
    return *static_cast<R*>(record);
}

// Sets the client's code and yields result 0, so a handler can fail in a single return.
uint32_t Fail(uint32_t* code, uint32_t c) {
    *code = c;
    return 0;
}

// The sender named by the record's first word.
ClientSession* Sender(const void* record) REQUIRES(g_serverGate) {
    // memcpy reads the first word without relying on the record's alignment. A handle of 0, or one
    // no longer registered, gives null.
    AgentHandle h = 0;
    std::memcpy(&h, record, sizeof h);
    return ClientSession_Find(h);
}

// The handler of a command that a registered client sends; null for any
// other command.
Handler HandlerOf(uint32_t command) {
    // CW_CONNECT_AGENT is left out because DispatchCommand handles it before any sender lookup;
    // the registering client has no session yet.
    switch (command) {
    case CW_DISCONNECT_AGENT: return Cmd_UnregisterClient;
    case CW_OPEN_SUBTREE: return Cmd_OpenSubtree;
    case CW_RELEASE_SUBTREE: return Cmd_ReleaseSubtree;
    case CW_ADD_TABLE_ENTRY: return Cmd_AddRow;
    case CW_DELETE_TABLE_ENTRY: return Cmd_DeleteRow;
    case CW_GET_DATA_HANDLE: return Cmd_FindObject;
    case CW_GET_DATA: return Cmd_GetValue;
    case CW_SET_DATA: return Cmd_SetValue;
    case CW_GET_DATA_OPTIONS: return Cmd_GetSubscription;
    case CW_SET_DATA_OPTIONS: return Cmd_SetSubscription;
    case CW_SET_TABLE_ENTRY_OPTIONS: return Cmd_SetFlags;
    case CW_GET_TABLE_ENTRY_OPTIONS: return Cmd_GetFlags;
    case CW_GET_TABLE_DATA_HANDLE: return Cmd_GetRowColumn;
    case CW_ENUM_CLIENT: return Cmd_EnumClients;
    case CW_GET_CLIENT_INFORMATION: return Cmd_GetClientInformation;
    case CW_ENUM_TABLE_ENTRY_INSTANCE: return Cmd_EnumRows;
    case CW_ENUM_SUBTREE: return Cmd_EnumSubtrees;
    case CW_GET_TABLE_ENTRY_HANDLE: return Cmd_FindTable;
    case CW_GET_TABLE_ENTRY_INSTANCE_HANDLE: return Cmd_FindRow;
    default: return nullptr;
    }
}

// Without a server the private event opened for a registration would stay
// open.
void CloseRegistrationEvent(uint32_t command, void* record) {
    // A registration carries the private event's handle in serverWord. It is closed and zeroed so
    // that nothing else takes it for an open handle.
    if (command != CW_CONNECT_AGENT)
        return;
    auto& r = As<ConnectAgentRequest>(record);
    if (r.serverWord)
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.serverWord)));
    r.serverWord = 0;
}

// The steps the handlers share. Each answers what the record names, or
// false or null with the code that a client gets for it.

bool ViewOid(InlineOid& in, smiOID& out, uint32_t* code) {
    // Any failure of ViewRequestOid is reported as RC_BAD_OID, whatever it returned.
    if (ViewRequestOid(in, out) == RC_SUCCESS)
        return true;
    *code = RC_BAD_OID;
    return false;
}

// `found`, or null with `failure` in *code.
template <class T>
T* Found(T* found, uint32_t* code, uint32_t failure) {
    // Leaves *code untouched on success, so a code set earlier stays.
    if (!found)
        *code = failure;
    return found;
}

MibTable* TableOf(TableEntryHandle h, uint32_t* code) {
    return Found(MibStore::Instance().FindTable(h), code, RC_BAD_TABLE_ENTRY_HANDLE);
}

// A row handle that names a row of `table`.
MibRow* RowOf(const MibTable& table, TableEntryInstanceHandle h, uint32_t* code) {
    // Handle 0 is rejected without a lookup. A row that belongs to another table gets
    // RC_BAD_INSTANCE_HANDLE, the same as a missing row.
    MibRow* row = h ? MibStore::Instance().FindRow(h) : nullptr;
    return Found(row && MibTable_HasRow(table, row) ? row : nullptr, code, RC_BAD_INSTANCE_HANDLE);
}

MibVariable* VariableOf(DataHandle h, uint32_t* code) {
    return Found(MibStore::Instance().FindVariable(h), code, RC_BAD_DATA_HANDLE);
}

// What a table-entry options record names: the table, and the row of it
// unless the instance handle is 0 (the table itself).
struct OptionsTarget {
    MibTable* table = nullptr;
    MibRow* row = nullptr;
};

// Resolves the table, then the row unless the instance is 0. On failure, *code holds the code of
// the lookup that failed.
bool OptionsTargetOf(const TableEntryOptionsRequest& r, OptionsTarget& out, uint32_t* code) {
    out.table = TableOf(r.tableEntry, code);
    if (!out.table)
        return false;
    if (r.instance == 0)
        return true;
    out.row = RowOf(*out.table, r.instance, code);
    return out.row != nullptr;
}

AsnObjectIdentifier AsAsn(const smiOID& o) {
    return AsnObjectIdentifier{o.len, o.ptr};
}

// An exact match: the whole OID must map to a node whose object is a table, unlike the
// longest-prefix FindNodeForOid. An empty OID is rejected before mibkit is asked.
MibTable* TableOfExactOid(const smiOID& oid) {
    if (oid.len == 0)
        return nullptr;
    MibObject* o = ObjectOfNode(MbkMapOidToNode(&oid));
    return o && o->kind == MIB_KIND_TABLE ? static_cast<MibTable*>(o) : nullptr;
}

// Keeps at most n characters: "abcdef" with n = 4 gives "abcd".
std::string_view Cut(std::string_view text, size_t n) {
    return text.substr(0, std::min(text.size(), n));
}

}  // namespace

// *code starts as RC_SUCCESS, so a handler that returns without setting it reports success. The
// checks run in this order: the record, the server, registration, a known command, then a
// registered sender. The argument is not used.
uint32_t DispatchCommand(uint32_t command, void* record, uint32_t argument, uint32_t* code) {
    (void)argument;
    *code = RC_SUCCESS;
    if (!record)
        return Fail(code, RC_BAD_COMMAND);
    // With no server, no session will ever own a registration's event, so it is closed here.
    if (!AgentServer_Current()) {
        CloseRegistrationEvent(command, record);
        return Fail(code, RC_BAD_COMMAND);
    }
    if (command == CW_CONNECT_AGENT)
        return Cmd_RegisterClient(record, code);
    const Handler run = HandlerOf(command);
    if (!run)
        return Fail(code, RC_BAD_COMMAND);
    // The sender is resolved only once the command is known, so an unknown command answers
    // RC_BAD_COMMAND even from an unregistered client. A stale sender handle gives
    // RC_BAD_AGENT_HANDLE.
    ClientSession* sender = Sender(record);
    if (!sender)
        return Fail(code, RC_BAD_AGENT_HANDLE);
    return run(*sender, record, code);
}

namespace {

// The new session as the registration describes its client.
void DescribeSession(ClientSession& s, const ConnectAgentRequest& r) REQUIRES(g_serverGate) {
    // Name and path are cut to 126 and 259 characters, which leaves a byte free in the 128- and
    // 260-byte arrays.
    try {
        ReadPrivateEventName(r, s.privateEventName);
    } catch (const std::bad_alloc&) {
        s.privateEventName.clear();   // only its clean-up after a drop is lost
    }
    s.window = r.window;
    s.message = r.message;
    s.callbackToken = r.callbackToken;
    SetText(s.name, Cut(TextOf(r.clientName), CLIENT_NAME_CHARS));
    SetText(s.exePath, Cut(TextOf(r.exePath), CLIENT_PATH_CHARS));
    s.processHandle = r.processHandle;
    s.processId = r.processId;
    s.threadHandle = r.threadHandle;
    s.threadId = r.threadId;
    // The id comes from the process-wide counter. The registration time is std::time seconds,
    // narrowed to 32 bits.
    s.id = ClientSession_NextId();
    s.registrationTime = static_cast<uint32_t>(std::time(nullptr));
}

// The session given a handle and added to the server's clients; false, with
// neither kept, when one of them cannot be had.
bool EnlistSession(AgentServer& server, ClientSession* s) REQUIRES(g_serverGate) {
    // The handle is issued before the push. If the push throws, the handle is released, so the
    // registry never maps a session that is outside the list. Freeing the session stays with the
    // caller.
    assert(std::find(server.clients.begin(), server.clients.end(), s) == server.clients.end());
    s->handle = HandleRegistry::Instance().Issue(s, HANDLE_KIND_SESSION);
    if (!s->handle)
        return false;
    try {
        server.clients.push_back(s);
        return true;
    } catch (const std::bad_alloc&) {
    }
    HandleRegistry::Instance().Release(s->handle);
    return false;
}

// The event is wrapped first so that every early return closes it through SharedHandle. A
// serverWord of 0 registers a client without a private event, and RequestCallback then never calls
// that client back.
uint32_t Cmd_RegisterClient(void* record, uint32_t* code) {
    auto& r = As<ConnectAgentRequest>(record);
    // Held from here: a registration that fails closes it on the way out.
    HANDLE opened = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(r.serverWord));
    SharedHandle event = ShareHandle(opened);
    if (opened && !event)
        return Fail(code, RC_NO_MEMORY);
    // An agent handle that is already registered gives RC_ALREADY_CONNECTED, and the freshly
    // wrapped event is closed on return.
    if (ClientSession_Find(r.agent))
        return Fail(code, RC_ALREADY_CONNECTED);
    auto* s = new (std::nothrow) ClientSession;
    if (!s)
        return Fail(code, RC_NO_MEMORY);
    // From here the session owns the event, so deleting s on failure closes it.
    s->privateEvent = std::move(event);
    DescribeSession(*s, r);
    if (!EnlistSession(*AgentServer_Current(), s)) {
        delete s;
        return Fail(code, RC_NO_MEMORY);
    }
    // The new handle is written back into the record for the client to keep.
    r.agent = s->handle;
    // The appearance is posted only once the session is listed and has its handle, because the
    // notification thread resolves it by that handle.
    PostClientAppeared(s);
    return 1;
}

// Ends the sender's own session, which frees it, so nothing after this call may use `sender`.
uint32_t Cmd_UnregisterClient(ClientSession& sender, void*, uint32_t*) {
    ClientSession_Drop(&sender);
    return 1;
}

// Matches the requested OID exactly against each subtree's parsed root. Lengths must be equal
// before the ids are compared, so a mere prefix never matches.
uint32_t Cmd_OpenSubtree(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<OpenSubtreeRequest>(record);
    smiOID oid{0, nullptr};
    if (!ViewOid(r.root, oid, code))
        return 0;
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
uint32_t Cmd_ReleaseSubtree(ClientSession&, void* record, uint32_t* code) {
    // The same two-step check as FindSubtree: the registry kind, then membership in the server's
    // list.
    auto& r = As<ReleaseSubtreeRequest>(record);
    AgentServer* server = AgentServer_Current();
    auto* t = static_cast<MibSubtree*>(HandleRegistry::Instance().Find(r.subtree, HANDLE_KIND_SUBTREE));
    if (!t || std::find(server->subtrees.begin(), server->subtrees.end(), t) == server->subtrees.end())
        return Fail(code, RC_BAD_SUBTREE_HANDLE);
    return 1;
}

// The row is created and then given its options; if the options cannot be set, the row is deleted
// again. creator records the sender's handle.
uint32_t Cmd_AddRow(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<AddTableEntryRequest>(record);
    smiOID entry{0, nullptr}, instance{0, nullptr};
    if (!ViewOid(r.entryOid, entry, code) || !ViewOid(r.instanceOid, instance, code))
        return 0;
    MibTable* t = TableOfExactOid(entry);
    if (!t)
        return Fail(code, RC_BAD_OID);
    MibRow* row = nullptr;
    uint32_t c = 0;
    // A nonzero code from the table is passed on; otherwise the client gets
    // RC_ENTRY_CREATION_FAILED.
    if (!MibTable_AddRow(*t, instance.ptr, instance.len, &row, &c) || !row)
        return Fail(code, c ? c : RC_ENTRY_CREATION_FAILED);
    if (!MibRow_SetOptions(*row, r.options)) {
        MibTable_DeleteRow(*t, row, nullptr);
        return Fail(code, RC_NO_MEMORY);
    }
    row->creator = sender.handle;
    r.tableEntry = t->handle;
    r.instance = row->handle;
    return 1;
}

uint32_t Cmd_DeleteRow(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<DeleteTableEntryRequest>(record);
    MibTable* t = TableOf(r.tableEntry, code);
    MibRow* row = t ? RowOf(*t, r.instance, code) : nullptr;
    if (!row)
        return 0;
    uint32_t c = 0;
    if (!MibTable_DeleteRow(*t, row, &c))
        return Fail(code, c ? c : RC_BAD_INSTANCE_HANDLE);
    return 1;
}

// Uses the longest-prefix node. A scalar answers with its own handle, and a table resolves the
// full OID to one cell variable through MibTable_FindInstance. Any other kind, or an instance that
// is not found, gives RC_BAD_OID.
uint32_t Cmd_FindObject(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<GetDataHandleRequest>(record);
    smiOID oid{0, nullptr};
    if (!ViewOid(r.oid, oid, code) || oid.len == 0)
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

uint32_t Cmd_GetValue(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<GetDataRequest>(record);
    MibVariable* v = VariableOf(r.data, code);
    if (!v)
        return 0;
    smiVALUE value{};
    if (!MibVariable_GetValue(*v, &value) || PackValue(value, r.value) != RC_SUCCESS)
        return Fail(code, RC_BAD_DATA_OBJECT);
    // Length and pointerWord are zeroed first, so a failure leaves an empty OID. A count above
    // CW_MAX_REPLY_OID is rejected even if the call succeeded.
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

// The value is decoded before the handle is looked up, so a malformed value reports
// RC_BAD_DATA_OBJECT even when the handle is also bad. The syntax must match the variable's
// exactly.
uint32_t Cmd_SetValue(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<SetDataRequest>(record);
    smiVALUE value{};
    if (ViewValue(r.value, value) != RC_SUCCESS)
        return Fail(code, RC_BAD_DATA_OBJECT);
    MibVariable* v = VariableOf(r.data, code);
    if (!v)
        return 0;
    if (value.syntax != v->syntax)
        return Fail(code, RC_BAD_SYNTAX);
    if (!MibVariable_SetValue(*v, value))
        return Fail(code, RC_NO_MEMORY);
    return 1;
}

// Reads the sender's own subscription to the variable, passing in the record's cookie as the
// starting value.
uint32_t Cmd_GetSubscription(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<DataOptionsRequest>(record);
    MibVariable* v = VariableOf(r.target, code);
    if (!v)
        return 0;
    uint32_t mask = 0;
    uint32_t cookie = r.cookie;
    MibVariable_GetSubscription(*v, &sender, &mask, &cookie);
    r.eventMask = mask;
    r.cookie = cookie;
    return 1;
}

// The target may be a variable or a table, tried in that order. Any code from the subscribe call
// is passed on in *code, while the result stays 1.
uint32_t Cmd_SetSubscription(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<DataOptionsRequest>(record);
    MibStore& store = MibStore::Instance();
    uint32_t c = 0;
    if (MibVariable* v = store.FindVariable(r.target))
        MibVariable_Subscribe(*v, &sender, r.eventMask, r.cookie, &c);
    else if (MibTable* t = store.FindTable(r.target))
        MibTable_Subscribe(*t, &sender, r.eventMask, r.cookie, &c);
    else
        return Fail(code, RC_BAD_DATA_HANDLE);
    // Result 1 even when the subscription could not be kept.
    *code = c;
    return 1;
}

uint32_t Cmd_SetFlags(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<TableEntryOptionsRequest>(record);
    OptionsTarget target;
    if (!OptionsTargetOf(r, target, code))
        return 0;
    // A table's options are assigned directly. A row's options go through MibRow_SetOptions, which
    // can fail for lack of memory.
    if (!target.row)
        target.table->options = r.options;
    else if (!MibRow_SetOptions(*target.row, r.options))
        return Fail(code, RC_NO_MEMORY);
    return 1;
}

uint32_t Cmd_GetFlags(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<TableEntryOptionsRequest>(record);
    OptionsTarget target;
    if (!OptionsTargetOf(r, target, code))
        return 0;
    r.options = target.row ? target.row->options : target.table->options;
    return 1;
}

// The table is looked up directly, so a bad table handle answers RC_BAD_OID here, not
// RC_BAD_TABLE_ENTRY_HANDLE.
uint32_t Cmd_GetRowColumn(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<GetTableDataHandleRequest>(record);
    MibTable* t = MibStore::Instance().FindTable(r.tableEntry);
    if (!t)
        return Fail(code, RC_BAD_OID);
    MibRow* row = RowOf(*t, r.instance, code);
    if (!row)
        return 0;
    // Columns count from 1. The column must be at most columnCount, must fall inside `columns`,
    // and its slot must not be null.
    if (r.column < 1 || r.column > row->columnCount || r.column >= row->columns.size() || !row->columns[r.column])
        return Fail(code, RC_BAD_TABLE_ENTRY_INDEX);
    r.data = row->columns[r.column]->handle;
    return 1;
}

// Index 0 of an enumeration takes the sender's snapshot (RC_NO_MEMORY when it cannot).
template <class Take>
uint32_t TakeSnapshot(uint32_t* code, Take take) {
    // Catches an allocation failure thrown by the snapshot functions.
    try {
        take();
    } catch (const std::bad_alloc&) {
        return Fail(code, RC_NO_MEMORY);
    }
    return 1;
}

// Index 0 takes a snapshot of the client list. Indexes 1, 2 and so on then return the clients in
// it. A client that has left answers RC_INDEX_OUT_OF_RANGE, the same as an index past the end.
uint32_t Cmd_EnumClients(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<ClientInformationRequest>(record);
    if (r.index == 0)
        return TakeSnapshot(code, [&] {
            StoreLockMark::AssertHeld();
            ClientSession_SnapshotClients(sender);
        });
    ClientSession* other = ClientSession_GetClientAt(sender, r.index);
    if (!other)
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    ClientSession_GetInformation(*other, &r.info);
    return 1;
}

uint32_t Cmd_GetClientInformation(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<ClientInformationRequest>(record);
    ClientSession* other = ClientSession_Find(r.client);
    if (!other)
        return Fail(code, RC_BAD_CLIENT_HANDLE);
    ClientSession_GetInformation(*other, &r.info);
    return 1;
}

// Works like the client enumeration, but per table; the snapshots of different tables are kept
// side by side.
uint32_t Cmd_EnumRows(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<EnumTableEntryInstanceRequest>(record);
    MibTable* t = TableOf(r.tableEntry, code);
    if (!t)
        return 0;
    if (r.index == 0) {
        uint32_t c = 0;
        if (!ClientSession_SnapshotRows(sender, *t, &c))
            return Fail(code, c);
        return 1;
    }
    MibRow* row = ClientSession_GetRowAt(sender, r.index, *t);
    if (!row)
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    MibRow_FillInfo(*row, &r.info);
    return 1;
}

uint32_t Cmd_EnumSubtrees(ClientSession& sender, void* record, uint32_t* code) {
    auto& r = As<EnumSubtreeRequest>(record);
    if (r.index == 0)
        return TakeSnapshot(code, [&] {
            StoreLockMark::AssertHeld();
            ClientSession_SnapshotSubtrees(sender);
        });
    // The zeroed buffer is one byte longer than the capacity passed below, so its last byte stays
    // 0 and the copied identity is terminated.
    char text[CW_MODULE_IDENTITY_SIZE] = {};
    SubtreeHandle h = 0;
    if (!ClientSession_GetSubtreeAt(sender, r.index, text, CW_MODULE_IDENTITY_SIZE - 1, &h))
        return Fail(code, RC_INDEX_OUT_OF_RANGE);
    std::memcpy(r.moduleIdentity, text, sizeof r.moduleIdentity);
    r.subtree = h;
    return 1;
}

uint32_t Cmd_FindTable(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<GetTableEntryHandleRequest>(record);
    smiOID oid{0, nullptr};
    if (!ViewOid(r.entryOid, oid, code) || oid.len == 0)
        return Fail(code, RC_BAD_OID);
    HMBKNODE node = MbkMapOidToNode(&oid);
    MibObject* o = ObjectOfNode(node);
    LONG isEntry = 0;
    // Requires the exact node to carry a table object and the mibkit attribute
    // MBK_ATTR_TABLE_ENTRY equal to 1.
    if (!o || o->kind != MIB_KIND_TABLE || !MbkGetNodeInt(node, MBK_ATTR_TABLE_ENTRY, &isEntry) || isEntry != 1)
        return Fail(code, RC_BAD_OID);
    r.tableEntry = o->handle;
    return 1;
}

uint32_t Cmd_FindRow(ClientSession&, void* record, uint32_t* code) {
    auto& r = As<GetTableEntryInstanceHandleRequest>(record);
    MibTable* t = TableOf(r.tableEntry, code);
    smiOID instance{0, nullptr};
    // A failed table lookup keeps its own code, and a bad instance OID gives RC_BAD_OID. Either
    // check failing returns 0.
    if (!t || !ViewOid(r.instanceOid, instance, code))
        return 0;
    MibRow* row = nullptr;
    if (!MibTable_FindRow(*t, instance.ptr, instance.len, &row) || !row)
        return Fail(code, RC_BAD_OID);
    r.instance = row->handle;
    return 1;
}

}  // namespace
