// PDUs and variable-binding lists.
#include "library.h"
#include "values.h"

using namespace qvwinsnmp;

namespace {

// Relies on the PDU type constants forming one contiguous range from GET to REPORT.
bool ValidPduType(smiINT t) { return t >= SNMP_PDU_GET && t <= SNMP_PDU_REPORT; }

}  // namespace

// The PDU takes a copy of vblH's bindings, so the caller still owns that list and can free it
// separately. The lambda returns the new handle, or the failure status.
HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION h, smiINT type, smiINT32 reqId, smiINT status, smiINT index, HSNMP_VBL vblH) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!Find(lib.sessions, h)) return Fail(lib, SNMPAPI_SESSION_INVALID);
        if (!ValidPduType(type)) return Fail(lib, SNMPAPI_PDU_INVALID, h);
        Vbl* v = vblH ? Find(lib.vbls, vblH) : nullptr;
        if (vblH && !v) return Fail(lib, SNMPAPI_VBL_INVALID, h);
        Pdu p;
        p.session = h;
        p.type = type;
        p.errorStatus = status;
        p.errorIndex = index;
        if (v) p.bindings = v->bindings;
        // The request id is set through lib.pdus.at(ph) after insertion, because p has been moved
        // into the table.
        const HSNMP_PDU ph = AddHandle(lib, Kind::Pdu, lib.pdus, std::move(p));
        // Request id 0 asks the library for one.
        if (reqId == 0) {
            reqId = lib.nextRequestId++;
            // When the counter reaches zero or below it restarts at 1, so the next id the library
            // hands out is positive again.
            if (lib.nextRequestId <= 0) lib.nextRequestId = 1;
        }
        lib.pdus.at(ph).requestId = reqId;
        return ph;
    });
}

// Every output pointer is optional and null ones are skipped. A non-null vblOut receives a new
// handle holding a copy of the PDU's bindings.
SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU h, smiLPINT type, smiLPINT32 reqId, smiLPINT status, smiLPINT index,
                              LPHSNMP_VBL vblOut) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Pdu* p = Find(lib.pdus, h);
        if (!p) return Fail(lib, SNMPAPI_PDU_INVALID);
        // A new list for the caller, freed with SnmpFreeVbl; made before any
        // output is written.
        if (vblOut) *vblOut = AddHandle(lib, Kind::Vbl, lib.vbls, Vbl{p->session, p->bindings});
        if (type) *type = p->type;
        if (reqId) *reqId = p->requestId;
        if (status) *status = p->errorStatus;
        if (index) *index = p->errorIndex;
        return SNMPAPI_SUCCESS;
    });
}

// Null pointers leave their field unchanged. Both checks run before any field is written, so a bad
// type or list changes nothing.
SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU h, smiLPCINT type, smiLPCINT32 reqId, smiLPCINT status, smiLPCINT index,
                              const HSNMP_VBL* vblIn) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Pdu* p = Find(lib.pdus, h);
        if (!p) return Fail(lib, SNMPAPI_PDU_INVALID);
        if (type && !ValidPduType(*type)) return Fail(lib, SNMPAPI_PDU_INVALID, p->session);
        Vbl* v = nullptr;
        if (vblIn && !(v = Find(lib.vbls, *vblIn))) return Fail(lib, SNMPAPI_VBL_INVALID, p->session);
        // The copy first: when it fails, nothing has changed.
        if (v) {
            std::vector<snmpber::VarBind> copy = v->bindings;
            p->bindings = std::move(copy);
        }
        if (type) p->type = *type;
        if (reqId) p->requestId = *reqId;
        if (status) p->errorStatus = *status;
        if (index) p->errorIndex = *index;
        return SNMPAPI_SUCCESS;
    });
}

// A count of 0 from erase means h was not a PDU handle. Its entry in kinds is removed with it.
SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!lib.pdus.erase(h)) return Fail(lib, SNMPAPI_PDU_INVALID);
        lib.kinds.erase(h);
        return SNMPAPI_SUCCESS;
    });
}

// A null name gives an empty list; otherwise the list holds one binding. A nonzero status from
// ValueIn is returned as the failure.
HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION h, smiLPCOID name, smiLPCVALUE value) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!Find(lib.sessions, h)) return Fail(lib, SNMPAPI_SESSION_INVALID);
        Vbl v;
        v.session = h;
        if (name) {
            snmpber::VarBind b;
            if (!OidIn(name, b.oid)) return Fail(lib, SNMPAPI_OID_INVALID, h);
            if (SNMPAPI_STATUS e = ValueIn(value, b.value)) return Fail(lib, e, h);
            v.bindings.push_back(std::move(b));
        }
        return AddHandle(lib, Kind::Vbl, lib.vbls, std::move(v));
    });
}

SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!lib.vbls.erase(h)) return Fail(lib, SNMPAPI_VBL_INVALID);
        lib.kinds.erase(h);
        return SNMPAPI_SUCCESS;
    });
}

// The binding count itself is the return value.
SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL h) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Vbl* v = Find(lib.vbls, h);
        if (!v) return Fail(lib, SNMPAPI_VBL_INVALID);
        return static_cast<SNMPAPI_STATUS>(v->bindings.size());
    });
}

// The index is 1-based: in a list of 3, index 3 reads bindings[2], while 0 or 4 fails. Outputs are
// written only on success, and the OID memory is freed if the value conversion fails.
SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL h, smiUINT32 index, smiLPOID name, smiLPVALUE value) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Vbl* v = Find(lib.vbls, h);
        if (!v) return Fail(lib, SNMPAPI_VBL_INVALID);
        if (index == 0 || index > v->bindings.size()) return Fail(lib, SNMPAPI_INDEX_INVALID, v->session);
        if (!name || !value) return Fail(lib, SNMPAPI_OPERATION_INVALID, v->session);
        const snmpber::VarBind& b = v->bindings[index - 1];
        smiOID o{};
        smiVALUE val{};
        if (!CopyOut(b.oid.data(), b.oid.size(), o.len, o.ptr) || !ValueOut(b.value, val)) {
            std::free(o.ptr);
            return Fail(lib, SNMPAPI_ALLOC_ERROR, v->session);
        }
        *name = o;
        *value = val;
        return SNMPAPI_SUCCESS;
    });
}

// Index 0 appends and returns the new count, while 1..size replaces that binding and returns the
// index. For example, on a list of 2, index 0 returns 3, index 2 replaces the second binding, and
// index 3 fails.
SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL h, smiUINT32 index, smiLPCOID name, smiLPCVALUE value) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Vbl* v = Find(lib.vbls, h);
        if (!v) return Fail(lib, SNMPAPI_VBL_INVALID);
        if (index > v->bindings.size()) return Fail(lib, SNMPAPI_INDEX_INVALID, v->session);
        snmpber::VarBind b;
        if (!OidIn(name, b.oid)) return Fail(lib, SNMPAPI_OID_INVALID, v->session);
        if (SNMPAPI_STATUS e = ValueIn(value, b.value)) return Fail(lib, e, v->session);
        if (index == 0) {
            v->bindings.push_back(std::move(b));
            return static_cast<SNMPAPI_STATUS>(v->bindings.size());
        }
        v->bindings[index - 1] = std::move(b);
        return index;
    });
}
