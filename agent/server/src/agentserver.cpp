// The agent server's life: the one server of the process, its settings and
// named objects, the start-up that brings up its subtrees and client hub,
// and the teardown.
#include "agentserver.h"
#include "servergate.h"
#include "subtreelist.h"

#include "startupreport.h"

#include <registry/keyutil.h>
#include <winsnmp/winsnmp.h>

#include <algorithm>
#include <new>

namespace {

// Null before a server is made current and after AgentServer_Destroy; the store callbacks and the
// access helper read it.
AgentServer* g_server = nullptr;

// Routes the store's callbacks to the server's clients.
class HubCallbacks : public StoreCallbacks {
public:
    // Lets the store check that a session is still one of the server's clients before calling it
    // back.
    bool IsRegistered(const ClientSession* session) const override REQUIRES(g_serverGate) {
        return AgentServer_IsClient(session);
    }
    void Callback(ClientSession* session, TableEntryInstanceHandle row, uint32_t data, uint32_t flag,
                  uint32_t cookie) override REQUIRES(g_serverGate) {
        // With no server or no hub, the callback is dropped without a trace.
        if (g_server && g_server->hub)
            g_server->hub->RequestCallback(session, row, data, flag, cookie);
    }
};
HubCallbacks g_callbacks;

}  // namespace

AgentServer* AgentServer_Current() {
    return g_server;
}

// Process-wide pointer, set by the extension-agent exports.
void AgentServer_SetCurrent(AgentServer* s) {
    g_server = s;
}

// Compares pointers only, by a linear walk over the clients.
bool AgentServer_IsClient(const ClientSession* session) {
    if (!session || !g_server)
        return false;
    const auto& c = g_server->clients;
    return std::find(c.begin(), c.end(), session) != c.end();
}

namespace {

// Returns 1 or 0. A null factory counts as success with no hub, and a bad_alloc from the factory
// leaves hub empty so that it falls through to the report.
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

// Passes the bounds 1 and 0xFFFFFFFF milliseconds and the default DEFAULT_QUERY_WAIT_MS to
// ReadNumber.
DWORD ReadQueryWait() {
    return qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, SERVICE_PARAMETERS_KEY, SERVICE_REQUEST_TIMEOUT_VALUE, 1,
                                  0xFFFFFFFFu, DEFAULT_QUERY_WAIT_MS);
}

int AgentServer_SetClientAccess(SECURITY_DESCRIPTOR* descriptor, DWORD rights) {
    // Reads the current server, not a parameter. AgentServer_Start therefore needs its server made
    // current first, or a configured group is ignored and everyone gets access.
    const AgentServer* s = g_server;
    if (s && !s->clientGroup.empty())
        return QvSetGroupAccess(descriptor, s->clientGroup.c_str(), rights) ? 1 : 0;
    return QvSetEveryoneAccess(descriptor, rights) ? 1 : 0;
}

namespace {

// A missing key and a missing value both give the empty text.
std::string ReadClientGroup() {
    // Optional: a missing value admits every local user, and says nothing.
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, SERVER_SETTINGS_KEY);
    return key ? qvregistry::ReadText(key.get(), CLIENT_GROUP_VALUE).value_or(std::string()) : std::string();
}

}  // namespace

// Returns 1 or 0. Each step records what it made in s (winsnmpStarted, securityDescriptor, mutex,
// objectsBuilt), so AgentServer_Destruct can undo exactly that after a failure at any point.
int AgentServer_Start(AgentServer& s, ClientHubFactory makeHub) {
    // Before the mutex exists, and then holding it: the store is ours alone.
    const StoreLockMark held;
    s.queryWaitMs = ReadQueryWait();
    s.clientGroup = ReadClientGroup();
    smiUINT32 major = 0, minor = 0, level = 0, translate = 0, retransmit = 0;
    // The version numbers returned are not used afterwards.
    if (!SnmpStartup(&major, &minor, &level, &translate, &retransmit)) {
        ReportStartupProblem("WinSNMP cannot be started");
        return 0;
    }
    s.winsnmpStarted = true;

    s.securityDescriptor = new (std::nothrow) SECURITY_DESCRIPTOR;
    if (!s.securityDescriptor || !InitializeSecurityDescriptor(s.securityDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !AgentServer_SetClientAccess(s.securityDescriptor, SYNCHRONIZE | MUTEX_MODIFY_STATE)) {
        // With a group configured, the failure is reported as the group not being known to this
        // machine.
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

    // Created with initial ownership, so this thread holds the mutex from here until start-up
    // ends.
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
    // Its result is not checked; subtrees that are not served are left as null entries, which the
    // count below relies on.
    LoadSubtrees(s);

    MibStore::Instance().SetCallbacks(&g_callbacks);
    // Set before building, so objects from a partial build are still destroyed in teardown.
    s.objectsBuilt = true;
    // Chooses the message: when every entry is null, any later failure means nothing is left to
    // serve.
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
    // The hub starts last, once the objects and the end-of-view OID exist.
    return StartClientHub(s, makeHub);
}

void AgentServer_Destruct(AgentServer& s) {
    // The hub's threads first, outside the gate, which the notification
    // thread may be waiting for; afterwards no other thread uses the store.
    if (s.hub)
        s.hub->Stop();
    // Held for the rest of the teardown, after the hub's threads are gone.
    const GateHold held;
    for (ClientSession* c : s.clients) {
        if (s.hub)
            s.hub->DestroySession(c);
    }
    // Cleared even without a hub, so no stale session pointer stays listed.
    s.clients.clear();
    s.hub.reset();
    if (s.objectsBuilt) {
        AgentServer_DestroyObjects();
        s.objectsBuilt = false;
    }
    MibStore::Instance().SetCallbacks(nullptr);
    FreeSubtrees(s);
    // Both end-of-view OIDs are reset to the empty OID.
    s.endOfView = s.endOfView2 = AsnObjectIdentifier{0, nullptr};
    delete s.securityDescriptor;
    s.securityDescriptor = nullptr;
    if (s.mutex)
        CloseHandle(s.mutex);
    s.mutex = nullptr;
    if (s.trapEvent)
        CloseHandle(s.trapEvent);
    s.trapEvent = nullptr;
    // Every release checks its flag or handle and resets it, so teardown works after a partial
    // start and again after a full one.
    if (s.winsnmpStarted)
        SnmpCleanup();
    s.winsnmpStarted = false;
}

// Does nothing without a server, and clears the pointer before freeing the server.
void AgentServer_Destroy() {
    AgentServer* s = g_server;
    if (!s)
        return;
    AgentServer_Destruct(*s);
    g_server = nullptr;
    delete s;
}
