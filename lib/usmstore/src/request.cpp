/*
 * Converts between the caller's LcdUsmEntry and the store's LcdUsmRequest through tables of member
 * pointers, one row per field and mask bit. EntryToRequest checks the fields named in the entry's
 * masks and points the request at the caller's memory, inputs first and buffers second.
 * RequestToEntry walks the copy order and copies filled values into the caller's buffers until one
 * is too small. RequestKeep gives a request buffers of its own, which RequestClear keeps and
 * RequestFree releases.
 */
#include "request.h"

#include <cstring>
#include <new>

namespace usm {

namespace {

// One field of the record: exactly one of the three member pairs is set.
struct Field {
    // The mask bit in LcdUsmEntry's inMask and outMask that names this field.
    uint32_t bit;
    LcdUsmOctets LcdUsmEntry::*entryOctets = nullptr;
    ReqOctets LcdUsmRequest::*reqOctets = nullptr;
    LcdUsmOid LcdUsmEntry::*entryOid = nullptr;
    ReqOid LcdUsmRequest::*reqOid = nullptr;
    uint32_t LcdUsmEntry::*entryNumber = nullptr;
    uint32_t LcdUsmRequest::*reqNumber = nullptr;
};

constexpr Field O(uint32_t bit, LcdUsmOctets LcdUsmEntry::*e, ReqOctets LcdUsmRequest::*r) {
    return {bit, e, r, nullptr, nullptr, nullptr, nullptr};
}
constexpr Field I(uint32_t bit, LcdUsmOid LcdUsmEntry::*e, ReqOid LcdUsmRequest::*r) {
    return {bit, nullptr, nullptr, e, r, nullptr, nullptr};
}
constexpr Field N(uint32_t bit, uint32_t LcdUsmEntry::*e, uint32_t LcdUsmRequest::*r) {
    return {bit, nullptr, nullptr, nullptr, nullptr, e, r};
}

// Each macro needs the field to have the same name in LcdUsmEntry and LcdUsmRequest.
#define F_O(name, bit) O(bit, &LcdUsmEntry::name, &LcdUsmRequest::name)
#define F_I(name, bit) I(bit, &LcdUsmEntry::name, &LcdUsmRequest::name)
#define F_N(name, bit) N(bit, &LcdUsmEntry::name, &LcdUsmRequest::name)

// The record's order.
const Field kRecordOrder[] = {
    F_O(userName, LCDUSM_USER_NAME), F_O(securityName, LCDUSM_SECURITY_NAME),
    F_O(engineId, LCDUSM_ENGINE_ID), F_O(engineAddress, LCDUSM_ENGINE_ADDRESS),
    F_N(enginePort, LCDUSM_ENGINE_PORT), F_I(cloneFrom, LCDUSM_CLONE_FROM),
    F_I(authProtocol, LCDUSM_AUTH_PROTOCOL), F_O(authKeyChange, LCDUSM_AUTH_KEY_CHANGE),
    F_O(ownAuthKeyChange, LCDUSM_OWN_AUTH_KEY_CHANGE), F_I(privProtocol, LCDUSM_PRIV_PROTOCOL),
    F_O(privKeyChange, LCDUSM_PRIV_KEY_CHANGE), F_O(ownPrivKeyChange, LCDUSM_OWN_PRIV_KEY_CHANGE),
    F_O(userPublic, LCDUSM_USER_PUBLIC), F_N(storageType, LCDUSM_STORAGE_TYPE),
    F_N(status, LCDUSM_STATUS), F_O(authKey, LCDUSM_AUTH_KEY), F_O(privKey, LCDUSM_PRIV_KEY),
    F_O(contextName, LCDUSM_CONTEXT_NAME), F_O(contextEngineId, LCDUSM_CONTEXT_ENGINE_ID),
    F_N(transportPort, LCDUSM_TRANSPORT_PORT), F_O(applicationFlags, LCDUSM_APPLICATION_FLAGS),
};

// The order values are copied back in.
const Field kCopyOrder[] = {
    F_O(userName, LCDUSM_USER_NAME), F_O(securityName, LCDUSM_SECURITY_NAME),
    F_O(engineId, LCDUSM_ENGINE_ID), F_O(authKey, LCDUSM_AUTH_KEY), F_O(privKey, LCDUSM_PRIV_KEY),
    F_O(engineAddress, LCDUSM_ENGINE_ADDRESS), F_I(authProtocol, LCDUSM_AUTH_PROTOCOL),
    F_I(privProtocol, LCDUSM_PRIV_PROTOCOL), F_N(enginePort, LCDUSM_ENGINE_PORT),
    F_N(storageType, LCDUSM_STORAGE_TYPE), F_N(status, LCDUSM_STATUS), F_I(cloneFrom, LCDUSM_CLONE_FROM),
    F_O(authKeyChange, LCDUSM_AUTH_KEY_CHANGE), F_O(privKeyChange, LCDUSM_PRIV_KEY_CHANGE),
    F_O(ownAuthKeyChange, LCDUSM_OWN_AUTH_KEY_CHANGE), F_O(ownPrivKeyChange, LCDUSM_OWN_PRIV_KEY_CHANGE),
    F_O(userPublic, LCDUSM_USER_PUBLIC), F_O(contextName, LCDUSM_CONTEXT_NAME),
    F_O(contextEngineId, LCDUSM_CONTEXT_ENGINE_ID), F_N(transportPort, LCDUSM_TRANSPORT_PORT),
    F_O(applicationFlags, LCDUSM_APPLICATION_FLAGS),
};

#undef F_O
#undef F_I
#undef F_N

// TakeFields turns a named port of 0 into 0xFFFFFFFF, because in a request 0 means not given.
bool IsPort(const Field& f) { return f.bit == LCDUSM_ENGINE_PORT || f.bit == LCDUSM_TRANSPORT_PORT; }

// Checks every field named in `mask`; with `useSize` the buffer size is
// taken (requested outputs), else the length (inputs).
bool TakeFields(const LcdUsmEntry& e, uint32_t mask, bool useSize, LcdUsmRequest& r) {
    for (const Field& f : kRecordOrder) {
        if (!(mask & f.bit)) continue;
        if (f.entryOctets) {
            const LcdUsmOctets& o = e.*f.entryOctets;
            uint32_t n = useSize ? o.size : o.length;
            // An input contextName may have length 0, but its pointer must still be non-null.
            bool emptyContext = !useSize && f.bit == LCDUSM_CONTEXT_NAME;
            if (!o.data || (!n && !emptyContext)) return false;
            r.*f.reqOctets = {o.data, n};
        } else if (f.entryOid) {
            const LcdUsmOid& o = e.*f.entryOid;
            uint32_t n = useSize ? o.size : o.length;
            if (!o.data || !n) return false;
            r.*f.reqOid = {o.data, n};
        } else {
            uint32_t v = e.*f.entryNumber;
            // Other numbers are copied as they are, 0 included.
            r.*f.reqNumber = IsPort(f) && v == 0 ? 0xFFFFFFFFu : v;
        }
    }
    return true;
}

// Copies n bytes into a caller's field; false when its buffer is too small.
template <class EntryField>
bool CopyOut(EntryField& out, const void* data, uint32_t count, size_t unit) {
    // Size and count are in elements, not bytes. For example, an OID buffer of size 8 given 9 arcs
    // gets length 9 with LCDUSM_LENGTH_TOO_SMALL set, and nothing is copied.
    if (static_cast<int32_t>(out.size) < static_cast<int64_t>(count)) {
        out.length = count | LCDUSM_LENGTH_TOO_SMALL;
        return false;
    }
    std::memcpy(out.data, data, count * unit);
    out.length = count;
    return true;
}

}  // namespace

void RequestClear(LcdUsmRequest& request) {
    // The owned buffers are moved out and back, so copies made by RequestKeep outlive the reset of
    // the fields.
    std::vector<std::unique_ptr<uint8_t[]>> owned = std::move(request.owned);
    request = LcdUsmRequest();
    request.owned = std::move(owned);
}

void RequestFree(LcdUsmRequest& request) { request = LcdUsmRequest(); }

const uint8_t* RequestKeep(LcdUsmRequest& request, const uint8_t* bytes, uint32_t length) {
    // At least one byte is allocated, so a zero length still returns a non-null pointer. The
    // pointer stays valid as `owned` grows, since only the unique_ptrs move.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!copy) return nullptr;
    if (length) std::memcpy(copy.get(), bytes, length);
    request.owned.push_back(std::move(copy));
    return request.owned.back().get();
}

uint32_t EntryToRequest(const LcdUsmEntry* entry, LcdUsmRequest& request) {
    // The request is freed first, so on any error it is left empty. The fields are built in r and
    // moved in only when both mask passes succeed.
    RequestFree(request);
    if (!entry || entry->size != sizeof(LcdUsmEntry)) return LCDUSM_ERR_INVALID;
    LcdUsmRequest r;
    // The outMask pass runs second, so a field named in both masks ends up pointing at its buffer,
    // with the buffer's size.
    if (!TakeFields(*entry, entry->inMask, false, r) || !TakeFields(*entry, entry->outMask, true, r))
        return LCDUSM_ERR_INVALID;
    request = std::move(r);
    return LCDUSM_ERR_NONE;
}

uint32_t RequestToEntry(const LcdUsmRequest& filled, uint32_t filledMask, LcdUsmEntry* entry) {
    uint32_t requested = entry->outMask;
    // outMask is rebuilt from the fields actually copied. When a buffer is too small, it holds the
    // fields copied before that one.
    entry->outMask = 0;
    for (const Field& f : kCopyOrder) {
        if (!(requested & f.bit) || !(filledMask & f.bit)) continue;
        if (f.entryOctets) {
            const ReqOctets& v = filled.*f.reqOctets;
            // A value the filled request lacks is skipped and left out of outMask.
            if (!v.given()) continue;
            if (!CopyOut(entry->*f.entryOctets, v.data, v.length, 1)) return LCDUSM_ERR_BAD_SESSION;
        } else if (f.entryOid) {
            const ReqOid& v = filled.*f.reqOid;
            if (!v.given()) continue;
            if (!CopyOut(entry->*f.entryOid, v.data, v.length, sizeof(uint32_t))) return LCDUSM_ERR_BAD_SESSION;
        } else {
            uint32_t v = filled.*f.reqNumber;
            // The engine port is written even when it is 0, clearing the caller's value, but it is
            // marked in outMask only when nonzero. Other numbers are left untouched when 0.
            if (f.bit == LCDUSM_ENGINE_PORT) {
                entry->enginePort = v;
                if (!v) continue;
            } else {
                if (!v) continue;
                entry->*f.entryNumber = v;
            }
        }
        entry->outMask |= f.bit;
    }
    return LCDUSM_ERR_NONE;
}

}  // namespace usm
