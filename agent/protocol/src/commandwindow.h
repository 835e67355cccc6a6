// The command window: how the agent server inside the SNMP service and the
// client library of agent applications talk across processes.
//
// Everything here crosses a process boundary, so every offset and size is
// fixed and checked at compile time. All words are 32-bit little-endian.
// No address is ever stored in the window: pointer words travel as 0 and the
// receiver uses the inline data behind them; a callback function travels as a
// 32-bit token that the client library maps back; window handles and kernel
// handles travel as the 32-bit values of our window and kernel layers.
//
// Everything here is a constant, a type or an inline routine, so the header
// stands alone for agent applications. The routines both sides link from the
// protocol library (packing and viewing records, the window's header, the
// private event's name) are declared in windowcodec.h.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <winsnmp/types.h>

#include "vendraresultcodes.h"
#include "vendratypes.h"

static_assert(std::endian::native == std::endian::little,
              "the command window's words are little-endian");

// ---------------------------------------------------------------------------
// Named objects. The kernel layer puts its object namespace in front itself.

inline constexpr char CW_MUTEX_NAME[] = "QUORVIX_VENDRA_CW_MUTEX";
inline constexpr char CW_NOTIFICATION_EVENT_NAME[] = "QUORVIX_VENDRA_CW_NOTIFICATION_EVENT";
inline constexpr char CW_RESPONSE_EVENT_NAME[] = "QUORVIX_VENDRA_CW_RESPONSE_EVENT";
inline constexpr char CW_CALLBACK_RESPONSE_EVENT_NAME[] = "QUORVIX_VENDRA_CWCB_RESPONSE_EVENT";
inline constexpr char CW_WINDOW_NAME[] = "QUORVIX_VENDRA_COMMAND_WINDOW";

// A client's private event: the response event's name, then three groups of
// eight lower-case hex digits. A client draws the 96 bits at random
// (RandomPrivateEventName): a name nobody can guess is one nobody can make
// first.
inline constexpr char CW_PRIVATE_EVENT_FORMAT[] = "%s_%08x_%08x_%08x";

// ---------------------------------------------------------------------------
// Limits.

inline constexpr uint32_t CW_WINDOW_SIZE = 4096;
inline constexpr uint32_t CW_HEADER_SIZE = 32;
inline constexpr uint32_t CW_PAYLOAD_SIZE = CW_WINDOW_SIZE - CW_HEADER_SIZE;  // 4064
// A record must be shorter than the payload.
inline constexpr uint32_t CW_MAX_RECORD_SIZE = CW_PAYLOAD_SIZE - 1;

// The application's limits are in vendratypes.h; the window holds them.
inline constexpr uint32_t CW_MAX_REPLY_OID = 128;     // the server may answer this many (the client takes 127)
inline constexpr uint32_t CW_VALUE_DATA_SIZE = 1408;  // data bytes in an InlineValue
static_assert(CW_MAX_VALUE_OCTETS == CW_VALUE_DATA_SIZE - 1);
static_assert(CW_MAX_REQUEST_OID < CW_OID_CAPACITY && CW_MAX_ACCEPTED_OID < CW_MAX_REPLY_OID);
inline constexpr uint32_t CW_EVENT_NAME_SIZE = 272;      // with its terminator

// ---------------------------------------------------------------------------
// Header.

inline constexpr uint32_t CW_MAGIC = 0x13315414;
inline constexpr uint32_t CW_VERSION = 1;
inline constexpr uint32_t CW_NO_COMMAND = 0xFFFFFFFFu;  // -1: nothing sent yet

