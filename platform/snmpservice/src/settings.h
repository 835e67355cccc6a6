// The daemon's settings, read from the registry key of the SNMP service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <win32/types.h>

namespace snmpsvc {

// HKEY_LOCAL_MACHINE key of the settings.
inline constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";

enum class Access { None, ReadOnly, ReadWrite };

// The numbers of the ValidCommunities values.
Access AccessFromRight(uint32_t right);

struct Community {
    std::string name;
    Access access = Access::None;
};

struct TrapDestination {
    std::string community;
    std::string host;          // as configured, for the log
    sockaddr_in address{};
    bool v2c = false;
};

struct AgentEntry {
    std::string name;          // the ExtensionAgents value's data: the key path
    std::string pathname;      // the library
};

struct Settings {
    uint16_t port = 161;
    std::string bindAddress = "0.0.0.0";
    std::vector<AgentEntry> agents;
    std::vector<Community> communities;
    // Resolved addresses of the permitted managers; empty permits all.
    std::vector<in_addr> permittedManagers;
    bool anyManagerUnresolved = false;
    std::vector<TrapDestination> trapDestinations;
    bool authenticationTraps = false;
    uint32_t requestTimeoutMs = 5000;     // bound of one request's agent calls
    uint32_t maxMessageSize = 1472;       // largest response sent
    uint32_t workerThreads = 4;
    // Requests one extension agent may hold at once, and how long a request
    // beyond them waits for a place (then genErr), so that an agent that
    // hangs cannot take every request thread.
    uint32_t agentRequestLimit = 2;
    uint32_t agentRequestWaitMs = 100;

    const Community* FindCommunity(const std::string& name) const;
    bool ManagerPermitted(const in_addr& addr) const;
    // A read-write community served to any manager on every interface.
    bool OpenToEveryone() const;
};

// Reads `kParametersKey`. Access settings fail closed: a `BindAddress`
// that is not an IPv4 address in text, or a `PermittedManagers` key or
// entry that cannot be read as a host name or address (another type, empty,
// a NUL, a port, more than 253 characters) is logged with its name and type
// and makes the read fail with `error` ERROR_INVALID_DATA; `out` is then
// not to be used. A number that cannot be read (REG_DWORD of 4 bytes or
// decimal text, see keyutil.h) or lies outside its bounds is logged with its
// name and keeps the default; any other faulty item is logged and skipped.
// Each fault is logged once per read. False also when the key cannot be
// opened: `error` then receives the registry's code, ERROR_FILE_NOT_FOUND
// when the hive or the key does not exist, another code when the hive
// cannot be read (corrupt, no access).
bool LoadSettingsFromRegistry(Settings& out, LONG* error = nullptr);

// Opens `kParametersKey` once: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when the
// hive or the key does not exist, another code (logged) when the hive cannot
// be read. Lets a start say so before anything else touches the hive.
LONG CheckSettingsReadable();

// Warns of settings that serve nobody (no community) or everybody (a
// read-write community to any manager on every interface).
void WarnAboutAccess(const Settings& settings);

// The system's text for an error code of the registry or the kernel layer.
std::string SystemErrorText(LONG code);

// "host" or "host:port" (IPv4 name or address) into an address; false when
// it does not resolve.
bool ResolveHostPort(const std::string& text, uint16_t defaultPort, sockaddr_in& out);

}  // namespace snmpsvc
