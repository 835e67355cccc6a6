// A store in the registry: the load at open, read in one snapshot, and the
// save at update, written as one transaction.
//
// Below the store's path: "Users" lists the user key names as values "1",
// "2", ... and holds one key per user; "EngineIDs" lists the engine key
// names likewise, and each engine key lists and holds its links under
// "Users". A save writes only values that differ from what is stored and
// deletes the values of empty fields.
#include "store.h"

#include <dataprotect.h>

#include <cstring>
#include <vector>

namespace usm {

namespace {

// An opened key, closed however the scope is left.
struct ScopedKey {
    // Null until an open or create fills it; the destructor closes only a key that was set.
    HKEY key = nullptr;
    ScopedKey() = default;
    ~ScopedKey() {
        if (key) RegCloseKey(key);
    }
    // Copies are deleted so that each handle is closed exactly once.
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
};

// One value of an open key, in one call when it fits the first guess.
bool ReadValue(HKEY key, const std::string& name, RegValueBuffer& buffer) {
    // The first read uses 128 bytes; larger values take a second call at the size the registry
    // reports.
    constexpr DWORD kGuess = 128;
    for (DWORD size = kGuess;;) {
        if (!buffer.Resize(size)) return false;
        DWORD type = 0, got = size;
        LONG e = RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer.Data(), &got);
        if (e == ERROR_SUCCESS) {
            // On success `got` is the real byte count, which can be smaller than the buffer size.
            buffer.SetSize(got);
            buffer.SetType(type);
            return true;
        }
        // The buffer is released after every failed call, whether the loop then retries or returns
        // false.
        buffer.Release();
        // A retry happens only when the registry reports more data and needs more than was tried.
        // For a 300-byte value the first call fails with got = 300, and the second call at 300
        // bytes succeeds.
        if (e != ERROR_MORE_DATA || got <= size) return false;
        size = got;
    }
}

bool ReadText(HKEY key, const std::string& name, std::string& out) {
    RegValueBuffer buffer;
    // True only when the value exists and RegistryValueGetString accepts it; a missing value and a
    // value of the wrong form both give false.
    return ReadValue(key, name, buffer) && RegistryValueGetString(buffer, out);
}

bool ReadDword(HKEY key, const char* name, uint32_t& out) {
    RegValueBuffer buffer;
    // As with ReadText, false covers both a missing value and a value RegistryValueGetString
    // rejects.
    return ReadValue(key, name, buffer) && RegistryValueGetDword(buffer, out);
}

// The value's bytes, whatever its type, kept by the request.
ReqOctets ReadOctets(HKEY key, const char* name, LcdUsmRequest& r) {
    RegValueBuffer buffer;
    // An empty value is treated like a missing one. If RequestKeep fails, the result is also
    // empty.
    if (!ReadValue(key, name, buffer) || !buffer.Size()) return {};
    // The pointer handed out comes from RequestKeep, not from the local buffer, which ends with
    // this call.
    const uint8_t* kept = RequestKeep(r, buffer.Data(), buffer.Size());
    return kept ? ReqOctets{kept, buffer.Size()} : ReqOctets{};
}

// Sub-identifiers from a binary value of size / 4 of them.
ReqOid ReadOid(HKEY key, const char* name, LcdUsmRequest& r) {
    RegValueBuffer buffer;
    // Only binary values of at least 4 bytes are taken; any other type or size reads as absent.
    if (!ReadValue(key, name, buffer) || !IsBinaryType(buffer.Type()) || buffer.Size() < 4) return {};
    uint32_t count = buffer.Size() / 4;
    // The size is cut to whole sub-identifiers: a 10-byte value gives count 2, and only its first
    // 8 bytes are kept.
    const uint8_t* kept = RequestKeep(r, buffer.Data(), count * 4);
    return kept ? ReqOid{reinterpret_cast<const uint32_t*>(kept), count} : ReqOid{};
}

// Absent means no bytes were stored. Plain means the bytes were not sealed. Opened means they were
// unsealed. Unopenable means they are sealed but cannot be opened here.
enum class KeyValue { Absent, Plain, Opened, Unopenable };

// A key value: opened from the sealed form, or taken as plain bytes.
KeyValue ReadSealedKey(HKEY key, const char* name, LcdUsmRequest& r, ReqOctets& out) {
    ReqOctets stored = ReadOctets(key, name, r);
    if (!stored.given()) return KeyValue::Absent;
    std::vector<uint8_t> plain;
    switch (dataprotect::Open(stored.data, stored.length, plain)) {
    case dataprotect::OpenResult::NotSealed:
        // The stored bytes are already kept by the request, so they are used as they are.
        out = stored;
        return KeyValue::Plain;
    case dataprotect::OpenResult::CannotOpen:
        // `out` is left untouched, so the caller sees no key and must use the returned state.
        return KeyValue::Unopenable;
    case dataprotect::OpenResult::Opened:
        break;
    }
    // `plain` is local, so its bytes are kept in the request before `out` points at them. If
    // keeping fails, `out` stays unchanged but the result is still Opened.
    const uint8_t* kept = RequestKeep(r, plain.data(), static_cast<uint32_t>(plain.size()));
    if (kept) out = {kept, static_cast<uint32_t>(plain.size())};
    return KeyValue::Opened;
}

// Walks the store with read-only opens and fills h_.users and h_.engines. failed_ records a
// registry refusal or an unopenable key, and it overrides every entry code.
class Loader {
public:
    explicit Loader(LcdUsmHandle& h) : h_(h) {}
    uint32_t Run() {
        ScopedKey top;
        // Open returns nonzero for a missing key as well, so a store with no key yields
        // LCDUSM_ERR_NONE unless the open was refused.
        if (Open(h_.path, top)) return Result();
        LoadUsers();
        LoadEngines();
        return Result();
    }

private:
    // last_ is rewritten for each entry, so without a failure the result is the code of the last
    // entry processed.
    uint32_t Result() const { return failed_ ? LCDUSM_ERR_OTHER : last_; }

