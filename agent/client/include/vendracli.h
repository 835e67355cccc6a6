// The client library of agent applications (libvendracli.so): connect to the
// agent server, publish scalars and table rows, read and write their values
// and be called back around SNMP reads and writes.
//
// Every function answers 0 on failure and keeps the reason as the calling
// thread's last result code (WsvdGetLastError, WsvdGetErrorDescription).
// Exports are bound by name; the ordinal of each stands beside it.
#pragma once

#include <windows.h>
#include <winsnmp/types.h>

#include <commandwindow.h>

// The application's callback, called on the library's worker thread:
// agent, row (0 for scalars and system events), data word (the DataHandle;
// the TableEntryHandle for EVT_CREATE_ENTRY; the client concerned for
// EVT_SYSTEM), the window message given at connect time, the event flag and
// the cookie. The result is ignored.
typedef LONG (*WsvdCallback)(AgentHandle agent, TableEntryInstanceHandle row, DWORD data, UINT message,
                             DWORD event, DWORD cookie);

// Row options: a row is visible to SNMP once its options carry this bit.
#define WSVD_ROW_ENABLED 0x8u

QV_API int WsvdStartup(void);                                                        // 10
QV_API int WsvdCleanup(void);                                                        // 11
QV_API AgentHandle WsvdConnectAgent(LPCSTR clientName, HWND window, UINT message,
                                    WsvdCallback callback);                          // 20
QV_API int WsvdDisconnectAgent(AgentHandle agent);                                   // 21
QV_API SubtreeHandle WsvdOpenSubtree(AgentHandle agent, const smiOID* root);         // 31
QV_API int WsvdReleaseSubtree(AgentHandle agent, SubtreeHandle subtree);             // 32
QV_API DataHandle WsvdGetDataHandle(AgentHandle agent, SubtreeHandle subtree,
                                    const smiOID* oid);                              // 40
QV_API DataHandle WsvdGetTableDataHandle(AgentHandle agent, SubtreeHandle subtree,
                                         TableEntryHandle table, DWORD column,
                                         TableEntryInstanceHandle row);              // 41
QV_API TableEntryHandle WsvdGetTableEntryHandle(AgentHandle agent,
                                                const smiOID* entryOid);             // 42
QV_API TableEntryInstanceHandle WsvdGetTableEntryInstanceHandle(
    AgentHandle agent, TableEntryHandle table, const smiOID* instanceOid);           // 43
QV_API int WsvdSetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                       const smiVALUE* value);                                       // 44
// The value's data (octets, sub-identifiers) belongs to the caller, who gives
// it back with WsvdFreeDescriptor.
QV_API int WsvdGetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                       smiVALUE* value);                                             // 45
// `target` is a DataHandle or a TableEntryHandle (subscribes to the table's
// EVT_CREATE_ENTRY).
QV_API int WsvdSetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target,
                              DWORD eventMask, DWORD cookie);                        // 46
QV_API int WsvdGetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data,
                              DWORD* eventMask, DWORD* cookie);                      // 47
// Also the instance OID (NULL: not wanted), freed with syntax 6.
QV_API int WsvdGetDataEx(AgentHandle agent, DataHandle data, smiOID* instanceOid,
                         smiVALUE* value);                                           // 48
QV_API TableEntryHandle WsvdAddTableEntry(AgentHandle agent, SubtreeHandle subtree,
                                          DWORD options, const smiOID* entryOid,
                                          const smiOID* instanceOid,
                                          TableEntryInstanceHandle* row);            // 50
QV_API int WsvdDeleteTableEntry(AgentHandle agent, SubtreeHandle subtree,
                                TableEntryHandle table, TableEntryInstanceHandle row); // 51
QV_API int WsvdSetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree,
                                    TableEntryHandle table, TableEntryInstanceHandle row,
                                    DWORD options);                                  // 52
QV_API int WsvdGetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree,
                                    TableEntryHandle table, TableEntryInstanceHandle row,
                                    DWORD* options);                                 // 53
// Index 0 takes the snapshot, 1 to n read entry n. The caller sets the
// record's size field first (424, 1056).
QV_API int WsvdEnumClient(AgentHandle agent, DWORD index, ClientInformation* info);  // 60
QV_API int WsvdGetClientInformation(AgentHandle agent, ClientSessionHandle client,
                                    ClientInformation* info);                        // 61
QV_API int WsvdEnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                      TableEntryInstanceInfo* info);                 // 62
// The module identity goes into `buffer` like strncpy: at most `length`
// bytes, zero-filled, without a terminator when it does not fit.
QV_API int WsvdEnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length,
                           SubtreeHandle* subtree);                                  // 63
// The caller sets the size field to 428.
QV_API int WsvdGetVendorInfo(VendorInfo* info);                                      // 97
// `descriptor` points at the length-and-pointer pair that WsvdGetData or
// WsvdGetDataEx filled: an smiOCTETS (value.value.string) or an smiOID
// (value.value.oid, or the instance OID with syntax 6).
QV_API int WsvdFreeDescriptor(DWORD syntax, void* descriptor);                       // 98
QV_API DWORD WsvdGetLastError(void);                                                 // 99
QV_API LPSTR WsvdGetErrorDescription(DWORD code, LPSTR buffer, DWORD length);        // 100

#ifdef __cplusplus
// A whole value: frees the part of the value that its syntax owns.
inline int WsvdFreeDescriptor(DWORD syntax, smiVALUE* value) {
    if (!value) return WsvdFreeDescriptor(syntax, static_cast<void*>(nullptr));
    if (syntax == SNMP_SYNTAX_OID) return WsvdFreeDescriptor(syntax, static_cast<void*>(&value->value.oid));
    return WsvdFreeDescriptor(syntax, static_cast<void*>(&value->value.string));
}
#endif