struct CommandWindowHeader {
    uint32_t magic;       // CW_MAGIC
    uint32_t size;        // CW_WINDOW_SIZE
    uint32_t version;     // CW_VERSION
    uint32_t command;     // CW_NO_COMMAND, CW_CONNECT_AGENT..CW_GET_TABLE_ENTRY_INSTANCE_HANDLE from a client,
                          // CW_CALLBACK from the server
    uint32_t argument;    // 0; the handlers do not use it
    uint32_t result;      // the sender writes 1, the receiver 1 or 0
    uint32_t resultCode;  // the sender writes 0, the receiver its code
    uint32_t reserved;    // 0 by the protocol; the two sides may number round trips here
};
static_assert(sizeof(CommandWindowHeader) == CW_HEADER_SIZE);
static_assert(offsetof(CommandWindowHeader, magic) == 0);
static_assert(offsetof(CommandWindowHeader, size) == 4);
static_assert(offsetof(CommandWindowHeader, version) == 8);
static_assert(offsetof(CommandWindowHeader, command) == 12);
static_assert(offsetof(CommandWindowHeader, argument) == 16);
static_assert(offsetof(CommandWindowHeader, result) == 20);
static_assert(offsetof(CommandWindowHeader, resultCode) == 24);
static_assert(offsetof(CommandWindowHeader, reserved) == 28);

// ---------------------------------------------------------------------------
// Callback rounds in the header's reserved word.
//
// The protocol's waits have no bound, so a client that stops answering would
// hold the agent. The server bounds them, and the reserved word lets both
// sides tell one callback round from the next:
//  - the server writes a round number (CW_ROUND_MASK bits, never 0) there
//    when it sends a callback, and 0 again when the round is over;
//  - a client woken by its private event reads the word and the record at
//    once; a word of 0 or with flag bits, or a record addressed to another
//    AgentHandle, means it woke too late: it claims nothing and answers
//    nothing;
//  - the called client claims the window for anything it writes while it
//    answers by changing the word from the round number to the round with
//    CW_ROUND_BUSY (compare-and-swap). A failed claim means the server gave
//    up the round: the client writes nothing and its command fails with
//    RC_CONNECT_FAILED;
//  - after a command sent from inside the callback it sets the word back to
//    the round number; its answer it ends by setting round | CW_ROUND_DONE
//    and then the callback-response event;
//  - commands sent while holding the mutex leave the word alone (it is 0).
// The server takes an answer only when it finds round | CW_ROUND_DONE, and
// runs a command inside a callback only when the word holds the current
// round (with or without CW_ROUND_BUSY) and the record the called client's
// AgentHandle; any other command of the round is not run and the window is
// left alone. Outside a round the word has no owner: whatever another
// process wrote there is reset to 0 when the command in progress ends (and
// by the idle command thread), together with the header's magic, size and
// version. When the bound has run out while the client holds the claim,
// it gets the bound once more to finish, then the server takes the window
// back.
inline constexpr uint32_t CW_ROUND_MASK = 0x3FFFFFFFu;
inline constexpr uint32_t CW_ROUND_BUSY = 0x80000000u;
inline constexpr uint32_t CW_ROUND_DONE = 0x40000000u;

// The header's words are shared by every process that maps the window: each
// side reads and writes them only through these. A lock-free atomic is
// address-free, so it holds across the processes' mappings.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(alignof(CommandWindowHeader) >= std::atomic_ref<uint32_t>::required_alignment);

inline uint32_t LoadHeaderWord(uint32_t& word) {
    return std::atomic_ref<uint32_t>(word).load(std::memory_order_acquire);
}
inline void StoreHeaderWord(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}
// Changes the word from `expected` to `value`; otherwise false, and
// `expected` holds what the word held.
inline bool ExchangeHeaderWord(uint32_t& word, uint32_t& expected, uint32_t value) {
    return std::atomic_ref<uint32_t>(word).compare_exchange_strong(expected, value, std::memory_order_acq_rel,
                                                                   std::memory_order_acquire);
}
// Changes the word from `from` to `to`: false when it held anything else.
inline bool ReplaceHeaderWord(uint32_t& word, uint32_t from, uint32_t to) {
    return ExchangeHeaderWord(word, from, to);
}

