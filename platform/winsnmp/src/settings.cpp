#include "settings.h"

#include <registry/keyutil.h>
#include <registry/winreg.h>

#include <cerrno>
#include <cstdlib>

namespace qvwinsnmp {
namespace {

constexpr char kSettingsKey[] = "Software\\Quorvix\\WinSNMP";

bool ParsePort(const char* text, uint16_t& port) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// A port from HKEY_LOCAL_MACHINE, in either stored form of a number.
bool RegistryPort(const char* value, uint16_t& port) {
    const qvregistry::ScopedKey key(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_QUERY_VALUE);
    if (!key) return false;
    const std::optional<DWORD> n = qvregistry::ReadNumber(key.get(), value);
    if (!n || *n < 1 || *n > 65535) return false;
    port = static_cast<uint16_t>(*n);
    return true;
}

// The environment (for tests) wins over the registry, which wins over the
// standard port.
uint16_t PortSetting(const char* envName, const char* valueName, uint16_t fallback) {
    uint16_t port = fallback;
    if (ParsePort(std::getenv(envName), port)) return port;
    if (RegistryPort(valueName, port)) return port;
    return fallback;
}

}  // namespace

uint16_t AgentPort() { return PortSetting("QUORVIX_SNMP_PORT", "Agent Port", 161); }
uint16_t TrapPort() { return PortSetting("QUORVIX_SNMP_TRAP_PORT", "Trap Port", 162); }

}  // namespace qvwinsnmp
