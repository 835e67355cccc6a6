// The operations behind the exports, and the derivation of a user's keys.
#include "store.h"

#include <cipherlib.h>

#include <cassert>
#include <new>

namespace usm {

namespace {

// Helpers that pair a value's data pointer with its length, for passing stored values and request
// fields between calls.
OctetView View(const ReqOctets& o) { return {o.data, o.length}; }
ReqOctets Req(const OctetString& s) { return {s.Data(), s.Length()}; }
ReqOid Req(const OidValue& o) { return {o.Data(), o.Count()}; }
EngineKeyView EngineOf(const LcdUsmRequest& r) { return {View(r.engineAddress), r.enginePort}; }

// An engine's registry key name is its formatted address and port, and it must not exceed
// kMaxKeyName to be saved.
bool EngineNameFits(const LcdUsmRequest& r) {
    return FormatEngineKeyName(View(r.engineAddress), r.enginePort).size() <= kMaxKeyName;
}

// The digest of `secret` as `key`: 0, 2 when a digest step fails, 4 when
// the copy cannot be made. The context is closed and the output released
// whatever happened.
uint32_t DeriveKey(uint32_t algorithm, uint32_t keyLength, const ReqOctets& secret, OctetString& key) {
    uint32_t context = 0;
    // When the context cannot be opened there is nothing to release, so the function returns 2 at
    // once.
    if (!CipherOpen(algorithm, 0, 0, &context)) return LCDUSM_ERR_OTHER;
    CipherRequest block{};
    block.size = sizeof block;
    block.algorithm = algorithm;
    block.input = secret.data;
    block.inputLength = secret.length;
    uint32_t error = LCDUSM_ERR_NONE;
    // A missing output or a wrong length is 2; for example, SHA-1 must give exactly 20 bytes.
    if (!CipherDigest(context, &block) || !block.output || block.outputLength != keyLength)
        error = LCDUSM_ERR_OTHER;
    else if (!key.Assign(block.output, keyLength))
        error = LCDUSM_ERR_MEMORY;
    // Output and context are released on every path, success or failure.
    if (block.output) CipherReleaseOutput(&block.output);
    if (context) CipherClose(context);
    return error;
}

// The digest that authProtocol names by its last sub-identifier, if any.
bool DigestFor(const ReqOid& authProtocol, uint32_t& algorithm, uint32_t& keyLength) {
    // Without an OID there is no digest, and the caller stores the bytes as given.
    if (!authProtocol.given()) return false;
    // Only the last sub-identifier is checked: 1.3.6.1.6.3.10.1.1.2 ends in 2 and selects MD5 with
    // 16 bytes; an ending of 3 selects SHA-1 with 20.
    switch (authProtocol.data[authProtocol.length - 1]) {
    case 2: algorithm = CIPHERLIB_ALG_MD5; keyLength = 16; return true;
    case 3: algorithm = CIPHERLIB_ALG_SHA1; keyLength = 20; return true;
    default: return false;
    }
}

// The first error wins and later ones are dropped, so callers can run every step and report the
// earliest failure.
void Keep(uint32_t& error, uint32_t e) {
    if (!error) error = e;
}

// Copies a given field; a failed copy is error 4.
void Take(OctetString& out, const ReqOctets& in, uint32_t& error) {
    // A field that is not given leaves the output as it was.
    if (in.given() && !out.Assign(in.data, in.length)) Keep(error, LCDUSM_ERR_MEMORY);
}
void Take(OidValue& out, const ReqOid& in, uint32_t& error) {
    if (in.given() && !out.Assign(in.data, in.length)) Keep(error, LCDUSM_ERR_MEMORY);
}

// The privacy key is passed the same authProtocol as the authentication key, so both are digested
// with one algorithm; with derive false the bytes are copied unchanged.
void TakeKey(OctetString& out, const ReqOctets& secret, bool derive, const ReqOid& authProtocol, uint32_t& error) {
    if (!secret.given()) return;
    uint32_t algorithm = 0, keyLength = 0;
    if (derive && DigestFor(authProtocol, algorithm, keyLength)) Keep(error, DeriveKey(algorithm, keyLength, secret, out));
    else Take(out, secret, error);
}

// The fields GetUser and EnumUser return from a user record.
uint32_t FillUser(const UserRecord& u, LcdUsmRequest& out) {
    // Every field is set regardless of the caller's outMask. The returned mask lists the nine
    // fields set and is handed to RequestToEntry as the filled set.
    out.securityName = Req(u.securityName);
    out.authProtocol = Req(u.authProtocol);
    out.privProtocol = Req(u.privProtocol);
    out.authKey = Req(u.authKey);
    out.privKey = Req(u.privKey);
    out.contextName = Req(u.contextName);
    out.contextEngineId = Req(u.contextEngineId);
    out.transportPort = u.transportPort;
    out.applicationFlags = Req(u.applicationFlags);
    return LCDUSM_SECURITY_NAME | LCDUSM_AUTH_PROTOCOL | LCDUSM_PRIV_PROTOCOL | LCDUSM_AUTH_KEY | LCDUSM_PRIV_KEY |
           LCDUSM_CONTEXT_NAME | LCDUSM_CONTEXT_ENGINE_ID | LCDUSM_TRANSPORT_PORT | LCDUSM_APPLICATION_FLAGS;
}

// A new engine for the request's address and port, with its engineId when
// given: 0, 3 or 4.
uint32_t NewEngine(LcdUsmHandle& h, const LcdUsmRequest& r, EngineRecord*& engine) {
    uint32_t error = LCDUSM_ERR_NONE;
    EngineKey key;
    // Assign may report its own code; a failure without one is 3.
    if (!key.Assign(r.engineAddress.data, r.engineAddress.length, r.enginePort, error))
        return error ? error : LCDUSM_ERR_EXCEPTION;
    std::unique_ptr<EngineRecord> record(new (std::nothrow) EngineRecord);
    if (!record) return LCDUSM_ERR_MEMORY;
    // Copy errors are collected, first one kept, and on any error the engine is not inserted.
    Take(record->engineId, r.engineId, error);
    if (!record->engineAddress.Assign(r.engineAddress.data, r.engineAddress.length)) Keep(error, LCDUSM_ERR_EXCEPTION);
    record->enginePort = r.enginePort;
    if (error) return error;
    engine = h.engines.Insert(std::move(key), std::move(record), true);
    return LCDUSM_ERR_NONE;
}

// Links the request's user to its engine, making the engine when missing.
uint32_t LinkUser(LcdUsmHandle& h, const LcdUsmRequest& r, bool replace) {
    // For an existing engine, its engineId is overwritten only with replace and a given engineId.
    EngineRecord* engine = h.engines.Find(EngineOf(r));
    if (engine) {
        if (replace && r.engineId.given() && !engine->engineId.Assign(r.engineId.data, r.engineId.length))
            return LCDUSM_ERR_MEMORY;
    } else {
        uint32_t e = NewEngine(h, r, engine);
        if (e) return e;
    }
    std::unique_ptr<EngineUserLink> link(new (std::nothrow) EngineUserLink);
    OctetString key;
    // The name is copied twice: once into the link record and once as the link map's key.
    if (!link || !link->userName.Assign(View(r.userName)) || !key.Assign(View(r.userName))) return LCDUSM_ERR_MEMORY;
    engine->links.Insert(std::move(key), std::move(link), replace);
    return LCDUSM_ERR_NONE;
}

// The engine the request names and the user's link in it, or null.
EngineRecord* LinkedEngine(LcdUsmHandle& h, const LcdUsmRequest& r) {
    // Both a user name and an engine must be named; otherwise the result is null.
    if (!r.namesEngine() || !r.namesUser()) return nullptr;
    EngineRecord* engine = h.engines.Find(EngineOf(r));
    return engine && engine->links.Find(View(r.userName)) ? engine : nullptr;
}

std::string EngineKeyNameOf(const LcdUsmRequest& r) { return FormatEngineKeyName(View(r.engineAddress), r.enginePort); }

}  // namespace

// With path "P" and user key "bob" this is "P\Users\bob"; a link lives at "P\EngineIDs\<engine
// key>\Users\bob".
std::string UserKeyPath(const LcdUsmHandle& h, const std::string& userKey) { return h.path + "\\Users\\" + userKey; }
std::string EngineKeyPath(const LcdUsmHandle& h, const std::string& engineKey) {
    return h.path + "\\EngineIDs\\" + engineKey;
}
std::string LinkKeyPath(const LcdUsmHandle& h, const std::string& engineKey, const std::string& userKey) {
    return EngineKeyPath(h, engineKey) + "\\Users\\" + userKey;
}

// Errors accumulate through Keep and the record is still returned, so the caller decides whether
// to store it.
std::unique_ptr<UserRecord> StoreBuildUserRecord(const LcdUsmRequest& r, bool derive, uint32_t& error) {
    std::unique_ptr<UserRecord> u(new (std::nothrow) UserRecord);
    if (!u) {
        Keep(error, LCDUSM_ERR_MEMORY);
        return nullptr;
    }
    Take(u->userName, r.userName, error);
    Take(u->securityName, r.securityName, error);
    Take(u->authProtocol, r.authProtocol, error);
    Take(u->privProtocol, r.privProtocol, error);
    TakeKey(u->authKey, r.authKey, derive, r.authProtocol, error);
    TakeKey(u->privKey, r.privKey, derive, r.authProtocol, error);
    Take(u->contextName, r.contextName, error);
    Take(u->contextEngineId, r.contextEngineId, error);
    // Port 0 counts as not given and leaves the record's own value.
    if (r.transportPort) u->transportPort = r.transportPort;
    Take(u->applicationFlags, r.applicationFlags, error);
    return u;
}

uint32_t LcdUsmManager::Open(LcdUsmHandle& h, uint32_t mode, const LcdUsmOpenParams* params) {
    // Parameters are read only with mode 1. The root is then taken as given, even 0, while an
    // empty name or path keeps the default.
    if (params && mode == LCDUSM_OPEN_PARAMS) {
        if (params->name && *params->name) h.name = params->name;
        if (params->path && *params->path) h.path = params->path;
        h.root = params->root;
    }
    const uint32_t error = StoreLoad(h);
    assert(h.users.KeyNamesAgree());
    return error;
}

uint32_t LcdUsmManager::Update(LcdUsmHandle& h) {
    assert(h.users.KeyNamesAgree());
    return StoreSave(h);
}

uint32_t LcdUsmManager::AddUser(LcdUsmHandle& h, LcdUsmEntry* entry, bool replace) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    if (!r.namesUser()) return LCDUSM_ERR_INVALID;
    // The key name is empty when the name starts with a zero byte. An empty name, more than 255
    // characters, or a clash with another user ignoring case gives 5.
    std::string keyName = UserKeyName(View(r.userName));
    if (keyName.empty() || keyName.size() > kMaxKeyName || h.users.KeyNameTaken(keyName, View(r.userName)))
        return LCDUSM_ERR_INVALID;
    // All checks come before any change, so a refused call leaves the store untouched.
    if (r.namesEngine() && !EngineNameFits(r)) return LCDUSM_ERR_INVALID;