struct CommandWindow {
    CommandWindowHeader header;
    alignas(4) uint8_t payload[CW_PAYLOAD_SIZE];  // one request record or one CallbackRecord
};
static_assert(sizeof(CommandWindow) == CW_WINDOW_SIZE);
static_assert(offsetof(CommandWindow, payload) == 32);

// ---------------------------------------------------------------------------
// Command codes.

inline constexpr uint32_t CW_CONNECT_AGENT = 1;
inline constexpr uint32_t CW_DISCONNECT_AGENT = 2;
inline constexpr uint32_t CW_OPEN_SUBTREE = 3;
inline constexpr uint32_t CW_RELEASE_SUBTREE = 4;
inline constexpr uint32_t CW_ADD_TABLE_ENTRY = 5;
inline constexpr uint32_t CW_DELETE_TABLE_ENTRY = 6;
inline constexpr uint32_t CW_GET_DATA_HANDLE = 7;
inline constexpr uint32_t CW_GET_DATA = 8;
inline constexpr uint32_t CW_SET_DATA = 9;
inline constexpr uint32_t CW_GET_DATA_OPTIONS = 10;
inline constexpr uint32_t CW_SET_DATA_OPTIONS = 11;
// Never assigned; answered with RC_BAD_COMMAND.
inline constexpr uint32_t CW_UNASSIGNED_COMMAND = 12;
inline constexpr uint32_t CW_SET_TABLE_ENTRY_OPTIONS = 13;
inline constexpr uint32_t CW_GET_TABLE_ENTRY_OPTIONS = 14;
inline constexpr uint32_t CW_GET_TABLE_DATA_HANDLE = 15;
inline constexpr uint32_t CW_ENUM_CLIENT = 16;
inline constexpr uint32_t CW_GET_CLIENT_INFORMATION = 17;
inline constexpr uint32_t CW_ENUM_TABLE_ENTRY_INSTANCE = 18;
inline constexpr uint32_t CW_ENUM_SUBTREE = 19;
inline constexpr uint32_t CW_GET_TABLE_ENTRY_HANDLE = 20;
inline constexpr uint32_t CW_GET_TABLE_ENTRY_INSTANCE_HANDLE = 21;
inline constexpr uint32_t CW_CALLBACK = 32;

// ---------------------------------------------------------------------------
// An OID inside a record.

struct InlineOid {
    uint32_t length;       // sub-identifiers that are meaningful
    uint32_t pointerWord;  // always 0 on the wire; use `ids`
    uint32_t ids[CW_OID_CAPACITY];
};
static_assert(sizeof(InlineOid) == 520);
static_assert(offsetof(InlineOid, length) == 0);
static_assert(offsetof(InlineOid, pointerWord) == 4);
static_assert(offsetof(InlineOid, ids) == 8);

// A WinSNMP value inside a record.
struct InlineValue {
    uint32_t syntax;
    uint32_t word1;  // the number, the length, or a Counter64's high word
    uint32_t word2;  // a Counter64's low word; otherwise 0 (pointer words travel as 0)
    union {
        uint8_t octets[CW_VALUE_DATA_SIZE];                     // octet syntaxes (_OCTETS, _BITS, _IPADDR, _OPAQUE, _NSAPADDR)
        uint32_t ids[CW_VALUE_DATA_SIZE / sizeof(uint32_t)];    // SNMP_SYNTAX_OID
    } data;
};
static_assert(sizeof(InlineValue) == 1420);
static_assert(offsetof(InlineValue, syntax) == 0);
static_assert(offsetof(InlineValue, word1) == 4);
static_assert(offsetof(InlineValue, word2) == 8);
static_assert(offsetof(InlineValue, data) == 12);

// ---------------------------------------------------------------------------
// Request records. The client zeroes a record before it fills it; every
// request but the first starts with the sender's AgentHandle.

