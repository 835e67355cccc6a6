// Client sessions: lookup, teardown, the per-session snapshots and the
// client information record.
#include "clientsession.h"
#include "commandwindowserver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// Starts at 1 and is pre-incremented, so the first id after a reset is 2. Being atomic, the
// counter needs no lock of its own.
std::atomic<uint32_t> g_clientIds{1};

// A subtree handle counts only while the registry still maps it to a subtree and that subtree is
// still in the server's list. A stale handle from a snapshot therefore yields null, and handle 0
// (a dropped slot's value) is rejected before any lookup.
MibSubtree* FindSubtree(SubtreeHandle h) {
    AgentServer* server = AgentServer_Current();
    if (!server || h == 0)
        return nullptr;
    auto* t = static_cast<MibSubtree*>(HandleRegistry::Instance().Find(h, HANDLE_KIND_SUBTREE));
    if (!t)
        return nullptr;
    const auto& list = server->subtrees;
    return std::find(list.begin(), list.end(), t) != list.end() ? t : nullptr;
}

}  // namespace

// The deleter closes the handle when the last holder lets go. If shared_ptr cannot allocate its
// control block, its constructor calls the deleter on h before throwing, so h is closed and an
// empty holder is returned.
SharedHandle ShareHandle(HANDLE h) {
    if (!h)
        return nullptr;
    try {
        return SharedHandle(h, [](HANDLE owned) { CloseHandle(owned); });
    } catch (const std::bad_alloc&) {
        return nullptr;   // the constructor closed it
    }
}

uint32_t ClientSession_NextId() {
    return ++g_clientIds;
}

void ClientSession_ResetIds() {
    g_clientIds = 1;
}

// The handle must map to a session kind in the registry, that session must be in the server's
// client list, and its tag must be intact. Membership is checked before the tag is read.
ClientSession* ClientSession_Find(uint32_t handle) {
    if (handle == 0)
        return nullptr;
    auto* s = static_cast<ClientSession*>(HandleRegistry::Instance().Find(handle, HANDLE_KIND_SESSION));
    if (!s || !AgentServer_IsClient(s) || s->tag != CLIENT_SESSION_TAG)
        return nullptr;
    return s;
}

// Order matters here. The departure is posted first, while the handle is still issued, because the
// message carries it. Subscriptions go before the private event is closed. The handle is released
// last, so any lookup after this fails.
void ClientSession_Destruct(ClientSession& s) {
    PostClientGone(&s);
    s.tag = 0;
    s.window = 0;
    s.message = 0;
    s.callbackToken = 0;
    MibStore::Instance().RemoveSessionSubscriptions(&s);
    s.privateEvent.reset();
    // Swapping with an empty temporary frees the vectors' memory, which clear would keep.
    std::vector<ClientSessionHandle>().swap(s.clientSnapshot);
    std::vector<SubtreeHandle>().swap(s.subtreeSnapshot);
    std::vector<ClientSession::RowSnapshot>().swap(s.rowSnapshots);
    if (s.handle)
        HandleRegistry::Instance().Release(s.handle);
    s.handle = 0;
}

// Searches the list by address and never dereferences a session it does not find. A session that
// is not listed, such as one already dropped, is left alone.
void ClientSession_Drop(ClientSession* session) {
    AgentServer* server = AgentServer_Current();
    if (!server || !session)
        return;
    auto& list = server->clients;
    auto it = std::find(list.begin(), list.end(), session);
    if (it == list.end())
        return;
    list.erase(it);
    ClientSession_Destruct(*session);
    delete session;
}

// The copy is built fully before being swapped in. If reserve or push_back throws, the session's
// previous snapshot is left intact, and the caller catches the exception.
void ClientSession_SnapshotClients(ClientSession& s) {
    std::vector<ClientSessionHandle> copy;
    if (AgentServer* server = AgentServer_Current()) {
        copy.reserve(server->clients.size());
        for (const ClientSession* c : server->clients)
            copy.push_back(c->handle);
    }
    s.clientSnapshot.swap(copy);
}

