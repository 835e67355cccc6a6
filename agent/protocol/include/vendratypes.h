// What an agent application and the agent server both see: the handles, the
// event flags, the limits of OIDs and values, and the records the caller
// sizes and the server fills. The wire records of the command window that
// carry them are in commandwindow.h, which only the library and the server
// read.
//
// Every record here crosses a process boundary: its offsets are fixed and
// checked at compile time, all words are 32-bit little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Handles: opaque 32-bit values that the server issues from its tables and
// checks by looking them up, so a stale or made-up handle is refused with its
// result code, never followed. 0 is never a valid handle.

typedef uint32_t AgentHandle;
typedef uint32_t ClientSessionHandle;  // the same value as that client's AgentHandle
typedef uint32_t SubtreeHandle;
typedef uint32_t DataHandle;
typedef uint32_t TableEntryHandle;
typedef uint32_t TableEntryInstanceHandle;

// ---------------------------------------------------------------------------
// Limits.

inline constexpr uint32_t CW_OID_CAPACITY = 128;      // sub-identifiers the records hold
inline constexpr uint32_t CW_MAX_REQUEST_OID = 127;   // longest OID a call may send (else 310)
inline constexpr uint32_t CW_MAX_ACCEPTED_OID = 127;  // longest OID the library returns (else 313)
inline constexpr uint32_t CW_MAX_VALUE_OCTETS = 1407; // longest octet-like value (else 313)
inline constexpr uint32_t CW_MAX_VALUE_OID = CW_OID_CAPACITY - 1;  // longest OID value: 127 (else 313)

inline constexpr uint32_t CW_CLIENT_NAME_SIZE = 127;     // at most 126 characters
inline constexpr uint32_t CW_PATH_SIZE = 260;            // at most 259 characters
inline constexpr uint32_t CW_MODULE_IDENTITY_SIZE = 128; // at most 127 characters
inline constexpr uint32_t VENDOR_INFO_TEXT_SIZE = 80;    // at most 79 characters

// ---------------------------------------------------------------------------
// Event flags (a subscription mask is a set of them; a callback carries
// exactly one) and the system values in the cookie of EVT_SYSTEM.

inline constexpr uint32_t EVT_GET = 0x1;
inline constexpr uint32_t EVT_GETNEXT = 0x2;
inline constexpr uint32_t EVT_SET = 0x8;
inline constexpr uint32_t EVT_PRE_GET = 0x40;
inline constexpr uint32_t EVT_PRE_GETNEXT = 0x80;
inline constexpr uint32_t EVT_PRE_SET = 0x200;
inline constexpr uint32_t EVT_POST_GET = 0x400;
inline constexpr uint32_t EVT_POST_GETNEXT = 0x800;
inline constexpr uint32_t EVT_POST_SET = 0x2000;
inline constexpr uint32_t EVT_SYSTEM = 0x4000;
inline constexpr uint32_t EVT_CREATE_ENTRY = 0x8000;

inline constexpr uint32_t SYS_SERVER_STOPPING = 1;
inline constexpr uint32_t SYS_CLIENT_CONNECTED = 2;
inline constexpr uint32_t SYS_CLIENT_DISCONNECTED = 3;

// ---------------------------------------------------------------------------
// Records the caller sizes (the size field first), filled by the server.

