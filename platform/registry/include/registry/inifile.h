// Ini-style settings in the registry: one key per program, a subkey per
// section, every value a text (numbers in decimal, booleans as 0 and 1).
#pragma once

#include <registry/winreg.h>

#include <cstdint>
#include <string>

class QV_EXPORT TRegIniFile {
public:
    // Opens (creating when missing) `keyPath` under `root`; when the key
    // cannot be created it is opened for reading, and when it cannot be
    // opened at all every read gives its default.
    explicit TRegIniFile(const std::string& keyPath, HKEY root = HKEY_CURRENT_USER);
    ~TRegIniFile();
    TRegIniFile(const TRegIniFile&) = delete;
    TRegIniFile& operator=(const TRegIniFile&) = delete;

    bool isOpen() const { return key_ != nullptr; }

    // A missing or unreadable value gives `def`.
    std::string ReadString(const std::string& section, const std::string& ident, const std::string& def) const;
    // Decimal text (or "0x" and hexadecimal digits), or a REG_DWORD value;
    // anything else gives `def`.
    int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def) const;
    bool ReadBool(const std::string& section, const std::string& ident, bool def) const;

    // Each answers whether the value was written.
    bool WriteString(const std::string& section, const std::string& ident, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& ident, int32_t value);
    bool WriteBool(const std::string& section, const std::string& ident, bool value);

private:
    HKEY key_ = nullptr;
};
