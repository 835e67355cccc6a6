// The save of a store at update, written as one transaction.
//
// A save writes only values that differ from what is stored (a number
// stored as decimal text that reads the same stays) and deletes the values
// of empty fields. Entries the load could not read stay listed after the
// table's own and are not written into. The first refusal names its key and
// cause in the handle's error detail and rolls the whole save back.
#include "registryio.h"

#include <dataprotect.h>
#include <registry/keyutil.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace usm {

namespace {

// The names of a list: the table's, with each unread entry that no entry
// of the table has taken over (key names compare ignoring letter case) put
// back at its place, so that a save without changes lists what it loaded.
std::vector<std::string> Listed(std::vector<std::string> names, const std::vector<UnreadEntry>& unread) {
    // Holds the folded names of the table's entries. An unread entry whose folded name is already
    // here was taken over by the table and is dropped, and so is a second unread entry with the
    // same folded name.
    std::unordered_set<std::string> taken;
    for (const std::string& n : names) taken.insert(FoldKeyName(n));
    for (const UnreadEntry& u : unread) {   // in the order of their places
        if (!taken.insert(FoldKeyName(u.keyName)).second) continue;
        // Places count from 1 and the entries come in place order, so each insert lands where it
        // was loaded. For example, names [a, b] with unread c at place 2 give [a, c, b], and a
        // place past the end appends.
        const size_t at = std::min<size_t>(u.position - 1, names.size());
        names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), u.keyName);
    }
    return names;
}

// Writes the handle's tables into the registry under h_.root. Each step goes on after a failure;
// failure_ keeps the failure, and Run reports it so that StoreSave can roll the save back.
class Saver {
public:
    explicit Saver(LcdUsmHandle& h) : h_(h) {}
    bool Run() {
        // Pending key trees are deleted before the tables are written, so the deletion cannot undo
        // a write below a path listed there.
        DeletePending();
        SaveUsers();
        SaveEngines();
        h_.errorDetail = failure_.why;
        return !failure_.failed;
    }

private:
    void Fail(const std::string& why) { failure_.Note(why); }
    void Fail(const char* what, const std::string& path, LONG e) {
        Fail(std::string("cannot ") + what + " " + Where(h_, path) + ": " + SystemText(e));
    }

    bool Create(const std::string& name, ScopedKey& k, const ScopedKey* parent = nullptr) {
        // The path is set before the call, so a failure message can name the key even though it
        // was not created.
        k.path = parent ? Below(*parent, name) : name;
        LONG e = RegCreateKeyExA(parent ? parent->key : h_.root, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &k.key, nullptr);
        if (e == ERROR_SUCCESS) return true;
        Fail("create", k.path, e);
        return false;
    }

    // Opens a key that may be missing; false when it is not there.
    bool OpenExisting(const std::string& name, ScopedKey& k, const ScopedKey* parent = nullptr) {
        k.path = parent ? Below(*parent, name) : name;
        LONG e = RegOpenKeyExA(parent ? parent->key : h_.root, name.c_str(), 0, KEY_ALL_ACCESS, &k.key);
        // A missing key is not a failure; any other error is recorded and also answers false.
        if (e && e != ERROR_FILE_NOT_FOUND) Fail("open", k.path, e);
        return e == ERROR_SUCCESS;
    }

    void Write(const ScopedKey& key, const std::string& name, const RegValueBuffer& value) {
        LONG e = RegSetValueExA(key.key, name.c_str(), 0, value.Type(), value.Data(), value.Size());
        if (e) Fail("write", key.path + " value \"" + name + "\"", e);
    }

    void DeleteIfPresent(const ScopedKey& key, const std::string& name) {
        RegValueBuffer stored;
        // Reading first means a value that is absent, or cannot be read, is left alone instead of
        // failing the save.
        if (ReadValue(key.key, name, stored) != ERROR_SUCCESS) return;
        LONG e = RegDeleteValueA(key.key, name.c_str());
        if (e) Fail("delete", key.path + " value \"" + name + "\"", e);
    }

    static bool Same(const RegValueBuffer& stored, DWORD type, const void* data, size_t size) {
        // With size 0 the memcmp is skipped, so a null data pointer compares equal to an empty
        // stored value of the same type.
        return stored.Type() == type && stored.Size() == size && (!size || std::memcmp(stored.Data(), data, size) == 0);
    }

