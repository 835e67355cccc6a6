#include "regtext.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <registry/keyutil.h>

namespace qvregtool {

namespace {

struct Root {
    const char* longName;
    const char* shortName;
    HKEY key;
};

const Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
};

bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

struct KeyCloser {
    void operator()(HKEY k) const {
        if (k) RegCloseKey(k);
    }
};
using KeyPtr = std::unique_ptr<HKEY__, KeyCloser>;

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool Writable(const std::string& s) {
    for (char c : s) {
        if (c == '\0' || c == '\r' || c == '\n') return false;
    }
    return true;
}

// Hex bytes as "01,02,..." wrapped like the files Windows writes; `used`
// is the length of the line before the bytes.
std::string HexBytes(const std::string& data, size_t used) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
        out += buf;
        used += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++used;
            if (used > 76) {
                out += "\\\n  ";
                used = 2;
            }
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// A quoted text starting at s[pos] ('"'); on success pos is after the
// closing quote.
bool ParseQuoted(const std::string& s, size_t& pos, std::string& out, std::string& error) {
    out.clear();
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"') return true;
        if (c == '\\') {
            if (pos >= s.size()) break;
            char n = s[pos++];
            if (n != '\\' && n != '"') {
                error = std::string("unknown escape \\") + n + " in a quoted text";
                return false;
            }
            out += n;
        } else {
            out += c;
        }
    }
    error = "quoted text without its closing quote";
    return false;
}

}  // namespace

bool HasLineBreak(const std::string& name) {
    return name.find_first_of("\r\n") != std::string::npos;
}

std::string EscapeLineBreaks(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

LONG FormatKeyValues(HKEY key, const std::string& path, std::string& out, std::string& error, Unwritable names,
                     std::vector<std::string>* skipped, bool showPrivate) {
    if (!Writable(path) && names != Unwritable::Escape) {
        error = "the key name cannot be written in the REGEDIT4 form: " + path;
        return ERROR_INVALID_DATA;
    }
    out += "[" + EscapeLineBreaks(path) + "]\n";
    BOOL isPrivate = FALSE;
    if (showPrivate && QvRegIsKeyPrivate(key, nullptr, &isPrivate) == ERROR_SUCCESS && isPrivate)
        out += std::string(kPrivateMarkLine) + "\n";
    return qvregistry::ForEachValue(key, [&](const std::string& name, DWORD type, const std::string& data) -> LONG {
        std::string line;
        if (!FormatValueLine(name, type, data, line)) {
            const std::string what = path + " \"" + EscapeLineBreaks(name) + "\"";
            if (names == Unwritable::Refuse) {
                error = "the value name cannot be written in the REGEDIT4 form: " + what;
                return ERROR_INVALID_DATA;
            }
            if (names == Unwritable::Skip) {
                if (skipped) skipped->push_back("the value " + what);
                return ERROR_SUCCESS;
            }
            FormatValueLine(EscapeLineBreaks(name), type, data, line);
        }
        out += line + "\n";
        return ERROR_SUCCESS;
    });
}

namespace {

// Keys below a private key are private with it: only the key that carries
// the mark shows it.
LONG ExportTree(HKEY key, const std::string& path, std::string& out, std::string& error,
                std::vector<std::string>& skipped, bool inPrivate) {
    if (!Writable(path)) {
        skipped.push_back("the key " + EscapeLineBreaks(path) + " and everything below it");
        return ERROR_SUCCESS;
    }
    BOOL isPrivate = FALSE;
    if (!inPrivate) QvRegIsKeyPrivate(key, nullptr, &isPrivate);
    LONG e = FormatKeyValues(key, path, out, error, Unwritable::Skip, &skipped, isPrivate != FALSE);
    if (e) return e;
    out += "\n";
    return qvregistry::ForEachSubkey(key, [&](const std::string& sub) -> LONG {
        const qvregistry::ScopedKey child(key, sub);
        if (child.error() == ERROR_FILE_NOT_FOUND || child.error() == ERROR_KEY_DELETED)
            return ERROR_SUCCESS;   // gone meanwhile
        if (!child) return child.error();
        return ExportTree(child.get(), path + "\\" + sub, out, error, skipped, inPrivate || isPrivate);
    });
}

struct Entry {
    int line = 0;
    bool isKey = false;
    bool remove = false;
    bool makePrivate = false;   // key entries: the mark line followed
    HKEY root = nullptr;
    std::string sub;      // key entries
    std::string name;     // value entries
    DWORD type = 0;
    std::string data;
};

}  // namespace

bool ParseKeyPath(const std::string& text, HKEY& root, std::string& rootName, std::string& sub) {
    std::string head = text, rest;
    auto bs = text.find('\\');
    if (bs != std::string::npos) {
        head = text.substr(0, bs);
        rest = text.substr(bs + 1);
    }
    for (const Root& r : kRoots) {
        if (EqualNoCase(head, r.longName) || EqualNoCase(head, r.shortName)) {
            root = r.key;
            rootName = r.longName;
            while (!rest.empty() && rest.back() == '\\') rest.pop_back();
            sub = rest;
            return true;
        }
    }
    return false;
}

std::string ErrorText(LONG err) {
    switch (err) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The key or value does not exist.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough memory.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect (a name may be too long).";
    case ERROR_BAD_PATHNAME: return "The key path is not valid.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_KEY_DELETED: return "The key has been deleted.";
    case ERROR_REGISTRY_CORRUPT: return "The hive file is corrupt or not a hive.";
    case ERROR_REGISTRY_IO_FAILED: return "The hive file could not be read or written.";
    case ERROR_CANTOPEN: return "The hive file could not be opened.";
    case ERROR_CANTWRITE: return "The hive file could not be written.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    default: return "Error " + std::to_string(err) + ".";
    }
}

