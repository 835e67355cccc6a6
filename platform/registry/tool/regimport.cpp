// Import of the registry's text form: every line is checked first, against
// the registry's limits too; then the text is applied in one write
// transaction per hive, so that a refused line leaves every hive as it was.
#include "regtext.h"

#include <registry/keyutil.h>

#include <functional>
#include <future>
#include <string_view>
#include <thread>

namespace qvregtool {

namespace {

struct Entry {
    int line = 0;
    bool isKey = false;
    bool remove = false;
    bool makePrivate = false;   // key entries: the mark line followed
    HKEY root = nullptr;
    std::string sub;    // key entries
    std::string name;   // value entries
    DWORD type = 0;
    std::string data;
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text's lines without their line ends (and without a leading BOM),
// one at a time, as views into the text.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
    }
    bool next(std::string_view& line) {
        if (done_) return false;
        size_t nl = text_.find('\n', pos_);
        done_ = nl == std::string_view::npos;
        line = text_.substr(pos_, done_ ? std::string_view::npos : nl - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = done_ ? text_.size() : nl + 1;
        ++number_;
        return true;
    }
    int number() const { return number_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
    int number_ = 0;
    bool done_ = false;
};

// A quoted text starting at s[pos] ('"'); on success pos is after the
// closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out, std::string& error) {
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

const std::string kTooMuchData =
    "the data is longer than the registry's limit of " + std::to_string(QV_REG_MAX_VALUE_SIZE) + " bytes";

// Bytes as two hexadecimal digits each, separated by commas, fed in the
// pieces that continued lines give: the list is what they make joined.
class HexBytes {
public:
    explicit HexBytes(std::string& data) : data_(data) {}

    bool feed(std::string_view piece, std::string& error) {
        for (char c : piece) {
            if (!step(c, error)) return false;
        }
        return true;
    }
    bool finish(std::string& error) {
        if (state_ == State::High) error = "a byte needs two hexadecimal digits";
        else if (state_ == State::Comma) error = "a comma without a byte after it";
        return error.empty();
    }

private:
    enum class State { Start, Comma, High, Byte };

    bool step(char c, std::string& error) {
        const bool blank = c == ' ' || c == '\t';
        switch (state_) {
        case State::Start:
        case State::Comma:
            if (blank) return true;
            if (HexDigit(c) < 0) {
                error = std::string("bad hexadecimal byte \"") + c + "\"";
                return false;
            }
            high_ = c;
            state_ = State::High;
            return true;
        case State::High:
            if (HexDigit(c) < 0) {
                error = std::string("bad hexadecimal byte \"") + high_ + c + "\"";
                return false;
            }
            if (data_.size() >= QV_REG_MAX_VALUE_SIZE) {
                error = kTooMuchData;
                return false;
            }
            data_ += static_cast<char>(HexDigit(high_) << 4 | HexDigit(c));
            state_ = State::Byte;
            return true;
        case State::Byte:
            if (blank) return true;
            if (c != ',') {
                error = "bytes must be separated by commas";
                return false;
            }
            state_ = State::Comma;
            return true;
        }
        return false;
    }

    std::string& data_;
    State state_ = State::Start;
    char high_ = 0;
};

// 1 to `maxDigits` hexadecimal digits into `v`.
bool ParseHexNumber(std::string_view digits, size_t maxDigits, uint32_t& v) {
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
bool ParseTextData(std::string_view text, Entry& e, std::string& error) {
    size_t pos = 0;
    if (!ParseQuoted(text, pos, e.data, error)) return false;
    if (!Trim(text.substr(pos)).empty()) {
        error = "text after the closing quote";
        return false;
    }
    if (e.data.size() >= QV_REG_MAX_VALUE_SIZE) {
        error = kTooMuchData;
        return false;
    }
    e.data += '\0';
    e.type = REG_SZ;
    return true;
}

// The digits after "dword:" as a little-endian REG_DWORD.
bool ParseDwordData(std::string_view digits, Entry& e, std::string& error) {
    uint32_t v = 0;
    if (!ParseHexNumber(Trim(digits), 8, v)) {
        error = "dword: needs 1 to 8 hexadecimal digits";
        return false;
    }
    for (int i = 0; i < 4; ++i) e.data += static_cast<char>(v >> (8 * i) & 0xff);
    e.type = REG_DWORD;
    return true;
}

// "hex:" or "hex(type):": the type, and where the byte list begins.
bool ParseHexPrefix(std::string_view text, Entry& e, size_t& bytesAt, std::string& error) {
    if (text.substr(0, 4) == "hex:") {
        e.type = REG_BINARY;
        bytesAt = 4;
        return true;
    }
    auto close = text.find("):", 4);
    uint32_t v = 0;
    if (text.substr(0, 4) != "hex(" || close == std::string_view::npos ||
        !ParseHexNumber(text.substr(4, close - 4), 8, v)) {
        error = "hex(type): needs a hexadecimal type number";
        return false;
    }
    e.type = v;
    bytesAt = close + 2;
    return true;
}

// Hex data, going on over the following lines while a piece ends with a
// backslash.
bool ParseHexData(Lines& lines, std::string_view data, Entry& e, std::string& error) {
    size_t bytesAt = 0;
    if (!ParseHexPrefix(data, e, bytesAt, error)) return false;
    HexBytes bytes(e.data);
    std::string_view piece = data.substr(bytesAt);
    while (!piece.empty() && piece.back() == '\\') {
        piece.remove_suffix(1);
        if (!bytes.feed(piece, error)) return false;
        std::string_view next;
        if (!lines.next(next)) {
            error = "the hex data goes on past the end of the file";
            return false;
        }
        piece = Trim(next);
    }
    return bytes.feed(piece, error) && bytes.finish(error);
}

bool ParseValueData(Lines& lines, std::string_view text, Entry& e, std::string& error) {
    text = Trim(text);
    e.data.clear();
    if (!text.empty() && text[0] == '"') return ParseTextData(text, e, error);
    if (text.substr(0, 6) == "dword:") return ParseDwordData(text.substr(6), e, error);
    if (text.substr(0, 3) != "hex") {
        error = "the data must be a quoted text, dword:, hex: or hex(type):";
        return false;
    }
    return ParseHexData(lines, text, e, error);
}

// What is wrong with a key path under the registry's limits; empty when
// nothing is.
std::string KeyPathFault(const std::string& sub) {
    if (sub.find('\0') != std::string::npos) return "a key name cannot hold a NUL character";
    if (HasLineBreak(sub)) return "a key name cannot hold a line break";
    size_t depth = 0, start = 0;
    while (start <= sub.size() && !sub.empty()) {
        size_t bs = sub.find('\\', start);
        size_t len = (bs == std::string::npos ? sub.size() : bs) - start;
        if (len == 0) return "an empty key name in the path (a \\ at its start or two in a row)";
        if (len > QV_REG_MAX_KEY_NAME)
            return "a key name is longer than " + std::to_string(QV_REG_MAX_KEY_NAME) + " characters";
        if (++depth > QV_REG_MAX_DEPTH)
            return "the key lies more than " + std::to_string(QV_REG_MAX_DEPTH) + " levels below its root";
        if (bs == std::string::npos) break;
        start = bs + 1;
    }
    return {};
}

// A "[path]" or "[-path]" line; `why` says what is wrong with it.
bool ParseKeyLine(std::string_view line, Entry& e, std::string& why) {
    auto close = line.rfind(']');
    if (close == std::string_view::npos || !Trim(line.substr(close + 1)).empty()) {
        why = "a key line must end with ]";
        return false;
    }
    e.isKey = true;
    std::string path(line.substr(1, close - 1));
    if (!path.empty() && path[0] == '-') {
        e.remove = true;
        path.erase(0, 1);
    }
    std::string rootName;
    if (!ParseKeyPath(path, e.root, rootName, e.sub)) why = "unknown root key in [" + path + "]";
    else if (e.sub.empty() && e.remove) why = "a root key cannot be deleted";
    else why = KeyPathFault(e.sub);
    return why.empty();
}

// A "name"=data or @=data line; hex data may go on over the following
// lines that end with a backslash, and `lines` then moves past them.
bool ParseValueLine(Lines& lines, std::string_view line, Entry& e, std::string& why) {
    size_t pos = 0;
    if (line[0] == '@') {
        pos = 1;
    } else {
        if (!ParseQuoted(line, pos, e.name, why)) return false;
        if (HasLineBreak(e.name)) why = "a value name cannot hold a line break";
        else if (e.name.find('\0') != std::string::npos) why = "a value name cannot hold a NUL character";
        else if (e.name.size() > QV_REG_MAX_VALUE_NAME)
            why = "a value name is longer than " + std::to_string(QV_REG_MAX_VALUE_NAME) + " characters";
        if (!why.empty()) return false;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') {
        why = "expected = after the value name";
        return false;
    }
    std::string_view data = Trim(line.substr(pos + 1));
    if (data == "-") {
        e.remove = true;
        return true;
    }
    return ParseValueData(lines, data, e, why);
}

// The mark line after a key line: only keys of the machine hive take it.
bool ParsePrivateMark(Entry& key, std::string& why) {
    if (key.root == HKEY_CURRENT_USER) {
        why = "keys of HKEY_CURRENT_USER cannot be marked private: the user hive is readable by its user alone";
        return false;
    }
    key.makePrivate = true;
    return true;
}

// One line that is neither empty nor a comment, into `entries`.
bool ParseLine(Lines& lines, std::string_view line, bool& header, std::vector<Entry>& entries, std::string& why) {
    Entry e;
    e.line = lines.number();
    if (!header) {
        if (line == "REGEDIT4") header = true;
        else why = "not a REGEDIT4 file (the first line must be REGEDIT4)";
    } else if (line[0] == '[') {
        if (ParseKeyLine(line, e, why)) entries.push_back(std::move(e));
    } else if (line[0] != '"' && line[0] != '@') {
        why = "expected [key], \"name\"=data or @=data";
    } else if (entries.empty()) {
        why = "a value before the first [key]";
    } else if (ParseValueLine(lines, line, e, why)) {
        entries.push_back(std::move(e));
    }
    return why.empty();
}

// Checks every line and gathers what it asks for; nothing is changed yet.
bool ParseEntries(std::string_view text, std::vector<Entry>& entries, std::string& error) {
    Lines lines(text);
    bool header = false;
    std::string_view raw;
    while (lines.next(raw)) {
        const std::string_view line = Trim(raw);
        std::string why;
        if (line == kPrivateMarkLine && !entries.empty() && entries.back().isKey && !entries.back().remove) {
            // Before the key's first value line.
            ParsePrivateMark(entries.back(), why);
        } else if (!line.empty() && line[0] != ';') {
            ParseLine(lines, line, header, entries, why);
        }
        if (!why.empty()) {
            error = "line " + std::to_string(lines.number()) + ": " + why;
            return false;
        }
    }
    if (!header) {
        error = "not a REGEDIT4 file (it is empty)";
        return false;
    }
    return true;
}

// How one hive's part of the import went: the first refused line and why.
struct Outcome {
    bool ok = true;
    int line = 0;   // 0: not a line's fault
    std::string text;

    bool fail(int at, const std::string& what, LONG err, HKEY key) {
        ok = false;
        line = at;
        text = what + ": " + ErrorText(err) + HiveNote(key, err);
        return false;
    }
};

// Makes the change one entry asks for; `current` is the key that value
// lines go to (none after a deleted key).
bool ApplyEntry(const Entry& e, qvregistry::ScopedKey& current, Outcome& o) {
    if (e.isKey) {
        current = qvregistry::ScopedKey();
        if (e.remove) {
            LONG err = qvregistry::DeleteTree(e.root, e.sub);
            return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND || o.fail(e.line, "cannot delete the key", err, e.root);
        }
        HKEY k = nullptr;
        LONG err = RegCreateKeyExA(e.root, e.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &k, nullptr);
        if (err) return o.fail(e.line, "cannot create the key", err, e.root);
        current = qvregistry::ScopedKey::Adopt(k);
        if (e.makePrivate && (err = QvRegSetKeyPrivate(k, nullptr, TRUE)) != ERROR_SUCCESS)
            return o.fail(e.line, "cannot make the key private", err, k);
        return true;
    }
    if (!current) return true;   // values of a deleted key
    LONG err = e.remove ? RegDeleteValueA(current.get(), e.name.c_str())
                        : RegSetValueExA(current.get(), e.name.c_str(), 0, e.type,
                                         reinterpret_cast<const BYTE*>(e.data.data()),
                                         static_cast<DWORD>(e.data.size()));
    if (e.remove && err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
    return err == ERROR_SUCCESS ||
           o.fail(e.line, e.remove ? "cannot delete the value" : "cannot set the value", err, current.get());
}

// One hive's part: its entries applied, in order, inside a write
// transaction of the calling thread on `root`'s hive, which `decide` then
// commits or rolls back. `decide` is called in every case.
Outcome ApplyPart(HKEY root, const std::vector<const Entry*>& part, const std::function<bool(const Outcome&)>& decide) {
    Outcome o;
    const LONG begun = QvRegBeginTransaction(root, TRUE);
    if (begun != ERROR_SUCCESS) {
        o.fail(part.front()->line, "cannot write the hive", begun, root);
    } else {
        qvregistry::ScopedKey current;
        for (const Entry* e : part) {
            if (!ApplyEntry(*e, current, o)) break;
        }
    }
    const bool commit = decide(o);
    if (begun != ERROR_SUCCESS) return o;
    const LONG ended = QvRegEndTransaction(root, commit ? TRUE : FALSE);
    if (commit && ended != ERROR_SUCCESS) o.fail(0, "cannot commit the import", ended, root);
    return o;
}

bool Report(const Outcome& o, std::string& error) {
    if (o.ok) return true;
    error = o.line ? "line " + std::to_string(o.line) + ": " + o.text : o.text;
    return false;
}

// Both hives: the user hive's part runs on a thread of its own (a thread
// holds one transaction), and both commit only when both were applied.
bool ApplyBoth(const std::vector<const Entry*>& machine, const std::vector<const Entry*>& user, std::string& error) {
    std::promise<Outcome> userApplied;
    std::promise<bool> userCommit;
    Outcome userDone;
    std::thread worker([&] {
        userDone = ApplyPart(HKEY_CURRENT_USER, user, [&](const Outcome& u) {
            userApplied.set_value(u);
            return userCommit.get_future().get();
        });
    });
    Outcome userPart;
    Outcome machineDone = ApplyPart(HKEY_LOCAL_MACHINE, machine, [&](const Outcome& m) {
        userPart = userApplied.get_future().get();
        return m.ok && userPart.ok;
    });
    userCommit.set_value(machineDone.ok && userPart.ok);
    worker.join();
    if (!machineDone.ok && !userPart.ok)
        return Report(userPart.line && (userPart.line < machineDone.line || !machineDone.line) ? userPart : machineDone,
                      error);
    if (!machineDone.ok) return Report(machineDone, error);
    if (!userPart.ok) return Report(userPart, error);
    if (!userDone.ok) {
        Report(userDone, error);
        error = "the lines for HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT were imported, those for "
                "HKEY_CURRENT_USER not: " + error;
        return false;
    }
    return true;
}

bool ApplyEntries(const std::vector<Entry>& entries, std::string& error) {
    std::vector<const Entry*> machine, user;
    const Entry* key = nullptr;
    for (const Entry& e : entries) {
        if (e.isKey) key = &e;
        (key->root == HKEY_CURRENT_USER ? user : machine).push_back(&e);
    }
    auto alone = [](const Outcome& o) { return o.ok; };
    if (machine.empty() && user.empty()) return true;
    if (user.empty()) return Report(ApplyPart(HKEY_LOCAL_MACHINE, machine, alone), error);
    if (machine.empty()) return Report(ApplyPart(HKEY_CURRENT_USER, user, alone), error);
    return ApplyBoth(machine, user, error);
}

}  // namespace

bool ImportText(const std::string& text, std::string& error) {
    std::vector<Entry> entries;
    return ParseEntries(text, entries, error) && ApplyEntries(entries, error);
}

}  // namespace qvregtool