    void PutBinary(const ScopedKey& key, const char* name, const void* data, size_t size) {
        // An empty field deletes its value instead of writing zero bytes.
        if (!data || !size) {
            DeleteIfPresent(key, name);
            return;
        }
        RegValueBuffer value;
        // The read buffer is reused to hold the new value when the stored one differs or is
        // missing.
        if (ReadValue(key.key, name, value) == ERROR_SUCCESS && Same(value, REG_BINARY, data, size)) return;
        if (!RegistryValueSetBinary(value, static_cast<const uint8_t*>(data), static_cast<uint32_t>(size)))
            return Fail("out of memory");
        Write(key, name, value);
    }
    void PutOctets(const ScopedKey& key, const char* name, const OctetString& s) {
        PutBinary(key, name, s.Data(), s.Length());
    }
    void PutOid(const ScopedKey& key, const char* name, const OidValue& o) {
        // The size is in bytes: an OID of 9 arcs is written as 36 bytes of REG_BINARY.
        PutBinary(key, name, o.Data(), o.Count() * sizeof(uint32_t));
    }

    void PutDword(const ScopedKey& key, const std::string& name, uint32_t v) {
        RegValueBuffer value;
        uint32_t stored = 0;
        // RegistryValueGetNumber also accepts a stored number text, so a value stored as "161"
        // stays when v is 161. Only a missing, unreadable or different value is rewritten as a
        // DWORD.
        if (ReadValue(key.key, name, value) == ERROR_SUCCESS && RegistryValueGetNumber(value, stored) && stored == v)
            return;
        if (!RegistryValueSetDword(value, v)) return Fail("out of memory");
        Write(key, name, value);
    }

    void PutText(const ScopedKey& key, const std::string& name, const std::string& text) {
        RegValueBuffer value;
        // The stored size counts the terminating NUL: "abc" matches only a REG_SZ of 4 bytes.
        if (ReadValue(key.key, name, value) == ERROR_SUCCESS && Same(value, REG_SZ, text.c_str(), text.size() + 1))
            return;
        if (!RegistryValueSetString(value, text.c_str(), false)) return Fail("out of memory");
        Write(key, name, value);
    }

    // Keys are stored sealed, never in the clear; a stored value that opens
    // to the same key stays as it is.
    void PutKey(const ScopedKey& key, const char* name, const OctetString& k, bool kept) {
        // With `kept` set, an empty key leaves the stored sealed value as it is instead of
        // deleting it.
        if (k.Empty()) {
            if (!kept) DeleteIfPresent(key, name);
            return;
        }
        RegValueBuffer value;
        if (ReadValue(key.key, name, value) == ERROR_SUCCESS) {
            std::vector<uint8_t> plain;
            // The comparison is on the opened bytes. A stored value that does not open, or opens
            // to other bytes, is sealed and written again.
            if (dataprotect::Open(value.Data(), value.Size(), plain) == dataprotect::OpenResult::Opened &&
                plain.size() == k.Length() && std::memcmp(plain.data(), k.Data(), k.Length()) == 0)
                return;
        }
        std::vector<uint8_t> sealed;
        if (!dataprotect::Seal(k.Data(), k.Length(), sealed))
            return Fail("cannot seal " + Where(h_, key.path) + " value \"" + name +
                        "\": no usable data protection key in " + dataprotect::KeyFolder() + "/dataprotect.key");
        if (!RegistryValueSetBinary(value, sealed.data(), static_cast<uint32_t>(sealed.size())))
            return Fail("out of memory");
        Write(key, name, value);
    }

    void DeletePending() {
        // Each pending entry is a path relative to h_.root. One whose key no longer exists is
        // skipped, and the key is opened only to learn that it is there.
        for (const TextList::Node* n = h_.pending.Head(); n; n = n->next.get()) {
            ScopedKey k;
            if (!OpenExisting(n->text, k)) continue;
            LONG e = qvregistry::DeleteTree(h_.root, n->text);
            if (e) Fail("delete", n->text, e);
        }
    }

    // Writes `names` as the values "1", "2", ... of `listName` below
    // `parent` and ends the list there; an empty list only loses its "1".
    void PutList(const ScopedKey* parent, const std::string& listName, const std::vector<std::string>& names) {
        ScopedKey list;
        if (names.empty()) {
            if (OpenExisting(listName, list, parent)) DeleteIfPresent(list, "1");
            return;
        }
        if (!Create(listName, list, parent)) return;
        uint32_t n = 0;
        for (const std::string& name : names) PutText(list, std::to_string(++n), name);
        // Only the value after the last name is deleted: a list that shrinks from 5 names to 3
        // loses "4", and "5" stays.
        DeleteIfPresent(list, std::to_string(n + 1));
    }

