// qvreg: query, add, delete, protect, export and import registry keys.
#include "regtext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <registry/keyutil.h>

using namespace qvregtool;

namespace {

// Printed to standard output only for --help, -h or help. The exit codes it lists are the values
// returned by Usage (2) and by Fail and the other error paths (1).
const char kUsage[] =
    "Usage: qvreg COMMAND ARGUMENTS\n"
    "\n"
    "  query KEY [NAME]             list a key's values and subkeys, or print one value's data\n"
    "  add KEY                      create a key (with the keys above it)\n"
    "  add KEY NAME TYPE [DATA...]  add or replace a value\n"
    "  delete KEY NAME              delete a value\n"
    "  delete KEY                   delete a key with everything below it\n"
    "  protect KEY                  mark a key read-only: no one, root included, may change\n"
    "                               its values or subkeys or delete it\n"
    "  unprotect KEY                clear the read-only mark\n"
    "  private KEY                  mark a key of HKLM or HKCR private: it and everything below it\n"
    "                               move to machine-private.db, readable by root and the hive's\n"
    "                               owner only (query and export show the mark)\n"
    "  public KEY                   clear the private mark: the key moves back into the hive\n"
    "  export KEY FILE              write the key tree to FILE in the REGEDIT4 text form (- = stdout)\n"
    "  import FILE                  apply a REGEDIT4 file (- = stdin) as one transaction per hive:\n"
    "                               a bad line, or one the registry refuses, changes nothing\n"
    "  --help                       show this text\n"
    "\n"
    "KEY is a root and a path: HKEY_LOCAL_MACHINE\\Software\\Quorvix (also HKLM, HKCU, HKCR).\n"
    "NAME \"\" is the key's unnamed value.\n"
    "Limits, kept by the registry itself: a key name of 255 characters, a value name of 16383,\n"
    "keys at most 512 levels below their root, value data of at most 64 MiB (67108864 bytes).\n"
    "A full disk: each hive keeps a reserve file of 256 KiB beside it (FILE-reserve); deletes\n"
    "use it up when the disk is full, so a full hive can always be made smaller, and other\n"
    "changes are refused until the reserve can be made again.\n"
    "TYPE and DATA:\n"
    "  REG_SZ, REG_EXPAND_SZ, REG_LINK   one text (stored with its end zero)\n"
    "  REG_MULTI_SZ                      any number of texts\n"
    "  REG_DWORD, REG_DWORD_BIG_ENDIAN   a number, decimal or 0x hexadecimal\n"
    "  REG_QWORD                         a 64-bit number, decimal or 0x hexadecimal\n"
    "  REG_BINARY, REG_NONE, REG_RESOURCE_LIST, REG_FULL_RESOURCE_DESCRIPTOR,\n"
    "  REG_RESOURCE_REQUIREMENTS_LIST    hexadecimal bytes: 01,02,ff or 0102ff (may be empty)\n"
    "The REG_ prefix and letter case of TYPE are optional.\n"
    "\n"
    "Hive files: $QUORVIX_REGISTRY_DIR/machine.db and user.db when set, else\n"
    "/var/lib/quorvix/registry/machine.db and ${XDG_CONFIG_HOME:-~/.config}/quorvix/user.db.\n"
    "\n"
    "Example: qvreg add \"HKLM\\Software\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees\" 1 REG_SZ "
    "\"Software\\Quorvix\\QV-Vendra\\Subtrees\\Demo\"\n"
    "Exit codes: 0 done, 1 the registry refused or a file could not be used, 2 bad command line.\n";

// Every command-line mistake ends here before any registry call: the reason goes to standard error
// and 2 is returned, which callers pass straight back out of main.
int Usage(const std::string& why) {
    std::cerr << "qvreg: " << why << "\n(qvreg --help shows the usage)\n";
    return 2;
}

// Returns 1, the registry-or-file exit code. When a key handle is given, HiveNote's text for that
// key and error is added to the message; plain opens leave it out.
int Fail(const std::string& what, LONG err, HKEY key = nullptr) {
    std::cerr << "qvreg: " << what << ": " << ErrorText(err) << (key ? HiveNote(key, err) : "") << "\n";
    return 1;
}

// One parsed KEY argument: root is the hive handle and rootName its name, both from ParseKeyPath.
// sub is the path below the root and is empty when only a root was given. text is the argument as
// typed, used in messages.
struct KeyArg {
    HKEY root = nullptr;
    std::string rootName, sub, text;
};

// A refusal on a private key, with why it may be refused.
int FailOn(const KeyArg& k, const std::string& what, LONG err) {
    // The longer explanation is given only for ERROR_ACCESS_DENIED on a key that QvRegIsKeyPrivate
    // reports as private. Any other error, a failed lookup or a public key falls back to Fail with
    // the root.
    BOOL isPrivate = FALSE;
    if (err != ERROR_ACCESS_DENIED || QvRegIsKeyPrivate(k.root, k.sub.c_str(), &isPrivate) || !isPrivate)
        return Fail(what, err, k.root);
    std::cerr << "qvreg: " << what << ": " << ErrorText(err) << "\n"
              << "qvreg: " << k.text << " is a private key: only root and the hive's owner may use it, and only "
              << "while machine-private.db beside the hive is the owner's file with mode 0600\n";
    return 1;
}

// text is stored before parsing, so a message can quote the argument even when ParseKeyPath
// refuses it.
bool GetKey(const std::string& text, KeyArg& k) {
    k.text = text;
    return ParseKeyPath(text, k.root, k.rootName, k.sub);
}

// Pairs a type name as the user may write it with the registry type it selects.
struct TypeName {
    const char* name;
    DWORD type;
};
// Two aliases map onto REG_DWORD and REG_QWORD, so the table has more names than types. Each name
// appears once, so ParseType's first match is the only match.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_RESOURCE_LIST", REG_RESOURCE_LIST},
    {"REG_FULL_RESOURCE_DESCRIPTOR", REG_FULL_RESOURCE_DESCRIPTOR},
    {"REG_RESOURCE_REQUIREMENTS_LIST", REG_RESOURCE_REQUIREMENTS_LIST},
    {"REG_QWORD", REG_QWORD},
    {"REG_QWORD_LITTLE_ENDIAN", REG_QWORD},
};

