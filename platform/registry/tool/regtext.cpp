/*
 * Turns registry keys into REGEDIT4 text and parses the key paths the tool accepts. ExportKey
 * opens the starting key inside a read transaction. ExportTree then walks the tree in pre-order
 * with its own stack of open keys. ExportOne and FormatKeyValues write each key's "[path]" block,
 * its private-mark line and one line per value built by FormatValueLine. A name holding NUL, CR or
 * LF cannot be written; the Unwritable mode decides whether the call fails, leaves the name out
 * and records it in `skipped`, or writes it escaped. ErrorText and HiveNote turn error numbers
 * into the text the tool prints.
 */
#include "regtext.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

#include <registry/keyutil.h>

namespace qvregtool {

namespace {

struct Root {
    const char* longName;
    const char* shortName;
    HKEY key;
};

// ParseKeyPath accepts either name of a root, in any case, but always reports the long name:
// "hkcu\Software" gives rootName "HKEY_CURRENT_USER".
const Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
};

// Compares byte by byte after tolower; the unsigned char cast keeps bytes above 0x7F from reaching
// tolower as negative values. Strings of different lengths are never equal.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Puts a backslash before every backslash and double quote, so C:\x becomes "C:\\x" with the
// quotes.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A line of the text form cannot hold NUL, CR or LF. An empty string passes.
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
            // `used` counts the columns of the current line. A comma that takes it past 76 ends
            // the line with a backslash, and the next line starts indented by two. With "@=hex:"
            // (6 columns) each byte adds 3, so the first break comes after the 24th byte's comma,
            // at 78 columns. The last byte has no comma, so the text never ends in a break.
            if (used > 76) {
                out += "\\\n  ";
                used = 2;
            }
        }
    }
    return out;
}

}  // namespace

// Looks only for CR and LF, unlike Writable, which also rejects NUL.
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
    // Refuse and Skip both fail here for the key itself. Only Escape writes such a path;
    // ExportTree screens subkey paths before it gets this far.
    if (!Writable(path) && names != Unwritable::Escape) {
        error = "the key name cannot be written in the REGEDIT4 form: " + path;
        return ERROR_INVALID_DATA;
    }
    out += "[" + EscapeLineBreaks(path) + "]\n";
    BOOL isPrivate = FALSE;
    // The mark line needs all three: the caller asked for it, the query succeeded, and the key is
    // private. A failed query is treated as not private.
    if (showPrivate && QvRegIsKeyPrivate(key, nullptr, &isPrivate) == ERROR_SUCCESS && isPrivate)
        out += std::string(kPrivateMarkLine) + "\n";
    // The result is whatever ForEachValue returns. Under Refuse the callback answers
    // ERROR_INVALID_DATA for the first unwritable value name.
    return qvregistry::ForEachValue(key, [&](const std::string& name, DWORD type, const std::string& data) -> LONG {
        std::string line;
        // FormatValueLine fails only for the name; data it cannot show as a string or dword falls
        // back to hex.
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
            // Escape mode writes the name with \r and \n spelled out, a listing that cannot be
            // imported again.
            FormatValueLine(EscapeLineBreaks(name), type, data, line);
        }
        out += line + "\n";
        return ERROR_SUCCESS;
    });
}

// The head runs up to the first backslash. Trailing backslashes on the rest are dropped, so
// "HKLM\Software\" gives sub "Software", and "HKLM" alone gives an empty sub.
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
    case ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect (a name, the depth of the key or the data is beyond the registry's limits).";
    case ERROR_BAD_PATHNAME: return "The key path is not valid.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_KEY_DELETED: return "The key has been deleted.";
    case ERROR_REGISTRY_CORRUPT: return "The hive file is corrupt or not a hive.";
    case ERROR_REGISTRY_IO_FAILED: return "The hive file could not be read or written.";
    case ERROR_CANTOPEN: return "The hive file could not be opened.";
    case ERROR_CANTWRITE: return "The hive file could not be written: the disk is full.";
    case ERROR_CANTREAD: return "The hive file could not be read.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    // Any code without its own text, for example 1450, prints as "Error 1450.".
    default: return "Error " + std::to_string(err) + ".";
    }
}

bool FormatValueLine(const std::string& name, DWORD type, const std::string& data, std::string& line) {
    if (!Writable(name)) return false;
    line = name.empty() ? "@=" : Quote(name) + "=";
    // A string is written quoted only when its data ends in a NUL and nothing before that NUL is
    // unwritable. The data "abc\0" gives "abc"; data without the final NUL, or with CR or LF
    // inside, goes to the hex branch as hex(1).
    if (type == REG_SZ && !data.empty() && data.back() == '\0' && Writable(data.substr(0, data.size() - 1))) {
        line += Quote(data.substr(0, data.size() - 1));
    } else if (type == REG_DWORD && data.size() == 4) {
        // The data is little-endian: bytes 78 56 34 12 give dword:12345678. The last byte is
        // widened to uint32_t before the shift by 24 so the shift does not overflow int.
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
        // The length of the line so far is passed so the wrap in HexBytes counts the name and the
        // prefix.
        line += HexBytes(data, line.size());
    }
    return true;
}