    // A missing key is not an error; any other refusal is. Paths are below
    // `parent`, by default the store's root.
    LONG Open(const std::string& path, ScopedKey& k, HKEY parent = nullptr) {
        LONG e = RegOpenKeyExA(parent ? parent : h_.root, path.c_str(), 0, KEY_READ, &k.key);
        // Every nonzero result stops the caller, but only a refusal marks the load as failed.
        if (e && e != ERROR_FILE_NOT_FOUND) failed_ = true;
        return e;
    }

    void LoadUsers() {
        ScopedKey list;
        if (Open(h_.path + "\\Users", list)) return;
        for (uint32_t n = 1;; ++n) {
            std::string keyName;
            // The list is read from "1" upward and ends at the first number without a text value,
            // at the first key that cannot be opened, or at the first user without "UserName".
            if (!ReadText(list.key, std::to_string(n), keyName)) break;
            ScopedKey user;
            if (Open(keyName, user, list.key)) break;
            if (!LoadUser(user.key)) break;
        }
    }

    // False when the key has no "UserName": the list ends there.
    bool LoadUser(HKEY key) {
        RegValueBuffer name;
        if (!ReadValue(key, "UserName", name)) return false;
        LcdUsmRequest r;
        r.userName = ReadOctets(key, "UserName", r);
        r.securityName = ReadOctets(key, "SecurityName", r);
        r.authProtocol = ReadOid(key, "AuthProtocol", r);
        r.privProtocol = ReadOid(key, "PrivProtocol", r);
        KeyValue auth = ReadSealedKey(key, "AuthKey", r, r.authKey);
        KeyValue priv = ReadSealedKey(key, "PrivKey", r, r.privKey);
        r.contextName = ReadOctets(key, "ContextName", r);
        r.contextEngineId = ReadOctets(key, "ContextEngineID", r);
        // A missing or unreadable "TransportPort" leaves the request's port as it was.
        ReadDword(key, "TransportPort", r.transportPort);
        r.applicationFlags = ReadOctets(key, "ApplicationFlags", r);
        // An unopenable key fails the whole load, yet the user is still built and inserted below.
        if (auth == KeyValue::Unopenable || priv == KeyValue::Unopenable) failed_ = true;

        uint32_t error = LCDUSM_ERR_NONE;
        // A user the request does not name is reported as invalid but does not end the list.
        if (!r.namesUser()) {
            last_ = LCDUSM_ERR_INVALID;
            return true;
        }
        std::unique_ptr<UserRecord> user = StoreBuildUserRecord(r, false, error);
        if (user) {
            // When a sealed key could not be opened, the flag is set. If the record's key is then
            // empty, PutKey keeps the stored sealed value instead of deleting it.
            user->authKeyKept = auth == KeyValue::Unopenable;
            user->privKeyKept = priv == KeyValue::Unopenable;
            // The record is inserted only when building it reported no error; InsertUser may set
            // its own code in `error`.
            if (!error) h_.users.InsertUser(std::move(user), true, error);
        }
        last_ = error;
        return true;
    }

