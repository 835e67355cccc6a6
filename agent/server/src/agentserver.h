// The agent server core: the one AgentServer of the process, the served
// subtrees read from the registry, the start-up and teardown, and the answer
// to one binding of the SNMP service's requests.
//
// Threads of the server:
// - Start-up (the service's thread in SnmpExtensionInit): creates the named
//   mutex held, builds the store and starts the hub's two threads, all under
//   the gate; releases both once the server is whole. SnmpExtensionInitEx
//   hands out the later views the same way.
// - SNMP request threads (the service's, SnmpExtensionQuery): each takes the
//   named mutex (bounded by the service's request time-out), then the gate,
//   for its whole request; it calls clients back from inside it. The trap
//   poll takes the named mutex alone and owns the trap toggle.
// - The command thread (CommandWindowServer): runs one client command at a
//   time on its own copy of the record, never takes the named mutex, and
//   runs a command only with the gate, taken for it or lent by the holder
//   for that holder's callback round; it never calls a client back. Idle, it
//   repairs the window header and owns the watch of dropped clients' events
//   (staleLock_).
// - The notification thread: tells the other clients that one registered or
//   left; per message the named mutex (bounded), then the gate.
// - Teardown (the unloading thread): SYS_SERVER_STOPPING to every client
//   under the named mutex and the gate; then stops the notification thread
//   and the command thread outside the gate, and ends the sessions and the
//   store under it.
// The gate (servergate.h) guards the client list, the sessions and the store;
// the named mutex guards nothing of this process. Lock order: the named
// mutex, then the gate, then one of the command window's roundLock_ or
// staleLock_ (never both); the gate's inner mutex is innermost and never
// held while waiting for anything else.
#pragma once

#include <win32/windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <commandwindow.h>
#include <mibkit.h>
#include <snmpservice/snmpext.h>
#include "mibstore.h"

// The registry key that lists the served subtrees (HKEY_LOCAL_MACHINE).
inline constexpr char SUBTREE_LIST_KEY[] = "Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees";
inline constexpr char SUBTREE_ROOT_OID_VALUE[] = "MIB Subtree Root OID";
inline constexpr char SUBTREE_IDENTITY_VALUE[] = "MIB Subtree Identity";
inline constexpr char SUBTREE_MODULE_VALUE[] = "MIB Subtree Mibkit Module Identity";

// Settings of the server under HKEY_LOCAL_MACHINE.
inline constexpr char SERVER_SETTINGS_KEY[] = "Software\\Quorvix\\QV-Vendra\\CurrentVersion";
// REG_SZ, a group name or number: when set, only root, the creating account
// and that group's members may open the command window's named objects;
// otherwise every local user may.
inline constexpr char CLIENT_GROUP_VALUE[] = "Client Group";

// The hosting service's bound on one request (HKEY_LOCAL_MACHINE, REG_DWORD
// milliseconds): a query waits no longer than that for the command window's
// mutex, which any user admitted to the window can hold.
inline constexpr char SERVICE_PARAMETERS_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
inline constexpr char SERVICE_REQUEST_TIMEOUT_VALUE[] = "RequestTimeout";
inline constexpr DWORD DEFAULT_QUERY_WAIT_MS = 5000;
// The setting, or the default when it is missing or 0.
DWORD ReadQueryWait();

// The longest end-of-view OID.
inline constexpr uint32_t END_OF_VIEW_CAPACITY = 128;

struct AgentServer;

// ---------------------------------------------------------------------------
// The client side of the server: the command window server and the
// notification thread, which arrive with the client sessions. The server
// creates one through the installed factory at start-up and talks to its
// clients only through it. Without a factory the server starts
// without them and calls nobody back.

class ClientHub {
public:
    virtual ~ClientHub() = default;
    // Creates the command window with the server's mutex and starts the
    // notification thread; 1 or 0 (start-up fails with 0). The server keeps
    // the mutex handle and closes it after Stop.
    virtual int Start(AgentServer& server, HANDLE mutex) = 0;
    // Stops the notification thread, then the command window.
    virtual void Stop() = 0;
    // Ends one session of the server's client list (its subscriptions
    // included) and frees it.
    virtual void DestroySession(ClientSession* session) REQUIRES(g_serverGate) = 0;
    // Calls the session's client back with its window, message and callback
    // (RequestCallback); the outcome is not used.
    virtual void RequestCallback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                                 uint32_t cookie) REQUIRES(g_serverGate) = 0;
    // EVT_SYSTEM with `value` to every registered client.
    virtual void NotifyAllClients(uint32_t value) = 0;
};

