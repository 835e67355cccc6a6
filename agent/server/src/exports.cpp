// The extension-agent exports of the server module, its module hooks and
// its version values.
#include "agentserver.h"
#include "commandwindowserver.h"
#include "servergate.h"
#include <vendrasrv/exports.h>

#include "startupreport.h"

#include <dllsupport/dllentry.h>
#include <dllsupport/dllversion.h>
#include <dllsupport/mutexlock.h>
#include <dllsupport/systemlibraries.h>

#include <algorithm>
#include <new>

namespace {

// The next view SnmpExtensionInitEx hands out, and the trap toggle.
uint32_t g_viewCounter = 1;
bool g_trapToggle = false;
SystemLibraries* g_libraries = nullptr;

// The enterprise of the one trap the module hands out.
UINT g_trapEnterprise[8] = {1, 3, 6, 1, 4, 1, 32473, 2};

void FailStart(AgentServer* s) {
    if (s->mutex)
        ReleaseMutex(s->mutex);
    AgentServer_Destroy();
}

// The bindings of a Get, a GetNext or a Set phase that stores nothing, one
// after another until one fails (`at`).
void AnswerBindings(const AgentServer& s, UINT type, SnmpVarBindList* list, AsnInteger32* status, UINT& at)
    REQUIRES(g_serverGate) {
    for (at = 0; at < list->len; ++at) {
        SnmpVarBind* b = &list->list[at];
        AgentServer_QueryVarBind(b, type, status);
        if (type == SNMP_PDU_GETNEXT && *status == SNMP_ERRORSTATUS_NOSUCHNAME) {
            // Beyond this agent: the service moves on to the next view.
            SnmpUtilOidFree(&b->name);
            const bool copied = SnmpUtilOidCpy(&b->name, &s.endOfView) == SNMPAPI_NOERROR;
            *status = copied ? SNMP_ERRORSTATUS_NOERROR : SNMP_ERRORSTATUS_GENERR;
        }
        if (*status != SNMP_ERRORSTATUS_NOERROR)
            return;
    }
}

BOOL Query(UINT type, SnmpVarBindList* list, AsnInteger32* status, AsnInteger32* index) {
    if (status)
        *status = SNMP_ERRORSTATUS_NOERROR;
    if (index)
        *index = 0;
    AgentServer* s = AgentServer_Current();
    if (!s || !list || !status || !index || (list->len && !list->list))
        return FALSE;
    MutexLock lock;
    if (!lock.Acquire(s->mutex, s->queryWaitMs)) {
        // Held past the service's bound, perhaps by a process that never
        // lets go: this request fails, the service thread comes back.
        if (list->len) {
            *status = SNMP_ERRORSTATUS_GENERR;
            *index = 1;
        }
        return TRUE;
    }
    const GateHold held;
    // Out of memory past the store's own handling (a look-up, a callback to
    // a client): the request fails, no exception leaves the module.
    if (type == SNMP_PDU_SET) {
        try {
            AgentServer_SetBindings(list->list, list->len, status, index);
        } catch (const std::bad_alloc&) {
            *status = SNMP_ERRORSTATUS_GENERR;
            *index = std::max<AsnInteger32>(*index, 1);
        }
        return TRUE;
    }
    UINT at = 0;
    try {
        AnswerBindings(*s, type, list, status, at);
    } catch (const std::bad_alloc&) {
        *status = SNMP_ERRORSTATUS_GENERR;
    }
    if (*status != SNMP_ERRORSTATUS_NOERROR)
        *index = AsnInteger32(at + 1);
    return TRUE;
}

}  // namespace

