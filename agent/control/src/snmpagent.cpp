// CSnmpAgent: connection, the OID-text cache, callbacks and enumeration.
#include "agentstate.h"

#include <vendraxctrl.h>

#include <mibkit.h>
#include <notifywindow.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace vendrax {

namespace {

constexpr const char* kWindowClass = "QUORVIX_SAGENT_NOTIFICATION_CLASS";
constexpr const char* kWindowTitle = "vendrax notification window";
// Session notifications arrive on the notification window as this message.
constexpr UINT kSessionMessage = 0x401;  // WM_USER + 1

// This flag is set per thread, so only the thread that is inside AgentCallback is refused by
// Cleanup.
thread_local bool t_inCallback = false;

// This scope guard clears the flag on every exit from the callback, including an early return from
// a registered function.
struct CallbackScope {
    CallbackScope() { t_inCallback = true; }
    ~CallbackScope() { t_inCallback = false; }
};

// An event delivery to a control, in flight from its making (under the
// state's lock, while the registration still names the control) to its
// end, so that the control's teardown can wait for it.
class Delivery {
public:
    // The delivery is recorded under the lock, in the same critical section that found the control
    // still registered. ForgetControl therefore either sees this delivery or has already cleared
    // the registration, with nothing slipping between.
    explicit Delivery(CVDFrameworkXCtrl* control) REQUIRES(State().lock) : control_(control) {
        State().deliveries.emplace_back(control, std::this_thread::get_id());
    }
    ~Delivery() {
        AgentState& s = State();
        {
            qv::MutexLock lk(s.lock);
            const auto it = std::find(s.deliveries.begin(), s.deliveries.end(),
                                      std::make_pair(static_cast<const CVDFrameworkXCtrl*>(control_),
                                                     std::this_thread::get_id()));
            // Only this end takes a delivery out.
            assert(it != s.deliveries.end());
            if (it != s.deliveries.end()) s.deliveries.erase(it);
        }
        // All waiters are woken after the lock is released. ForgetControl re-checks its condition,
        // because another thread's delivery may still be running.
        s.delivered.SignalAll();
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    CVDFrameworkXCtrl* control() const { return control_; }

private:
    CVDFrameworkXCtrl* control_;
};

// Whether an event fires on `control` on a thread other than the caller's.
bool FiringElsewhere(const AgentState& s, const CVDFrameworkXCtrl* control) REQUIRES(s.lock) {
    const std::thread::id self = std::this_thread::get_id();
    // Deliveries on the calling thread are ignored. A control torn down from inside its own event
    // handler would otherwise wait forever on itself.
    return std::any_of(s.deliveries.begin(), s.deliveries.end(),
                       [&](const auto& d) { return d.first == control && d.second != self; });
}

// Which event a callback flag fires, and whether its last argument is the
// row instead of the cookie.
DISPID EventOfFlag(DWORD flag, bool& lastIsInstance) {
    // Example: flag 0x800 gives PostresolveCallback with the cookie as the last argument.
    // EVT_CREATE_ENTRY gives CreateEntryCallback with the row instance. A flag not listed falls to
    // Callback.
    lastIsInstance = false;
    switch (flag) {
    case 0x40:
    case 0x80:
    case 0x100:
    case 0x200: return VDX_EVENT_PRERESOLVE;
    case 0x400:
    case 0x800:
    case 0x1000:
    case 0x2000: return VDX_EVENT_POSTRESOLVE;
    case EVT_SYSTEM: return VDX_EVENT_SYSTEM;
    case EVT_CREATE_ENTRY: lastIsInstance = true; return VDX_EVENT_CREATE_ENTRY;
    default: return VDX_EVENT_CALLBACK;
    }
}

}  // namespace

AgentState::~AgentState() {
    // All descriptors, registrations and tables are freed under the state lock, so a late callback
    // sees empty lists.
    qv::MutexLock lk(lock);
    ClearData();
    ClearCallbacks();
    for (CSnmpTable* t : tables) delete t;
    tables.clear();
}

void AgentState::ClearData() {
    for (CSnmpAgentDescriptor* d : data) delete d;
    data.clear();
    // Both text indexes point into the descriptors' own strings or mirror them, so they are
    // cleared together with the list.
    byText.clear();
    textOf.clear();
}

void AgentState::ClearCallbacks() {
    for (CSnmpCallback* c : callbacks) delete c;
    callbacks.clear();
}

AgentState& State() {
    static AgentState state;
    return state;
}

bool InCallback() { return t_inCallback; }

char* CopyText(const char* text) {
    // Null gives null. Any other result is owned by the caller and freed with delete[].
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

// A trace that does not begin a line ("OK") ends the line of the step
// that waits for it ("... "); after any other line, such as an error that
// came between, it takes a line of its own.
namespace {
qv::Mutex g_traceLock;   // one trace line at a time; a leaf
bool g_stepOpen GUARDED_BY(g_traceLock) = false;
}  // namespace

void Trace(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf consumes args to measure the text, so the copy is what the second pass
    // formats from.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    qv::MutexLock hold(g_traceLock);
    // Example: after Trace("Loading... ") a call to Trace("OK") continues that line and prints
    // "Loading... OK". Any other earlier text makes "OK" start a new line. Text that begins with
    // its own newline gets no extra one.
    if (!text.empty() && text[0] != '\n' && !g_stepOpen) std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Only text ending in "... " leaves a step open for the next trace to finish.
    g_stepOpen = text.size() >= 4 && text.compare(text.size() - 4, 4, "... ") == 0;
    std::fflush(stdout);
}

bool ParseOid(const char* text, qvsnmp::ScopedOid& oid) {
    // Null text fails without calling the parser.
    return text && SnmpStrToOid(text, oid.out()) != SNMPAPI_FAILURE;
}

// Gives back what WsvdGetData allocated; asking the library to free a
// syntax that owns nothing would replace the thread's last result code.
void FreeValue(smiVALUE& v) {
    if (!QvSnmpSyntaxOwnsMemory(v.syntax)) return;
    const void* data = v.syntax == SNMP_SYNTAX_OID ? static_cast<const void*>(v.value.oid.ptr) : v.value.string.ptr;
    if (data) WsvdFreeDescriptor(v.syntax, &v);
}

}  // namespace vendrax

using namespace vendrax;

// These handles start at zero. ConnectAgent and OpenServedSubtree set them, and the table classes
// read them too.
AgentHandle CSnmpAgent::m_hAgent = 0;
SubtreeHandle CSnmpAgent::m_hSubtree = 0;
AgentHandle CSnmpTable::m_hAgent = 0;
SubtreeHandle CSnmpTable::m_hSubtree = 0;
CVDFrameworkXCtrl* CSnmpTable::m_pParent = nullptr;
AgentHandle CTableEntryInstance::m_hAgent = 0;
SubtreeHandle CTableEntryInstance::m_hSubtree = 0;
CVDFrameworkXCtrl* CTableEntryInstance::m_pParent = nullptr;

// ---- CSnmpAgentDescriptor

CSnmpAgentDescriptor::CSnmpAgentDescriptor(DataHandle handle, const char* oid)
    : m_hData(handle), m_szOid(CopyText(oid)) {}

CSnmpAgentDescriptor::~CSnmpAgentDescriptor() { delete[] m_szOid; }

CSnmpAgentDescriptor::CSnmpAgentDescriptor(const CSnmpAgentDescriptor& other)
    : m_hData(other.m_hData), m_szOid(CopyText(other.m_szOid)) {}

CSnmpAgentDescriptor& CSnmpAgentDescriptor::operator=(const CSnmpAgentDescriptor& other) {
    if (this == &other) return *this;
    // The copy is made before the old text is freed, so if allocation throws the descriptor keeps
    // its old text.
    char* copy = CopyText(other.m_szOid);
    delete[] m_szOid;
    m_szOid = copy;
    m_hData = other.m_hData;
    return *this;
}

// ---- Construction and connection

CSnmpAgent::CSnmpAgent(CVDFrameworkXCtrl* parent) : m_pControl(parent) {
    AgentState& s = State();
    if (s.connected) return;  // the live connection stays usable and releasable
    s.window = nullptr;
    m_hAgent = 0;
    m_hSubtree = 0;
}

// Cached handles are dropped before the connection they belong to is closed.
CSnmpAgent::~CSnmpAgent() {
    {
        qv::MutexLock lk(State().lock);
        State().ClearData();
    }
    ResetBinding();
    Cleanup();
    // The trap descriptors are deleted only after ResetBinding and Cleanup have run.
    for (CTrapDescriptor* b : m_Bindings) delete b;
    m_Bindings.clear();
}

LRESULT CSnmpAgent::notificationSnmpWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Trace("\nmessage %d", int(message));
    if (message == WM_CREATE || message == WM_DESTROY) return 0;
    return DefWindowProcA(window, message, wParam, lParam);
}

