/*
 * Helpers that the store's load and save share. They join key paths, begin the hive's transaction,
 * read one value with a retry at the size the registry asks for, and turn a root key and a
 * registry error code into text. Only BeginStoreTransaction writes to the handle, and it writes
 * the cause into errorDetail when the hive refuses.
 */
#include "registryio.h"

#include <dllsupport/syserror.h>

namespace usm {

std::string Below(const ScopedKey& parent, const std::string& name) {
    // A parent with no path yields the bare name; otherwise the name is joined with a backslash,
    // so "Users" below "Store" becomes "Store\Users".
    return parent.path.empty() ? name : parent.path + "\\" + name;
}

bool BeginStoreTransaction(LcdUsmHandle& h, bool write, bool& own) {
    LONG e = QvRegBeginTransaction(h.root, write ? TRUE : FALSE);
    // ERROR_ALREADY_EXISTS means the caller's own transaction is in use: the call succeeds but
    // `own` stays false, so only a transaction begun here is ended.
    own = e == ERROR_SUCCESS;
    if (e && e != ERROR_ALREADY_EXISTS) {
        h.errorDetail = std::string(write ? "cannot write " : "cannot read ") + Where(h, h.path) + ": " + SystemText(e);
        return false;
    }
    return true;
}

LONG ReadValue(HKEY key, const std::string& name, RegValueBuffer& buffer) {
    constexpr DWORD kGuess = 128;   // most values fit the first read
    for (DWORD size = kGuess;;) {
        if (!buffer.Resize(size)) return ERROR_OUTOFMEMORY;
        DWORD type = 0, got = size;
        LONG e = RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer.Data(), &got);
        if (e == ERROR_SUCCESS) {
            buffer.SetSize(got);
            buffer.SetType(type);
            return e;
        }
        buffer.Release();
        // The registry's own code is returned, so a missing value gives ERROR_FILE_NOT_FOUND and
        // callers can tell absence from refusal.
        if (e != ERROR_MORE_DATA || got <= size) return e;
        size = got;
    }
}

std::string Where(const LcdUsmHandle& h, const std::string& path) {
    const char* root = h.root == HKEY_CURRENT_USER    ? "HKEY_CURRENT_USER"
                       : h.root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE"
                       : h.root == HKEY_CLASSES_ROOT  ? "HKEY_CLASSES_ROOT"
                                                      : "the store's root key";
    return std::string(root) + "\\" + path;
}

std::string SystemText(LONG error) {
    std::string text;
    if (LPSTR s = FormatSystemError(static_cast<DWORD>(error))) {
        text = s;
        // The text from FormatSystemError is freed with LocalFree once it has been copied into the
        // string.
        LocalFree(s);
    }
    // Trailing line breaks, spaces and periods are trimmed so the text can sit inside a sentence:
    // "Some text.\r\n" for code 2 ends as "Some text (2)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // When the system gives no text, the word "error" still carries the number.
    return (text.empty() ? "error" : text) + " (" + std::to_string(error) + ")";
}

}  // namespace usm
