// The store's tables: users, engines and each engine's links to users,
// ordered as their registry lists are written.
#pragma once

#include "values.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace usm {

struct UserRecord {
    OctetString userName;
    OctetString securityName;
    OidValue authProtocol, privProtocol;
    OctetString authKey, privKey;
    OctetString contextName, contextEngineId;
    uint32_t transportPort = 0;
    OctetString applicationFlags;
    // A sealed key that could not be opened at load: its registry value
    // stays until the user is replaced or deleted.
    bool authKeyKept = false, privKeyKept = false;
};

// A listed entry that the load could not read: its key name and its
// number in the list, where every save lists it again.
struct UnreadEntry {
    uint32_t position = 0;
    std::string keyName;
};

struct EngineUserLink {
    OctetString userName;
    uint32_t encrypted = 0;
};

// An ordered map of owned records with the table operations; index access
// walks on from the last index asked, so enumerating in order is linear.
template <class Key, class Record, class Less>
class OrderedTable {
public:
    using Map = std::map<Key, std::unique_ptr<Record>, Less>;

    template <class K>
    Record* Find(const K& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second.get();
    }
    // With replace an existing record is destroyed and replaced; without,
    // the table keeps the old one and drops the new. Answers the record the
    // table holds under the key.
    Record* Insert(Key&& key, std::unique_ptr<Record> record, bool replace) {
        forgetCursor();
        auto it = map_.find(key);
        if (it != map_.end()) {
            if (replace) it->second = std::move(record);
            return it->second.get();
        }
        return map_.emplace(std::move(key), std::move(record)).first->second.get();
    }
    template <class K>
    bool Remove(const K& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        forgetCursor();
        map_.erase(it);
        return true;
    }
    // The index-th (from 1) entry in order, or null.
    const typename Map::value_type* GetByIndex(uint32_t index) const {
        if (index == 0 || index > map_.size()) return nullptr;
        if (!cursorValid_ || cursorIndex_ > index) {
            cursor_ = map_.begin();
            cursorIndex_ = 1;
            cursorValid_ = true;
        }
        cursor_ = std::next(cursor_, index - cursorIndex_);
        cursorIndex_ = index;
        return &*cursor_;
    }
    void Clear() {
        forgetCursor();
        map_.clear();
    }
    uint32_t Count() const { return static_cast<uint32_t>(map_.size()); }
    const Map& Entries() const { return map_; }

private:
    void forgetCursor() { cursorValid_ = false; }
    Map map_;
    mutable typename Map::const_iterator cursor_;
    mutable uint32_t cursorIndex_ = 0;
    mutable bool cursorValid_ = false;
};

using EngineUserTable = OrderedTable<OctetString, EngineUserLink, OctetLess>;

struct EngineRecord {
    OctetString engineId;
    OctetString engineAddress;
    uint32_t enginePort = 0;
    uint32_t boots = 0;
    EngineUserTable links;
    // Key names of the listed links that the load could not read (kept as
    // the store's unread users and engines are).
    std::vector<UnreadEntry> unreadLinks;
};

using EngineTable = OrderedTable<EngineKey, EngineRecord, EngineLess>;

// The user table, which also knows every user's registry key name ignoring
// letter case, so that two users never share a key.
class UserTable : public OrderedTable<OctetString, UserRecord, OctetLess> {
public:
    // Whether `keyName` belongs to a user other than `name`.
    bool KeyNameTaken(const std::string& keyName, OctetView name) const;
    UserRecord* InsertUser(std::unique_ptr<UserRecord> record, bool replace, uint32_t& error);
    bool RemoveUser(OctetView name);
    void ClearUsers();

private:
    std::unordered_map<std::string, const UserRecord*> keyNames_;
};

// Longest key name the registry takes.
constexpr size_t kMaxKeyName = 255;

// The user's registry key name: the name up to its first zero byte, with a
// backslash or control byte as "%XX".
std::string UserKeyName(OctetView name);
// A key name folded for comparison ignoring ASCII letter case.
std::string FoldKeyName(const std::string& name);
// "a.b.c.d:port", the port as signed 32-bit decimal.
std::string FormatEngineKeyName(OctetView address, uint32_t port);

}  // namespace usm