BOOL CSnmpAgent::allocateNotificationHandle() {
    AgentState& s = State();
    s.windowClass = WNDCLASSA{};
    s.windowClass.lpfnWndProc = &CSnmpAgent::notificationSnmpWndProc;
    s.windowClass.lpszClassName = kWindowClass;
    // The window class and window are created by the notification library. The class record kept
    // in the state is not passed to it.
    if (!::allocateNotificationHandle(kWindowClass, kWindowTitle, &CSnmpAgent::notificationSnmpWndProc))
        return FALSE;
    s.window = notificationHandle();
    return TRUE;
}

BOOL CSnmpAgent::freeNotificationHandle() {
    State().window = nullptr;
    return ::freeNotificationHandle();
}

void CSnmpAgent::FireError(CVDFrameworkXCtrl* control, DWORD code, const char* text) {
    if (control) control->FireError(SCODE(code), text, 0);
}

void CSnmpAgent::ReportClientError(bool event, CVDFrameworkXCtrl* control) {
    char text[512] = {};
    const DWORD code = WsvdGetLastError();
    WsvdGetErrorDescription(code, text, sizeof text);
    text[sizeof text - 1] = 0;
    Trace("\n<ERROR> %s", text);
    if (event) FireError(control, code, text);
}

int CSnmpAgent::Startup(const CString& subtree, const CString& module, CVDFrameworkXCtrl* parent, const char* name) {
    // Startup runs in this order: window, WinSNMP, MIB module, agent connection, served subtree.
    // Each later step needs the earlier ones, and the first failure stops the chain. Steps already
    // taken are left for Cleanup, whose state flags tell it what to undo.
    m_pControl = parent;
    Trace("\nNotification handle ");
    if (!allocateNotificationHandle()) {
        Trace("\n\nCan not allocate a window handle.");
        FireError(m_pControl, 0, "Can not allocate a window handle.");
        Trace("\nTerminating.");
        Trace("\nexit");
        return FALSE;
    }
    if (!StartSnmp() || !LoadModule(module) || !ConnectAgent(name) || !OpenServedSubtree(subtree)) {
        Trace("\nForced exit");
        return FALSE;
    }
    Trace("\nend startup");
    return TRUE;
}

