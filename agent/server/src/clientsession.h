// Client sessions of the agent server and the handlers of the clients'
// commands. Everything here runs under the server's gate (servergate.h),
// which guards every field of a session: held by the thread that serves a
// request or a notification, by the command thread for a command, or lent
// to it while the holder waits for that client's answer to a callback. The
// named mutex guards none of it.
#pragma once

#include <win32/windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <commandwindow.h>
#include "agentserver.h"

// A kernel handle closed when its last holder lets go.
using SharedHandle = std::shared_ptr<void>;
// Owns `h` from the call on: the shared holder, or empty (and `h` closed)
// when no memory is left for it.
SharedHandle ShareHandle(HANDLE h);

// "Kist" as a little-endian word.
inline constexpr uint32_t CLIENT_SESSION_TAG = 0x7473694b;

inline constexpr uint32_t CLIENT_NAME_CHARS = 126;
inline constexpr uint32_t CLIENT_PATH_CHARS = 259;

class ClientSession {
public:
    uint32_t tag GUARDED_BY(g_serverGate) = CLIENT_SESSION_TAG;
    // Shared, so that a callback round in progress keeps the event open
    // while the session ends beneath it.
    SharedHandle privateEvent GUARDED_BY(g_serverGate);
    std::string privateEventName GUARDED_BY(g_serverGate);
    uint32_t window GUARDED_BY(g_serverGate) = 0;
    uint32_t message GUARDED_BY(g_serverGate) = 0;
    uint32_t callbackToken GUARDED_BY(g_serverGate) = 0;
    uint32_t id GUARDED_BY(g_serverGate) = 0;
    uint32_t processHandle GUARDED_BY(g_serverGate) = 0;
    uint32_t processId GUARDED_BY(g_serverGate) = 0;
    uint32_t threadHandle GUARDED_BY(g_serverGate) = 0;
    uint32_t threadId GUARDED_BY(g_serverGate) = 0;
    uint32_t registrationTime GUARDED_BY(g_serverGate) = 0;
    char name[128] GUARDED_BY(g_serverGate) = {};
    char exePath[260] GUARDED_BY(g_serverGate) = {};

    // Snapshots keep handles, never addresses: an entry whose object has gone
    // fails its lookup later instead of pointing at freed memory.
    std::vector<ClientSessionHandle> clientSnapshot GUARDED_BY(g_serverGate);
    std::vector<SubtreeHandle> subtreeSnapshot GUARDED_BY(g_serverGate);   // 0 for a dropped subtree's slot
    struct RowSnapshot {
        TableEntryHandle table;
        std::vector<TableEntryInstanceHandle> rows;
    };
    std::vector<RowSnapshot> rowSnapshots GUARDED_BY(g_serverGate);

    // The session's AgentHandle (issued from the store's handle registry).
    AgentHandle handle GUARDED_BY(g_serverGate) = 0;
};

// Process-wide counter of client ids: the first session gets 2.
uint32_t ClientSession_NextId();
// Back to the start: the next session's id is 2 again (a new server).
void ClientSession_ResetIds();
// The registered session behind an AgentHandle or ClientSessionHandle.
ClientSession* ClientSession_Find(uint32_t handle) REQUIRES(g_serverGate);

// Ends the session: tells the other clients, clears it, removes its
// subscriptions, closes its private event, frees the snapshots. The caller
// frees the session.
void ClientSession_Destruct(ClientSession& session) REQUIRES(g_serverGate);
// Ends a registered session from anywhere the mutex is held: out of the
// client list, destructed and freed.
void ClientSession_Drop(ClientSession* session) REQUIRES(g_serverGate);

void ClientSession_SnapshotClients(ClientSession& session) REQUIRES(g_serverGate);
ClientSession* ClientSession_GetClientAt(const ClientSession& session, uint32_t n) REQUIRES(g_serverGate);
void ClientSession_SnapshotSubtrees(ClientSession& session) REQUIRES(g_serverGate);
int ClientSession_GetSubtreeAt(const ClientSession& session, uint32_t n, char* text, uint32_t capacity,
                               SubtreeHandle* out) REQUIRES(g_serverGate);
int ClientSession_SnapshotRows(ClientSession& session, MibTable& table, uint32_t* code) REQUIRES(g_serverGate);
MibRow* ClientSession_GetRowAt(const ClientSession& session, uint32_t n, const MibTable& table) REQUIRES(g_serverGate);
void ClientSession_GetInformation(const ClientSession& session, ClientInformation* info) REQUIRES(g_serverGate);

// Runs the handler of a command on a record in the server's own memory (a
// copy of the window's payload, CW_PAYLOAD_SIZE bytes). CW_UNASSIGNED_COMMAND,
// CW_CALLBACK and unknown codes answer RC_BAD_COMMAND with result 0.
uint32_t DispatchCommand(uint32_t command, void* record, uint32_t argument, uint32_t* code) REQUIRES(g_serverGate);

