/*
 * Builds registry key names for users and engines, and keeps the user table's index of case-folded
 * key names in step with its records. Each insert, removal and clear on UserTable updates both.
 * This leaves the index with one entry per user, pointing at that user's record, which
 * KeyNamesAgree checks.
 */
#include "tables.h"

#include "usmstore.h"

#include <cstdio>

namespace usm {

std::string UserKeyName(OctetView name) {
    std::string out;
    // Bytes after the first NUL are dropped. A backslash, a control byte or DEL becomes %XX, so
    // a\b gives a%5Cb.
    for (uint32_t i = 0; i < name.length && name.data[i]; ++i) {
        unsigned char c = name.data[i];
        if (c == '\\' || c < 0x20 || c == 0x7f) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string FoldKeyName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        // Only ASCII letters fold; all other bytes stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string FormatEngineKeyName(OctetView address, uint32_t port) {
    std::string text;
    for (uint32_t i = 0; i < address.length; ++i) {
        if (i) text += '.';
        text += std::to_string(address.data[i]);
    }
    return text + ":" + std::to_string(static_cast<int32_t>(port));
}

bool UserTable::KeyNameTaken(const std::string& keyName, OctetView name) const {
    auto it = keyNames_.find(FoldKeyName(keyName));
    if (it == keyNames_.end()) return false;
    OctetView other = it->second->userName.View();
    // A key name counts as taken only by a different user name. "Bob" and "bob" fold to one key
    // name, but the same name again, as in a replace, is not taken.
    return OctetStringLess(other, name) || OctetStringLess(name, other);
}

UserRecord* UserTable::InsertUser(std::unique_ptr<UserRecord> record, bool replace, uint32_t& error) {
    std::string keyName = UserKeyName(record->userName.View());
    // The key name is empty when the user name is empty or starts with a NUL byte.
    if (keyName.empty() || keyName.size() > kMaxKeyName || KeyNameTaken(keyName, record->userName.View())) {
        error = LCDUSM_ERR_INVALID;
        return nullptr;
    }
    OctetString key;
    if (!key.Assign(record->userName.View())) {
        error = LCDUSM_ERR_MEMORY;
        return nullptr;
    }
    // Folded before the insert: a replace must not leave a key name on the
    // record it destroyed should this allocation fail.
    std::string folded = FoldKeyName(keyName);
    UserRecord* held = Insert(std::move(key), std::move(record), replace);
    try {
        keyNames_[folded] = held;
    } catch (...) {
        // Only a new user's key name allocates: take the user out again.
        Remove(held->userName.View());
        throw;
    }
    assert(keyNames_.size() == Count() && keyNames_.at(folded) == held);
    return held;
}

bool UserTable::RemoveUser(OctetView name) {
    // Checking first keeps an unknown name from erasing the key name of another user whose name
    // folds to the same text, such as "Bob" for "bob".
    if (!Find(name)) return false;
    keyNames_.erase(FoldKeyName(UserKeyName(name)));
    const bool removed = Remove(name);
    assert(keyNames_.size() == Count());
    return removed;
}

void UserTable::ClearUsers() {
    // Both are cleared together, so the index never outlives its records.
    keyNames_.clear();
    Clear();
}

bool UserTable::KeyNamesAgree() const {
    if (keyNames_.size() != Count()) return false;
    for (const auto& [name, record] : Entries()) {
        auto it = keyNames_.find(FoldKeyName(UserKeyName(name.View())));
        if (it == keyNames_.end() || it->second != record.get()) return false;
    }
    return true;
}

}  // namespace usm