bool CSnmpAgent::StartSnmp() {
    AgentState& s = State();
    Trace("\nSnmpStartup ");
    if (SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr) == SNMPAPI_FAILURE) {
        Trace("\n<ERROR> SnmpStartup failed");
        FireError(m_pControl, SnmpGetLastError(0), "SnmpStartup failed");
        return false;
    }
    s.snmpStarted = true;

    // Session messages are posted to the notification window, so it must exist before this call.
    m_hSession = SnmpOpen(s.window, kSessionMessage);
    if (!m_hSession) {
        Trace("\n<ERROR> WinSNMP session create failed");
        FireError(m_pControl, 0, "WinSNMP session create failed");
        return false;
    }
    s.session = m_hSession;
    return true;
}

bool CSnmpAgent::LoadModule(const CString& module) {
    Trace("\nMbkLoadModule ");
    if (!MbkLoadModule(module.c_str())) {
        char text[512] = {};
        const DWORD code = MbkGetLastError();
        MbkGetErrorText(code, text, sizeof text);
        text[sizeof text - 1] = 0;
        Trace("\n<ERROR> %s", text);
        FireError(m_pControl, code, text);
        return false;
    }
    State().loadedModule = module;
    return true;
}

bool CSnmpAgent::ConnectAgent(const char* name) {
    Trace("\nWsvdStartup ");
    if (!WsvdStartup()) {
        ReportClientError(true, m_pControl);
        return false;
    }

    Trace("\nWsvdConnectAgent ");
    const AgentHandle agent = WsvdConnectAgent(name, nullptr, 0, &CSnmpAgent::AgentCallback);
    if (!agent) {
        ReportClientError(true, m_pControl);
        return false;
    }
    State().connected = true;
    // One connection is shared by every agent object and by both table classes.
    m_hAgent = CSnmpTable::m_hAgent = CTableEntryInstance::m_hAgent = agent;
    CSnmpTable::m_pParent = CTableEntryInstance::m_pParent = m_pControl;
    return true;
}

