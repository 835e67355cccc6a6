// The client library of agent applications (libvendracli.so): connect to the
// agent server inside the SNMP service, publish scalars and table rows, read
// and write their values, and be called back around SNMP reads and writes.
//
// Results and codes
//   Every function but WsvdGetLastError and WsvdGetErrorDescription answers 0
//   on failure (a handle of 0, or the int 0) and 1 or a non-zero handle on
//   success. It keeps the reason as
//   the calling thread's last result code: 0 after a success, otherwise one
//   of the RC_ codes of vendraresultcodes.h (300 to 399, sent by the server
//   or set here) or one of the codes without a text below. Each thread reads
//   its own code with WsvdGetLastError; a later call overwrites it.
//   Codes every command may give: 301 before WsvdStartup (or after
//   WsvdCleanup), 305 when the server could not be reached (see Bounds), 309
//   for an agent handle the server does not know. The others are listed at
//   each call.
//
// Handles
//   AgentHandle, SubtreeHandle, DataHandle, TableEntryHandle and
//   TableEntryInstanceHandle (vendratypes.h) are the server's numbers,
//   checked by the server on every use. They stay valid until the object goes
//   (the agent disconnects, the row is deleted) or the server stops; nothing
//   in this process holds memory for them and nothing needs to be freed.
//
// Memory
//   Arguments are only read during the call: the library keeps no pointer to
//   a name, OID or value it was given. Records (ClientInformation,
//   TableEntryInstanceInfo, VendorInfo) and text buffers belong to the caller,
//   who sets their size field first. The only memory the library hands out is
//   the data behind a value or OID that WsvdGetData and WsvdGetDataEx fill;
//   the caller gives each back with WsvdFreeDescriptor.
//
// Threads
//   Any thread may call. The calls 10 to 98 of a process run one at a time,
//   under one lock held for a whole round trip to the server;
//   WsvdGetLastError, WsvdGetErrorDescription and DllGetVersion take no lock. Callbacks run on the library's own worker thread, one at a time, in
//   the order the server sends them (see WsvdCallback).
//
// Bounds
//   A call that reaches the server waits for the command window at most
//   "Lock Timeout" (default 60000 ms) and for the server's reply at most
//   "Command Timeout" (default 10000 ms): REG_DWORD or decimal text values in
//   milliseconds, 10 to 600000, under HKEY_LOCAL_MACHINE
//   "Software\Quorvix\QV-Vendra\CurrentVersion", read at WsvdStartup. Both
//   failures answer 305. A reply that never came leaves the window's state
//   unknown: every later command of this start answers 305 until WsvdCleanup
//   and WsvdStartup. Besides that a call waits only for the calls of other
//   threads of this process ahead of it.
//
// Exports are bound by name; the ordinal of each stands beside it.
#pragma once

#include <win32/windows.h>
#include <winsnmp/types.h>

#include <vendraresultcodes.h>
#include <vendratypes.h>

// The application's callback, called on the library's worker thread with:
// the agent, the row (0 for scalars and system events), the data word (the
// DataHandle; the TableEntryHandle for EVT_CREATE_ENTRY; for EVT_SYSTEM the
// ClientSessionHandle of the client concerned, 0 when the server stops), the
// window message given at connect time, the one event flag (EVT_) and the
// cookie (the subscription's; for EVT_SYSTEM a SYS_ value). The result is
// ignored; an exception that leaves the callback is caught and reported to
// the server only.
//
// The server waits for the callback inside the SNMP request that caused it,
// holding the command window (its "Callback Timeout", default 3000 ms): keep
// callbacks short. From inside a callback the application may call every
// command (typically WsvdSetData to refresh the value about to be read):
// such calls pass neither the process's lock nor the window's and are served
// while the server waits. Once the server stopped waiting they answer 305.
// WsvdCleanup is refused there (0 with 399): the worker thread cannot stop
// itself. WsvdStartup answers 399 as for any started library.
typedef LONG (*WsvdCallback)(AgentHandle agent, TableEntryInstanceHandle row, DWORD data, UINT message,
                             DWORD event, DWORD cookie);

// Row options: a row is visible to SNMP once its options carry this bit.
#define WSVD_ROW_ENABLED 0x8u

// Codes of this library that have no text (WsvdGetErrorDescription gives the
// number and "Bad error specified").
inline constexpr uint32_t RC_FREE_BAD_SYNTAX = 14;   // WsvdFreeDescriptor: the syntax owns no memory
inline constexpr uint32_t RC_FREE_NOTHING = 77;      // WsvdFreeDescriptor: nothing to free
inline constexpr uint32_t RC_VENDOR_BAD_SIZE = 291;  // WsvdGetVendorInfo: null record or size not 428
inline constexpr uint32_t RC_RECORD_EXCEPTION = 292; // an enumeration record that cannot be read (null)
inline constexpr uint32_t RC_NO_SLOT = 298;          // WsvdGetLastError: the thread has no code slot

