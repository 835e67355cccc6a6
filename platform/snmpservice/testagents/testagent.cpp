// Extension agents that exist for the daemon's tests. Built twice:
//  - agent A (default): view 1.3.6.1.4.1.32473.99.1, SnmpExtensionQuery,
//    answers GetNext past its objects with its end-of-view OID, and also
//    knows an object outside its view (as an agent walking a larger tree
//    does); its trap event fires when .30.0 is set to N (N traps follow).
//  - agent B (TESTAGENT_B): the adjacent view 1.3.6.1.4.1.32473.99.2,
//    SnmpExtensionQueryEx with the Set phases, noSuchName past its objects.
//  - TESTAGENT_REFUSE: SnmpExtensionInit answers FALSE.
// Agent A also exports TestAgentCallInsideNextQuery: a call its next query
// makes before it answers, as an agent that calls back into the service.
//
// The service calls in from its request threads, its call pool (start-up,
// traps) and its main thread (close); g_mutex guards all of the agent's
// state, and every export that touches it takes the lock. The call inside a
// query is made without it, as it may come back into this agent.
#include <snmpservice/snmpext.h>
#include <win32/windows.h>

#include <locks/mutex.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Oid = std::vector<UINT>;

// number holds every integer-like type, octets holds text and IP addresses, and oid holds object
// identifiers. The type field selects which of them ToBinding reads.
struct Obj {
    BYTE type = ASN_NULL;
    ULONGLONG number = 0;
    std::string octets;
    Oid oid;
    bool writable = false;
    // ToBinding hands this object out as kStaticText with the dynamic flag clear, so the service
    // must not free it.
    bool staticString = false;   // handed out with "dynamic" clear
};

const Oid kBase = {1, 3, 6, 1, 4, 1, 32473, 99};
#ifdef TESTAGENT_B
const UINT kViewArc = 2;
#else
const UINT kViewArc = 1;
#endif

qv::Mutex g_mutex;
std::map<Oid, Obj> g_objects GUARDED_BY(g_mutex);
std::map<Oid, Obj> g_saved GUARDED_BY(g_mutex);   // before-images of a Set (agent B)
Oid g_view GUARDED_BY(g_mutex);
Oid g_endOfView GUARDED_BY(g_mutex);
HANDLE g_trapEvent GUARDED_BY(g_mutex) = nullptr;
std::deque<int> g_pendingTraps GUARDED_BY(g_mutex);
const char kStaticText[] = "static text of agent A";
#ifndef TESTAGENT_B
const UINT kTrapEnterprise[] = {1, 3, 6, 1, 4, 1, 32473, 99};
void (*g_callInside)(void*) GUARDED_BY(g_mutex) = nullptr;
void* g_callInsideArg GUARDED_BY(g_mutex) = nullptr;
#endif

// Builds an identifier under kBase. For example, Sub({3, 0}) in agent A gives
// 1.3.6.1.4.1.32473.99.1.3.0, and passing view 2 puts it under the adjacent view.
Oid Sub(std::initializer_list<UINT> tail, UINT view = kViewArc) {
    Oid o = kBase;
    o.push_back(view);
    o.insert(o.end(), tail);
    return o;
}

Obj Str(const std::string& s, bool writable = false) {
    Obj o;
    o.type = ASN_OCTETSTRING;
    o.octets = s;
    o.writable = writable;
    return o;
}

Obj Num(BYTE type, ULONGLONG v, bool writable = false) {
    Obj o;
    o.type = type;
    o.number = v;
    o.writable = writable;
    return o;
}

