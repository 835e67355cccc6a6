// Settings of the WinSNMP layer.
#pragma once

#include <cstdint>

namespace qvwinsnmp {

// The default agent port of a new entity (161) and the port that
// SnmpRegister listens on and traps go to (162). Settings under
// HKEY_LOCAL_MACHINE "Software\Quorvix\WinSNMP" ("Agent Port", "Trap Port");
// the environment (QUORVIX_SNMP_PORT, QUORVIX_SNMP_TRAP_PORT) overrides them
// so that tests use free ports.
uint16_t AgentPort();
uint16_t TrapPort();

}  // namespace qvwinsnmp