// Opens the channel to the server: starts WinSNMP, opens the server's named
// objects and the command window, and starts the worker thread. Waits at
// most "Command Timeout" for a window the server is still making. 399 when
// already started or WinSNMP does not start, 305 when the server is not
// running (nothing is left behind: WsvdStartup may be called again), 302.
QV_API int WsvdStartup(void);                                                        // 10
// Closes the channel: stops the worker thread (waiting for a callback that
// runs), closes the window and ends WinSNMP. Disconnect the agents first.
// 1, also when not started; 0 with 399 from inside a callback.
QV_API int WsvdCleanup(void);                                                        // 11

// Registers this process with the server under `clientName` (cut to 126
// characters; null for none). Callbacks go to `callback`; EVT_SYSTEM events
// go to `window` instead, when given, as a posted `message` with wParam the
// SYS_ value and lParam the client concerned. An event without a target (no
// callback, and no window for EVT_SYSTEM) is not delivered. The handle, or 0
// (302, 303, 305 from the server).
QV_API AgentHandle WsvdConnectAgent(LPCSTR clientName, HWND window, UINT message,
                                    WsvdCallback callback);                          // 20
// Ends the registration; later calls with the handle answer 309.
QV_API int WsvdDisconnectAgent(AgentHandle agent);                                   // 21

// The served subtree that `root` names (at most CW_MAX_REQUEST_OID
// sub-identifiers, else 310 before anything is sent); 0 with 310 for a root
// the server does not serve.
QV_API SubtreeHandle WsvdOpenSubtree(AgentHandle agent, const smiOID* root);         // 31
// Checks the subtree handle (311); subtrees stay open until disconnect.
QV_API int WsvdReleaseSubtree(AgentHandle agent, SubtreeHandle subtree);             // 32

// The object instance `oid` names: a scalar's (the object or its .0) or a
// table cell's (entry, column, row index). At most CW_MAX_REQUEST_OID
// sub-identifiers, else 310 before anything is sent; 310 also for an OID the
// server's modules and rows do not hold.
QV_API DataHandle WsvdGetDataHandle(AgentHandle agent, SubtreeHandle subtree,
                                    const smiOID* oid);                              // 40
// The cell of `column` (1 to the row's column count, else 320) of a row.
// 316, 318.
QV_API DataHandle WsvdGetTableDataHandle(AgentHandle agent, SubtreeHandle subtree,
                                         TableEntryHandle table, DWORD column,
                                         TableEntryInstanceHandle row);              // 41
// The table whose entry is `entryOid` (310 when it is not one).
QV_API TableEntryHandle WsvdGetTableEntryHandle(AgentHandle agent,
                                                const smiOID* entryOid);             // 42
// The row of `table` whose index part is `instanceOid`. 310, 316.
QV_API TableEntryInstanceHandle WsvdGetTableEntryInstanceHandle(
    AgentHandle agent, TableEntryHandle table, const smiOID* instanceOid);           // 43

// Stores a value. Octet-like values of more than CW_MAX_VALUE_OCTETS bytes and
// OID values of more than CW_MAX_VALUE_OID sub-identifiers, or a null value,
// fail with 313 before anything is sent. 314, 315 (syntax not the object's),
// 302.
QV_API int WsvdSetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                       const smiVALUE* value);                                       // 44
// Reads a value into `*value`. Octets and sub-identifiers come in a block of
// the library's (even for length 0), which the caller gives back with
// WsvdFreeDescriptor; on failure the data pointer is null and nothing is to
// be freed. 313 (null value, or a reply that does not fit), 314, 302.
QV_API int WsvdGetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                       smiVALUE* value);                                             // 45
// Subscribes `target` to the events of `eventMask` (EVT_ flags; 0 ends the
// subscription) with `cookie`, which each callback carries. `target` is a
// DataHandle, or a TableEntryHandle for the table's EVT_CREATE_ENTRY.
// 314, 302.
QV_API int WsvdSetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target,
                              DWORD eventMask, DWORD cookie);                        // 46
// The subscription of a data handle; null outputs are skipped. 314.
QV_API int WsvdGetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                              DWORD* eventMask, DWORD* cookie);                      // 47
// WsvdGetData, also giving the instance OID (null: not wanted) in a block of
// the library's, freed with syntax SNMP_SYNTAX_OID. When the OID was copied
// but the value failed, the OID is still the caller's to free.
QV_API int WsvdGetDataEx(AgentHandle agent, DataHandle data, smiOID* instanceOid,
                         smiVALUE* value);                                           // 48