[[maybe_unused]] void Populate() REQUIRES(g_mutex) {
    g_objects.clear();
#ifdef TESTAGENT_B
    g_objects[Sub({1, 0})] = Str("agent B");
    g_objects[Sub({2, 0})] = Num(ASN_GAUGE32, 7, true);
    g_objects[Sub({3, 1, 1, 1})] = Num(ASN_INTEGER, 1);
    g_objects[Sub({3, 1, 1, 2})] = Num(ASN_INTEGER, 2);
    g_objects[Sub({3, 1, 2, 1})] = Str("b-one", true);
    g_objects[Sub({3, 1, 2, 2})] = Str("b-two", true);
#else
    Obj text = Str(kStaticText);
    text.staticString = true;
    g_objects[Sub({1, 0})] = text;
    g_objects[Sub({2, 0})] = Num(ASN_INTEGER, 42, true);
    // The value is 0x100000005, which needs more than 32 bits, so reading only the low word would
    // give 5.
    g_objects[Sub({3, 0})] = Num(ASN_COUNTER64, 0x100000000ull + 5);
    Obj oid;
    oid.type = ASN_OBJECTIDENTIFIER;
    oid.oid = {1, 3, 6, 1, 4, 1, 32473};
    g_objects[Sub({4, 0})] = oid;
    Obj ip = Str(std::string("\x7f\x00\x00\x01", 4));
    ip.type = ASN_IPADDRESS;
    g_objects[Sub({5, 0})] = ip;
    g_objects[Sub({6, 0})] = Str("", true);   // a writable text, empty at start
    // A table of three rows, indexed as .10.1.column.row, with columns 1 to 3: an integer, a
    // writable text and a timeticks value.
    for (UINT row = 1; row <= 3; ++row) {
        g_objects[Sub({10, 1, 1, row})] = Num(ASN_INTEGER, row);
        g_objects[Sub({10, 1, 2, row})] = Str("row " + std::to_string(row), true);
        g_objects[Sub({10, 1, 3, row})] = Num(ASN_TIMETICKS, 100 * row);
    }
    g_objects[Sub({20, 0})] = Num(ASN_INTEGER, 0);          // answers slowly
    g_objects[Sub({30, 0})] = Num(ASN_INTEGER, 0, true);    // trap trigger
    // Outside the view: the next view's subtree, where agent B answers.
    g_objects[Sub({50, 0}, 2)] = Str("agent A outside its view");
#endif
}

// dst is freed first because SnmpUtilOidCpy does not release what dst held. The temporary
// identifier only borrows the vector's words, and the copy is then made on the C heap.
bool SetOid(AsnObjectIdentifier& dst, const Oid& src) {
    SnmpUtilOidFree(&dst);
    AsnObjectIdentifier s{UINT(src.size()), const_cast<UINT*>(src.data())};
    return SnmpUtilOidCpy(&dst, &s) == SNMPAPI_NOERROR;
}

// Any previous value is released first, since a request's binding arrives with its own value. An
// empty text is left with a null stream and length zero, because the free zeroes the value.
bool ToBinding(const Obj& o, SnmpVarBind& vb) {
    SnmpUtilAsnAnyFree(&vb.value);
    vb.value.asnType = o.type;
    switch (o.type) {
    case ASN_OCTETSTRING:
    case ASN_IPADDRESS:
        if (o.staticString) {
            vb.value.asnValue.string.stream = reinterpret_cast<BYTE*>(const_cast<char*>(kStaticText));
            vb.value.asnValue.string.length = UINT(sizeof kStaticText - 1);
            vb.value.asnValue.string.dynamic = FALSE;
        } else if (!o.octets.empty()) {
            auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(o.octets.size())));
            if (!p)
                return false;
            std::memcpy(p, o.octets.data(), o.octets.size());
            vb.value.asnValue.string = {p, UINT(o.octets.size()), TRUE};
        }
        return true;
    case ASN_OBJECTIDENTIFIER: {
        AsnObjectIdentifier s{UINT(o.oid.size()), const_cast<UINT*>(o.oid.data())};
        return SnmpUtilOidCpy(&vb.value.asnValue.object, &s) == SNMPAPI_NOERROR;
    }
    case ASN_COUNTER64:
        vb.value.asnValue.counter64 = o.number;
        return true;
    case ASN_INTEGER:
        // Integers are stored widened to ULONGLONG, and casting back restores them. For example,
        // -1 is stored as 0xFFFFFFFFFFFFFFFF and is returned as -1.
        vb.value.asnValue.number = AsnInteger32(o.number);
        return true;
    default:
        vb.value.asnValue.unsigned32 = AsnUnsigned32(o.number);
        return true;
    }
}

Oid NameOf(const SnmpVarBind& vb) {
    return Oid(vb.name.ids, vb.name.ids + vb.name.idLength);
}

// The checks run in a fixed order: an unknown name gives noSuchName, a read-only object gives
// readOnly, and a value whose ASN type differs from the object's gives badValue.
AsnInteger32 CheckSet(const SnmpVarBind& vb) REQUIRES(g_mutex) {
    auto it = g_objects.find(NameOf(vb));
    if (it == g_objects.end())
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    if (!it->second.writable)
        return SNMP_ERRORSTATUS_READONLY;
    if (vb.value.asnType != it->second.type)
        return SNMP_ERRORSTATUS_BADVALUE;
    return SNMP_ERRORSTATUS_NOERROR;
}

