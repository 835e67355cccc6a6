#include "settings.h"

#include "log.h"

#include <snmpber/ber.h>
#include <win32/windows.h>
#include <registry/keyutil.h>
#include <registry/winreg.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace snmpsvc {

Access AccessFromRight(uint32_t right) {
    switch (right) {
    case 4:
        return Access::ReadOnly;
    case 8:
    case 16:   // read-create is read-write here
        return Access::ReadWrite;
    default:   // 1 none, 2 notify, anything unknown
        return Access::None;
    }
}

const Community* Settings::FindCommunity(const std::string& name) const {
    for (const auto& c : communities) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

bool Settings::ManagerPermitted(const in_addr& addr) const {
    if (permittedManagers.empty())
        return !anyManagerUnresolved;
    for (const auto& m : permittedManagers) {
        if (m.s_addr == addr.s_addr)
            return true;
    }
    return false;
}

bool Settings::OpenToEveryone() const {
    const bool readWrite = std::any_of(communities.begin(), communities.end(),
                                       [](const Community& c) { return c.access == Access::ReadWrite; });
    return readWrite && permittedManagers.empty() && !anyManagerUnresolved && bindAddress == "0.0.0.0";
}

void WarnAboutAccess(const Settings& s) {
    if (s.communities.empty())
        Log(LogLevel::Warning, "no community is configured: no request will be answered");
    if (s.OpenToEveryone())
        Log(LogLevel::Warning,
            "a read-write community is served to any manager on all interfaces: set BindAddress or "
            "PermittedManagers, or make the community read-only (4)");
}

bool ResolveHostPort(const std::string& text, uint16_t defaultPort, sockaddr_in& out) {
    std::string host = text;
    uint16_t port = defaultPort;
    auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string p = text.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long v = std::stoul(p);
        if (v == 0 || v > 65535)
            return false;
        port = uint16_t(v);
    }
    if (host.empty())
        return false;
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

std::string SystemErrorText(LONG code) {
    char buf[512] = "";
    std::string text;
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code),
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr))
        text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code) : text;
}

namespace {

using Key = qvregistry::ScopedKey;

// Bounds of the numeric settings; a value outside them is ignored.
constexpr uint32_t kMaxPort = 65535;
constexpr uint32_t kMinMessageSize = 484;          // what every SNMP peer must accept
constexpr uint32_t kMaxWorkerThreads = 64;
constexpr uint32_t kMaxAgentRequestLimit = 64;     // no more than the request threads
constexpr uint32_t kMaxAgentRequestWaitMs = 60000;
constexpr uint16_t kTrapPort = 162;
constexpr const char* kVersionValue = "Version";

struct RegValue {
    std::string name;
    DWORD type = REG_NONE;
    const std::string& data;  // the value's bytes as stored