// Adds a row: `entryOid` names the table's entry, `instanceOid` the row's
// index part (each at most CW_MAX_REQUEST_OID sub-identifiers and both
// together too, else 310). The row starts with `options` (WSVD_ROW_ENABLED
// shows it). Answers the table's handle and puts the row's into `*row`
// (null: not wanted). 302, 319 (the row exists), 321.
QV_API TableEntryHandle WsvdAddTableEntry(AgentHandle agent, SubtreeHandle subtree,
                                          DWORD options, const smiOID* entryOid,
                                          const smiOID* instanceOid,
                                          TableEntryInstanceHandle* row);            // 50
// Removes a row with its cells. 316, 318.
QV_API int WsvdDeleteTableEntry(AgentHandle agent, SubtreeHandle subtree,
                                TableEntryHandle table, TableEntryInstanceHandle row); // 51
// The options of a row, or of the table itself for row 0. 316, 318.
QV_API int WsvdSetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree,
                                    TableEntryHandle table, TableEntryInstanceHandle row,
                                    DWORD options);                                  // 52
QV_API int WsvdGetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree,
                                    TableEntryHandle table, TableEntryInstanceHandle row,
                                    DWORD* options);                                 // 53

// Enumerations: index 0 takes the server's snapshot (and answers 1), indexes
// 1 to n read its entries, a greater index fails with 325. The record is the
// caller's: a null record fails with 292; a size field other than
// sizeof(ClientInformation) (424) or sizeof(TableEntryInstanceInfo) (1056)
// fails without a code. The record is written only on success.
QV_API int WsvdEnumClient(AgentHandle agent, DWORD index, ClientInformation* info);  // 60
// One client by its handle (326 for one that is gone).
QV_API int WsvdGetClientInformation(AgentHandle agent, ClientSessionHandle client,
                                    ClientInformation* info);                        // 61
// The rows of a table (316). Their column count gives the cells' OIDs.
QV_API int WsvdEnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                      TableEntryInstanceInfo* info);                 // 62
// The served subtrees. The module identity goes into `buffer` like strncpy:
// at most `length` bytes, zero-filled, without a terminator when it does not
// fit (CW_MODULE_IDENTITY_SIZE bytes always fit); null `buffer` with
// `length` 0 or null `subtree` skip that output; null `buffer` with a
// length fails with 292.
QV_API int WsvdEnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length,
                           SubtreeHandle* subtree);                                  // 63

// This library's version and maker. The caller sets the size field to
// sizeof(VendorInfo) (428), else 291 and the record stays as it was. Needs
// no WsvdStartup.
QV_API int WsvdGetVendorInfo(VendorInfo* info);                                      // 97
// Gives back the data that WsvdGetData or WsvdGetDataEx filled in.
// `descriptor` points at the length-and-pointer pair: an smiOCTETS
// (value.value.string) or an smiOID (value.value.oid, or the instance OID
// with syntax SNMP_SYNTAX_OID). Afterwards pointer null and length 0. 14 for
// a syntax that owns no memory, 77 for a null descriptor or data pointer (so
// freeing twice is harmless). Needs no WsvdStartup.
QV_API int WsvdFreeDescriptor(DWORD syntax, void* descriptor);                       // 98
// The calling thread's last result code; RC_NO_SLOT (298) on a thread that
// could not be given a code slot. Takes no lock, changes no code.
QV_API DWORD WsvdGetLastError(void);                                                 // 99
// The description of `code`: its low 16 bits in decimal, one blank and the
// text ("Bad error specified" for a code without one), copied like strncpy
// (at most `length` bytes, zero-filled, no terminator when it does not fit).
// Answers `buffer`, or null for a null buffer or length 0. Takes no lock,
// changes no code.
QV_API LPSTR WsvdGetErrorDescription(DWORD code, LPSTR buffer, DWORD length);        // 100

#ifdef __cplusplus
// A whole value: frees the part of the value that its syntax owns.
inline int WsvdFreeDescriptor(DWORD syntax, smiVALUE* value) {
    if (!value) return WsvdFreeDescriptor(syntax, static_cast<void*>(nullptr));
    if (syntax == SNMP_SYNTAX_OID) return WsvdFreeDescriptor(syntax, static_cast<void*>(&value->value.oid));
    return WsvdFreeDescriptor(syntax, static_cast<void*>(&value->value.string));
}
#endif