    void LoadEngines() {
        ScopedKey list;
        if (Open(h_.path + "\\EngineIDs", list)) return;
        for (uint32_t m = 1;; ++m) {
            std::string keyName;
            if (!ReadText(list.key, std::to_string(m), keyName)) break;
            ScopedKey engine;
            if (Open(keyName, engine, list.key)) break;
            if (!LoadEngine(engine.key)) break;
        }
    }

    // False when the engine lacks its address or port: the list ends there.
    bool LoadEngine(HKEY key) {
        LcdUsmRequest r;
        r.engineAddress = ReadOctets(key, "IP Address", r);
        // An engine with no address, an empty address, or no "SNMP Port" that
        // RegistryValueGetDword accepts ends the engine list.
        if (!r.engineAddress.given() || !ReadDword(key, "SNMP Port", r.enginePort)) return false;
        r.engineId = ReadOctets(key, "AgentName", r);
        uint32_t boots = 0;
        ReadDword(key, "EngineBoots", boots);
        // An address whose key name would be longer than kMaxKeyName is skipped with an invalid
        // code while the list goes on.
        if (FormatEngineKeyName({r.engineAddress.data, r.engineAddress.length}, r.enginePort).size() > kMaxKeyName) {
            last_ = LCDUSM_ERR_INVALID;
            return true;
        }
        std::unique_ptr<EngineRecord> engine(new (std::nothrow) EngineRecord);
        EngineKey engineKey;
        uint32_t error = LCDUSM_ERR_NONE;
        if (!engine) {
            last_ = LCDUSM_ERR_MEMORY;
            return true;
        }
        // A failure to build the lookup key or to copy the address is reported as
        // LCDUSM_ERR_EXCEPTION.
        if (!engineKey.Assign(r.engineAddress.data, r.engineAddress.length, r.enginePort, error) ||
            !engine->engineAddress.Assign(r.engineAddress.data, r.engineAddress.length)) {
            last_ = LCDUSM_ERR_EXCEPTION;
            return true;
        }
        if (r.engineId.given() && !engine->engineId.Assign(r.engineId.data, r.engineId.length)) error = LCDUSM_ERR_MEMORY;
        engine->enginePort = r.enginePort;
        engine->boots = boots;
        // Links are loaded into the record before it is inserted. If the insert below is skipped,
        // they are dropped with the record.
        LoadLinks(key, *engine);
        if (!error) h_.engines.Insert(std::move(engineKey), std::move(engine), true);
        // The engine's own code replaces whatever LoadLinks left in last_.
        last_ = error;
        return true;
    }