struct ConnectAgentRequest {
    uint32_t window;           // 0, or the window for EVT_SYSTEM messages
    uint32_t message;          // the window message to post
    uint32_t callbackToken;    // 0, or the token of the client's callback
    uint32_t eventNameLength;  // characters of eventName
    char eventName[CW_EVENT_NAME_SIZE];
    uint32_t processHandle;    // as the client sees it
    uint32_t processId;
    uint32_t threadHandle;     // as the client sees it
    uint32_t threadId;
    uint8_t zero[8];
    char clientName[CW_CLIENT_NAME_SIZE];
    char exePath[CW_PATH_SIZE];
    uint8_t zero2;
    AgentHandle agent;         // in: 0; out: the new handle
    uint32_t serverWord;       // sent as 0; the server's own, never trusted from the client
};
static_assert(sizeof(ConnectAgentRequest) == 708);
static_assert(offsetof(ConnectAgentRequest, window) == 0);
static_assert(offsetof(ConnectAgentRequest, message) == 4);
static_assert(offsetof(ConnectAgentRequest, callbackToken) == 8);
static_assert(offsetof(ConnectAgentRequest, eventNameLength) == 12);
static_assert(offsetof(ConnectAgentRequest, eventName) == 16);
static_assert(offsetof(ConnectAgentRequest, processHandle) == 288);
static_assert(offsetof(ConnectAgentRequest, processId) == 292);
static_assert(offsetof(ConnectAgentRequest, threadHandle) == 296);
static_assert(offsetof(ConnectAgentRequest, threadId) == 300);
static_assert(offsetof(ConnectAgentRequest, zero) == 304);
static_assert(offsetof(ConnectAgentRequest, clientName) == 312);
static_assert(offsetof(ConnectAgentRequest, exePath) == 439);
static_assert(offsetof(ConnectAgentRequest, zero2) == 699);
static_assert(offsetof(ConnectAgentRequest, agent) == 700);
static_assert(offsetof(ConnectAgentRequest, serverWord) == 704);

struct AgentRequest {
    AgentHandle agent;
};
static_assert(sizeof(AgentRequest) == 4);
static_assert(offsetof(AgentRequest, agent) == 0);

struct OpenSubtreeRequest {
    AgentHandle agent;
    InlineOid root;         // in
    SubtreeHandle subtree;  // out
};
static_assert(sizeof(OpenSubtreeRequest) == 528);
static_assert(offsetof(OpenSubtreeRequest, agent) == 0);
static_assert(offsetof(OpenSubtreeRequest, root) == 4);
static_assert(offsetof(OpenSubtreeRequest, subtree) == 524);

struct ReleaseSubtreeRequest {
    AgentHandle agent;
    SubtreeHandle subtree;
};
static_assert(sizeof(ReleaseSubtreeRequest) == 8);
static_assert(offsetof(ReleaseSubtreeRequest, agent) == 0);
static_assert(offsetof(ReleaseSubtreeRequest, subtree) == 4);

struct AddTableEntryRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    uint32_t options;       // in: initial options
    InlineOid entryOid;     // in
    InlineOid instanceOid;  // in
    TableEntryHandle tableEntry;          // out
    TableEntryInstanceHandle instance;    // out
};
static_assert(sizeof(AddTableEntryRequest) == 1060);
static_assert(offsetof(AddTableEntryRequest, agent) == 0);
static_assert(offsetof(AddTableEntryRequest, subtree) == 4);
static_assert(offsetof(AddTableEntryRequest, options) == 8);
static_assert(offsetof(AddTableEntryRequest, entryOid) == 12);
static_assert(offsetof(AddTableEntryRequest, instanceOid) == 532);
static_assert(offsetof(AddTableEntryRequest, tableEntry) == 1052);
static_assert(offsetof(AddTableEntryRequest, instance) == 1056);