    std::unique_ptr<UserRecord> user = StoreBuildUserRecord(r, true, error);
    // A user whose record could not be built whole is not stored; the
    // engine link is still made.
    if (user && !error) h.users.InsertUser(std::move(user), replace, error);
    // A link error is reported only when building or inserting the user did not already fail.
    if (r.namesEngine()) Keep(error, LinkUser(h, r, replace));
    return error;
}

uint32_t LcdUsmManager::AddEngine(LcdUsmHandle& h, LcdUsmEntry* entry, bool replace, bool& succeeded) {
    // Set false first, so every early return answers FALSE.
    succeeded = false;
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    // No engine named returns the record's code, usually 0, with succeeded still false.
    if (error || !r.namesEngine()) return error;
    if (!EngineNameFits(r)) return LCDUSM_ERR_INVALID;
    if (EngineRecord* engine = h.engines.Find(EngineOf(r))) {
        if (!replace) return LCDUSM_ERR_NONE;
        if (r.engineId.given() && !engine->engineId.Assign(r.engineId.data, r.engineId.length))
            return LCDUSM_ERR_MEMORY;
        succeeded = true;
        return LCDUSM_ERR_NONE;
    }
    EngineRecord* engine = nullptr;
    error = NewEngine(h, r, engine);
    succeeded = error == LCDUSM_ERR_NONE;
    return error;
}