struct ClientInformation {
    uint32_t size;               // the caller sets 424; the server leaves it
    ClientSessionHandle client;
    uint32_t clientId;           // 2 for the first client after the server started
    uint32_t processHandle;      // as the client sent it
    uint32_t processId;
    uint32_t threadHandle;       // as the client sent it
    uint32_t threadId;
    uint32_t registrationTime;   // seconds since 1970-01-01 00:00 UTC
    uint32_t flags;              // the server leaves it
    char clientName[CW_CLIENT_NAME_SIZE];  // last byte 0
    char exePath[CW_PATH_SIZE];            // last byte 0
    uint8_t spare;               // left as it was
};
static_assert(sizeof(ClientInformation) == 424);
static_assert(offsetof(ClientInformation, size) == 0);
static_assert(offsetof(ClientInformation, client) == 4);
static_assert(offsetof(ClientInformation, clientId) == 8);
static_assert(offsetof(ClientInformation, processHandle) == 12);
static_assert(offsetof(ClientInformation, processId) == 16);
static_assert(offsetof(ClientInformation, threadHandle) == 20);
static_assert(offsetof(ClientInformation, threadId) == 24);
static_assert(offsetof(ClientInformation, registrationTime) == 28);
static_assert(offsetof(ClientInformation, flags) == 32);
static_assert(offsetof(ClientInformation, clientName) == 36);
static_assert(offsetof(ClientInformation, exePath) == 163);
static_assert(offsetof(ClientInformation, spare) == 423);

// An OID inside TableEntryInstanceInfo: no pointer word; length 0 when the
// OID has 128 sub-identifiers or more.
struct InfoOid {
    uint32_t length;
    uint32_t ids[CW_OID_CAPACITY];
};
static_assert(sizeof(InfoOid) == 516);

struct TableEntryInstanceInfo {
    uint32_t size;                      // the caller sets 1056; the server leaves it
    TableEntryInstanceHandle instance;
    AgentHandle creator;                // 0 when an SNMP Set created the row
    uint32_t creationTime;              // seconds since 1970-01-01 00:00 UTC
    uint32_t options;
    uint32_t columnCount;               // a column instance is entry OID, column, instance OID
    InfoOid entryOid;
    InfoOid instanceOid;
};
static_assert(sizeof(TableEntryInstanceInfo) == 1056);
static_assert(offsetof(TableEntryInstanceInfo, size) == 0);
static_assert(offsetof(TableEntryInstanceInfo, instance) == 4);
static_assert(offsetof(TableEntryInstanceInfo, creator) == 8);
static_assert(offsetof(TableEntryInstanceInfo, creationTime) == 12);
static_assert(offsetof(TableEntryInstanceInfo, options) == 16);
static_assert(offsetof(TableEntryInstanceInfo, columnCount) == 20);
static_assert(offsetof(TableEntryInstanceInfo, entryOid) == 24);
static_assert(offsetof(TableEntryInstanceInfo, entryOid.ids) == 28);
static_assert(offsetof(TableEntryInstanceInfo, instanceOid) == 540);
static_assert(offsetof(TableEntryInstanceInfo, instanceOid.ids) == 544);

// Filled by the client library itself, never sent.
struct VendorInfo {
    uint32_t size;              // the caller sets 428
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    char title[VENDOR_INFO_TEXT_SIZE];
    uint32_t reserved1;
    uint32_t enterpriseNumber;
    char vendorName[VENDOR_INFO_TEXT_SIZE];
    char vendorOid[VENDOR_INFO_TEXT_SIZE];
    char webAddress[VENDOR_INFO_TEXT_SIZE];
    char email[VENDOR_INFO_TEXT_SIZE];
    uint32_t reserved2;
};
static_assert(sizeof(VendorInfo) == 428);
static_assert(offsetof(VendorInfo, size) == 0);
static_assert(offsetof(VendorInfo, majorVersion) == 4);
static_assert(offsetof(VendorInfo, minorVersion) == 8);
static_assert(offsetof(VendorInfo, buildNumber) == 12);
static_assert(offsetof(VendorInfo, title) == 16);
static_assert(offsetof(VendorInfo, reserved1) == 96);
static_assert(offsetof(VendorInfo, enterpriseNumber) == 100);
static_assert(offsetof(VendorInfo, vendorName) == 104);
static_assert(offsetof(VendorInfo, vendorOid) == 184);
static_assert(offsetof(VendorInfo, webAddress) == 264);
static_assert(offsetof(VendorInfo, email) == 344);
static_assert(offsetof(VendorInfo, reserved2) == 424);