void Store(SnmpVarBind& vb) REQUIRES(g_mutex) {
    Obj& o = g_objects[NameOf(vb)];
    if (o.type == ASN_OCTETSTRING) {
        const AsnOctetString& s = vb.value.asnValue.string;
        o.octets.assign(reinterpret_cast<const char*>(s.stream), s.length);
    } else if (o.type == ASN_INTEGER) {
        o.number = ULONGLONG(vb.value.asnValue.number);
    } else {
        o.number = vb.value.asnValue.unsigned32;
    }
#ifndef TESTAGENT_B
    // Setting .30.0 to N queues traps numbered 1 to N, at most 100. The event then tells the
    // service to call SnmpExtensionTrap, which hands out one queued trap per call.
    if (NameOf(vb) == Sub({30, 0}) && vb.value.asnValue.number > 0) {
        for (int i = 1; i <= vb.value.asnValue.number && i <= 100; ++i)
            g_pendingTraps.push_back(i);
        if (g_trapEvent)
            SetEvent(g_trapEvent);
    }
#endif
    // The binding is rewritten from the stored object, so the response echoes what was kept.
    ToBinding(o, vb);
}

AsnInteger32 One(UINT type, SnmpVarBind& vb) REQUIRES(g_mutex) {
    const Oid name = NameOf(vb);
    switch (type) {
    case SNMP_PDU_GET: {
        auto it = g_objects.find(name);
        // A Get is answered only for names under the agent's own view, so agent A's object under
        // view 2 gives noSuchName here.
        if (it == g_objects.end() || !std::equal(g_view.begin(), g_view.end(), name.begin()))
            return SNMP_ERRORSTATUS_NOSUCHNAME;
        if (name == Sub({20, 0}))
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return ToBinding(it->second, vb) ? SNMP_ERRORSTATUS_NOERROR : SNMP_ERRORSTATUS_GENERR;
    }
    case SNMP_PDU_GETNEXT: {
        // GetNext does not check the view. In agent A, the step past .1.30.0 reaches the object
        // under view 2, and the step past that finds nothing and returns g_endOfView with the
        // incoming value left in place.
        auto it = g_objects.upper_bound(name);
        if (it == g_objects.end()) {
#ifdef TESTAGENT_B
            return SNMP_ERRORSTATUS_NOSUCHNAME;
#else
            return SetOid(vb.name, g_endOfView) ? SNMP_ERRORSTATUS_NOERROR : SNMP_ERRORSTATUS_GENERR;
#endif
        }
        if (!SetOid(vb.name, it->first) || !ToBinding(it->second, vb))
            return SNMP_ERRORSTATUS_GENERR;
        return SNMP_ERRORSTATUS_NOERROR;
    }
    case SNMP_PDU_SET: {
        AsnInteger32 s = CheckSet(vb);
        if (s == SNMP_ERRORSTATUS_NOERROR)
            Store(vb);
        return s;
    }
    default:
        return SNMP_ERRORSTATUS_NOERROR;
    }
}

// status is 0 when every binding succeeds. Otherwise it holds the first failure, with index as its
// position counting from 1. Bindings before that one have already been applied.
BOOL Run(UINT type, SnmpVarBindList* vbl, AsnInteger32* status, AsnInteger32* index) {
    *status = 0;
    *index = 0;
    qv::MutexLock lock(g_mutex);
    for (UINT i = 0; i < vbl->len; ++i) {
        AsnInteger32 s = One(type, vbl->list[i]);
        if (s != 0) {
            *status = s;
            *index = AsnInteger32(i + 1);
            break;
        }
    }
    return TRUE;
}

}  // namespace

