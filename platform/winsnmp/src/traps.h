// Traps in two forms: SNMPv1 traps as SNMPv2 bindings, and the trap to
// send from a PDU in either form.
#pragma once

#include "library.h"

namespace qvwinsnmp {

// An SNMPv1 trap as the SNMPv2 form of RFC 3584; false for a generic trap
// out of range or an OID too long.
bool V1ToV2Bindings(const snmpber::Message& m, std::vector<snmpber::VarBind>& out);
// Fills the SNMPv1 trap of `m` from a PDU: its trap fields when it has them,
// else what its SNMPv2 bindings say; false when it has neither.
bool FillV1Trap(const Pdu& p, snmpber::Message& m);
// An SNMPv2 trap to send from a PDU that carries SNMPv1 trap fields.
void FillV2Trap(const Pdu& p, snmpber::Message& m);

}  // namespace qvwinsnmp