bool CSnmpAgent::OpenServedSubtree(const CString& subtree) {
    Trace("\nSnmpStrToOid ");
    qvsnmp::ScopedOid root;
    if (!ParseOid(subtree.c_str(), root)) {
        // A subtree text that cannot be parsed is only traced and raises no error event.
        ReportClientError(false, m_pControl);
        return false;
    }
    Trace("\nWsvdOpenSubtree %s", "");
    m_hSubtree = CSnmpTable::m_hSubtree = CTableEntryInstance::m_hSubtree = WsvdOpenSubtree(m_hAgent, &root.get());
    if (!m_hSubtree) {
        // Connected, but nothing to serve: the caller must not take that for a start.
        ReportClientError(true, m_pControl);
        return false;
    }
    return true;
}

int CSnmpAgent::Cleanup() {
    // Refusing here leaves every connection and registration untouched, so the call can be made
    // again outside the callback.
    if (InCallback()) return FALSE;  // the client library cannot end from its own callback
    AgentState& s = State();
    Trace("\nWsvdCloseSubtree ");
    // A failed step is only traced and the teardown goes on. Apart from the callback case the
    // result is always TRUE.
    if (!WsvdReleaseSubtree(m_hAgent, m_hSubtree)) ReportClientError(false, nullptr);
    Trace("\nWsvdDisconnectAgent ");
    if (!WsvdDisconnectAgent(m_hAgent)) ReportClientError(false, nullptr);
    Trace("\nWsvdCleanup ");
    if (!WsvdCleanup()) ReportClientError(false, nullptr);
    if (!s.loadedModule.empty()) {
        if (!MbkUnloadModule(s.loadedModule.c_str())) {
            char text[512] = {};
            MbkGetErrorText(MbkGetLastError(), text, sizeof text);
            text[sizeof text - 1] = 0;
            Trace("\n<ERROR> %s", text);
        }
        s.loadedModule.clear();
    }
    {
        qv::MutexLock lk(s.lock);
        // The registrations go only after the agent is disconnected, so a callback in flight still
        // finds its route.
        s.ClearCallbacks();
    }
    s.connected = false;
    if (s.session) SnmpClose(s.session);
    s.session = 0;
    m_hSession = 0;
    // The session and WinSNMP are released only when the flags show they were opened, so cleaning
    // up after a partial startup is allowed.
    if (s.snmpStarted) SnmpCleanup();
    s.snmpStarted = false;
    freeNotificationHandle();
    Trace("\nNormal exit.");
    return TRUE;
}

