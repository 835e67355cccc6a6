// libusmstore: the users and engines of the SNMPv3 user-based security
// model, kept in the registry for an SNMPv3 stack in the calling process.
//
// A store is opened (and loaded from the registry), changed through the
// user and engine calls, saved with SnmpV3LcdUsmUpdate and freed with
// SnmpV3LcdUsmClose (which does not save). Every handle call answers 1 for
// success and 0 for failure and sets the process's last error (one value
// for the whole process, read with SnmpV3LcdUsmGetLastError). One lock
// serialises every call, so calls may come from any thread.
//
// Records: every user and engine call exchanges data through the caller's
// LcdUsmEntry. `inMask` names the fields that carry input (keys: the user
// name, the engine address and port); `outMask` names the fields the caller
// wants filled, and on return the fields that were filled. The store writes
// only into the buffers of requested fields, their length words,
// `enginePort`, `transportPort` and `outMask`, and keeps no pointer into
// the record. A field named in both masks is read as its whole buffer.
//
// Keys: SnmpV3LcdUsmAddUser replaces `authKey` and `privKey` by the digest
// of the bytes given (MD5 for usmHMACMD5AuthProtocol 1.3.6.1.6.3.10.1.1.2,
// 16 bytes; SHA-1 for usmHMACSHAAuthProtocol 1.3.6.1.6.3.10.1.1.3, 20
// bytes; the privacy key with the authentication digest). Any other or no
// `authProtocol` stores the bytes as given. No expansion and no engine ID
// take part: a caller that gives the password expanded to 1,048,576 bytes
// gets the standard master key and localizes it itself. Keys are kept
// sealed with the user's data protection key in the registry.
//
// Registry: below root\path (default HKEY_CURRENT_USER,
// "SOFTWARE\Quorvix\SNMP USM LCD"), "Users\<user key>" and
// "EngineIDs\<address:port>[\Users\<user key>]". A user key is the user
// name up to its first zero byte with "%XX" for a backslash or control
// byte; it must be 1 to 255 characters and differ from every other user's
// ignoring letter case. Each handle is a snapshot taken at open; of two
// handles that update, the later update wins.
#pragma once

#include <registry/winreg.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An open store: an opaque value issued from a counter. A closed handle
// stays dead.
typedef void* LCDUSM_HANDLE;

// Octets: `data` points to the caller's buffer of `size` bytes; `length`
// is the value's number of bytes.
typedef struct LcdUsmOctets {
    uint8_t* data;
    uint32_t size;
    uint32_t length;
} LcdUsmOctets;

// An OID: `data` points to `size` sub-identifiers; `length` is the number
// of sub-identifiers of the value.
typedef struct LcdUsmOid {
    uint32_t* data;
    uint32_t size;
    uint32_t length;
} LcdUsmOid;

// The exchange record (natural 64-bit layout). `size` must be
// sizeof(LcdUsmEntry).
typedef struct LcdUsmEntry {
    uint32_t size;
    uint32_t inMask;
    uint32_t outMask;
    LcdUsmOctets userName;
    LcdUsmOctets securityName;
    LcdUsmOctets engineId;
    LcdUsmOctets engineAddress;      // four octets for IPv4
    uint32_t enginePort;             // 0 in a mask is taken as 0xFFFFFFFF
    LcdUsmOid cloneFrom;             // cloneFrom to status: ignored, never filled
    LcdUsmOid authProtocol;
    LcdUsmOctets authKeyChange;
    LcdUsmOctets ownAuthKeyChange;
    LcdUsmOid privProtocol;
    LcdUsmOctets privKeyChange;
    LcdUsmOctets ownPrivKeyChange;
    LcdUsmOctets userPublic;
    uint32_t storageType;
    uint32_t status;
    LcdUsmOctets authKey;            // secret on add, key on read
    LcdUsmOctets privKey;
    LcdUsmOctets contextName;        // kept for the caller, not interpreted
    LcdUsmOctets contextEngineId;
    uint32_t transportPort;
    LcdUsmOctets applicationFlags;
} LcdUsmEntry;

// Open parameters, read with mode 1 only: the registry root (taken as
// given, also 0), the path below it and a name kept with the handle (null
// or empty: the defaults).
typedef struct LcdUsmOpenParams {
    HKEY root;
    const char* path;
    const char* name;
} LcdUsmOpenParams;

