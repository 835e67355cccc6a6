// Traps in two forms.
#include "traps.h"

#include <algorithm>

namespace qvwinsnmp {

using snmpber::Syntax;

// An SNMPv1 trap as the SNMPv2 form of RFC 3584: sysUpTime.0, snmpTrapOID.0,
// the trap's bindings, snmpTrapEnterprise.0.
bool V1ToV2Bindings(const snmpber::Message& m, std::vector<snmpber::VarBind>& out) {
    // Generic traps run from 0 to 6; anything else cannot be given an SNMPv2 trap OID.
    if (m.genericTrap < 0 || m.genericTrap > 6) return false;
    snmpber::Oid trapOid;
    // An enterprise-specific trap becomes enterprise.0.specific, so enterprise E with specific 5
    // gives E.0.5; only this path can outgrow the OID length limit.
    if (m.genericTrap == 6) {
        trapOid = m.enterprise;
        trapOid.push_back(0);
        trapOid.push_back(static_cast<uint32_t>(m.specificTrap));
        if (trapOid.size() > snmpber::kMaxOidLength) return false;
    } else {
        // A generic trap g becomes kSnmpTraps with g + 1 appended, so generic 2 ends in 3.
        trapOid = kSnmpTraps;
        trapOid.push_back(static_cast<uint32_t>(m.genericTrap) + 1);
    }
    // Cleared only after every check, so a false result leaves `out` as it was.
    out.clear();
    out.push_back({kSysUpTime0, snmpber::Value::Unsigned(Syntax::TimeTicks, m.timeStamp)});
    out.push_back({kSnmpTrapOid0, snmpber::Value::ObjectId(std::move(trapOid))});
    out.insert(out.end(), m.bindings.begin(), m.bindings.end());
    out.push_back({kSnmpTrapEnterprise0, snmpber::Value::ObjectId(m.enterprise)});
    return true;
}

namespace {

// Only the OIDs of the first two bindings are compared, not their syntaxes.
bool StartsV2Form(const std::vector<snmpber::VarBind>& b) {
    return b.size() >= 2 && b[0].oid == kSysUpTime0 && b[1].oid == kSnmpTrapOid0;
}

}  // namespace

// Fills the SNMPv1 trap of `m` from a PDU: its trap fields when it has them,
// else what its SNMPv2 bindings say; false when it has neither.
bool FillV1Trap(const Pdu& p, snmpber::Message& m) {
    // The PDU type is set even when the function returns false.
    m.pduType = snmpber::kTrapV1;
    std::vector<snmpber::VarBind> rest = p.bindings;
    if (p.trap) {
        m.enterprise = p.trap->enterprise;
        m.agentAddress = p.trap->agentAddress;
        m.genericTrap = p.trap->generic;
        m.specificTrap = p.trap->specific;
        m.timeStamp = p.trap->timeStamp;
        // The SNMPv2 lead pair is dropped so that it is not sent again as ordinary bindings beside
        // the trap fields.
        if (StartsV2Form(rest)) rest.erase(rest.begin(), rest.begin() + 2);
    } else if (StartsV2Form(rest) && rest[1].value.syntax == Syntax::Oid) {
        // A sysUpTime binding of another syntax leaves the time stamp as `m` already had it.
        if (rest[0].value.syntax == Syntax::TimeTicks) m.timeStamp = rest[0].value.unsigned32;
        snmpber::Oid trapOid = rest[1].value.oid;
        rest.erase(rest.begin(), rest.begin() + 2);
        snmpber::Oid enterprise;
        // Only the first snmpTrapEnterprise.0 binding with an OID value is taken out; any later
        // ones are sent as bindings.
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            if (it->oid == kSnmpTrapEnterprise0 && it->value.syntax == Syntax::Oid) {
                enterprise = it->value.oid;
                rest.erase(it);
                break;
            }
        }
        // kSnmpTraps.N with N from 1 to 6 is a generic trap N - 1, so kSnmpTraps.4 gives generic
        // 3, with the enterprise binding or kSnmpTraps itself as enterprise.
        if (trapOid.size() == kSnmpTraps.size() + 1 && std::equal(kSnmpTraps.begin(), kSnmpTraps.end(), trapOid.begin()) &&
            trapOid.back() >= 1 && trapOid.back() <= 6) {
            m.genericTrap = static_cast<int32_t>(trapOid.back()) - 1;
            m.enterprise = enterprise.empty() ? kSnmpTraps : enterprise;
        } else if (trapOid.size() >= 2) {
            m.genericTrap = 6;
            m.specificTrap = static_cast<int32_t>(trapOid.back());
            trapOid.pop_back();
            if (trapOid.size() >= 2 && trapOid.back() == 0) trapOid.pop_back();
            m.enterprise = trapOid;
        } else {
            // A trap OID of one arc or none cannot be split into enterprise and specific.
            return false;
        }
    } else {
        return false;
    }
    // An empty enterprise is sent as the two-arc OID {0, 0}, so the field is never empty.
    if (m.enterprise.empty()) m.enterprise = {0, 0};
    m.bindings = std::move(rest);
    return true;
}

// An SNMPv2 trap to send from a PDU that carries SNMPv1 trap fields.
void FillV2Trap(const Pdu& p, snmpber::Message& m) {
    // A PDU typed as an SNMPv1 trap still goes out as an SNMPv2 trap here.
    m.pduType = static_cast<uint8_t>(p.type == SNMP_PDU_V1TRAP ? SNMP_PDU_TRAP : p.type);
    m.bindings = p.bindings;
    // Without trap fields, or when the bindings already lead with the SNMPv2 pair, the bindings go
    // out unchanged.
    if (!p.trap || StartsV2Form(p.bindings)) return;
    snmpber::Message v1;
    v1.enterprise = p.trap->enterprise.empty() ? snmpber::Oid{0, 0} : p.trap->enterprise;
    v1.genericTrap = p.trap->generic;
    v1.specificTrap = p.trap->specific;
    v1.timeStamp = p.trap->timeStamp;
    v1.bindings = p.bindings;
    // When conversion fails, a generic trap out of range or an OID too long, the PDU's own
    // bindings are sent.
    if (!V1ToV2Bindings(v1, m.bindings)) m.bindings = p.bindings;
}

}  // namespace qvwinsnmp