struct DeleteTableEntryRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    TableEntryHandle tableEntry;
    TableEntryInstanceHandle instance;
};
static_assert(sizeof(DeleteTableEntryRequest) == 16);
static_assert(offsetof(DeleteTableEntryRequest, agent) == 0);
static_assert(offsetof(DeleteTableEntryRequest, subtree) == 4);
static_assert(offsetof(DeleteTableEntryRequest, tableEntry) == 8);
static_assert(offsetof(DeleteTableEntryRequest, instance) == 12);

struct GetDataHandleRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    InlineOid oid;          // in
    DataHandle data;        // out
};
static_assert(sizeof(GetDataHandleRequest) == 532);
static_assert(offsetof(GetDataHandleRequest, agent) == 0);
static_assert(offsetof(GetDataHandleRequest, subtree) == 4);
static_assert(offsetof(GetDataHandleRequest, oid) == 8);
static_assert(offsetof(GetDataHandleRequest, data) == 528);

struct GetDataRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    DataHandle data;
    uint32_t wantOid;       // in: non-zero asks for the instance OID
    InlineOid instanceOid;  // out: up to CW_MAX_REPLY_OID sub-identifiers
    InlineValue value;      // out
};
static_assert(sizeof(GetDataRequest) == 1956);
static_assert(offsetof(GetDataRequest, agent) == 0);
static_assert(offsetof(GetDataRequest, subtree) == 4);
static_assert(offsetof(GetDataRequest, data) == 8);
static_assert(offsetof(GetDataRequest, wantOid) == 12);
static_assert(offsetof(GetDataRequest, instanceOid) == 16);
static_assert(offsetof(GetDataRequest, value) == 536);

struct SetDataRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    DataHandle data;
    InlineValue value;      // in
};
static_assert(sizeof(SetDataRequest) == 1432);
static_assert(offsetof(SetDataRequest, agent) == 0);
static_assert(offsetof(SetDataRequest, subtree) == 4);
static_assert(offsetof(SetDataRequest, data) == 8);
static_assert(offsetof(SetDataRequest, value) == 12);

// CW_GET_DATA_OPTIONS (mask and cookie out) and CW_SET_DATA_OPTIONS (in).
struct DataOptionsRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    uint32_t target;        // DataHandle, or for CW_SET_DATA_OPTIONS also a TableEntryHandle
    uint32_t eventMask;
    uint32_t cookie;
};
static_assert(sizeof(DataOptionsRequest) == 20);
static_assert(offsetof(DataOptionsRequest, agent) == 0);
static_assert(offsetof(DataOptionsRequest, subtree) == 4);
static_assert(offsetof(DataOptionsRequest, target) == 8);
static_assert(offsetof(DataOptionsRequest, eventMask) == 12);
static_assert(offsetof(DataOptionsRequest, cookie) == 16);

// CW_SET_TABLE_ENTRY_OPTIONS (options in) and CW_GET_TABLE_ENTRY_OPTIONS (out).
struct TableEntryOptionsRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    TableEntryHandle tableEntry;
    TableEntryInstanceHandle instance;  // 0 for the table itself
    uint32_t options;
};
static_assert(sizeof(TableEntryOptionsRequest) == 20);
static_assert(offsetof(TableEntryOptionsRequest, agent) == 0);
static_assert(offsetof(TableEntryOptionsRequest, subtree) == 4);
static_assert(offsetof(TableEntryOptionsRequest, tableEntry) == 8);
static_assert(offsetof(TableEntryOptionsRequest, instance) == 12);
static_assert(offsetof(TableEntryOptionsRequest, options) == 16);

struct GetTableDataHandleRequest {
    AgentHandle agent;
    SubtreeHandle subtree;  // not used
    TableEntryHandle tableEntry;
    TableEntryInstanceHandle instance;
    uint32_t column;        // 1 to the row's column count
    DataHandle data;        // out
};
static_assert(sizeof(GetTableDataHandleRequest) == 24);
static_assert(offsetof(GetTableDataHandleRequest, agent) == 0);
static_assert(offsetof(GetTableDataHandleRequest, subtree) == 4);
static_assert(offsetof(GetTableDataHandleRequest, tableEntry) == 8);
static_assert(offsetof(GetTableDataHandleRequest, instance) == 12);
static_assert(offsetof(GetTableDataHandleRequest, column) == 16);
static_assert(offsetof(GetTableDataHandleRequest, data) == 20);

