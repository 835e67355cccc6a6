/*
 * Maps INI-style section and ident reads and writes onto a registry key: each section is a subkey
 * of the key opened at construction, and an empty section means that key itself. Each ident is a
 * value. Every read falls back to the caller's default when the key, section or value is missing
 * or its type does not fit. Integers and booleans are written as decimal text. They are read back
 * from REG_DWORD data or from decimal or 0x-prefixed hex text.
 */
#include <registry/inifile.h>
#include <registry/keyutil.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

TRegIniFile::TRegIniFile(const std::string& keyPath, HKEY root) {
    // Tries full access first, creating the key if it is missing. If that fails it opens the key
    // read-only. If both fail, key_ is null, so every read returns its default and every write
    // returns false.
    if (RegCreateKeyExA(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr) != ERROR_SUCCESS) {
        if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
}

TRegIniFile::~TRegIniFile() {
    if (key_) RegCloseKey(key_);
}

namespace {

// Reads one value of a section; false when it is not there.
bool ReadRaw(HKEY key, const std::string& section, const std::string& ident, DWORD& type, std::string& data) {
    if (!key) return false;
    qvregistry::ScopedKey sub;
    // With an empty section the value is read straight from key; no subkey is opened.
    if (!section.empty()) {
        sub = qvregistry::ScopedKey(key, section, KEY_QUERY_VALUE);
        if (!sub) return false;
    }
    std::vector<BYTE> bytes;
    if (!qvregistry::QueryValue(sub ? sub.get() : key, ident.c_str(), type, bytes)) return false;
    data.assign(bytes.begin(), bytes.end());
    return true;
}

std::string TextOf(const std::string& data) {
    // Text ends at the first NUL, which drops a stored terminator and anything after it.
    auto nul = data.find('\0');
    return nul == std::string::npos ? data : data.substr(0, nul);
}

bool ParseInt(const std::string& text, int32_t& out) {
    const char* s = text.c_str();
    bool neg = false;
    // At most one sign is taken, and neg is true only for '-'.
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    // Text with no digits, such as "-" or "0x", fails instead of reading as zero.
    if (!*s) return false;
    // Checking every character first rejects spaces and trailing text that strtoull would skip or
    // stop at.
    for (const char* p = s; *p; ++p) {
        bool ok = base == 10 ? (*p >= '0' && *p <= '9')
                             : ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'));
        if (!ok) return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(s, nullptr, base);
    if (errno == ERANGE) return false;
    if (base == 16) {
        // Hexadecimal text names the 32-bit pattern, as 0xFFFFFFFF for -1.
        if (v > 0xFFFFFFFFull) return false;
        uint32_t u = static_cast<uint32_t>(v);
        // Example: "0xFFFFFFFF" gives u = 4294967295, stored as -1; "-0x1" gives 0u - 1 =
        // 0xFFFFFFFF, also -1.
        out = static_cast<int32_t>(neg ? 0u - u : u);
        return true;
    }
    // The negative bound is one larger, so "-2147483648" passes and becomes INT32_MIN through the
    // long long negation.
    if (neg ? v > 2147483648ull : v > 2147483647ull) return false;
    out = neg ? static_cast<int32_t>(-static_cast<long long>(v)) : static_cast<int32_t>(v);
    return true;
}

}  // namespace

std::string TRegIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& def) const {
    DWORD type = 0;
    std::string data;
    if (!ReadRaw(key_, section, ident, type, data) || !qvregistry::IsTextType(type)) return def;
    return TextOf(data);
}

int32_t TRegIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def) const {
    DWORD type = 0;
    std::string data;
    if (!ReadRaw(key_, section, ident, type, data)) return def;
    if (type == REG_DWORD && data.size() == 4) {
        // The four bytes are read little-endian: 01 00 00 00 gives 1, and FF FF FF FF gives -1.
        uint32_t v = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                     static_cast<uint8_t>(data[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
        return static_cast<int32_t>(v);
    }
    int32_t v = 0;
    if (!qvregistry::IsTextType(type) || !ParseInt(TextOf(data), v)) return def;
    return v;
}

bool TRegIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) const {
    // Any nonzero integer reads as true; a missing value or unparsable text yields def.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

bool TRegIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
    if (!key_) return false;
    // Cutting at the first NUL makes size count exactly one terminator: "ab" is stored as 3 bytes.
    const std::string text = TextOf(value);
    const BYTE* data = reinterpret_cast<const BYTE*>(text.c_str());
    const DWORD size = static_cast<DWORD>(text.size() + 1);
    const LONG e = section.empty() ? RegSetValueExA(key_, ident.c_str(), 0, REG_SZ, data, size)
                                   : qvregistry::SetValueCreatingKey(key_, section.c_str(), ident.c_str(), REG_SZ,
                                                                     data, size);
    return e == ERROR_SUCCESS;
}

bool TRegIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
    return WriteString(section, ident, std::to_string(value));
}

bool TRegIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
    return WriteString(section, ident, value ? "1" : "0");
}