// t is taken by copy so it can be upper-cased in place. The prefix is added only when missing, so
// "dword", "Reg_Dword" and "REG_DWORD" all match. "REG" alone becomes "REG_REG" and is refused.
bool ParseType(std::string t, DWORD& type) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (t.compare(0, 4, "REG_") != 0) t = "REG_" + t;
    for (const TypeName& n : kTypes) {
        if (t == n.name) {
            type = n.type;
            return true;
        }
    }
    return false;
}

// A leading minus is stored in two's complement. For example, "-1" narrow gives v = 1, then 0 - 1,
// masked to 0xFFFFFFFF. Narrow values may run from -0x80000000 to 0xFFFFFFFF, and wide negatives
// down to -2^63.
bool ParseNumber(const std::string& s, bool wide, uint64_t& out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    bool neg = *p == '-';
    if (neg) ++p;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoull would itself accept spaces, a sign or a second minus here, so the first character
    // must already be a digit. This also refuses a bare "0x" or "-".
    if (!*p || !std::isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    // Trailing characters are refused, and so are numbers too large for 64 bits, which strtoull
    // reports through ERANGE.
    if (*end || errno == ERANGE) return false;
    if (!wide && v > (neg ? 0x80000000ull : 0xFFFFFFFFull)) return false;
    if (wide && neg && v > 0x8000000000000000ull) return false;
    out = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (!wide) out &= 0xFFFFFFFFull;
    return true;
}

// Commas and spaces are skipped anywhere, so "01,02,ff", "0102ff" and "01 02 ff" give the same
// three bytes. Empty input gives no bytes and succeeds, while an odd digit count is refused.
bool ParseHex(const std::string& s, std::string& out) {
    out.clear();
    std::string digits;
    for (char c : s) {
        if (c == ',' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return true;
}

// The bytes of a value from the command line; an empty `error` when fine.
bool BuildData(DWORD type, const std::vector<std::string>& args, std::string& data, std::string& error) {
    data.clear();
    // Shared check for the types that take exactly one DATA argument. It sets error so the caller
    // can report it through Usage.
    auto one = [&]() -> bool {
        if (args.size() != 1) {
            error = "this type takes exactly one DATA argument";
            return false;
        }
        return true;
    };
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK:
        if (!one()) return false;
        // The text is stored with one end zero, so "abc" becomes 4 bytes.
        data = args[0] + '\0';
        return true;
    case REG_MULTI_SZ:
        // Each item is followed by a zero and the list by one more. An empty item is refused
        // because its zero would read as the list's end, which is where PrintData stops. With no
        // items, the data is a single zero.
        for (const auto& a : args) {
            if (a.empty()) {
                error = "a REG_MULTI_SZ item cannot be empty";
                return false;
            }
            data += a + '\0';
        }
        data += '\0';
        return true;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
        if (!one()) return false;
        uint64_t v = 0;
        if (!ParseNumber(args[0], type == REG_QWORD, v)) {
            error = "bad number \"" + args[0] + "\" for this type";
            return false;
        }
        // The number is emitted as n bytes, least significant first, except for big-endian. For
        // example, 0x01020304 is stored as 04 03 02 01 for REG_DWORD and as 01 02 03 04 for
        // REG_DWORD_BIG_ENDIAN.
        int n = type == REG_QWORD ? 8 : 4;
        for (int i = 0; i < n; ++i) {
            int shift = type == REG_DWORD_BIG_ENDIAN ? 8 * (n - 1 - i) : 8 * i;
            data += static_cast<char>(v >> shift & 0xff);
        }
        return true;
    }
    // Binary, none, the resource types and any other type all take raw hexadecimal. With no DATA
    // argument the value has no bytes.
    default:
        if (args.size() > 1) {
            error = "this type takes one DATA argument of hexadecimal bytes";
            return false;
        }
        if (!args.empty() && !ParseHex(args[0], data)) {
            error = "bad hexadecimal bytes \"" + args[0] + "\"";
            return false;
        }
        return true;
    }
}

// Returns null on failure, with the registry's code left in err for the caller's message.
HKEY Open(const KeyArg& k, REGSAM sam, LONG& err) {
    HKEY h = nullptr;
    err = RegOpenKeyExA(k.root, k.sub.c_str(), 0, sam, &h);
    return err ? nullptr : h;
}

// Prints one value's data plainly, for scripts.
void PrintData(DWORD type, const std::string& data) {
    // Assembles the first n bytes little-endian. It is called only after the size checks below
    // have matched n.
    auto le = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * i);
        return v;
    };
    // Prints up to the first zero, or the whole data if there is none.
    if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK)) {
        std::cout << data.substr(0, data.find('\0')) << "\n";
    } else if (type == REG_MULTI_SZ) {
        // Stops at the list's closing empty item or at the data's end. A last item without its
        // zero is caught through npos.
        size_t pos = 0;
        while (pos < data.size() && data[pos] != '\0') {
            size_t end = data.find('\0', pos);
            if (end == std::string::npos) end = data.size();
            std::cout << data.substr(pos, end - pos) << "\n";
            pos = end + 1;
        }
    } else if (type == REG_DWORD && data.size() == 4) {
        std::cout << le(4) << "\n";
    } else if (type == REG_DWORD_BIG_ENDIAN && data.size() == 4) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(data[i]);
        std::cout << v << "\n";
    } else if (type == REG_QWORD && data.size() == 8) {
        std::cout << le(8) << "\n";
    } else {
        // Bytes are printed as comma-separated hex pairs, the same form ParseHex accepts.
        std::string out;
        char buf[4];
        for (size_t i = 0; i < data.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(data[i]));
            if (i) out += ',';
            out += buf;
        }
        std::cout << out << "\n";
    }
}

