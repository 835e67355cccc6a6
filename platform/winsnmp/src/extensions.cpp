// Calls beyond the standard set: entity ports, transports and versions, trap
// fields, and the counts of what was dropped or lost.
#include "library.h"
#include "values.h"

#include <cstring>

using namespace qvwinsnmp;

namespace {

// One field of an entity, written to `out`.
template <class Field>
SNMPAPI_STATUS GetEntityField(HSNMP_ENTITY h, smiLPUINT32 out, Field field) {
    // Shared by the entity getters: the entity is checked before the output pointer, and `field`
    // reads the value from the record under the lock.
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        if (!out) return Fail(lib, SNMPAPI_OPERATION_INVALID, e->session);
        *out = field(*e);
        return SNMPAPI_SUCCESS;
    });
}

}  // namespace

SNMPAPI_STATUS SnmpGetEntityPort(HSNMP_ENTITY h, smiLPUINT32 port) {
    // This is the port as stored, in host order: the agent port, one set by SnmpSetPort, or one
    // learnt from a datagram.
    return GetEntityField(h, port, [](const Entity& e) -> smiUINT32 { return e.addr.port; });
}

SNMPAPI_STATUS SnmpGetEntityTransport(HSNMP_ENTITY h, smiLPUINT32 transport) {
    // Every entity reports UDP whatever its record holds.
    return GetEntityField(h, transport, [](const Entity&) -> smiUINT32 { return SNMPAPI_TRANSPORT_UDP; });
}

SNMPAPI_STATUS SnmpSetTrapFields(HSNMP_PDU h, smiLPCOID enterprise, smiLPCOCTETS agentAddress,
                                 smiLPCINT generic, smiLPCINT specific, const smiTIMETICKS* timeStamp) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Pdu* p = Find(lib.pdus, h);
        if (!p) return Fail(lib, SNMPAPI_PDU_INVALID);
        // The edits go to a copy that is stored back only at the end, so a failure on any argument
        // leaves the PDU's trap fields as they were.
        TrapFields t = p->trap.value_or(TrapFields{});
        if (enterprise && !OidIn(enterprise, t.enterprise)) return Fail(lib, SNMPAPI_OID_INVALID, p->session);
        if (agentAddress) {
            if (agentAddress->len && !agentAddress->ptr) return Fail(lib, SNMPAPI_OPERATION_INVALID, p->session);
            // Four octets, or none (0.0.0.0).
            if (agentAddress->len != 0 && agentAddress->len != 4) return Fail(lib, SNMPAPI_SIZE_INVALID, p->session);
            // A zero-length address clears the field to 0.0.0.0.
            t.agentAddress = {};
            if (agentAddress->len == 4) std::memcpy(t.agentAddress.data(), agentAddress->ptr, 4);
        }
        // A null pointer leaves its field unchanged, so repeated calls can set fields one at a
        // time.
        if (generic) t.generic = *generic;
        if (specific) t.specific = *specific;
        if (timeStamp) t.timeStamp = *timeStamp;
        p->trap = std::move(t);
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS QvSnmpGetEntityVersion(HSNMP_ENTITY h, smiLPUINT32 version) {
    return GetEntityField(h, version, [](const Entity& e) { return static_cast<smiUINT32>(e.version); });
}

// This is a relaxed atomic read that takes no lock and has no started check, so it works before
// SnmpStartup.
smiUINT32 QvSnmpGetDroppedCount(void) { return g_dropped.load(std::memory_order_relaxed); }

smiUINT32 QvSnmpGetLostCount(HSNMP_SESSION h) {
    Library& lib = Lib();
    // This takes the lock directly rather than through Locked, so there is no started check and
    // nothing is recorded; an unknown session reads as 0.
    qv::MutexLock lock(lib.mu);
    Session* s = Find(lib.sessions, h);
    return s ? s->lost : 0;
}

SNMPAPI_STATUS QvSnmpGetQueued(HSNMP_SESSION h, smiLPUINT32 pdus, smiLPUINT32 bytes) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Session* s = Find(lib.sessions, h);
        if (!s) return Fail(lib, SNMPAPI_SESSION_INVALID);
        // Either output may be null. Both counts are narrowed to 32 bits.
        if (pdus) *pdus = static_cast<smiUINT32>(s->queue.size());
        if (bytes) *bytes = static_cast<smiUINT32>(s->queuedBytes);
        return SNMPAPI_SUCCESS;
    });
}