    void LoadLinks(HKEY engineKey, EngineRecord& engine) {
        ScopedKey list;
        // The link list is "Users" below this engine's key, not the store's user list.
        if (Open("Users", list, engineKey)) return;
        for (uint32_t k = 1;; ++k) {
            std::string keyName;
            if (!ReadText(list.key, std::to_string(k), keyName)) break;
            ScopedKey link;
            // Here a link key that cannot be opened is skipped with an invalid code, and the walk
            // goes on to the next number.
            if (Open(keyName, link, list.key)) {
                last_ = LCDUSM_ERR_INVALID;
                continue;
            }
            uint32_t encrypted = 0;
            // A link without "Encrypted" keeps the value 0.
            ReadDword(link.key, "Encrypted", encrypted);
            std::string userData;
            RegValueBuffer name;
            if (!ReadText(link.key, "UserData", userData) ||
                !RegistryReadValue(userData.c_str(), "UserName", name, h_.root) || !name.Size()) {
                last_ = LCDUSM_ERR_INVALID;
                continue;
            }
            std::unique_ptr<EngineUserLink> record(new (std::nothrow) EngineUserLink);
            OctetString key;
            // The same name bytes become both the link's userName and its map key.
            if (!record || !record->userName.Assign(name.Data(), name.Size()) || !key.Assign(name.Data(), name.Size())) {
                last_ = LCDUSM_ERR_MEMORY;
                continue;
            }
            record->encrypted = encrypted;
            engine.links.Insert(std::move(key), std::move(record), true);
            last_ = LCDUSM_ERR_NONE;
        }
    }

    LcdUsmHandle& h_;
    uint32_t last_ = LCDUSM_ERR_NONE;
    bool failed_ = false;
};

// Writes the handle's state: it deletes pending keys, then writes users, then engines. Every
// refusal only sets failed_, so later steps still run, and Run reports false if any step failed.
class Saver {
public:
    explicit Saver(LcdUsmHandle& h) : h_(h) {}
    bool Run() {
        // Deletion runs before the writes, so a pending path that is also saved is recreated
        // rather than removed afterwards.
        DeletePending();
        SaveUsers();
        SaveEngines();
        return !failed_;
    }

private:
    void Fail() { failed_ = true; }

    bool Create(const std::string& path, ScopedKey& k, HKEY parent = nullptr) {
        // RegCreateKeyExA opens the key if it exists and creates it otherwise; either outcome
        // counts as success.
        if (RegCreateKeyExA(parent ? parent : h_.root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &k.key, nullptr) == ERROR_SUCCESS)
            return true;
        Fail();
        return false;
    }

    // Opens a key that may be missing; false when it is not there.
    bool OpenExisting(const std::string& path, ScopedKey& k, HKEY parent = nullptr) {
        LONG e = RegOpenKeyExA(parent ? parent : h_.root, path.c_str(), 0, KEY_ALL_ACCESS, &k.key);
        if (e && e != ERROR_FILE_NOT_FOUND) Fail();
        // A missing key returns false without marking the save as failed.
        return e == ERROR_SUCCESS;
    }

    void Write(HKEY key, const std::string& name, const RegValueBuffer& value) {
        if (!RegWriteValue("", name.c_str(), value, key)) Fail();
    }

    void DeleteIfPresent(HKEY key, const std::string& name) {
        RegValueBuffer stored;
        // The value is deleted only when a read finds it, so a value that is already absent is no
        // failure.
        if (ReadValue(key, name, stored) && !RegDeleteValueOrTree("", name.c_str(), key)) Fail();
    }

    static bool Same(const RegValueBuffer& stored, DWORD type, const void* data, size_t size) {
        // Values match only when type, size and bytes all match; a size of 0 skips memcmp.
        return stored.Type() == type && stored.Size() == size && (!size || std::memcmp(stored.Data(), data, size) == 0);
    }

    void PutBinary(HKEY key, const char* name, const void* data, size_t size) {
        // Null or empty data deletes the stored value; this is how an empty field is saved.
        if (!data || !size) {
            DeleteIfPresent(key, name);
            return;
        }
        RegValueBuffer value;
        // An identical stored value is left as it is, so an unchanged field causes no write.
        if (ReadValue(key, name, value) && Same(value, REG_BINARY, data, size)) return;
        if (!RegistryValueSetBinary(value, static_cast<const uint8_t*>(data), static_cast<uint32_t>(size))) return Fail();
        Write(key, name, value);
    }
    void PutOctets(HKEY key, const char* name, const OctetString& s) { PutBinary(key, name, s.Data(), s.Length()); }
    void PutOid(HKEY key, const char* name, const OidValue& o) {
        // Each sub-identifier takes 4 bytes, so three of them write 12 bytes; this matches
        // ReadOid's size / 4.
        PutBinary(key, name, o.Data(), o.Count() * sizeof(uint32_t));
    }

