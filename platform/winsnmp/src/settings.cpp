#include "settings.h"

#include <cerrno>
#include <cstdlib>

namespace qvwinsnmp {
namespace {

// One place to read a port setting, so that a registry value can later take
// the environment's place without touching the callers.
uint16_t PortSetting(const char* name, uint16_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || *end || v == 0 || v > 65535) return fallback;
    return static_cast<uint16_t>(v);
}

}  // namespace

uint16_t AgentPort() { return PortSetting("QUORVIX_SNMP_PORT", 161); }
uint16_t TrapPort() { return PortSetting("QUORVIX_SNMP_TRAP_PORT", 162); }

}  // namespace qvwinsnmp