// ---- Handles

DataHandle CSnmpAgent::GetDataHandle(const char* oid) {
    // A null OID gives zero without touching the cache.
    if (!oid) return 0;
    AgentState& s = State();
    {
        qv::MutexLock lk(s.lock);
        // A cache hit skips both the parse and the library call, so a text returns the same handle
        // on every later call.
        const auto it = s.byText.find(oid);
        if (it != s.byText.end()) return it->second;
    }
    qvsnmp::ScopedOid parsed;
    if (!ParseOid(oid, parsed)) return 0;
    DataHandle handle = WsvdGetDataHandle(m_hAgent, m_hSubtree, &parsed.get());
    if (handle) {
        qv::MutexLock lk(s.lock);
        // emplace leaves an existing entry untouched. If two texts name one handle, textOf keeps
        // the first text, and events on that handle report it.
        if (s.byText.emplace(oid, handle).second) {
            auto* entry = new CSnmpAgentDescriptor(handle, oid);
            s.data.push_back(entry);
            s.textOf.emplace(handle, entry->m_szOid);
        }
        // Every entry of the cache has its text indexed; a handle only once.
        assert(s.byText.size() == s.data.size() && s.textOf.size() <= s.data.size());
    } else {
        // If the text names no data item, it is tried as a table entry. That handle is not cached,
        // so each call asks the library again.
        handle = WsvdGetTableEntryHandle(m_hAgent, &parsed.get());
        if (!handle) ReportClientError(true, m_pControl);
    }
    return handle;
}

DataHandle CSnmpAgent::GetTableDataHandle(const char* entryOid, TableEntryInstanceHandle instance, long column) {
    // A zero entry handle gives zero at once, and any error has already been reported by
    // GetDataHandle.
    const TableEntryHandle entry = GetDataHandle(entryOid);
    if (!entry) return 0;
    const DataHandle cell = WsvdGetTableDataHandle(m_hAgent, m_hSubtree, entry, DWORD(column), instance);
    if (!cell) ReportClientError(true, m_pControl);
    return cell;
}

// ---- Callbacks

int CSnmpAgent::RegisterCallback(DWORD handle, DWORD flags, SnmpAgentCallbackFn callback, CVDFrameworkXCtrl* control) {
    auto* registration = new CSnmpCallback{callback, handle, control};
    AgentState& s = State();
    {
        qv::MutexLock lk(s.lock);
        // At most one registration per data handle is kept. A new one replaces the old one, even
        // when the library call below later fails.
        for (auto it = s.callbacks.begin(); it != s.callbacks.end(); ++it) {
            if ((*it)->m_hData != handle) continue;
            delete *it;
            s.callbacks.erase(it);
            break;
        }
        s.callbacks.push_back(registration);
    }
    const int result = WsvdSetDataOptions(m_hAgent, m_hSubtree, handle, flags, 0);
    if (!result) ReportClientError(true, m_pControl);
    return result;
}

int CSnmpAgent::RegisterCallback(DWORD handle, DWORD flags) {
    // This overload records no route, so notifications for the handle go to whatever registration
    // AgentCallback picks.
    return WsvdSetDataOptions(m_hAgent, m_hSubtree, handle, flags, 0);
}