uint32_t LcdUsmManager::UserExists(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    if (!r.namesUser() || !h.users.Find(View(r.userName))) return LCDUSM_ERR_NOT_FOUND;
    // With an engine named, the user must also be linked to it; the user existing alone is not
    // enough.
    if (r.namesEngine() && !LinkedEngine(h, r)) return LCDUSM_ERR_NOT_FOUND;
    return LCDUSM_ERR_NONE;
}

uint32_t LcdUsmManager::EngineExists(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    return r.namesEngine() && h.engines.Find(EngineOf(r)) ? LCDUSM_ERR_NONE : LCDUSM_ERR_NOT_FOUND;
}

uint32_t LcdUsmManager::GetUser(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    const UserRecord* user = r.namesUser() ? h.users.Find(View(r.userName)) : nullptr;
    if (!user) return LCDUSM_ERR_NOT_FOUND;
    LcdUsmRequest out;
    uint32_t filled = FillUser(*user, out);
    if (r.namesEngine()) {
        EngineRecord* engine = LinkedEngine(h, r);
        // The user exists but is not linked to the named engine: 6, and no field is written.
        if (!engine) return LCDUSM_ERR_NOT_FOUND;
        out.engineId = Req(engine->engineId);
        filled |= LCDUSM_ENGINE_ID;
    }
    return RequestToEntry(out, filled, entry);
}