    void PutDword(HKEY key, const std::string& name, uint32_t v) {
        RegValueBuffer value;
        if (ReadValue(key, name, value) && Same(value, REG_DWORD, &v, sizeof v)) return;
        if (!RegistryValueSetDword(value, v)) return Fail();
        Write(key, name, value);
    }

    void PutText(HKEY key, const std::string& name, const std::string& text) {
        RegValueBuffer value;
        // The text is compared with its terminating null, so "abc" matches only a stored REG_SZ of
        // 4 bytes.
        if (ReadValue(key, name, value) && Same(value, REG_SZ, text.c_str(), text.size() + 1)) return;
        if (!RegistryValueSetString(value, text.c_str(), false)) return Fail();
        Write(key, name, value);
    }

    // Keys are stored sealed, never in the clear; a stored value that opens
    // to the same key stays as it is.
    void PutKey(HKEY key, const char* name, const OctetString& k, bool kept) {
        if (k.Empty()) {
            // An empty key whose sealed value could not be opened at load keeps the stored value.
            if (!kept) DeleteIfPresent(key, name);
            return;
        }
        RegValueBuffer value;
        if (ReadValue(key, name, value)) {
            std::vector<uint8_t> plain;
            // The comparison is on the opened bytes, not the stored ones. A stored plain key, or
            // one that opens to different bytes, is sealed and written again.
            if (dataprotect::Open(value.Data(), value.Size(), plain) == dataprotect::OpenResult::Opened &&
                plain.size() == k.Length() && std::memcmp(plain.data(), k.Data(), k.Length()) == 0)
                return;
        }
        std::vector<uint8_t> sealed;
        if (!dataprotect::Seal(k.Data(), k.Length(), sealed) ||
            !RegistryValueSetBinary(value, sealed.data(), static_cast<uint32_t>(sealed.size())))
            return Fail();
        Write(key, name, value);
    }

    void DeletePending() {
        for (const TextList::Node* n = h_.pending.Head(); n; n = n->next.get()) {
            ScopedKey k;
            // A pending path that no longer exists is skipped; only an open refused for another
            // reason counts as a failure.
            if (!OpenExisting(n->text, k)) continue;
            if (!RegDeleteValueOrTree(n->text.c_str(), nullptr, h_.root)) Fail();
        }
    }

    // Ends a list of `count` names where the load stops.
    void EndList(const std::string& path, uint32_t count) {
        ScopedKey list;
        // The load stops at the first missing number, so deleting "count + 1" ends the list there.
        // With a count of 0, "1" is deleted and every older entry becomes unreachable.
        if (OpenExisting(path, list)) DeleteIfPresent(list.key, std::to_string(count + 1));
    }

    void SaveUser(const UserRecord& u, const std::string& keyName, HKEY list) {
        ScopedKey key;
        if (!Create(keyName, key, list)) return;
        PutOctets(key.key, "UserName", u.userName);
        PutOctets(key.key, "SecurityName", u.securityName);
        PutOid(key.key, "PrivProtocol", u.privProtocol);
        PutOid(key.key, "AuthProtocol", u.authProtocol);
        PutKey(key.key, "AuthKey", u.authKey, u.authKeyKept);
        PutKey(key.key, "PrivKey", u.privKey, u.privKeyKept);
        PutOctets(key.key, "ContextName", u.contextName);
        PutOctets(key.key, "ContextEngineID", u.contextEngineId);
        // A port of 0 deletes the value, and the load then leaves the request's port as it was.
        if (u.transportPort) PutDword(key.key, "TransportPort", u.transportPort);
        else DeleteIfPresent(key.key, "TransportPort");
        PutOctets(key.key, "ApplicationFlags", u.applicationFlags);
    }

    void SaveUsers() {
        std::string listPath = h_.path + "\\Users";
        // With no users, only the list's "1" is deleted; the user keys stay in the registry.
        if (!h_.users.Count()) return EndList(listPath, 0);
        ScopedKey list;
        if (!Create(listPath, list)) return;
        uint32_t n = 0;
        // List numbers follow the order of Entries(), starting at 1.
        for (auto& [name, user] : h_.users.Entries()) {
            std::string keyName = UserKeyName(name.View());
            SaveUser(*user, keyName, list.key);
            PutText(list.key, std::to_string(++n), keyName);
        }
        // A longer old list is cut short: if the old list had 5 entries and 3 are saved now, "4"
        // is deleted and "5" remains, but no load reaches it.
        DeleteIfPresent(list.key, std::to_string(n + 1));
    }