bool FormatValueLine(const std::string& name, DWORD type, const std::string& data, std::string& line) {
    if (!Writable(name)) return false;
    line = name.empty() ? "@=" : Quote(name) + "=";
    if (type == REG_SZ && !data.empty() && data.back() == '\0' && Writable(data.substr(0, data.size() - 1))) {
        line += Quote(data.substr(0, data.size() - 1));
    } else if (type == REG_DWORD && data.size() == 4) {
        uint32_t v = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                     static_cast<uint8_t>(data[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", v);
        line += buf;
    } else {
        char buf[24];
        if (type == REG_BINARY) std::snprintf(buf, sizeof buf, "hex:");
        else std::snprintf(buf, sizeof buf, "hex(%x):", type);
        line += buf;
        line += HexBytes(data, line.size());
    }
    return true;
}

namespace {

// 1 to `maxDigits` hexadecimal digits into `v`.
bool ParseHexNumber(const std::string& digits, size_t maxDigits, uint32_t& v) {
    if (digits.empty() || digits.size() > maxDigits) return false;
    v = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// "text" as a REG_SZ with its terminating NUL.
bool ParseTextData(const std::string& text, DWORD& type, std::string& data, std::string& error) {
    size_t pos = 0;
    if (!ParseQuoted(text, pos, data, error)) return false;
    if (!Trim(text.substr(pos)).empty()) {
        error = "text after the closing quote";
        return false;
    }
    data += '\0';
    type = REG_SZ;
    return true;
}

// The digits after "dword:" as a little-endian REG_DWORD.
bool ParseDwordData(const std::string& digits, DWORD& type, std::string& data, std::string& error) {
    uint32_t v = 0;
    if (!ParseHexNumber(Trim(digits), 8, v)) {
        error = "dword: needs 1 to 8 hexadecimal digits";
        return false;
    }
    for (int i = 0; i < 4; ++i) data += static_cast<char>(v >> (8 * i) & 0xff);
    type = REG_DWORD;
    return true;
}

// "hex:" or "hex(type):": the type, and the byte list after the colon.
bool ParseHexPrefix(const std::string& text, DWORD& type, std::string& bytes, std::string& error) {
    if (text.compare(0, 4, "hex:") == 0) {
        type = REG_BINARY;
        bytes = text.substr(4);
        return true;
    }
    auto close = text.find("):", 4);
    uint32_t v = 0;
    if (close == std::string::npos || !ParseHexNumber(text.substr(4, close - 4), 8, v)) {
        error = "hex(type): needs a hexadecimal type number";
        return false;
    }
    type = v;
    bytes = text.substr(close + 2);
    return true;
}

// Bytes as two hexadecimal digits each, separated by commas. One pass:
// the list is trimmed, so a comma is the last thing in it exactly when
// nothing follows it.
bool ParseHexBytes(const std::string& list, std::string& data, std::string& error) {
    const std::string bytes = Trim(list);
    const size_t n = bytes.size();
    auto skipBlanks = [&](size_t& i) {
        while (i < n && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    };
    data.reserve(n / 3 + 1);
    size_t i = 0;
    while (i < n) {
        skipBlanks(i);
        if (i + 1 >= n) {
            error = "a byte needs two hexadecimal digits";
            return false;
        }
        int hi = HexDigit(bytes[i]), lo = HexDigit(bytes[i + 1]);
        if (hi < 0 || lo < 0) {
            error = "bad hexadecimal byte \"" + bytes.substr(i, 2) + "\"";
            return false;
        }
        data += static_cast<char>(hi << 4 | lo);
        i += 2;
        skipBlanks(i);
        if (i == n) break;
        if (bytes[i] != ',') {
            error = "bytes must be separated by commas";
            return false;
        }
        if (++i == n) {
            error = "a comma without a byte after it";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseValueData(const std::string& textIn, DWORD& type, std::string& data, std::string& error) {
    const std::string text = Trim(textIn);
    data.clear();
    if (!text.empty() && text[0] == '"') return ParseTextData(text, type, data, error);
    if (text.compare(0, 6, "dword:") == 0) return ParseDwordData(text.substr(6), type, data, error);
    if (text.compare(0, 4, "hex:") != 0 && text.compare(0, 4, "hex(") != 0) {
        error = "the data must be a quoted text, dword:, hex: or hex(type):";
        return false;
    }
    std::string bytes;
    return ParseHexPrefix(text, type, bytes, error) && ParseHexBytes(bytes, data, error);
}

LONG ExportKey(HKEY root, const std::string& rootName, const std::string& sub, std::string& out,
               std::string& error, std::vector<std::string>& skipped) {
    HKEY k = nullptr;
    LONG e = RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &k);
    if (e) return e;
    KeyPtr key(k);
    std::string body;
    e = ExportTree(k, sub.empty() ? rootName : rootName + "\\" + sub, body, error, skipped, false);
    if (e) return e;
    out = "REGEDIT4\n\n" + body;
    return ERROR_SUCCESS;
}

namespace {

// The text's lines without their line ends (and without a leading BOM).
std::vector<std::string> SplitLines(const std::string& textIn) {
    std::string text = textIn;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A "[path]" or "[-path]" line; `why` says what is wrong with it.
bool ParseKeyLine(const std::string& line, Entry& e, std::string& why) {
    auto close = line.rfind(']');
    if (close == std::string::npos || !Trim(line.substr(close + 1)).empty()) {
        why = "a key line must end with ]";
        return false;
    }
    e.isKey = true;
    std::string path = line.substr(1, close - 1);
    if (!path.empty() && path[0] == '-') {
        e.remove = true;
        path.erase(0, 1);
    }
    std::string rootName;
    if (!ParseKeyPath(path, e.root, rootName, e.sub)) why = "unknown root key in [" + path + "]";
    else if (HasLineBreak(e.sub)) why = "a key name cannot hold a line break";
    else if (e.sub.empty() && e.remove) why = "a root key cannot be deleted";
    return why.empty();
}

// A "name"=data or @=data line; hex data may go on over the following
// lines that end with a backslash, and `i` then moves past them.
bool ParseValueLine(const std::vector<std::string>& lines, size_t& i, const std::string& line, Entry& e,
                    std::string& why) {
    size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        if (!ParseQuoted(line, pos, e.name, why)) return false;
        if (HasLineBreak(e.name)) {
            why = "a value name cannot hold a line break";
            return false;
        }
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') {
        why = "expected = after the value name";
        return false;
    }
    std::string data = Trim(line.substr(pos + 1));
    if (data == "-") {
        e.remove = true;
        return true;
    }
    if (data.compare(0, 3, "hex") == 0) {
        while (!data.empty() && data.back() == '\\') {
            data.pop_back();
            if (++i >= lines.size()) {
                why = "the hex data goes on past the end of the file";
                return false;
            }
            data += Trim(lines[i]);
        }
    }
    return ParseValueData(data, e.type, e.data, why);
}

// Checks every line and gathers what it asks for; nothing is changed yet.
bool ParseEntries(const std::vector<std::string>& lines, std::vector<Entry>& entries, std::string& error) {
    bool header = false, haveKey = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i + 1);
        const std::string line = Trim(lines[i]);
        if (line == kPrivateMarkLine && !entries.empty() && entries.back().isKey && !entries.back().remove) {
            // Before the key's first value line.
            entries.back().makePrivate = true;
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        std::string why;
        Entry e;
        e.line = lineNo;
        if (!header) {
            if (line == "REGEDIT4") header = true;
            else why = "not a REGEDIT4 file (the first line must be REGEDIT4)";
        } else if (line[0] == '[') {
            if (ParseKeyLine(line, e, why)) {
                entries.push_back(e);
                haveKey = true;
            }
        } else if (line[0] != '"' && line[0] != '@') {
            why = "expected [key], \"name\"=data or @=data";
        } else if (!haveKey) {
            why = "a value before the first [key]";
        } else if (ParseValueLine(lines, i, line, e, why)) {
            entries.push_back(e);
        }
        if (!why.empty()) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    if (!header) {
        error = "not a REGEDIT4 file (it is empty)";
        return false;
    }
    return true;
}

// Makes the changes the entries ask for, in order; stops at the first
// that fails.
bool ApplyEntries(const std::vector<Entry>& entries, std::string& error) {
    HKEY current = nullptr;
    KeyPtr holder;
    for (const Entry& e : entries) {
        auto fail = [&](LONG err, const std::string& what) {
            error = "line " + std::to_string(e.line) + ": " + what + ": " + ErrorText(err);
            return false;
        };
        if (e.isKey) {
            holder.reset();
            current = nullptr;
            if (e.remove) {
                LONG err = qvregistry::DeleteTree(e.root, e.sub);
                if (err && err != ERROR_FILE_NOT_FOUND) return fail(err, "cannot delete the key");
                continue;
            }
            HKEY k = nullptr;
            LONG err = RegCreateKeyExA(e.root, e.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                       nullptr, &k, nullptr);
            if (err) return fail(err, "cannot create the key");
            holder.reset(k);
            current = k;
            if (e.makePrivate && (err = QvRegSetKeyPrivate(k, nullptr, TRUE)) != ERROR_SUCCESS)
                return fail(err, "cannot make the key private");
            continue;
        }
        if (!current) continue;   // values of a deleted key
        LONG err = e.remove ? RegDeleteValueA(current, e.name.c_str())
                            : RegSetValueExA(current, e.name.c_str(), 0, e.type,
                                             reinterpret_cast<const BYTE*>(e.data.data()),
                                             static_cast<DWORD>(e.data.size()));
        if (e.remove && err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
        if (err) return fail(err, e.remove ? "cannot delete the value" : "cannot set the value");
    }
    return true;
}

}  // namespace

bool ImportText(const std::string& text, std::string& error) {
    std::vector<Entry> entries;
    return ParseEntries(SplitLines(text), entries, error) && ApplyEntries(entries, error);
}

}  // namespace qvregtool
