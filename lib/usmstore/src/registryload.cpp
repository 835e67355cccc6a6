// The load of a store at open, read in one snapshot.
//
// Below the store's path: "Users" lists the user key names as values "1",
// "2", ... and holds one key per user; "EngineIDs" lists the engine key
// names likewise, and each engine key lists and holds its links under
// "Users". A list ends at its first missing or non-text number. An entry
// that cannot be read (a required value missing, a value of a type or form
// its field cannot take) is skipped alone with code 5; its name is kept for
// the saves (store.h), so that nothing of it is lost.
#include "registryio.h"

#include <dataprotect.h>

#include <vector>

namespace usm {

namespace {

// Reads the values of one entry's key into a request. The first value
// that is there but cannot be read becomes the entry's problem.
class EntryValues {
public:
    EntryValues(HKEY key, LcdUsmRequest& r) : key_(key), r_(r) {}

    // The value's bytes, whatever their type; empty when absent.
    ReqOctets Octets(const char* name) {
        RegValueBuffer b;
        if (!Get(name, b) || !b.Size()) return {};
        const uint8_t* kept = RequestKeep(r_, b.Data(), b.Size());
        if (!kept) Refuse(name, "cannot be kept: out of memory");
        return kept ? ReqOctets{kept, b.Size()} : ReqOctets{};
    }
    // Sub-identifiers from a binary value of 4 bytes each; empty when absent.
    ReqOid Oid(const char* name) {
        RegValueBuffer b;
        if (!Get(name, b) || !b.Size()) return {};
        if (!IsBinaryType(b.Type()) || b.Size() % 4) {
            Refuse(name, "is not an OID (REG_BINARY, 4 bytes a sub-identifier)");
            return {};
        }
        const uint8_t* kept = RequestKeep(r_, b.Data(), b.Size());
        if (!kept) Refuse(name, "cannot be kept: out of memory");
        return kept ? ReqOid{reinterpret_cast<const uint32_t*>(kept), b.Size() / 4} : ReqOid{};
    }
    // False when absent or not a number.
    bool Number(const char* name, uint32_t& out) {
        RegValueBuffer b;
        if (!Get(name, b)) return false;
        if (RegistryValueGetNumber(b, out)) return true;
        Refuse(name, "is not a number (REG_DWORD or decimal text)");
        return false;
    }
    // False when absent or not text.
    bool Text(const char* name, std::string& out) {
        RegValueBuffer b;
        if (!Get(name, b)) return false;
        if (RegistryValueGetString(b, out)) return true;
        Refuse(name, "is not text");
        return false;
    }
    void Refuse(const std::string& name, const std::string& why) {
        if (problem_.empty()) problem_ = "\"" + name + "\" " + why;
    }
    const std::string& problem() const { return problem_; }

private:
    bool Get(const char* name, RegValueBuffer& b) {
        LONG e = ReadValue(key_, name, b);
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) Refuse(name, "cannot be read: " + SystemText(e));
        return e == ERROR_SUCCESS;
    }