// With NAME, this prints one value's data alone. Without it, it prints the key's formatted values
// followed by each subkey name ending in a backslash.
int Query(const std::vector<std::string>& a) {
    if (a.size() < 1 || a.size() > 2) return Usage("query takes KEY [NAME]");
    KeyArg k;
    if (!GetKey(a[0], k)) return Usage("bad key path \"" + a[0] + "\": it must begin with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER or HKEY_CLASSES_ROOT");
    LONG err = 0;
    HKEY h = Open(k, KEY_READ, err);
    if (!h) return FailOn(k, "cannot open " + k.text, err);
    int rc = 0;
    if (a.size() == 2) {
        DWORD type = 0, size = 0;
        std::string data;
        // The first call passes no buffer, only to learn type and size. The loop resizes and
        // retries while the registry answers ERROR_MORE_DATA, since the value may grow between
        // calls. It leaves with data trimmed to the size actually read, or with any other error.
        err = RegQueryValueExA(h, a[1].c_str(), nullptr, &type, nullptr, &size);
        while (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
            data.resize(size);
            err = RegQueryValueExA(h, a[1].c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
            if (err == ERROR_SUCCESS) {
                data.resize(size);
                break;
            }
        }
        // No handle is passed here, so no hive note is added to this message.
        if (err) rc = Fail("cannot read the value \"" + a[1] + "\" of " + k.text, err);
        else PrintData(type, data);
    } else {
        std::string text, error;
        // The header path is the root name alone when KEY named only a root.
        err = FormatKeyValues(h, k.sub.empty() ? k.rootName : k.rootName + "\\" + k.sub, text, error,
                              Unwritable::Escape, nullptr, true);
        if (err) {
            // FormatKeyValues' own error text is preferred over the generic message. The comma
            // expression prints it and yields 1.
            rc = error.empty() ? Fail("cannot read " + k.text, err) : (std::cerr << "qvreg: " << error << "\n", 1);
        } else {
            std::cout << text;
            qvregistry::ForEachSubkey(h, [](const std::string& name) {
                std::cout << EscapeLineBreaks(name) << "\\\n";
            });
        }
    }
    RegCloseKey(h);
    return rc;
}

// Only one argument (a key) or three or more (a value) are valid, so two arguments are refused.
int Add(const std::vector<std::string>& a) {
    if (a.size() != 1 && a.size() < 3) return Usage("add takes KEY, or KEY NAME TYPE [DATA...]");
    KeyArg k;
    // A root alone cannot be created, so a path below it is required.
    if (!GetKey(a[0], k) || k.sub.empty()) return Usage("bad key path \"" + a[0] + "\": it must be a root and a path below it");
    // Nothing could list, export or import such a name again.
    if (HasLineBreak(k.sub)) return Usage("a key name cannot hold a line break");
    // The line-break check applies to value names too, for the same reason as key names.
    if (a.size() >= 3 && HasLineBreak(a[1])) return Usage("a value name cannot hold a line break");
    DWORD type = 0;
    std::string data;
    if (a.size() >= 3) {
        if (!ParseType(a[2], type)) return Usage("unknown type \"" + a[2] + "\"");
        std::string error;
        // DATA starts at the fourth argument. Type and data are both checked before the registry
        // is touched, so a bad argument changes nothing.
        if (!BuildData(type, {a.begin() + 3, a.end()}, data, error)) return Usage(error);
    }
    if (a.size() >= 3) {
        // The key and its value together, or neither.
        LONG err = qvregistry::SetValueCreatingKey(k.root, k.sub.c_str(), a[1].c_str(), type,
                                                   reinterpret_cast<const BYTE*>(data.data()),
                                                   static_cast<DWORD>(data.size()));
        return err ? Fail("cannot set the value \"" + a[1] + "\" of " + k.text, err, k.root) : 0;
    }
    HKEY h = nullptr;
    // Reached only for the key-only form; the handle is closed at once.
    LONG err = RegCreateKeyExA(k.root, k.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &h, nullptr);
    if (err) return Fail("cannot create " + k.text, err, k.root);
    RegCloseKey(h);
    return 0;
}

// Deletes one value when NAME is given; otherwise it deletes the key with everything below it.
int Delete(const std::vector<std::string>& a) {
    if (a.size() < 1 || a.size() > 2) return Usage("delete takes KEY [NAME]");
    KeyArg k;
    if (!GetKey(a[0], k) || k.sub.empty()) return Usage("bad key path \"" + a[0] + "\": it must be a root and a path below it");
    if (a.size() == 2) {
        LONG err = 0;
        // Deleting a value needs only KEY_SET_VALUE on the key.
        HKEY h = Open(k, KEY_SET_VALUE, err);
        if (!h) return Fail("cannot open " + k.text, err);
        err = RegDeleteValueA(h, a[1].c_str());
        // The open key handle, not the root, is passed for the hive note.
        const int rc = err ? Fail("cannot delete the value \"" + a[1] + "\" of " + k.text, err, h) : 0;
        RegCloseKey(h);
        return rc;
    }
    // A root alone was refused above, so a whole hive can never be deleted here.
    LONG err = qvregistry::DeleteTree(k.root, k.sub);
    return err ? Fail("cannot delete " + k.text, err, k.root) : 0;
}

int Protect(const std::vector<std::string>& a, bool on) {
    if (a.size() != 1) return Usage(std::string(on ? "protect" : "unprotect") + " takes KEY");
    KeyArg k;
    if (!GetKey(a[0], k) || k.sub.empty()) return Usage("bad key path \"" + a[0] + "\": it must be a root and a path below it");
    // Failures are reported without a hive note.
    LONG err = QvRegSetKeyReadOnly(k.root, k.sub.c_str(), on ? TRUE : FALSE);
    return err ? Fail(std::string("cannot ") + (on ? "protect " : "unprotect ") + k.text, err) : 0;
}

int MarkPrivate(const std::vector<std::string>& a, bool on) {
    if (a.size() != 1) return Usage(std::string(on ? "private" : "public") + " takes KEY");
    KeyArg k;
    if (!GetKey(a[0], k) || k.sub.empty()) return Usage("bad key path \"" + a[0] + "\": it must be a root and a path below it");
    // HKCU is refused before any registry call, with exit code 2.
    if (k.root == HKEY_CURRENT_USER)
        return Usage("keys of HKEY_CURRENT_USER cannot be marked: the user hive is readable by its user alone");
    LONG err = QvRegSetKeyPrivate(k.root, k.sub.c_str(), on ? TRUE : FALSE);
    // When clearing the mark, ERROR_INVALID_PARAMETER is explained as a key that lies inside a
    // private key. Every other error goes to FailOn.
    if (err == ERROR_INVALID_PARAMETER && !on) {
        std::cerr << "qvreg: cannot make " << k.text << " public: it lies inside a private key; make that key public\n";
        return 1;
    }
    return err ? FailOn(k, std::string("cannot make ") + k.text + (on ? " private" : " public"), err) : 0;
}

// A root alone may be exported, unlike the commands that change keys.
int Export(const std::vector<std::string>& a) {
    if (a.size() != 2) return Usage("export takes KEY FILE");
    KeyArg k;
    if (!GetKey(a[0], k)) return Usage("bad key path \"" + a[0] + "\"");
    std::string text, error;
    std::vector<std::string> skipped;
    LONG err = ExportKey(k.root, k.rootName, k.sub, text, error, skipped);
    if (err) {
        if (!error.empty()) {
            std::cerr << "qvreg: " << error << "\n";
            return 1;
        }
        return Fail("cannot export " + k.text, err, k.root);
    }
    // Names left out are reported, but the export still succeeds with exit code 0.
    for (const std::string& s : skipped)
        std::cerr << "qvreg: skipped " << s << ": a name with a line break cannot be written in the REGEDIT4 form\n";
    if (a[1] == "-") {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    // Binary mode and truncation keep the file byte-for-byte equal to text.
    std::ofstream out(a[1], std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // The flush makes write errors show up here rather than unseen at close.
    if (!out || !out.flush()) {
        std::cerr << "qvreg: cannot write " << a[1] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}

// The whole stream, read in blocks so that the text is held once.
std::string ReadAll(std::istream& in) {
    std::string text;
    // Each full block is appended, then the last short one: read fails on a short read but gcount
    // still counts its bytes. At end of stream the loop stops with gcount 0.
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0) text.append(block, static_cast<size_t>(in.gcount()));
    return text;
}

int Import(const std::vector<std::string>& a) {
    if (a.size() != 1) return Usage("import takes FILE");
    std::string text;
    if (a[0] == "-") {
        text = ReadAll(std::cin);
    } else {
        std::ifstream in(a[0], std::ios::binary);
        if (!in) {
            std::cerr << "qvreg: cannot read " << a[0] << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        text = ReadAll(in);
    }
    std::string error;
    // All parsing and applying is done by ImportText. On failure only its error text is shown,
    // after the file name or "standard input".
    if (!ImportText(text, error)) {
        std::cerr << "qvreg: " << (a[0] == "-" ? "standard input" : a[0]) << ": " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, then the command itself is removed, so each handler sees only
    // its own arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command given");
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (cmd == "query") return Query(args);
    if (cmd == "add") return Add(args);
    if (cmd == "delete") return Delete(args);
    if (cmd == "protect") return Protect(args, true);
    if (cmd == "unprotect") return Protect(args, false);
    if (cmd == "private") return MarkPrivate(args, true);
    if (cmd == "public") return MarkPrivate(args, false);
    if (cmd == "export") return Export(args);
    if (cmd == "import") return Import(args);
    // Any command not matched above is a command-line error, exit code 2.
    return Usage("unknown command \"" + cmd + "\"");
}