LONG CSnmpAgent::AgentCallback(AgentHandle agent, TableEntryInstanceHandle instance, DWORD data, UINT message,
                               DWORD flag, DWORD cookie) {
    AgentState& s = State();
    CSnmpCallback route;
    std::string oid;
    std::optional<Delivery> delivery;
    {
        qv::MutexLock lk(s.lock);
        if (s.callbacks.empty()) return 0;
        const CSnmpCallback* found = s.callbacks.front();
        // If no registration names this data handle, the first one in the list takes the
        // notification.
        for (const CSnmpCallback* c : s.callbacks)
            if (c->m_hData == data) {
                found = c;
                break;
            }
        // The route is copied so the lock can be released before anything runs. The handler may
        // then call back into the agent, which takes the lock again.
        route = *found;
        if (!route.m_pfnCallback) {
            // A registration whose control ForgetControl has cleared drops the notification and
            // returns zero.
            if (!route.m_pControl) return 0;
            delivery.emplace(route.m_pControl);  // the control's teardown waits for it
            const auto it = s.textOf.find(data);
            if (it != s.textOf.end()) oid = it->second;
        }
    }
    CallbackScope scope;
    // A registered function gets the raw arguments, and no event is fired.
    if (route.m_pfnCallback) return route.m_pfnCallback(agent, instance, data, message, flag, cookie);
    bool lastIsInstance = false;
    const DISPID event = EventOfFlag(flag, lastIsInstance);
    // delivery is set whenever no function is registered, because a null control already returned
    // above. Its end wakes ForgetControl.
    delivery->control()->FireCallbackEvent(event, oid, LONG(data), LONG(message), LONG(flag),
                                           LONG(lastIsInstance ? instance : cookie));
    return 1;
}

void CSnmpAgent::ForgetControl(CVDFrameworkXCtrl* control) {
    AgentState& s = State();
    {
        qv::MutexLock lk(s.lock);
        // Clearing the control first stops new deliveries. The wait then lets those already begun
        // on other threads finish before the control goes.
        for (CSnmpCallback* c : s.callbacks)
            if (c->m_pControl == control) c->m_pControl = nullptr;
        while (FiringElsewhere(s, control)) s.delivered.Wait(s.lock);
    }
    if (CSnmpTable::m_pParent == control) CSnmpTable::m_pParent = nullptr;
    if (CTableEntryInstance::m_pParent == control) CTableEntryInstance::m_pParent = nullptr;
    if (m_pControl == control) m_pControl = nullptr;
}

// ---- Enumeration and errors

CString CSnmpAgent::EnumSubtree(long index, SubtreeHandle* subtree) {
    char buffer[256] = {};
    SubtreeHandle handle = 0;
    // Passing 255 for a 256-byte zeroed buffer keeps the final byte as a terminator.
    const int ok = WsvdEnumSubtree(m_hAgent, DWORD(index), buffer, 255, &handle);
    if (subtree) *subtree = ok ? handle : 0;
    return ok ? CString(buffer) : CString();
}

CString CSnmpAgent::EnumClients(long index, long* clientId, long* client, long* process, long* processId,
                                long* thread, long* threadId, long* registered, CString& fileName) {
    ClientInformation info{};
    info.size = sizeof info;
    const bool ok = WsvdEnumClient(m_hAgent, DWORD(index), &info) != 0;
    // A failed enumeration zeroes every field, so each output reads 0 and both texts come back
    // empty.
    if (!ok) info = ClientInformation{};
    // The terminators are forced, so the texts never run past their arrays.
    info.clientName[sizeof info.clientName - 1] = 0;
    info.exePath[sizeof info.exePath - 1] = 0;
    const std::pair<long*, uint32_t> numbers[] = {
        {clientId, info.clientId},   {client, info.client},       {process, info.processHandle},
        {processId, info.processId}, {thread, info.threadHandle}, {threadId, info.threadId},
        {registered, info.registrationTime}};
    for (const auto& [out, value] : numbers)
        if (out) *out = long(value);
    fileName = ok ? info.exePath : "";
    return ok ? CString(info.clientName) : CString();
}

int CSnmpAgent::GetLastError(long, char* buffer, int length) {
    // A null or empty buffer is left untouched, and the result is always TRUE, so callers learn
    // nothing from it.
    if (!buffer || length <= 0) return TRUE;
    buffer[0] = 0;
    WsvdGetErrorDescription(WsvdGetLastError(), buffer, DWORD(length));
    buffer[length - 1] = 0;
    return TRUE;
}