    HKEY key_;
    LcdUsmRequest& r_;
    std::string problem_;
};

enum class KeyValue { Absent, Plain, Opened, Unopenable };

// A key value: opened from the sealed form, or taken as plain bytes.
KeyValue ReadSealedKey(EntryValues& values, const char* name, LcdUsmRequest& r, ReqOctets& out) {
    ReqOctets stored = values.Octets(name);
    if (!stored.given()) return KeyValue::Absent;
    std::vector<uint8_t> plain;
    switch (dataprotect::Open(stored.data, stored.length, plain)) {
    case dataprotect::OpenResult::NotSealed:
        out = stored;
        return KeyValue::Plain;
    case dataprotect::OpenResult::CannotOpen:
        return KeyValue::Unopenable;
    case dataprotect::OpenResult::Opened:
        break;
    }
    const uint8_t* kept = RequestKeep(r, plain.data(), static_cast<uint32_t>(plain.size()));
    if (kept) out = {kept, static_cast<uint32_t>(plain.size())};
    else values.Refuse(name, "cannot be kept: out of memory");
    return KeyValue::Opened;
}

// One entry's outcome: 0, or the code and the cause of its skip.
struct Outcome {
    uint32_t code = LCDUSM_ERR_NONE;
    std::string why;
};

Outcome Skip(uint32_t code, const std::string& why) { return {code, why}; }

class Loader {
public:
    explicit Loader(LcdUsmHandle& h) : h_(h) {}
    uint32_t Run() {
        ScopedKey top;
        if (Open(h_.path, top) == ERROR_SUCCESS) {
            LoadUsers();
            LoadEngines();
        }
        if (failure_.failed) {
            h_.errorDetail = failure_.why;
            return LCDUSM_ERR_OTHER;
        }
        h_.errorDetail = first_;
        if (skipped_ > 1) h_.errorDetail += " (and " + std::to_string(skipped_ - 1) + " more entries)";
        return code_;
    }

private:
    // A missing key is not an error; any other refusal is. Paths are below
    // `parent`, by default the store's root.
    LONG Open(const std::string& name, ScopedKey& k, const ScopedKey* parent = nullptr) {
        k.path = parent ? Below(*parent, name) : name;
        LONG e = RegOpenKeyExA(parent ? parent->key : h_.root, name.c_str(), 0, KEY_READ, &k.key);
        if (e && e != ERROR_FILE_NOT_FOUND) failure_.Note("cannot open " + Where(h_, k.path) + ": " + SystemText(e));
        return e;
    }

    // Walks the list `listName` below `parent` and loads each entry it
    // names with `load`; the names of entries it skips go to `unread`.
    template <class Load>
    void WalkList(const ScopedKey* parent, const std::string& listName, std::vector<UnreadEntry>& unread, Load load) {
        ScopedKey list;
        if (Open(listName, list, parent)) return;
        for (uint32_t n = 1;; ++n) {
            std::string keyName;
            RegValueBuffer b;
            if (ReadValue(list.key, std::to_string(n), b) != ERROR_SUCCESS || !RegistryValueGetString(b, keyName))
                break;
            ScopedKey entry;
            LONG e = Open(keyName, entry, &list);
            Outcome o = e == ERROR_SUCCESS          ? load(entry)
                        : e == ERROR_FILE_NOT_FOUND ? Skip(LCDUSM_ERR_INVALID, "the key is missing")
                                                    : Skip(LCDUSM_ERR_OTHER, "the key cannot be opened");
            if (!o.code) continue;
            unread.push_back({n, keyName});
            if (!skipped_++) {
                first_ = "skipped " + Where(h_, entry.path) + ": " + o.why;
                code_ = o.code;
            }
        }
    }

    void LoadUsers() {
        WalkList(nullptr, h_.path + "\\Users", h_.unreadUsers, [this](const ScopedKey& k) { return LoadUser(k); });
    }

    Outcome LoadUser(const ScopedKey& key) {
        LcdUsmRequest r;
        EntryValues v(key.key, r);
        r.userName = v.Octets("UserName");
        r.securityName = v.Octets("SecurityName");
        r.authProtocol = v.Oid("AuthProtocol");
        r.privProtocol = v.Oid("PrivProtocol");
        KeyValue auth = ReadSealedKey(v, "AuthKey", r, r.authKey);
        KeyValue priv = ReadSealedKey(v, "PrivKey", r, r.privKey);
        r.contextName = v.Octets("ContextName");
        r.contextEngineId = v.Octets("ContextEngineID");
        v.Number("TransportPort", r.transportPort);
        r.applicationFlags = v.Octets("ApplicationFlags");
        if (!v.problem().empty()) return Skip(LCDUSM_ERR_INVALID, v.problem());
        if (!r.namesUser()) return Skip(LCDUSM_ERR_INVALID, "no \"UserName\"");
        if (auth == KeyValue::Unopenable || priv == KeyValue::Unopenable)
            failure_.Note("the keys of " + Where(h_, key.path) + " cannot be opened with the data protection key " +
                 dataprotect::KeyFolder() + "/dataprotect.key");

        uint32_t error = LCDUSM_ERR_NONE;
        std::unique_ptr<UserRecord> user = StoreBuildUserRecord(r, false, error);
        if (!user || error) return Skip(LCDUSM_ERR_MEMORY, "out of memory");
        user->authKeyKept = auth == KeyValue::Unopenable;
        user->privKeyKept = priv == KeyValue::Unopenable;
        if (!h_.users.InsertUser(std::move(user), true, error))
            return Skip(error, error == LCDUSM_ERR_MEMORY ? "out of memory" : "its name's key belongs to another user");
        return {};
    }