// Field bits of inMask and outMask.
#define LCDUSM_USER_NAME 0x1u
#define LCDUSM_SECURITY_NAME 0x2u
#define LCDUSM_ENGINE_ID 0x4u
#define LCDUSM_ENGINE_ADDRESS 0x8u
#define LCDUSM_ENGINE_PORT 0x10u
#define LCDUSM_CLONE_FROM 0x20u
#define LCDUSM_AUTH_PROTOCOL 0x40u
#define LCDUSM_PRIV_PROTOCOL 0x80u
#define LCDUSM_AUTH_KEY_CHANGE 0x100u
#define LCDUSM_PRIV_KEY_CHANGE 0x200u
#define LCDUSM_OWN_AUTH_KEY_CHANGE 0x400u
#define LCDUSM_OWN_PRIV_KEY_CHANGE 0x800u
#define LCDUSM_USER_PUBLIC 0x1000u
#define LCDUSM_STORAGE_TYPE 0x2000u
#define LCDUSM_STATUS 0x4000u
#define LCDUSM_AUTH_KEY 0x8000u
#define LCDUSM_PRIV_KEY 0x10000u
#define LCDUSM_CONTEXT_NAME 0x20000u
#define LCDUSM_CONTEXT_ENGINE_ID 0x40000u
#define LCDUSM_TRANSPORT_PORT 0x80000u
#define LCDUSM_APPLICATION_FLAGS 0x100000u

// The high bit of a length word says the buffer was too small: the rest is
// the length needed.
#define LCDUSM_LENGTH_TOO_SMALL 0x80000000u

// Error codes (SnmpV3LcdUsmGetLastError).
#define LCDUSM_ERR_NONE 0u
#define LCDUSM_ERR_OTHER 2u            // a digest failed; the registry or key file refused
#define LCDUSM_ERR_EXCEPTION 3u        // an engine address could not be allocated
#define LCDUSM_ERR_MEMORY 4u
#define LCDUSM_ERR_INVALID 5u          // bad record, missing key field, bad or colliding name
#define LCDUSM_ERR_NOT_FOUND 6u
#define LCDUSM_ERR_INDEX 7u            // enumeration index 0 or past the end
#define LCDUSM_ERR_BAD_SESSION 8u      // not a live handle; also a buffer too small

#define LCDUSM_OPEN_DEFAULT 0u         // params ignored
#define LCDUSM_OPEN_PARAMS 1u          // params read