    void SaveLinks(const EngineRecord& e, HKEY engineKey) {
        if (!e.links.Count()) {
            ScopedKey list;
            // With no links, deleting "1" empties the engine's link list if that list exists.
            if (OpenExisting("Users", list, engineKey)) DeleteIfPresent(list.key, "1");
            return;
        }
        ScopedKey list;
        if (!Create("Users", list, engineKey)) return;
        uint32_t k = 0;
        for (auto& [name, link] : e.links.Entries()) {
            std::string userKey = UserKeyName(name.View());
            ScopedKey key;
            if (Create(userKey, key, list.key)) {
                // The path written here is the one LoadLinks reads to find the user's "UserName".
                PutText(key.key, "UserData", UserKeyPath(h_, userKey));
                PutDword(key.key, "Encrypted", link->encrypted);
            }
            PutText(list.key, std::to_string(++k), userKey);
        }
        // As for users, deleting the number after the last written one ends any older, longer link
        // list.
        DeleteIfPresent(list.key, std::to_string(k + 1));
    }

    void SaveEngines() {
        std::string listPath = h_.path + "\\EngineIDs";
        if (!h_.engines.Count()) return EndList(listPath, 0);
        ScopedKey list;
        if (!Create(listPath, list)) return;
        uint32_t m = 0;
        for (auto& [ek, engine] : h_.engines.Entries()) {
            // This is the same name format the load checks against kMaxKeyName.
            std::string keyName = FormatEngineKeyName(engine->engineAddress.View(), engine->enginePort);
            ScopedKey key;
            // An engine whose key cannot be created gets no list number, so m counts only the
            // engines written.
            if (!Create(keyName, key, list.key)) continue;
            PutOctets(key.key, "AgentName", engine->engineId);
            PutDword(key.key, "EngineBoots", engine->boots);
            PutOctets(key.key, "IP Address", engine->engineAddress);
            // A port of 0 deletes "SNMP Port", and the next load ends the engine list at this
            // entry.
            if (engine->enginePort) PutDword(key.key, "SNMP Port", engine->enginePort);
            else DeleteIfPresent(key.key, "SNMP Port");
            PutText(list.key, std::to_string(++m), keyName);
            SaveLinks(*engine, key.key);
        }
        DeleteIfPresent(list.key, std::to_string(m + 1));
    }

    LcdUsmHandle& h_;
    bool failed_ = false;
};

}  // namespace

uint32_t StoreLoad(LcdUsmHandle& h) {
    // One snapshot; a transaction of the caller's own on this thread serves.
    LONG e = QvRegBeginTransaction(h.root, FALSE);
    // ERROR_ALREADY_EXISTS means the caller's transaction is in use, and the load runs inside it.
    if (e && e != ERROR_ALREADY_EXISTS) return LCDUSM_ERR_OTHER;
    uint32_t result = Loader(h).Run();
    // Only a transaction begun here is ended.
    if (e == ERROR_SUCCESS) QvRegEndTransaction(h.root, FALSE);
    return result;
}

uint32_t StoreSave(LcdUsmHandle& h) {
    LONG e = QvRegBeginTransaction(h.root, TRUE);
    // As in StoreLoad, a transaction the caller already holds on this thread is used.
    if (e && e != ERROR_ALREADY_EXISTS) return LCDUSM_ERR_OTHER;
    bool ok = Saver(h).Run();
    // Only a transaction begun here is ended, with TRUE when every step succeeded. If ending it
    // fails, the save reports LCDUSM_ERR_OTHER.
    if (e == ERROR_SUCCESS && QvRegEndTransaction(h.root, ok ? TRUE : FALSE) != ERROR_SUCCESS) ok = false;
    return ok ? LCDUSM_ERR_NONE : LCDUSM_ERR_OTHER;
}

}  // namespace usm