uint32_t LcdUsmManager::GetEngine(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    EngineRecord* engine = r.namesEngine() ? h.engines.Find(EngineOf(r)) : nullptr;
    if (!engine) return LCDUSM_ERR_NOT_FOUND;
    LcdUsmRequest out;
    out.engineId = Req(engine->engineId);
    return RequestToEntry(out, LCDUSM_ENGINE_ID, entry);
}

uint32_t LcdUsmManager::EnumEngine(LcdUsmHandle& h, uint32_t index, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    // The request is parsed only to check the record; the engine is chosen by index alone.
    if (error) return error;
    // GetByIndex counts from 1; 0 or an index past the end gives no item and so 7.
    auto* item = h.engines.GetByIndex(index);
    if (!item) return LCDUSM_ERR_INDEX;
    const EngineRecord& engine = *item->second;
    LcdUsmRequest out;
    out.engineId = Req(engine.engineId);
    out.engineAddress = Req(engine.engineAddress);
    out.enginePort = engine.enginePort;
    return RequestToEntry(out, LCDUSM_ENGINE_ID | LCDUSM_ENGINE_ADDRESS | LCDUSM_ENGINE_PORT, entry);
}

uint32_t LcdUsmManager::EnumUser(LcdUsmHandle& h, uint32_t index, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    EngineRecord* engine = r.namesEngine() ? h.engines.Find(EngineOf(r)) : nullptr;
    if (!engine) return LCDUSM_ERR_NOT_FOUND;
    auto* item = engine->links.GetByIndex(index);
    if (!item) return LCDUSM_ERR_INDEX;
    LcdUsmRequest out;
    uint32_t filled = 0;
    // User fields are looked up only when the caller asks for the user name.
    if (entry->outMask & LCDUSM_USER_NAME) {
        out.userName = Req(item->second->userName);
        filled = LCDUSM_USER_NAME;
        if (const UserRecord* user = h.users.Find(item->second->userName.View())) filled |= FillUser(*user, out);
        else error = LCDUSM_ERR_NOT_FOUND;
    }
    Keep(error, RequestToEntry(out, filled, entry));
    return error;
}

uint32_t LcdUsmManager::GetEngineBoots(LcdUsmHandle& h, LcdUsmEntry* entry, uint32_t* boots, bool increment) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    // A null boots is checked only after the record has been accepted.
    if (!boots) return LCDUSM_ERR_INVALID;
    EngineRecord* engine = r.namesEngine() ? h.engines.Find(EngineOf(r)) : nullptr;
    if (!engine) return LCDUSM_ERR_NOT_FOUND;
    *boots = engine->boots;
    if (increment) ++engine->boots;
    return LCDUSM_ERR_NONE;
}

uint32_t LcdUsmManager::DeleteUserFromEngine(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    EngineRecord* engine = LinkedEngine(h, r);
    if (!engine) return LCDUSM_ERR_NOT_FOUND;
    engine->links.Remove(View(r.userName));
    // Queues the link's registry key so the next Update can remove it; the path is built from the
    // request's address and port.
    h.pending.PendingKeyListAdd(LinkKeyPath(h, EngineKeyNameOf(r), UserKeyName(View(r.userName))));
    return LCDUSM_ERR_NONE;
}

uint32_t LcdUsmManager::DeleteUser(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    if (!r.namesUser()) return LCDUSM_ERR_INVALID;
    OctetView name = View(r.userName);
    std::string userKey = UserKeyName(name);
    // The user's key is queued only when the user existed.
    if (h.users.RemoveUser(name)) h.pending.PendingKeyListAdd(UserKeyPath(h, userKey));
    // Walks every engine and queues the link key of each engine that held a link to the user.
    for (auto& [key, engine] : h.engines.Entries()) {
        if (engine->links.Remove(name))
            h.pending.PendingKeyListAdd(
                LinkKeyPath(h, FormatEngineKeyName(engine->engineAddress.View(), engine->enginePort), userKey));
    }
    // Answers success even when neither a user nor a link was removed.
    return LCDUSM_ERR_NONE;
}

uint32_t LcdUsmManager::DeleteEngine(LcdUsmHandle& h, LcdUsmEntry* entry) {
    LcdUsmRequest r;
    uint32_t error = EntryToRequest(entry, r);
    if (error) return error;
    if (!r.namesEngine() || !h.engines.Remove(EngineOf(r))) return LCDUSM_ERR_NOT_FOUND;
    // The engine's registry key is queued for removal, named from the request's address and port.
    h.pending.PendingKeyListAdd(EngineKeyPath(h, EngineKeyNameOf(r)));
    return LCDUSM_ERR_NONE;
}

}  // namespace usm