    bool isText() const { return qvregistry::IsTextType(type); }
    std::string text() const {
        size_t n = data.size();
        while (n && data[n - 1] == 0)
            --n;
        return data.substr(0, n);
    }
    // A setting's number, stored as REG_DWORD or as decimal text.
    bool number(uint32_t& v) const {
        const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
        const std::optional<DWORD> n = qvregistry::NumberFromData(type, bytes, DWORD(data.size()));
        if (n)
            v = *n;
        return n.has_value();
    }
};

template <typename Fn>
void ForEachSetting(HKEY key, Fn&& fn) {
    qvregistry::ForEachValue(key, [&](const std::string& name, DWORD type, const std::string& data) {
        fn(RegValue{name, type, data});
    });
}

// The values of the Parameters key itself.
void ReadParameters(HKEY params, Settings& s) {
    ForEachSetting(params, [&](const RegValue& v) {
        uint32_t n = 0;
        if (v.name == "EnableAuthenticationTraps" && v.number(n))
            s.authenticationTraps = n != 0;
        else if (v.name == "Port" && v.number(n) && n > 0 && n <= kMaxPort)
            s.port = uint16_t(n);
        else if (v.name == "BindAddress" && v.isText())
            s.bindAddress = v.text();
        else if (v.name == "RequestTimeout" && v.number(n) && n > 0)
            s.requestTimeoutMs = n;
        else if (v.name == "MaxMessageSize" && v.number(n) && n >= kMinMessageSize)
            s.maxMessageSize = n > snmpber::kMaxMessageSize ? uint32_t(snmpber::kMaxMessageSize) : n;
        else if (v.name == "WorkerThreads" && v.number(n) && n > 0 && n <= kMaxWorkerThreads)
            s.workerThreads = n;
        else if (v.name == "AgentRequestLimit" && v.number(n) && n > 0 && n <= kMaxAgentRequestLimit)
            s.agentRequestLimit = n;
        else if (v.name == "AgentRequestWait" && v.number(n) && n <= kMaxAgentRequestWaitMs)
            s.agentRequestWaitMs = n;
    });
}

// One ExtensionAgents entry: the agent's key must name its library.
void ReadExtensionAgent(const RegValue& v, Settings& s) {
    if (!v.isText()) {
        Log(LogLevel::Warning, "ExtensionAgents value \"%s\" is not text: skipped", v.name.c_str());
        return;
    }
    AgentEntry e;
    e.name = v.text();
    Key agentKey(HKEY_LOCAL_MACHINE, e.name);
    if (!agentKey) {
        Log(LogLevel::Warning, "extension agent key \"%s\" not found: skipped", e.name.c_str());
        return;
    }
    ForEachSetting(agentKey.get(), [&](const RegValue& av) {
        if (av.name == "Pathname" && av.isText())
            e.pathname = av.text();
    });
    if (e.pathname.empty()) {
        Log(LogLevel::Warning, "extension agent key \"%s\" has no Pathname: skipped", e.name.c_str());
        return;
    }
    s.agents.push_back(std::move(e));
}

void ReadCommunity(const RegValue& v, Settings& s) {
    uint32_t right = 0;
    if (!v.number(right)) {
        Log(LogLevel::Warning, "community value is not a number: skipped");
        return;
    }
    s.communities.push_back({v.name, AccessFromRight(right)});
}

void ReadPermittedManager(const RegValue& v, Settings& s) {
    if (!v.isText() || v.text().empty())
        return;
    sockaddr_in a{};
    if (!ResolveHostPort(v.text(), 0, a) || v.text().find(':') != std::string::npos) {
        Log(LogLevel::Warning, "permitted manager \"%s\" does not resolve", v.text().c_str());
        s.anyManagerUnresolved = true;
        return;
    }
    s.permittedManagers.push_back(a.sin_addr);
}

// One TrapConfiguration subkey: a community, its destinations, and the
// version they are sent in.
void ReadTrapCommunity(HKEY traps, const std::string& community, Settings& s) {
    Key ck(traps, community);
    if (!ck)
        return;
    bool v2c = false;
    ForEachSetting(ck.get(), [&](const RegValue& v) {
        uint32_t n = 0;
        if (v.name == kVersionValue && v.number(n))
            v2c = n == 2;
    });
    ForEachSetting(ck.get(), [&](const RegValue& v) {
        if (!v.isText() || v.name == kVersionValue)   // a Version typed as text is no destination
            return;
        TrapDestination d;
        d.community = community;
        d.host = v.text();
        d.v2c = v2c;
        if (!ResolveHostPort(d.host, kTrapPort, d.address)) {
            Log(LogLevel::Warning, "trap destination \"%s\" does not resolve: skipped", d.host.c_str());
            return;
        }
        s.trapDestinations.push_back(std::move(d));
    });
}

// Calls `read(value, settings)` for each value of the subkey `name`, if any.
template <typename Read>
void ReadSubkeyValues(HKEY params, const char* name, Settings& s, Read read) {
    if (Key key(params, name); key)
        ForEachSetting(key.get(), [&](const RegValue& v) { read(v, s); });
}

void LogCannotOpenSettings(LONG error) {
    Log(LogLevel::Error, "cannot open HKEY_LOCAL_MACHINE\\%s: %s", kParametersKey, SystemErrorText(error).c_str());
}

}  // namespace

LONG CheckSettingsReadable() {
    const Key params(HKEY_LOCAL_MACHINE, kParametersKey);
    if (params.error() != ERROR_SUCCESS && params.error() != ERROR_FILE_NOT_FOUND)
        LogCannotOpenSettings(params.error());
    return params.error();
}

bool LoadSettingsFromRegistry(Settings& s, LONG* error) {
    Key params(HKEY_LOCAL_MACHINE, kParametersKey);
    if (error)
        *error = params.error();
    if (!params) {
        LogCannotOpenSettings(params.error());
        return false;
    }
    ReadParameters(params.get(), s);
    ReadSubkeyValues(params.get(), "ExtensionAgents", s, ReadExtensionAgent);
    ReadSubkeyValues(params.get(), "ValidCommunities", s, ReadCommunity);
    ReadSubkeyValues(params.get(), "PermittedManagers", s, ReadPermittedManager);
    if (Key traps(params.get(), "TrapConfiguration"); traps) {
        qvregistry::ForEachSubkey(traps.get(),
                                  [&](const std::string& community) { ReadTrapCommunity(traps.get(), community, s); });
    }
    return true;
}

}  // namespace snmpsvc
