// The store's view of one exchange record, and the two conversions between
// the caller's record and it.
#pragma once

#include "usmstore.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace usm {

struct ReqOctets {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool given() const { return data && length; }
};

struct ReqOid {
    const uint32_t* data = nullptr;
    uint32_t length = 0;
    bool given() const { return data && length; }
};

// The fields of LcdUsmEntry in the same order; an empty field has a null
// pointer and length 0, a number not given is 0. A request converted from
// a caller's record points into the caller's memory; one filled from the
// registry owns its buffers in `owned`.
struct LcdUsmRequest {
    ReqOctets userName, securityName, engineId, engineAddress;
    uint32_t enginePort = 0;
    ReqOid cloneFrom, authProtocol;
    ReqOctets authKeyChange, ownAuthKeyChange;
    ReqOid privProtocol;
    ReqOctets privKeyChange, ownPrivKeyChange, userPublic;
    uint32_t storageType = 0, status = 0;
    ReqOctets authKey, privKey, contextName, contextEngineId;
    uint32_t transportPort = 0;
    ReqOctets applicationFlags;
    std::vector<std::unique_ptr<uint8_t[]>> owned;

    bool namesUser() const { return userName.given(); }
    bool namesEngine() const { return engineAddress.given() && enginePort; }
};

// Empties the request and points it at the caller's values (fields named
// in inMask) and buffers (fields named in outMask, which win). Error 5 for
// a null record, a wrong size, or a named field with a null pointer or a
// zero length (inMask) or size (outMask); an empty contextName is allowed
// in inMask. A port named in a mask with the value 0 becomes 0xFFFFFFFF.
uint32_t EntryToRequest(const LcdUsmEntry* entry, LcdUsmRequest& request);

// Copies the fields of `filled` named in both `filledMask` and the
// record's outMask into the caller's buffers and sets outMask to the
// fields copied. A buffer too small: its length word gets the length plus
// 0x80000000, copying stops there, error 8.
uint32_t RequestToEntry(const LcdUsmRequest& filled, uint32_t filledMask, LcdUsmEntry* entry);

void RequestClear(LcdUsmRequest& request);
// Frees what the request owns and empties it.
void RequestFree(LcdUsmRequest& request);

// A copy of `bytes` that `request` owns.
const uint8_t* RequestKeep(LcdUsmRequest& request, const uint8_t* bytes, uint32_t length);

}  // namespace usm