// ---------------------------------------------------------------------------
// Records carrying those.

// CW_ENUM_CLIENT (index) and CW_GET_CLIENT_INFORMATION (client).
struct ClientInformationRequest {
    AgentHandle agent;
    uint32_t index;               // 0 takes a snapshot, n from 1 reads entry n
    ClientSessionHandle client;
    ClientInformation info;       // out; the caller's record is copied in first
};
static_assert(sizeof(ClientInformationRequest) == 436);
static_assert(offsetof(ClientInformationRequest, agent) == 0);
static_assert(offsetof(ClientInformationRequest, index) == 4);
static_assert(offsetof(ClientInformationRequest, client) == 8);
static_assert(offsetof(ClientInformationRequest, info) == 12);

struct EnumTableEntryInstanceRequest {
    AgentHandle agent;
    uint32_t index;               // 0 takes a snapshot, n from 1 reads entry n
    TableEntryHandle tableEntry;
    TableEntryInstanceInfo info;  // out; the caller's record is copied in first
};
static_assert(sizeof(EnumTableEntryInstanceRequest) == 1068);
static_assert(offsetof(EnumTableEntryInstanceRequest, agent) == 0);
static_assert(offsetof(EnumTableEntryInstanceRequest, index) == 4);
static_assert(offsetof(EnumTableEntryInstanceRequest, tableEntry) == 8);
static_assert(offsetof(EnumTableEntryInstanceRequest, info) == 12);

struct EnumSubtreeRequest {
    AgentHandle agent;
    uint32_t index;         // 0 takes a snapshot, n from 1 reads entry n
    char moduleIdentity[CW_MODULE_IDENTITY_SIZE];  // out; at most 127 characters
    SubtreeHandle subtree;  // out
};
static_assert(sizeof(EnumSubtreeRequest) == 140);
static_assert(offsetof(EnumSubtreeRequest, agent) == 0);
static_assert(offsetof(EnumSubtreeRequest, index) == 4);
static_assert(offsetof(EnumSubtreeRequest, moduleIdentity) == 8);
static_assert(offsetof(EnumSubtreeRequest, subtree) == 136);

struct GetTableEntryHandleRequest {
    AgentHandle agent;
    uint32_t zero;
    InlineOid entryOid;           // in
    TableEntryHandle tableEntry;  // out
};
static_assert(sizeof(GetTableEntryHandleRequest) == 532);
static_assert(offsetof(GetTableEntryHandleRequest, agent) == 0);
static_assert(offsetof(GetTableEntryHandleRequest, zero) == 4);
static_assert(offsetof(GetTableEntryHandleRequest, entryOid) == 8);
static_assert(offsetof(GetTableEntryHandleRequest, tableEntry) == 528);

struct GetTableEntryInstanceHandleRequest {
    AgentHandle agent;
    uint32_t zero;
    TableEntryHandle tableEntry;
    InlineOid instanceOid;               // in
    TableEntryInstanceHandle instance;   // out
};
static_assert(sizeof(GetTableEntryInstanceHandleRequest) == 536);
static_assert(offsetof(GetTableEntryInstanceHandleRequest, agent) == 0);
static_assert(offsetof(GetTableEntryInstanceHandleRequest, zero) == 4);
static_assert(offsetof(GetTableEntryInstanceHandleRequest, tableEntry) == 8);
static_assert(offsetof(GetTableEntryInstanceHandleRequest, instanceOid) == 12);
static_assert(offsetof(GetTableEntryInstanceHandleRequest, instance) == 532);