// Positions count from 1: n = 1 gives the first handle. An n of 0, a position past the end, or a
// client that has left since the snapshot gives null.
ClientSession* ClientSession_GetClientAt(const ClientSession& s, uint32_t n) {
    if (n == 0 || n > s.clientSnapshot.size())
        return nullptr;
    return ClientSession_Find(s.clientSnapshot[n - 1]);
}

// A dropped subtree's slot is kept as 0, so snapshot positions line up with the server's list.
// GetSubtreeAt then fails for that position.
void ClientSession_SnapshotSubtrees(ClientSession& s) {
    std::vector<SubtreeHandle> copy;
    if (AgentServer* server = AgentServer_Current()) {
        copy.reserve(server->subtrees.size());
        for (const MibSubtree* t : server->subtrees)
            copy.push_back(t ? t->handle : 0);
    }
    s.subtreeSnapshot.swap(copy);
}

// Copies at most `capacity` bytes of the module identity and writes no terminator. With capacity
// 10 and the identity "abcdefghijkl", only "abcdefghij" is copied. A subtree without an identity
// copies nothing, but the call still succeeds.
int ClientSession_GetSubtreeAt(const ClientSession& s, uint32_t n, char* text, uint32_t capacity,
                               SubtreeHandle* out) {
    if (n == 0 || n > s.subtreeSnapshot.size())
        return 0;
    MibSubtree* t = FindSubtree(s.subtreeSnapshot[n - 1]);
    if (!t)
        return 0;
    if (text && capacity) {
        const std::string identity = t->moduleIdentity ? *t->moduleIdentity : std::string();
        const size_t len = std::min<size_t>(identity.size(), capacity);
        std::memcpy(text, identity.data(), len);
    }
    if (out)
        *out = t->handle;
    return 1;
}

// Keeps one snapshot per table per session: a later call replaces that table's rows in place, and
// other tables' snapshots stay untouched. On an allocation failure the existing snapshots are left
// as they were, with RC_NO_MEMORY.
int ClientSession_SnapshotRows(ClientSession& s, MibTable& table, uint32_t* code) {
    try {
        std::vector<TableEntryInstanceHandle> rows;
        rows.reserve(table.rows.size());
        for (const auto& [instance, row] : table.rows)
            rows.push_back(row->handle);
        for (auto& snap : s.rowSnapshots) {
            if (snap.table == table.handle) {
                snap.rows.swap(rows);
                return 1;
            }
        }
        s.rowSnapshots.push_back(ClientSession::RowSnapshot{table.handle, std::move(rows)});
    } catch (const std::bad_alloc&) {
        *code = RC_NO_MEMORY;
        return 0;
    }
    return 1;
}

// A row is returned only if its handle still resolves and still belongs to this table. When the
// session has no snapshot for the table, the result is null, just as for an index out of range.
MibRow* ClientSession_GetRowAt(const ClientSession& s, uint32_t n, const MibTable& table) {
    for (const auto& snap : s.rowSnapshots) {
        if (snap.table != table.handle)
            continue;
        if (n == 0 || n > snap.rows.size())
            return nullptr;
        MibRow* row = MibStore::Instance().FindRow(snap.rows[n - 1]);
        return row && MibTable_HasRow(table, row) ? row : nullptr;
    }
    return nullptr;
}

// The fixed-size name arrays are copied whole, and then their last byte is forced to 0, so the
// client always receives terminated strings.
void ClientSession_GetInformation(const ClientSession& s, ClientInformation* info) {
    info->client = s.handle;
    info->clientId = s.id;
    info->processHandle = s.processHandle;
    info->processId = s.processId;
    info->threadHandle = s.threadHandle;
    info->threadId = s.threadId;
    info->registrationTime = s.registrationTime;
    std::memcpy(info->clientName, s.name, sizeof info->clientName);
    info->clientName[sizeof info->clientName - 1] = 0;
    std::memcpy(info->exePath, s.exePath, sizeof info->exePath);
    info->exePath[sizeof info->exePath - 1] = 0;
}