    void SaveUser(const UserRecord& u, const std::string& keyName, const ScopedKey& list) {
        ScopedKey key;
        if (!Create(keyName, key, &list)) return;
        PutOctets(key, "UserName", u.userName);
        PutOctets(key, "SecurityName", u.securityName);
        PutOid(key, "PrivProtocol", u.privProtocol);
        PutOid(key, "AuthProtocol", u.authProtocol);
        PutKey(key, "AuthKey", u.authKey, u.authKeyKept);
        PutKey(key, "PrivKey", u.privKey, u.privKeyKept);
        PutOctets(key, "ContextName", u.contextName);
        PutOctets(key, "ContextEngineID", u.contextEngineId);
        // A transport port of 0 means none, so the value is deleted.
        if (u.transportPort) PutDword(key, "TransportPort", u.transportPort);
        else DeleteIfPresent(key, "TransportPort");
        PutOctets(key, "ApplicationFlags", u.applicationFlags);
    }

    void SaveUsers() {
        const std::string listPath = h_.path + "\\Users";
        std::vector<std::string> names;
        // The list key is created here only when the table has users, so their keys can be made
        // below it. With no users, PutList still writes any unread names.
        if (h_.users.Count()) {
            ScopedKey list;
            if (!Create(listPath, list)) return;
            for (auto& [name, user] : h_.users.Entries()) {
                names.push_back(UserKeyName(name.View()));
                // names.back() is both the listed name and the name of the user's own key, so the
                // list and the keys agree.
                SaveUser(*user, names.back(), list);
            }
        }
        // If creating the list key failed, the function returned above, so no list is written that
        // points at keys that were not made.
        PutList(nullptr, listPath, Listed(std::move(names), h_.unreadUsers));
    }

    void SaveLinks(const EngineRecord& e, const ScopedKey& engineKey) {
        std::vector<std::string> names;
        if (e.links.Count()) {
            ScopedKey list;
            if (!Create("Users", list, &engineKey)) return;
            for (auto& [name, link] : e.links.Entries()) {
                names.push_back(UserKeyName(name.View()));
                ScopedKey key;
                // A link whose key cannot be created stays listed; its failure is already recorded
                // and rolls the save back.
                if (!Create(names.back(), key, &list)) continue;
                // The link refers to its user by the user's key path below the store, built from
                // the same key name that the users list uses.
                PutText(key, "UserData", UserKeyPath(h_, names.back()));
                PutDword(key, "Encrypted", link->encrypted);
            }
        }
        PutList(&engineKey, "Users", Listed(std::move(names), e.unreadLinks));
    }

    void SaveEngines() {
        const std::string listPath = h_.path + "\\EngineIDs";
        std::vector<std::string> names;
        if (h_.engines.Count()) {
            ScopedKey list;
            if (!Create(listPath, list)) return;
            for (auto& [ek, engine] : h_.engines.Entries()) {
                names.push_back(FormatEngineKeyName(engine->engineAddress.View(), engine->enginePort));
                ScopedKey key;
                if (!Create(names.back(), key, &list)) continue;
                PutOctets(key, "AgentName", engine->engineId);
                PutDword(key, "EngineBoots", engine->boots);
                PutOctets(key, "IP Address", engine->engineAddress);
                // A port of 0 deletes the stored value.
                if (engine->enginePort) PutDword(key, "SNMP Port", engine->enginePort);
                else DeleteIfPresent(key, "SNMP Port");
                SaveLinks(*engine, key);
            }
        }
        PutList(nullptr, listPath, Listed(std::move(names), h_.unreadEngines));
    }

    LcdUsmHandle& h_;
    FirstFailure failure_;
};

}  // namespace

uint32_t StoreSave(LcdUsmHandle& h) {
    bool own = false;
    // `own` tells whether this call began the transaction. Only then is it ended here, committing
    // on success and rolling back otherwise; a transaction begun by the caller is left to the
    // caller.
    if (!BeginStoreTransaction(h, true, own)) return LCDUSM_ERR_OTHER;
    bool ok = Saver(h).Run();
    if (own) {
        LONG end = QvRegEndTransaction(h.root, ok ? TRUE : FALSE);
        // A commit that fails turns a successful save into a failure, with its own detail written
        // over the Saver's.
        if (ok && end != ERROR_SUCCESS) {
            h.errorDetail = "cannot commit the save of " + Where(h, h.path) + ": " + SystemText(end);
            ok = false;
        }
    }
    return ok ? LCDUSM_ERR_NONE : LCDUSM_ERR_OTHER;
}

}  // namespace usm