// The server's callback to one client (command CW_CALLBACK).
struct CallbackRecord {
    AgentHandle agent;                  // the client called back
    TableEntryInstanceHandle instance;  // the new row for EVT_CREATE_ENTRY, otherwise 0
    uint32_t window;                    // as given at connect time
    uint32_t message;                   // as given
    uint32_t callbackToken;             // as given
    uint32_t data;   // DataHandle; TableEntryHandle for EVT_CREATE_ENTRY;
                     // for EVT_SYSTEM the client concerned, 0 when the server stops
    uint32_t event;  // exactly one event flag
    uint32_t cookie; // the subscription's cookie; for EVT_SYSTEM a SYS_ value
};
static_assert(sizeof(CallbackRecord) == 32);
static_assert(offsetof(CallbackRecord, agent) == 0);
static_assert(offsetof(CallbackRecord, instance) == 4);
static_assert(offsetof(CallbackRecord, window) == 8);
static_assert(offsetof(CallbackRecord, message) == 12);
static_assert(offsetof(CallbackRecord, callbackToken) == 16);
static_assert(offsetof(CallbackRecord, data) == 20);
static_assert(offsetof(CallbackRecord, event) == 24);
static_assert(offsetof(CallbackRecord, cookie) == 28);

// The record a command carries, in bytes; 0 for a code that has none.
constexpr uint32_t CommandRecordSize(uint32_t command) {
    switch (command) {
    case CW_CONNECT_AGENT: return sizeof(ConnectAgentRequest);
    case CW_DISCONNECT_AGENT: return sizeof(AgentRequest);
    case CW_OPEN_SUBTREE: return sizeof(OpenSubtreeRequest);
    case CW_RELEASE_SUBTREE: return sizeof(ReleaseSubtreeRequest);
    case CW_ADD_TABLE_ENTRY: return sizeof(AddTableEntryRequest);
    case CW_DELETE_TABLE_ENTRY: return sizeof(DeleteTableEntryRequest);
    case CW_GET_DATA_HANDLE: return sizeof(GetDataHandleRequest);
    case CW_GET_DATA: return sizeof(GetDataRequest);
    case CW_SET_DATA: return sizeof(SetDataRequest);
    case CW_GET_DATA_OPTIONS:
    case CW_SET_DATA_OPTIONS: return sizeof(DataOptionsRequest);
    case CW_SET_TABLE_ENTRY_OPTIONS:
    case CW_GET_TABLE_ENTRY_OPTIONS: return sizeof(TableEntryOptionsRequest);
    case CW_GET_TABLE_DATA_HANDLE: return sizeof(GetTableDataHandleRequest);
    case CW_ENUM_CLIENT:
    case CW_GET_CLIENT_INFORMATION: return sizeof(ClientInformationRequest);
    case CW_ENUM_TABLE_ENTRY_INSTANCE: return sizeof(EnumTableEntryInstanceRequest);
    case CW_ENUM_SUBTREE: return sizeof(EnumSubtreeRequest);
    case CW_GET_TABLE_ENTRY_HANDLE: return sizeof(GetTableEntryHandleRequest);
    case CW_GET_TABLE_ENTRY_INSTANCE_HANDLE: return sizeof(GetTableEntryInstanceHandleRequest);
    case CW_CALLBACK: return sizeof(CallbackRecord);
    default: return 0;
    }
}
static_assert(CommandRecordSize(CW_GET_DATA) <= CW_MAX_RECORD_SIZE);
static_assert(CommandRecordSize(CW_UNASSIGNED_COMMAND) == 0);

// ---------------------------------------------------------------------------
// Texts in fixed fields.

// Copies at most N - 1 characters and zero-fills the rest of the field, so
// the last byte is always 0.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    for (size_t i = n; i < N; ++i) field[i] = 0;
}

// The text up to its terminator, or the whole field when a peer left none.
template <size_t N>
std::string_view TextOf(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::string_view(field, n);
}
