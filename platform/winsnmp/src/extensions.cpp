// Calls beyond the standard set: entity ports, transports and versions, trap
// fields, and the counts of what was dropped or lost.
#include "library.h"
#include "values.h"

#include <cstring>

using namespace qvwinsnmp;

SNMPAPI_STATUS SnmpGetEntityPort(HSNMP_ENTITY h, smiLPUINT32 port) {
    QV_LOCK;
    Entity* e = Find(lib.entities, h);
    if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
    if (!port) return Fail(lib, SNMPAPI_OPERATION_INVALID, e->session);
    *port = e->addr.port;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpGetEntityTransport(HSNMP_ENTITY h, smiLPUINT32 transport) {
    QV_LOCK;
    Entity* e = Find(lib.entities, h);
    if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
    if (!transport) return Fail(lib, SNMPAPI_OPERATION_INVALID, e->session);
    *transport = SNMPAPI_TRANSPORT_UDP;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetTrapFields(HSNMP_PDU h, smiLPCOID enterprise, smiLPCOCTETS agentAddress,
                                 smiLPCINT generic, smiLPCINT specific, const smiTIMETICKS* timeStamp) {
    QV_LOCK;
    Pdu* p = Find(lib.pdus, h);
    if (!p) return Fail(lib, SNMPAPI_PDU_INVALID);
    TrapFields t = p->trap.value_or(TrapFields{});
    if (enterprise && !OidIn(enterprise, t.enterprise)) return Fail(lib, SNMPAPI_OID_INVALID, p->session);
    if (agentAddress) {
        if (agentAddress->len && !agentAddress->ptr) return Fail(lib, SNMPAPI_OPERATION_INVALID, p->session);
        // Four octets, or none (0.0.0.0).
        if (agentAddress->len != 0 && agentAddress->len != 4) return Fail(lib, SNMPAPI_SIZE_INVALID, p->session);
        t.agentAddress = {};
        if (agentAddress->len == 4) std::memcpy(t.agentAddress.data(), agentAddress->ptr, 4);
    }
    if (generic) t.generic = *generic;
    if (specific) t.specific = *specific;
    if (timeStamp) t.timeStamp = *timeStamp;
    p->trap = std::move(t);
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS QvSnmpGetEntityVersion(HSNMP_ENTITY h, smiLPUINT32 version) {
    QV_LOCK;
    Entity* e = Find(lib.entities, h);
    if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
    if (!version) return Fail(lib, SNMPAPI_OPERATION_INVALID, e->session);
    *version = static_cast<smiUINT32>(e->version);
    return SNMPAPI_SUCCESS;
}

smiUINT32 QvSnmpGetDroppedCount(void) { return g_dropped.load(std::memory_order_relaxed); }

smiUINT32 QvSnmpGetLostCount(HSNMP_SESSION h) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mu);
    Session* s = Find(lib.sessions, h);
    return s ? s->lost : 0;
}