    void LoadEngines() {
        WalkList(nullptr, h_.path + "\\EngineIDs", h_.unreadEngines,
                 [this](const ScopedKey& k) { return LoadEngine(k); });
    }

    Outcome LoadEngine(const ScopedKey& key) {
        LcdUsmRequest r;
        EntryValues v(key.key, r);
        r.engineAddress = v.Octets("IP Address");
        const bool port = v.Number("SNMP Port", r.enginePort);
        r.engineId = v.Octets("AgentName");
        uint32_t boots = 0;
        v.Number("EngineBoots", boots);
        if (!v.problem().empty()) return Skip(LCDUSM_ERR_INVALID, v.problem());
        if (!r.engineAddress.given()) return Skip(LCDUSM_ERR_INVALID, "no \"IP Address\"");
        // A port of 0 names no engine a caller can reach.
        if (!port || !r.enginePort) return Skip(LCDUSM_ERR_INVALID, "no \"SNMP Port\" other than 0");
        if (FormatEngineKeyName({r.engineAddress.data, r.engineAddress.length}, r.enginePort).size() > kMaxKeyName)
            return Skip(LCDUSM_ERR_INVALID, "its address is too long for a key name");
        std::unique_ptr<EngineRecord> engine(new (std::nothrow) EngineRecord);
        if (!engine) return Skip(LCDUSM_ERR_MEMORY, "out of memory");
        EngineKey engineKey;
        uint32_t error = LCDUSM_ERR_NONE;
        if (!engineKey.Assign(r.engineAddress.data, r.engineAddress.length, r.enginePort, error) ||
            !engine->engineAddress.Assign(r.engineAddress.data, r.engineAddress.length))
            return Skip(LCDUSM_ERR_EXCEPTION, "out of memory");
        if (r.engineId.given() && !engine->engineId.Assign(r.engineId.data, r.engineId.length))
            return Skip(LCDUSM_ERR_MEMORY, "out of memory");
        engine->enginePort = r.enginePort;
        engine->boots = boots;
        EngineRecord* held = h_.engines.Insert(std::move(engineKey), std::move(engine), true);
        WalkList(&key, "Users", held->unreadLinks, [this, held](const ScopedKey& k) { return LoadLink(k, *held); });
        return {};
    }

    Outcome LoadLink(const ScopedKey& key, EngineRecord& engine) {
        LcdUsmRequest r;
        EntryValues v(key.key, r);
        uint32_t encrypted = 0;
        v.Number("Encrypted", encrypted);
        std::string userData;
        const bool named = v.Text("UserData", userData);
        if (!v.problem().empty()) return Skip(LCDUSM_ERR_INVALID, v.problem());
        RegValueBuffer name;
        if (!named || !RegistryReadValue(userData.c_str(), "UserName", name, h_.root) || !name.Size())
            return Skip(LCDUSM_ERR_INVALID, "its \"UserData\" names no key with a \"UserName\"");
        std::unique_ptr<EngineUserLink> record(new (std::nothrow) EngineUserLink);
        OctetString linkKey;
        if (!record || !record->userName.Assign(name.Data(), name.Size()) || !linkKey.Assign(name.Data(), name.Size()))
            return Skip(LCDUSM_ERR_MEMORY, "out of memory");
        record->encrypted = encrypted;
        engine.links.Insert(std::move(linkKey), std::move(record), true);
        return {};
    }

    LcdUsmHandle& h_;
    uint32_t code_ = LCDUSM_ERR_NONE;   // of the first entry skipped
    uint32_t skipped_ = 0;
    std::string first_;                 // its cause
    FirstFailure failure_;              // the registry or the key file refused
};

}  // namespace

uint32_t StoreLoad(LcdUsmHandle& h) {
    bool own = false;
    if (!BeginStoreTransaction(h, false, own)) return LCDUSM_ERR_OTHER;
    uint32_t result = Loader(h).Run();
    if (own) QvRegEndTransaction(h.root, FALSE);
    return result;
}

}  // namespace usm