extern "C" {

QV_EXPORT BOOL SnmpExtensionInit(DWORD, HANDLE* trapEvent, AsnObjectIdentifier* firstView) {
    *trapEvent = nullptr;
#ifdef TESTAGENT_REFUSE
    (void)firstView;
    return FALSE;
#else
    // firstView points into g_view's storage, which stays in place because g_view is changed only
    // here.
    qv::MutexLock lock(g_mutex);
    Populate();
    g_view = kBase;
    g_view.push_back(kViewArc);
    g_endOfView = g_view;
    // The last arc is raised by one, so the view 1.3.6.1.4.1.32473.99.1 gives an end-of-view of
    // ...99.2, the first identifier past the view.
    g_endOfView.back() += 1;
#ifndef TESTAGENT_B
    g_trapEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    *trapEvent = g_trapEvent;
#endif
    firstView->idLength = UINT(g_view.size());
    firstView->ids = g_view.data();
    return TRUE;
#endif
}

QV_EXPORT BOOL SnmpExtensionInitEx(AsnObjectIdentifier*) {
    // Returning FALSE tells the caller that there are no views beyond the one that Init gave.
    return FALSE;   // one view each
}

#ifdef TESTAGENT_B
QV_EXPORT BOOL SnmpExtensionQueryEx(UINT type, UINT, SnmpVarBindList* vbl, AsnOctetString*,
                                    AsnInteger32* status, AsnInteger32* index) {
    switch (type) {
    // The test phase only checks the bindings and stores nothing.
    case SNMP_EXTENSION_SET_TEST: {
        *status = 0;
        *index = 0;
        qv::MutexLock lock(g_mutex);
        for (UINT i = 0; i < vbl->len; ++i) {
            if (AsnInteger32 s = CheckSet(vbl->list[i]); s != 0) {
                *status = s;
                *index = AsnInteger32(i + 1);
                break;
            }
        }
        return TRUE;
    }
    case SNMP_EXTENSION_SET_COMMIT: {
        qv::MutexLock lock(g_mutex);
        // Before-images of all bindings are saved before any binding is stored, so an undo can
        // restore every object that the commit touched.
        for (UINT i = 0; i < vbl->len; ++i)
            g_saved[NameOf(vbl->list[i])] = g_objects[NameOf(vbl->list[i])];
        *status = 0;
        *index = 0;
        for (UINT i = 0; i < vbl->len; ++i)
            Store(vbl->list[i]);
        return TRUE;
    }
    case SNMP_EXTENSION_SET_UNDO: {
        qv::MutexLock lock(g_mutex);
        // The undo restores whatever g_saved holds, which is emptied only by the cleanup phase.
        for (auto& [k, v] : g_saved)
            g_objects[k] = v;
        *status = 0;
        *index = 0;
        return TRUE;
    }
    case SNMP_EXTENSION_SET_CLEANUP: {
        qv::MutexLock lock(g_mutex);
        g_saved.clear();
        *status = 0;
        *index = 0;
        return TRUE;
    }
    default:
        // Get, GetNext and any other request type go through the same path as agent A.
        return Run(type, vbl, status, index);
    }
}
#else
QV_EXPORT BOOL SnmpExtensionQuery(BYTE type, SnmpVarBindList* vbl, AsnInteger32* status, AsnInteger32* index) {
    void (*call)(void*) = nullptr;
    void* arg = nullptr;
    {
        qv::MutexLock lock(g_mutex);
        // The exchange clears the stored callback, so only the next query makes the call.
        call = std::exchange(g_callInside, nullptr);
        arg = g_callInsideArg;
    }
    if (call)
        call(arg);
    return Run(type, vbl, status, index);
}

QV_EXPORT VOID TestAgentCallInsideNextQuery(void (*call)(void*), void* arg) {
    qv::MutexLock lock(g_mutex);
    g_callInsideArg = arg;
    g_callInside = call;
}

QV_EXPORT BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* generic, AsnInteger32* specific,
                                 AsnTimeticks* stamp, SnmpVarBindList* vbl) {
    qv::MutexLock lock(g_mutex);
    // Returning FALSE tells the caller that the queue of pending traps is empty.
    if (g_pendingTraps.empty())
        return FALSE;
    int n = g_pendingTraps.front();
    g_pendingTraps.pop_front();
    enterprise->idLength = UINT(sizeof kTrapEnterprise / sizeof kTrapEnterprise[0]);
    // The enterprise identifier points at a static array rather than a heap block.
    enterprise->ids = const_cast<UINT*>(kTrapEnterprise);
    *generic = SNMP_GENERICTRAP_ENTERSPECIFIC;
    *specific = n;
    *stamp = 1234;
    vbl->len = 1;
    // The list comes from SnmpUtilMemAlloc, so it is zero-filled, which lets SetOid and ToBinding
    // free the empty name and value first. If the allocation fails, the trap is still sent, but
    // with no bindings.
    vbl->list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(sizeof(SnmpVarBind)));
    if (!vbl->list) {
        vbl->len = 0;
        return TRUE;
    }
    SetOid(vbl->list[0].name, Sub({2, 0}));
    ToBinding(g_objects[Sub({2, 0})], vbl->list[0]);
    return TRUE;
}
#endif

QV_EXPORT VOID SnmpExtensionClose(void) {
    qv::MutexLock lock(g_mutex);
    g_objects.clear();
    g_saved.clear();
    g_pendingTraps.clear();
    // The event is closed and cleared under the lock, so a later call to Init creates a fresh one.
    if (g_trapEvent)
        CloseHandle(g_trapEvent);
    g_trapEvent = nullptr;
}

}  // extern "C"