BOOL AgentServer_Init(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* firstView,
                      ClientHubFactory makeHub) {
    if (trapEvent)
        *trapEvent = nullptr;
    if (AgentServer_Current() || !trapEvent || !firstView)
        return FALSE;
    auto* s = new (std::nothrow) AgentServer;
    if (!s)
        return FALSE;
    AgentServer_SetCurrent(s);
    // The command thread runs as soon as the hub has started: until the
    // server is whole, the state is this thread's alone.
    const GateHold held;
    if (!AgentServer_Start(*s, makeHub) || !AgentServer_GetView(*s, 0, firstView)) {
        FailStart(s);
        return FALSE;
    }
    s->timeZero = timeZeroReference;
    s->trapEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!s->trapEvent) {
        ReportStartupProblem("the trap event cannot be created");
        FailStart(s);
        return FALSE;
    }
    g_viewCounter = 1;
    g_trapToggle = false;
    *trapEvent = s->trapEvent;
    ReleaseMutex(s->mutex);
    return TRUE;
}

// The loaded module serves its clients through the command window.
BOOL SnmpExtensionInit(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* firstView) {
    return AgentServer_Init(timeZeroReference, trapEvent, firstView, &MakeCommandWindowHub);
}

BOOL SnmpExtensionInitEx(AsnObjectIdentifier* nextView) {
    AgentServer* s = AgentServer_Current();
    if (!s || !nextView)
        return FALSE;
    MutexLock lock;
    if (!lock.Acquire(s->mutex))
        return FALSE;
    // Handing a view out parses the subtree's root, which commands read.
    const GateHold held;
    const uint32_t view = g_viewCounter++;
    return AgentServer_GetView(*s, view, nextView) ? TRUE : FALSE;
}

BOOL SnmpExtensionQuery(BYTE requestType, SnmpVarBindList* bindings, AsnInteger32* errorStatus,
                        AsnInteger32* errorIndex) {
    return Query(requestType, bindings, errorStatus, errorIndex);
}

BOOL SnmpExtensionQueryEx(UINT requestType, UINT transactionId, SnmpVarBindList* bindings,
                          AsnOctetString* context, AsnInteger32* errorStatus, AsnInteger32* errorIndex) {
    (void)transactionId;
    (void)context;
    return Query(requestType, bindings, errorStatus, errorIndex);
}

BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* genericTrap, AsnInteger32* specificTrap,
                       AsnTimeticks* timeStamp, SnmpVarBindList* bindings) {
    AgentServer* s = AgentServer_Current();
    if (!s || !enterprise || !genericTrap || !specificTrap || !timeStamp || !bindings)
        return FALSE;
    MutexLock lock;
    if (!lock.Acquire(s->mutex))
        return FALSE;
    if (g_trapToggle) {
        g_trapToggle = false;
        return FALSE;
    }
    g_trapToggle = true;
    *enterprise = AsnObjectIdentifier{8, g_trapEnterprise};
    *genericTrap = SNMP_GENERICTRAP_ENTERSPECIFIC;
    *specificTrap = 1;
    *timeStamp = GetTickCount() - s->timeZero;
    bindings->list = nullptr;
    bindings->len = 0;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Module hooks

BOOL OnProcessAttach(HINSTANCE instance) {
    (void)instance;
    DllNotifyHook();
    AgentServer_SetCurrent(nullptr);
    g_libraries = new (std::nothrow) SystemLibraries;
    if (!g_libraries)
        return FALSE;
    g_libraries->Load();
    return TRUE;
}

BOOL OnProcessDetach(void) {
    if (AgentServer* s = AgentServer_Current()) {
        if (s->hub)
            s->hub->NotifyAllClients(SYS_SERVER_STOPPING);
        AgentServer_Destroy();
    }
    if (g_libraries) {
        g_libraries->Free();
        delete g_libraries;
        g_libraries = nullptr;
    }
    return TRUE;
}

BOOL OnThreadAttach(void) {
    return DllNotifyHook();
}

BOOL OnThreadDetach(void) {
    return DllNotifyHook();
}

void GetVersionValues(DWORD* major, DWORD* minor, DWORD* build, BOOL* windowsFlag, BOOL* ntFlag, DWORD* extra) {
    *major = 1;
    *minor = 0;
    *build = 90;
    *windowsFlag = TRUE;
    *ntFlag = FALSE;
    *extra = 0;
}
