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
#include <iterator>
#include <optional>
#include <strings.h>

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

constexpr uint16_t kTrapPort = 162;
constexpr const char* kVersionValue = "Version";
// Longest host name a manager entry may hold (the DNS limit).
constexpr size_t kMaxHostName = 253;
// Characters of a stored text shown in a log line.
constexpr size_t kShownText = 40;

const char* TypeName(DWORD type) {
    static const char* const kNames[] = {"REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY",
                                         "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD"};
    return type < std::size(kNames) ? kNames[type] : "an unknown type";
}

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
    // Text that holds no NUL before its end, so that what is read is what
    // is stored.
    bool cleanText(std::string& out) const {
        out = text();
        return isText() && out.find('\0') == std::string::npos;
    }
    // A setting's number, stored as REG_DWORD or as decimal text.
    bool number(uint32_t& v) const {
        const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
        const std::optional<DWORD> n = qvregistry::NumberFromData(type, bytes, DWORD(data.size()));
        if (n)
            v = *n;
        return n.has_value();
    }
    // For a log line: the type, and the start of a text or the size of
    // anything else (never more than kShownText characters of the data).
    std::string describe() const {
        std::string d = TypeName(type);
        if (!isText())
            return d + ", " + std::to_string(data.size()) + " bytes";
        std::string t = text();
        const bool cut = t.size() > kShownText;
        t.resize(std::min(t.size(), kShownText));
        for (char& c : t)
            c = (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
        return d + " \"" + t + (cut ? "...\", " + std::to_string(data.size()) + " bytes" : "\"");
    }
};

// Calls fn for each value of the key: ERROR_SUCCESS, or the registry's
// error when the key or a value cannot be read.
template <typename Fn>
LONG ForEachSetting(HKEY key, Fn&& fn) {
    return qvregistry::ForEachValue(key, [&](const std::string& name, DWORD type, const std::string& data) {
        fn(RegValue{name, type, data});
    });
}

// A numeric value of the Parameters key, its bounds, and where it goes.
struct NumericSetting {
    const char* name;
    uint32_t min, max;
    uint32_t (*get)(const Settings&);
    void (*set)(Settings&, uint32_t);
};

// One row: the value's name, its bounds, and the field of Settings it sets.
#define QV_NUMERIC_SETTING(NAME, MIN, MAX, FIELD, TYPE)                             \
    NumericSetting {                                                                \
        NAME, MIN, MAX, [](const Settings& s) { return uint32_t(s.FIELD); },          \
            [](Settings& s, uint32_t n) { s.FIELD = TYPE(n); }                        \
    }

const NumericSetting kNumericSettings[] = {
    QV_NUMERIC_SETTING("Port", 1, 65535, port, uint16_t),
    QV_NUMERIC_SETTING("EnableAuthenticationTraps", 0, 1, authenticationTraps, bool),
    QV_NUMERIC_SETTING("RequestTimeout", 1, 600000, requestTimeoutMs, uint32_t),
    // From what every SNMP peer must accept to the largest UDP datagram.
    QV_NUMERIC_SETTING("MaxMessageSize", 484, uint32_t(snmpber::kMaxMessageSize), maxMessageSize, uint32_t),
    QV_NUMERIC_SETTING("WorkerThreads", 1, 64, workerThreads, uint32_t),
    // No more than the request threads.
    QV_NUMERIC_SETTING("AgentRequestLimit", 1, 64, agentRequestLimit, uint32_t),
    QV_NUMERIC_SETTING("AgentRequestWait", 0, 60000, agentRequestWaitMs, uint32_t),
};

#undef QV_NUMERIC_SETTING

const NumericSetting* FindNumericSetting(const std::string& name) {
    for (const auto& n : kNumericSettings) {
        if (strcasecmp(n.name, name.c_str()) == 0)
            return &n;
    }
    return nullptr;
}

// A number that cannot be read, or is out of its bounds, leaves the
// default and says so.
void ReadNumericSetting(const RegValue& v, const NumericSetting& setting, Settings& s) {
    const uint32_t fallback = setting.get(Settings{});
    uint32_t n = 0;
    if (!v.number(n)) {
        Log(LogLevel::Warning, "%s (%s) is not a number (REG_DWORD or decimal text): the default %u is used",
            setting.name, v.describe().c_str(), unsigned(fallback));
        return;
    }
    if (n < setting.min || n > setting.max) {
        Log(LogLevel::Warning, "%s %u is out of range (%u to %u): the default %u is used", setting.name,
            unsigned(n), unsigned(setting.min), unsigned(setting.max), unsigned(fallback));
        return;
    }
    setting.set(s, n);
}

// BindAddress must be an IPv4 address as text; false (said) otherwise.
bool ReadBindAddress(const RegValue& v, Settings& s) {
    std::string text;
    in_addr a{};
    if (!v.cleanText(text) || inet_pton(AF_INET, text.c_str(), &a) != 1) {
        Log(LogLevel::Error, "BindAddress (%s) is not an IPv4 address in REG_SZ", v.describe().c_str());
        return false;
    }
    s.bindAddress = text;
    return true;
}

