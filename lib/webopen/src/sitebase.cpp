// The site base setting and the check that keeps it an ordinary web address.
#include "webopen.h"

#include <registry/winreg.h>

#include <stdio.h>
#include <strings.h>

#include <string_view>

namespace {

constexpr const char* kSettingsKey = "Software\\Quorvix\\UrlKick";
constexpr const char* kSiteBaseValue = "SiteBase";
constexpr const char* kDefaultSiteBase = "https://quorvix.example.org/";
constexpr size_t kMaxSiteBase = 2000;

// The setting's text; nothing when it is missing, unreadable or not REG_SZ.
std::optional<std::string> ReadSetting() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::string> text;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, kSiteBaseValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        std::string data(size, '\0');
        if (RegQueryValueExA(key, kSiteBaseValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            data.resize(size);
            text = data.substr(0, data.find('\0'));
        }
    }
    RegCloseKey(key);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether `base` is an http or https address of a host, with nothing that
// could make it more than one plain argument or lead elsewhere: no user
// part, query, fragment, blank, control or non-ASCII character.
bool IsSiteAddress(std::string_view base) {
    if (base.size() > kMaxSiteBase) return false;
    for (unsigned char c : base)
        if (c <= ' ' || c >= 0x7F || c == '?' || c == '#') return false;
    size_t schemeEnd = StartsWithNoCase(base, "http://") ? 7 : StartsWithNoCase(base, "https://") ? 8 : 0;
    if (schemeEnd == 0) return false;
    std::string_view authority = base.substr(schemeEnd, base.find('/', schemeEnd) - schemeEnd);
    return !authority.empty() && authority.front() != ':' && authority.find('@') == std::string_view::npos;
}

// The value as it may be shown on a terminal: bytes that are not printable
// ASCII as \xNN, and no more than the longest usable base.
std::string Printable(std::string_view value) {
    std::string out;
    for (unsigned char c : value.substr(0, kMaxSiteBase)) {
        if (c >= ' ' && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (value.size() > kMaxSiteBase) out += "...";
    return out;
}

}  // namespace

std::optional<std::string> ConfiguredSiteBase() {
    std::string base = ReadSetting().value_or(kDefaultSiteBase);
    if (!IsSiteAddress(base)) {
        // Not the browser warning: it would invite visiting the bad address.
        fprintf(stderr,
                "urlkick: no page opened: the value %s of HKEY_LOCAL_MACHINE\\%s is not an http or "
                "https site address: \"%s\"\n",
                kSiteBaseValue, kSettingsKey, Printable(base).c_str());
        return std::nullopt;
    }
    if (base.back() != '/') base += '/';
    return base;
}