namespace {

// One key on the way down the exported tree: its open handle, where its
// name ends in the path, whether it lies in a private key, and the index
// of its next subkey.
struct ExportLevel {
    qvregistry::ScopedKey key;
    // Length of the path up to and including this key's name; a child's path is rebuilt by cutting
    // the path back to this length.
    size_t pathLength;
    bool inPrivate;
    // Index of the next subkey to pass to RegEnumKeyExA.
    DWORD next = 0;
};

// The key's "[path]" block; a key below a private key is private with it,
// and only the key that carries the mark shows it. False when the key's
// name cannot be written (it is left out with its tree).
LONG ExportOne(HKEY key, const std::string& path, bool inPrivate, std::string& out, std::string& error,
               std::vector<std::string>& skipped, bool& isPrivate) {
    // The key's own mark is read only outside a private key. A key below one is private without a
    // mark line of its own.
    BOOL marked = FALSE;
    if (!inPrivate) QvRegIsKeyPrivate(key, nullptr, &marked);
    isPrivate = inPrivate || marked;
    LONG e = FormatKeyValues(key, path, out, error, Unwritable::Skip, &skipped, marked != FALSE);
    // A blank line follows every block that was written whole.
    if (!e) out += "\n";
    return e;
}

// The tree in pre-order, without recursion: one level per open key.
LONG ExportTree(qvregistry::ScopedKey top, std::string path, std::string& out, std::string& error,
                std::vector<std::string>& skipped) {
    // The top key is written first. Given A with subkeys B (holding C) and D, the order is A, A\B,
    // A\B\C, A\D.
    bool isPrivate = false;
    LONG e = ExportOne(top.get(), path, false, out, error, skipped, isPrivate);
    std::vector<ExportLevel> levels;
    levels.push_back({std::move(top), path.size(), isPrivate});
    while (!e && !levels.empty()) {
        ExportLevel& at = levels.back();
        char name[QV_REG_MAX_KEY_NAME + 1];
        // The buffer size goes in as the character count; the call returns the name's length
        // without its terminator.
        DWORD cch = sizeof name;
        e = RegEnumKeyExA(at.key.get(), at.next++, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) {
            e = ERROR_SUCCESS;
            levels.pop_back();
            // After a key's last subkey, its level closes and the path shrinks back to the
            // parent's path.
            if (!levels.empty()) path.resize(levels.back().pathLength);
            continue;
        }
        if (e) break;
        const std::string sub(name, cch);
        // Cutting the path back is needed because a skipped sibling's name can still be on it.
        path.resize(at.pathLength);
        path += "\\" + sub;
        // A subkey whose path cannot be written is never opened, so its whole tree is left out.
        if (!Writable(path)) {
            skipped.push_back("the key " + EscapeLineBreaks(path) + " and everything below it");
            continue;
        }
        qvregistry::ScopedKey child(at.key.get(), sub);
        if (!child) {
            e = child.error();
            break;
        }
        e = ExportOne(child.get(), path, at.inPrivate, out, error, skipped, isPrivate);
        // `at` is not used after this push_back, because the push may move the vector's elements.
        // A child is pushed even when ExportOne failed; the loop condition stops the walk on `e`.
        levels.push_back({std::move(child), path.size(), isPrivate});
    }
    return e;
}

}  // namespace

LONG ExportKey(HKEY root, const std::string& rootName, const std::string& sub, std::string& out,
               std::string& error, std::vector<std::string>& skipped) {
    // One snapshot for the whole walk: keys that others delete meanwhile
    // are still there for it. Inside a transaction of the caller, that one.
    const LONG begun = QvRegBeginTransaction(root, FALSE);
    // ERROR_ALREADY_EXISTS means the caller's transaction is already open. The walk runs inside
    // it, and only a transaction begun here is ended here.
    if (begun != ERROR_SUCCESS && begun != ERROR_ALREADY_EXISTS) return begun;
    qvregistry::ScopedKey key(root, sub);
    std::string body;
    // When the key cannot be opened, its error becomes the result.
    LONG e = key.error();
    if (key) e = ExportTree(std::move(key), sub.empty() ? rootName : rootName + "\\" + sub, body, error, skipped);
    if (begun == ERROR_SUCCESS) QvRegEndTransaction(root, FALSE);
    // On failure `out` is left as it was; only a complete export replaces it.
    if (e) return e;
    out = "REGEDIT4\n\n" + body;
    return ERROR_SUCCESS;
}

std::string HiveNote(HKEY key, LONG err) {
    // Only faults of the hive file itself get a note.
    if (err != ERROR_CANTWRITE && err != ERROR_CANTREAD && err != ERROR_CANTOPEN && err != ERROR_REGISTRY_IO_FAILED &&
        err != ERROR_REGISTRY_CORRUPT)
        return {};
    char path[4096];
    DWORD cch = sizeof path;
    // When the file name cannot be found, the note is empty rather than the call failing.
    if (QvRegGetHiveFile(key, path, &cch) != ERROR_SUCCESS) return {};
    return std::string(" (") + path + ")";
}

}  // namespace qvregtool