// Makes the hub a starting server serves its clients through.
using ClientHubFactory = std::unique_ptr<ClientHub> (*)();

// ---------------------------------------------------------------------------

struct MibSubtree {
    std::optional<std::string> moduleIdentity;
    std::optional<std::string> rootOidText;
    std::optional<std::string> identity;
    std::optional<std::string> keyPath;
    uint32_t index = 0;
    smiOID rootOid{0, nullptr};   // parsed when first needed
    AgentServer* server = nullptr;
    bool loadedModule = false;
    SubtreeHandle handle = 0;
    ~MibSubtree();
};

struct AgentServer {
    AsnObjectIdentifier endOfView{0, nullptr};
    AsnObjectIdentifier endOfView2{0, nullptr};
    UINT endOfViewIds[END_OF_VIEW_CAPACITY] = {};
    uint32_t subtreeCounter = 0;
    DWORD timeZero = 0;
    HANDLE trapEvent = nullptr;
    std::unique_ptr<ClientHub> hub;
    // In registry order; a dropped subtree leaves a null slot.
    std::vector<MibSubtree*> subtrees;
    // The registered clients, in the order of registration (filled by the
    // client sessions).
    std::vector<ClientSession*> clients GUARDED_BY(g_serverGate);
    HANDLE mutex = nullptr;
    DWORD queryWaitMs = DEFAULT_QUERY_WAIT_MS;
    std::string clientGroup;   // empty: every local user
    SECURITY_ATTRIBUTES securityAttributes{};
    SECURITY_DESCRIPTOR* securityDescriptor = nullptr;
    bool winsnmpStarted = false;
    bool objectsBuilt = false;
};

// Who may open a named object of the command window, with exactly
// `rights`: every local user, or the members of the server's client group.
// 0 when that group does not exist.
int AgentServer_SetClientAccess(SECURITY_DESCRIPTOR* descriptor, DWORD rights);

// The server of this process, or null.
AgentServer* AgentServer_Current();
void AgentServer_SetCurrent(AgentServer* server);

// Starts the server: settings, WinSNMP, the named objects, the subtrees and
// their objects, then the client hub `makeHub` makes (null: no hub, the
// server serves no client applications).
int AgentServer_Start(AgentServer& s, ClientHubFactory makeHub) REQUIRES(g_serverGate);
// SnmpExtensionInit with the hub `makeHub` makes; the export passes the
// command window's.
BOOL AgentServer_Init(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* firstView,
                      ClientHubFactory makeHub);
int AgentServer_ReadSubtreeList(AgentServer& s);
int MibSubtree_SetKeyPath(MibSubtree& t, const char* text);
int MibSubtree_ReadRegistry(MibSubtree& t);
int MibSubtree_LoadModule(MibSubtree& t);
int MibSubtree_GetView(MibSubtree& t, AsnObjectIdentifier* view);
int AgentServer_GetView(AgentServer& s, uint32_t index, AsnObjectIdentifier* view) REQUIRES(g_serverGate);
void AgentServer_Destruct(AgentServer& s);
// Destroys the process's server: the teardown, then its memory.
void AgentServer_Destroy();

// A registered client of the server's list.
bool AgentServer_IsClient(const ClientSession* session) REQUIRES(g_serverGate);

// One binding of a request.
void AgentServer_QueryVarBind(SnmpVarBind* binding, UINT requestType, AsnInteger32* status)
    REQUIRES(g_serverGate);
// The node of the longest prefix of `oid` that maps to one, or null. What it
// finds under a node without children is kept per thread until mibkit's
// tree generation moves.
HMBKNODE FindNodeForOid(const AsnObjectIdentifier& oid);
HMBKNODE FindNextNode(HMBKNODE node);
// The store's object that `node` carries, or null: no node, a node without
// one, or user data that cannot be read.
MibObject* ObjectOfNode(HMBKNODE node);
void AgentServer_Get(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object);
void AgentServer_GetNext(SnmpVarBind* binding, AsnInteger32* status, HMBKNODE node, MibObject* object);
// A Set of all `count` bindings: every binding is checked (rows it names
// made) before any value is stored; when one fails, status and index (from
// 1) say which, and the rows made for the Set are removed again unseen.
void AgentServer_SetBindings(SnmpVarBind* bindings, UINT count, AsnInteger32* status, AsnInteger32* index)
    REQUIRES(g_serverGate);
