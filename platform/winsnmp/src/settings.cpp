#include "settings.h"

#include <winreg.h>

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

// A port from HKEY_LOCAL_MACHINE: REG_DWORD, or decimal text.
bool RegistryPort(const char* value, uint16_t& port) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    BYTE data[32] = {};
    DWORD size = sizeof data - 1, type = 0;
    bool found = false;
    if (RegQueryValueExA(key, value, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | data[i];
            if (v >= 1 && v <= 65535) {
                port = static_cast<uint16_t>(v);
                found = true;
            }
        } else if (type == REG_SZ) {
            found = ParsePort(reinterpret_cast<const char*>(data), port);
        }
    }
    RegCloseKey(key);
    return found;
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