// Opens a store and loads it from the registry in one snapshot. *handle
// gets the handle also when the load failed (answer 0: code 2 for an
// unreadable registry, a key that cannot be opened or keys that cannot be
// unsealed, 5 for a skipped entry); the caller closes it in either case. A
// null `handle`: 5. Numbers (ports, boot counters, flags) read from
// REG_DWORD or decimal text. A listed user, engine or link whose key cannot
// be read whole (a required value missing, a value of a type or form its
// field cannot take) is skipped alone: the others load, and every later
// update keeps it listed where it was and writes nothing into its key, so
// that it loads again once the value is put right.
QV_EXPORT BOOL SnmpV3LcdUsmOpen(LCDUSM_HANDLE* handle, uint32_t mode, const LcdUsmOpenParams* params);  // @100
// Saves the store as one registry transaction: other processes see the old
// or the new set. 2 when any change was refused (nothing is changed then).
QV_EXPORT BOOL SnmpV3LcdUsmUpdate(LCDUSM_HANDLE handle);                                             // @101
// Frees the store without saving.
QV_EXPORT BOOL SnmpV3LcdUsmClose(LCDUSM_HANDLE handle);                                              // @102
// Adds (or with `replace`, replaces) the user named by userName, deriving
// its keys; with engineAddress and enginePort also links it to that engine
// (created when missing, with engineId). Without replace an existing user
// or link stays and the call still succeeds.
QV_EXPORT BOOL SnmpV3LcdUsmAddUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry, BOOL replace);            // @103
// Fills the requested user fields; naming an engine requires the link and
// gives its engineId.
QV_EXPORT BOOL SnmpV3LcdUsmGetUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                          // @104
// The index-th (from 1) user linked to the named engine, in user order;
// the user's fields only when userName is requested.
QV_EXPORT BOOL SnmpV3LcdUsmEnumUser(LCDUSM_HANDLE handle, uint32_t index, LcdUsmEntry* entry);         // @105
QV_EXPORT BOOL SnmpV3LcdUsmUserExists(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                       // @106
QV_EXPORT BOOL SnmpV3LcdUsmDeleteUserFromEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry);             // @107
// Removes the user and all its links; succeeds also when there was none.
QV_EXPORT BOOL SnmpV3LcdUsmDeleteUser(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                       // @108
// Adds an engine, or with `replace` sets an existing engine's engineId.
// Answers 0 with the last error 0 when no engine is named, or when it
// exists and replace is not set.
QV_EXPORT BOOL SnmpV3LcdUsmAddEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry, BOOL replace);          // @109
QV_EXPORT BOOL SnmpV3LcdUsmGetEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                        // @110
// The index-th (from 1) engine: shorter addresses first, then bytes, then port.
QV_EXPORT BOOL SnmpV3LcdUsmEnumEngine(LCDUSM_HANDLE handle, uint32_t index, LcdUsmEntry* entry);       // @111
QV_EXPORT BOOL SnmpV3LcdUsmEngineExists(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                     // @112
QV_EXPORT BOOL SnmpV3LcdUsmDeleteEngine(LCDUSM_HANDLE handle, LcdUsmEntry* entry);                     // @113
// *boots gets the engine's boot counter; with `increment` the counter is
// then raised by 1 (wrapping at 2^32). A null `boots`: 5.
QV_EXPORT BOOL SnmpV3LcdUsmGetEngineBoots(LCDUSM_HANDLE handle, LcdUsmEntry* entry, uint32_t* boots,
                                          BOOL increment);                                          // @114
QV_EXPORT uint32_t SnmpV3LcdUsmGetLastError(void);                                                   // @190
// Writes "[code] text" into buffer (cut to size - 1 and NUL-padded to
// size); null when buffer is null or size is 0. When `code` is the last
// error and the failing call met a cause, ": cause" follows: the registry
// key or value refused with the registry's answer, the data protection key
// file, or the first entry skipped at open and why. The text of a code
// that is not the last error, or of a call that said nothing more, is the
// code's own.
QV_EXPORT char* SnmpV3LcdUsmGetErrorDescription(uint32_t code, char* buffer, uint32_t size);          // @191

#ifdef __cplusplus
}

static_assert(sizeof(LcdUsmOctets) == 16 && sizeof(LcdUsmOid) == 16);
static_assert(offsetof(LcdUsmEntry, inMask) == 4);
static_assert(offsetof(LcdUsmEntry, outMask) == 8);
static_assert(offsetof(LcdUsmEntry, userName) == 16);
static_assert(offsetof(LcdUsmEntry, securityName) == 32);
static_assert(offsetof(LcdUsmEntry, engineId) == 48);
static_assert(offsetof(LcdUsmEntry, engineAddress) == 64);
static_assert(offsetof(LcdUsmEntry, enginePort) == 80);
static_assert(offsetof(LcdUsmEntry, cloneFrom) == 88);
static_assert(offsetof(LcdUsmEntry, authProtocol) == 104);
static_assert(offsetof(LcdUsmEntry, authKeyChange) == 120);
static_assert(offsetof(LcdUsmEntry, ownAuthKeyChange) == 136);
static_assert(offsetof(LcdUsmEntry, privProtocol) == 152);
static_assert(offsetof(LcdUsmEntry, privKeyChange) == 168);
static_assert(offsetof(LcdUsmEntry, ownPrivKeyChange) == 184);
static_assert(offsetof(LcdUsmEntry, userPublic) == 200);
static_assert(offsetof(LcdUsmEntry, storageType) == 216);
static_assert(offsetof(LcdUsmEntry, status) == 220);
static_assert(offsetof(LcdUsmEntry, authKey) == 224);
static_assert(offsetof(LcdUsmEntry, privKey) == 240);
static_assert(offsetof(LcdUsmEntry, contextName) == 256);
static_assert(offsetof(LcdUsmEntry, contextEngineId) == 272);
static_assert(offsetof(LcdUsmEntry, transportPort) == 288);
static_assert(offsetof(LcdUsmEntry, applicationFlags) == 296);
static_assert(sizeof(LcdUsmEntry) == 312);
static_assert(offsetof(LcdUsmOpenParams, path) == 8 && offsetof(LcdUsmOpenParams, name) == 16);
static_assert(sizeof(LcdUsmOpenParams) == 24);
#endif
