#include "settings.h"

#include "log.h"

#include <snmpber/ber.h>
#include <windows.h>
#include <registry/keyutil.h>
#include <winreg.h>

#include <arpa/inet.h>
#include <netdb.h>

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

struct RegValue {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;

    std::string text() const {
        size_t n = data.size();
        while (n && data[n - 1] == 0)
            --n;
        return std::string(reinterpret_cast<const char*>(data.data()), n);
    }
    // A setting's number, stored as REG_DWORD or as decimal text.
    bool number(uint32_t& v) const {
        const std::optional<DWORD> n = qvregistry::NumberFromData(type, data.data(), DWORD(data.size()));
        if (n)
            v = *n;
        return n.has_value();
    }
    bool dword(uint32_t& v) const {
        if (type != REG_DWORD || data.size() < 4)
            return false;
        std::memcpy(&v, data.data(), 4);
        return true;
    }
};

std::vector<RegValue> Values(HKEY key) {
    std::vector<RegValue> out;
    DWORD count = 0, maxName = 0, maxData = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                         &maxData, nullptr, nullptr) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0; i < count; ++i) {
        RegValue v;
        std::vector<char> name(maxName + 2);
        v.data.resize(maxData + 2);
        DWORD nameLen = DWORD(name.size()), dataLen = DWORD(v.data.size());
        if (RegEnumValueA(key, i, name.data(), &nameLen, nullptr, &v.type, v.data.data(), &dataLen) !=
            ERROR_SUCCESS)
            continue;
        v.name.assign(name.data(), nameLen);
        v.data.resize(dataLen);
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> Subkeys(HKEY key) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        char name[QV_REG_MAX_KEY_NAME + 1];
        DWORD len = sizeof name;
        if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, len);
    }
    return out;
}

bool IsText(const RegValue& v) {
    return qvregistry::IsTextType(v.type);
}

}  // namespace

bool LoadSettingsFromRegistry(Settings& s, LONG* error) {
    Key params(HKEY_LOCAL_MACHINE, kParametersKey);
    if (error)
        *error = params.error();
    if (!params) {
        Log(LogLevel::Error, "cannot open HKEY_LOCAL_MACHINE\\%s: %s", kParametersKey,
            SystemErrorText(params.error()).c_str());
        return false;
    }

    for (const auto& v : Values(params.get())) {
        uint32_t n = 0;
        if (v.name == "EnableAuthenticationTraps" && v.number(n))
            s.authenticationTraps = n != 0;
        else if (v.name == "Port" && v.number(n) && n > 0 && n < 65536)
            s.port = uint16_t(n);
        else if (v.name == "BindAddress" && IsText(v))
            s.bindAddress = v.text();
        else if (v.name == "RequestTimeout" && v.number(n) && n > 0)
            s.requestTimeoutMs = n;
        else if (v.name == "MaxMessageSize" && v.number(n) && n >= 484)
            s.maxMessageSize = n > snmpber::kMaxMessageSize ? uint32_t(snmpber::kMaxMessageSize) : n;
        else if (v.name == "WorkerThreads" && v.number(n) && n > 0 && n <= 64)
            s.workerThreads = n;
        else if (v.name == "AgentRequestLimit" && v.number(n) && n > 0 && n <= 64)
            s.agentRequestLimit = n;
        else if (v.name == "AgentRequestWait" && v.number(n) && n <= 60000)
            s.agentRequestWaitMs = n;
    }

    if (Key agents(params.get(), "ExtensionAgents"); agents) {
        for (const auto& v : Values(agents.get())) {
            if (!IsText(v)) {
                Log(LogLevel::Warning, "ExtensionAgents value \"%s\" is not text: skipped", v.name.c_str());
                continue;
            }
            AgentEntry e;
            e.name = v.text();
            Key agentKey(HKEY_LOCAL_MACHINE, e.name);
            if (!agentKey) {
                Log(LogLevel::Warning, "extension agent key \"%s\" not found: skipped", e.name.c_str());
                continue;
            }
            for (const auto& av : Values(agentKey.get())) {
                if (av.name == "Pathname" && IsText(av))
                    e.pathname = av.text();
            }
            if (e.pathname.empty()) {
                Log(LogLevel::Warning, "extension agent key \"%s\" has no Pathname: skipped", e.name.c_str());
                continue;
            }
            s.agents.push_back(std::move(e));
        }
    }

    if (Key comms(params.get(), "ValidCommunities"); comms) {
        for (const auto& v : Values(comms.get())) {
            uint32_t right = 0;
            if (!v.dword(right)) {
                Log(LogLevel::Warning, "community value is not a number: skipped");
                continue;
            }
            s.communities.push_back({v.name, AccessFromRight(right)});
        }
    }

    if (Key managers(params.get(), "PermittedManagers"); managers) {
        for (const auto& v : Values(managers.get())) {
            if (!IsText(v) || v.text().empty())
                continue;
            sockaddr_in a{};
            if (!ResolveHostPort(v.text(), 0, a) || v.text().find(':') != std::string::npos) {
                Log(LogLevel::Warning, "permitted manager \"%s\" does not resolve", v.text().c_str());
                s.anyManagerUnresolved = true;
                continue;
            }
            s.permittedManagers.push_back(a.sin_addr);
        }
    }

    if (Key traps(params.get(), "TrapConfiguration"); traps) {
        for (const auto& community : Subkeys(traps.get())) {
            Key ck(traps.get(), community);
            if (!ck)
                continue;
            auto values = Values(ck.get());
            bool v2c = false;
            for (const auto& v : values) {
                uint32_t n = 0;
                if (v.name == "Version" && v.dword(n))
                    v2c = n == 2;
            }
            for (const auto& v : values) {
                if (!IsText(v))
                    continue;
                TrapDestination d;
                d.community = community;
                d.host = v.text();
                d.v2c = v2c;
                if (!ResolveHostPort(d.host, 162, d.address)) {
                    Log(LogLevel::Warning, "trap destination \"%s\" does not resolve: skipped", d.host.c_str());
                    continue;
                }
                s.trapDestinations.push_back(std::move(d));
            }
        }
    }
    return true;
}

}  // namespace snmpsvc