// The values of the Parameters key itself; false when an access setting
// cannot be read.
bool ReadParameters(HKEY params, Settings& s) {
    bool readable = true;
    const LONG e = ForEachSetting(params, [&](const RegValue& v) {
        if (strcasecmp(v.name.c_str(), "BindAddress") == 0)
            readable = ReadBindAddress(v, s) && readable;
        else if (const NumericSetting* n = FindNumericSetting(v.name))
            ReadNumericSetting(v, *n, s);
    });
    if (e != ERROR_SUCCESS) {
        Log(LogLevel::Error, "the values of HKEY_LOCAL_MACHINE\\%s cannot be read: %s", kParametersKey,
            SystemErrorText(e).c_str());
        return false;
    }
    return readable;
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
    if (!v.number(right)) {   // the value's name is the community: never logged
        Log(LogLevel::Warning, "a ValidCommunities value (%s) is not a number: skipped", v.describe().c_str());
        return;
    }
    if (right != 1 && right != 2 && right != 4 && right != 8 && right != 16)
        Log(LogLevel::Warning, "a ValidCommunities right %u is none of 1, 2, 4, 8 and 16: no access",
            unsigned(right));
    s.communities.push_back({v.name, AccessFromRight(right)});
}

// A host name or IPv4 address: 1 to 253 characters of a host name's
// alphabet, so no port, no blank and no NUL.
bool IsHostText(const std::string& t) {
    return !t.empty() && t.size() <= kMaxHostName &&
           t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
               std::string::npos;
}

// One PermittedManagers entry: false (said) when it cannot be read as a
// host. A host that does not resolve admits nobody in its place.
bool ReadPermittedManager(const RegValue& v, Settings& s) {
    std::string host;
    if (!v.cleanText(host) || !IsHostText(host)) {
        Log(LogLevel::Error, "PermittedManagers value \"%s\" (%s) is not a host name or IPv4 address in REG_SZ",
            v.name.c_str(), v.describe().c_str());
        return false;
    }
    sockaddr_in a{};
    if (!ResolveHostPort(host, 0, a)) {
        Log(LogLevel::Warning, "permitted manager \"%s\" does not resolve", host.c_str());
        s.anyManagerUnresolved = true;
        return true;
    }
    s.permittedManagers.push_back(a.sin_addr);
    return true;
}

// The PermittedManagers key: false when the key or an entry cannot be
// read, since a list read in part would let in managers it leaves out.
bool ReadPermittedManagers(HKEY params, Settings& s) {
    const Key key(params, "PermittedManagers");
    if (!key) {
        if (key.error() == ERROR_FILE_NOT_FOUND)
            return true;
        Log(LogLevel::Error, "PermittedManagers cannot be opened: %s", SystemErrorText(key.error()).c_str());
        return false;
    }
    bool readable = true;
    const LONG e =
        ForEachSetting(key.get(), [&](const RegValue& v) { readable = ReadPermittedManager(v, s) && readable; });
    if (e != ERROR_SUCCESS) {
        Log(LogLevel::Error, "the values of PermittedManagers cannot be read: %s", SystemErrorText(e).c_str());
        return false;
    }
    return readable;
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
        if (strcasecmp(v.name.c_str(), kVersionValue) != 0)
            return;
        // The key's name is the community: never logged.
        if (!v.number(n))
            Log(LogLevel::Warning, "a TrapConfiguration Version (%s) is not a number: SNMPv1 is used",
                v.describe().c_str());
        else if (n != 1 && n != 2)
            Log(LogLevel::Warning, "a TrapConfiguration Version %u is neither 1 nor 2: SNMPv1 is used", unsigned(n));
        v2c = n == 2;
    });
    ForEachSetting(ck.get(), [&](const RegValue& v) {
        // A Version typed as text is no destination.
        if (!v.isText() || strcasecmp(v.name.c_str(), kVersionValue) == 0)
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
    // Both are read whatever the first finds, so that every fault is said.
    const bool parameters = ReadParameters(params.get(), s);
    const bool managers = ReadPermittedManagers(params.get(), s);
    if (!parameters || !managers) {
        if (error)
            *error = ERROR_INVALID_DATA;
        return false;
    }
    ReadSubkeyValues(params.get(), "ExtensionAgents", s, ReadExtensionAgent);
    ReadSubkeyValues(params.get(), "ValidCommunities", s, ReadCommunity);
    if (Key traps(params.get(), "TrapConfiguration"); traps) {
        qvregistry::ForEachSubkey(traps.get(),
                                  [&](const std::string& community) { ReadTrapCommunity(traps.get(), community, s); });
    }
    return true;
}

}  // namespace snmpsvc
