// WinSNMP manager interface (library wsnmp32) over UDP/IPv4.
//
// Results: a handle or SNMPAPI_SUCCESS on success, 0 (SNMPAPI_FAILURE) on
// failure, with the reason from SnmpGetLastError. Handles are 32-bit values
// issued from the library's tables; a stale or foreign handle is refused
// with the *_INVALID code of its kind, never dereferenced. Every call but
// SnmpStartup and SnmpGetLastError fails with SNMPAPI_NOT_INITIALIZED
// before SnmpStartup.
//
// Memory: a call that makes or copies something answers
// SNMPAPI_ALLOC_ERROR when memory runs out (the last error of the library
// and of the session the call concerns). Such a call has then made nothing
// and changed nothing, outputs included: a received PDU stays queued, a PDU
// keeps its fields, a wait it would replace stands. The same call may be
// made again. Freeing, SnmpClose and SnmpCleanup need no memory.
//
// Ownership: every entity, context, PDU and variable-binding list belongs
// to the session it was made under (or, for SnmpRecvMsg's, received on).
// The caller frees each with its Snmp*Free* call, or SnmpClose frees all
// of the session's at once; SnmpCleanup frees everything. Descriptors
// (smiOID, smiOCTETS) the library fills are malloc()ed: free them with
// SnmpFreeDescriptor (or free()). Nothing the caller passes in is kept: the
// library copies what it needs.
//
// Threads: any thread may call; one lock per process serialises the calls,
// and no call blocks on the network. The library's receive thread reads
// the sockets, retransmits and times out requests, and posts the events.
// Events of a session are posted to the window given to SnmpOpen: wParam 0
// when a PDU waits for SnmpRecvMsg, else an error code (SNMPAPI_TL_TIMEOUT
// with the request id in lParam). A session whose window's queue is served
// by the window layer's loop reads its socket from that loop instead.
// Entities are dotted IPv4 addresses; a new one has the agent port (161,
// QUORVIX_SNMP_PORT overrides it), and a trap or inform sent to an entity
// whose port was never set goes to the trap port (162,
// QUORVIX_SNMP_TRAP_PORT), which is also where SnmpRegister listens.
// The ordinal of each call stands beside it.
#pragma once

#include <win32/windows.h>
#include <win32/export.h>
#include <win32/types.h>
#include <winsnmp/types.h>

typedef uint32_t HSNMP_SESSION, *LPHSNMP_SESSION;
typedef uint32_t HSNMP_ENTITY, *LPHSNMP_ENTITY;
typedef uint32_t HSNMP_CONTEXT, *LPHSNMP_CONTEXT;
typedef uint32_t HSNMP_PDU, *LPHSNMP_PDU;
typedef uint32_t HSNMP_VBL, *LPHSNMP_VBL;

typedef smiUINT32 smiTIMETICKS;
typedef smiTIMETICKS* smiLPTIMETICKS;
typedef smiOCTETS smiOPAQUE;
typedef smiOCTETS* smiLPOPAQUE;
typedef const smiINT* smiLPCINT;
typedef smiINT32* smiLPINT32;
typedef const smiINT32* smiLPCINT32;

// Results.
#define SNMPAPI_FAILURE 0
#define SNMPAPI_SUCCESS 1

// Error codes (SnmpGetLastError, and wParam of a posted error).
#define SNMPAPI_ALLOC_ERROR 2
#define SNMPAPI_CONTEXT_INVALID 3
#define SNMPAPI_CONTEXT_UNKNOWN 4
#define SNMPAPI_ENTITY_INVALID 5
#define SNMPAPI_ENTITY_UNKNOWN 6
#define SNMPAPI_INDEX_INVALID 7
#define SNMPAPI_NOOP 8                  // SnmpRecvMsg: nothing waits
#define SNMPAPI_OID_INVALID 9
#define SNMPAPI_OPERATION_INVALID 10
#define SNMPAPI_OUTPUT_TRUNCATED 11
#define SNMPAPI_PDU_INVALID 12
#define SNMPAPI_SESSION_INVALID 13
#define SNMPAPI_SYNTAX_INVALID 14
#define SNMPAPI_VBL_INVALID 15
#define SNMPAPI_MODE_INVALID 16
#define SNMPAPI_SIZE_INVALID 17
#define SNMPAPI_NOT_INITIALIZED 18
#define SNMPAPI_MESSAGE_INVALID 19
#define SNMPAPI_HWND_INVALID 20
#define SNMPAPI_OTHER_ERROR 99
#define SNMPAPI_TL_NOT_INITIALIZED 100
#define SNMPAPI_TL_NOT_SUPPORTED 101    // e.g. an IPX entity
#define SNMPAPI_TL_NOT_AVAILABLE 102
#define SNMPAPI_TL_RESOURCE_ERROR 103
#define SNMPAPI_TL_UNDELIVERABLE 104
#define SNMPAPI_TL_SRC_INVALID 105
#define SNMPAPI_TL_INVALID_PARAM 106
#define SNMPAPI_TL_IN_USE 107           // a listening port already bound
#define SNMPAPI_TL_TIMEOUT 108          // no response after the last retry
#define SNMPAPI_TL_PDU_TOO_BIG 109
#define SNMPAPI_TL_OTHER 199

// Translate modes: how entity and context texts are read, and which SNMP
// version a new entity speaks.
#define SNMPAPI_TRANSLATED 0            // SNMPv2c
#define SNMPAPI_UNTRANSLATED_V1 1       // SNMPv1
#define SNMPAPI_UNTRANSLATED_V2 2       // SNMPv2c

// Retransmit modes; also the states of SnmpRegister and SnmpListen.
#define SNMPAPI_OFF 0
#define SNMPAPI_ON 1

// Support levels reported by SnmpStartup.
#define SNMPAPI_NO_SUPPORT 0
#define SNMPAPI_V1_SUPPORT 1
#define SNMPAPI_V2_SUPPORT 2
#define SNMPAPI_M2M_SUPPORT 3

// SnmpGetEntityTransport.
#define SNMPAPI_TRANSPORT_UDP 1
#define SNMPAPI_TRANSPORT_IPX 2

// QvSnmpGetEntityVersion.
#define SNMPAPI_VERSION_V1 1
#define SNMPAPI_VERSION_V2C 2
#define SNMPAPI_VERSION_V3 3

#define MAXVENDORINFO 32
typedef struct {
    CHAR vendorName[MAXVENDORINFO * 2];
    CHAR vendorContact[MAXVENDORINFO * 2];
    CHAR vendorVersionId[MAXVENDORINFO];
    CHAR vendorVersionDate[MAXVENDORINFO];
    smiUINT32 vendorEnterprise;
} smiVENDORINFO, *smiLPVENDORINFO;
static_assert(sizeof(smiVENDORINFO) == 196, "vendor record is 196 bytes");

// Set-up.
// Starts the library (first call) or counts one more user of it; fills each
// non-null output: version 2.0, SNMPAPI_V2_SUPPORT, the current translate
// and retransmit modes. SNMPAPI_TL_RESOURCE_ERROR or SNMPAPI_ALLOC_ERROR
// when the receive thread cannot start.
QV_API SNMPAPI_STATUS SnmpStartup(smiLPUINT32 nMajorVersion, smiLPUINT32 nMinorVersion, smiLPUINT32 nLevel,
                                  smiLPUINT32 nTranslateMode, smiLPUINT32 nRetransmitMode);   // 200
// Ends one SnmpStartup; the last one closes every session (their handles
// with them), stops the receive thread and resets the modes to
// SNMPAPI_TRANSLATED and SNMPAPI_ON.
QV_API SNMPAPI_STATUS SnmpCleanup(void);                                                      // 201
// The mode entities made from now on speak (SNMPAPI_TRANSLATED,
// SNMPAPI_UNTRANSLATED_V1 or _V2); SNMPAPI_MODE_INVALID for others.
QV_API SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 nTranslateMode);                         // 101
// SNMPAPI_OFF: requests sent from now on are sent once and time out after
// one interval. SNMPAPI_MODE_INVALID for other values.
QV_API SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 nRetransmitMode);                       // 103
// An entity's wait for each response, in hundredths of a second (0 counts
// as 1), and how many times a request to it is sent again; taken by the
// requests sent from now on. SNMPAPI_ENTITY_INVALID.
QV_API SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY hEntity, smiTIMETICKS nPolicyTimeout);     // 105
QV_API SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY hEntity, smiUINT32 nPolicyRetry);            // 107
// Fills the caller's record (zeroed first); SNMPAPI_OPERATION_INVALID for
// a null pointer.
QV_API SNMPAPI_STATUS SnmpGetVendorInfo(smiLPVENDORINFO vendorInfo);                          // 120

// Sessions and messages.
// A session posting its events to `hWnd` with `wMsg`, on a UDP socket of
// its own (an ephemeral port). SNMPAPI_HWND_INVALID for a window that does
// not exist; a transport error (SNMPAPI_TL_*) when no socket can be had.
QV_API HSNMP_SESSION SnmpOpen(HWND hWnd, UINT wMsg);                                          // 202
// Frees the session and everything it owns; requests still waiting are
// dropped without an event, and PDUs still queued for it are discarded.
// SNMPAPI_SESSION_INVALID.
QV_API SNMPAPI_STATUS SnmpClose(HSNMP_SESSION session);                                       // 203
// Only the form (session, 0, 0, 0, NULL, state) is taken (anything else:
// SNMPAPI_OPERATION_INVALID; a state other than on or off:
// SNMPAPI_MODE_INVALID; the trap port taken by another program:
// SNMPAPI_TL_IN_USE): every trap, SNMPv2
// trap and inform arriving on the trap port reaches the session. The
// destination entity of such a PDU is the address it was sent to, with the
// trap port. An inform that at least one session took into its queue is
// confirmed by the library with a Response from the trap port (same version,
// community, request id and bindings; status and index 0); one that no
// session took is not, so that its sender retries.
QV_API SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION session, HSNMP_ENTITY srcEntity, HSNMP_ENTITY dstEntity,
                                   HSNMP_CONTEXT context, smiLPCOID notification, smiUINT32 state);  // 206
// SNMPAPI_ON: the entity receives requests on its own address and port; the
// destination of each such PDU is that entity. SNMPAPI_OFF stops that;
// freeing the entity does too. SNMPAPI_TL_IN_USE when the port is taken.
QV_API SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY hEntity, SNMPAPI_STATUS lStatus);              // 221
// Encodes the PDU for the destination's version and the context's
// community and sends it; `srcEntity` (or 0) picks the socket: a listening
// entity or the trap port answers from there, else the session's own socket.
// A Get, GetNext, GetBulk, Set or Inform from the session's socket then
// waits for its response: the response arrives as a PDU, or the timeout
// event comes. Sending the same request id to the same peer again replaces
// the earlier wait. SNMPAPI_SESSION_INVALID, SNMPAPI_ENTITY_INVALID,
// SNMPAPI_CONTEXT_INVALID, SNMPAPI_PDU_INVALID (also for a PDU that cannot
// be encoded), SNMPAPI_TL_PDU_TOO_BIG, SNMPAPI_TL_UNDELIVERABLE. The PDU
// stays the caller's.
QV_API SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION session, HSNMP_ENTITY srcEntity, HSNMP_ENTITY dstEntity,
                                  HSNMP_CONTEXT context, HSNMP_PDU PDU);                      // 204
// Takes the oldest PDU waiting for the session: its source and destination
// entities, its context and the PDU, each a new handle of the session that
// the caller frees (a listening entity is handed out as itself, not
// copied). A null output is not wanted: what it would have held is freed at
// once. An SNMPv1 trap comes as an SNMPv2 trap (sysUpTime.0 and
// snmpTrapOID.0 first); its v1 fields stay readable through the PDU.
// SNMPAPI_NOOP when nothing waits; SNMPAPI_MESSAGE_INVALID for a trap that
// cannot be converted (it is counted as dropped).
QV_API SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION session, LPHSNMP_ENTITY srcEntity, LPHSNMP_ENTITY dstEntity,
                                  LPHSNMP_CONTEXT context, LPHSNMP_PDU PDU);                  // 205
// Stops waiting for the response to request `reqId` (to every peer): it
// is not sent again and no timeout event comes for it.
// SNMPAPI_PDU_INVALID when nothing waits under that id.
QV_API SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION session, smiINT32 reqId);                  // 222

// Entities and contexts.
// An entity for a dotted IPv4 address ("127.0.0.1"; nothing else, no
// names), with the agent port, speaking the current translate mode's
// version. SNMPAPI_TL_NOT_SUPPORTED for an IPX address
// ("xxxxxxxx:xxxxxxxxxxxx"), SNMPAPI_ENTITY_UNKNOWN for other text.
QV_API HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION session, LPCSTR string);                   // 300
// The entity's address as dotted text, port left out, into `string` of
// `size` bytes. Text that does not fit is cut to size - 1 characters (and
// its end zero) with SNMPAPI_OUTPUT_TRUNCATED; SNMPAPI_SIZE_INVALID for no
// buffer.
QV_API SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY entity, smiUINT32 size, LPSTR string);    // 301
// Frees the entity (and stops its listening). SNMPAPI_ENTITY_INVALID.
QV_API SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY entity);                                   // 302
// The entity's UDP port (0 .. 65535, else SNMPAPI_TL_INVALID_PARAM); an
// entity that listens refuses with SNMPAPI_TL_IN_USE.
QV_API SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY hEntity, UINT nPort);                         // 320
// A context holding the community octets (copied; any bytes, up to the
// largest message). SNMPAPI_CONTEXT_INVALID for no octets,
// SNMPAPI_SIZE_INVALID when too long.
QV_API HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION session, smiLPCOCTETS string);           // 400
// The community into `string`: a malloc()ed copy (ptr NULL for none) that
// the caller frees with SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, string).
// SNMPAPI_ALLOC_ERROR leaves it empty.
QV_API SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT context, smiLPOCTETS string);           // 401
QV_API SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT context);                                // 402

// PDUs and variable-binding lists.
// A PDU of the session with a copy of the list's bindings (none for 0).
// Request id 0 asks the library for a fresh one. SNMPAPI_PDU_INVALID for a
// type outside SNMP_PDU_GET .. SNMP_PDU_REPORT, SNMPAPI_VBL_INVALID.
QV_API HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION session, smiINT PDU_type, smiINT32 request_id,
                               smiINT error_status, smiINT error_index, HSNMP_VBL varbindlist);  // 500
// The PDU's fields into each non-null output; `varbindlist` receives a new
// list (a copy of the bindings) that the caller frees with SnmpFreeVbl.
// SNMPAPI_ALLOC_ERROR writes no output.
QV_API SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU PDU, smiLPINT PDU_type, smiLPINT32 request_id,
                                     smiLPINT error_status, smiLPINT error_index,
                                     LPHSNMP_VBL varbindlist);                                // 501
// Replaces each field given by a non-null pointer; the list's bindings are
// copied. Nothing changes when a type or list is refused or memory runs out.
QV_API SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU PDU, smiLPCINT PDU_type, smiLPCINT32 request_id,
                                     smiLPCINT error_status, smiLPCINT error_index,
                                     const HSNMP_VBL* varbindlist);                           // 502
QV_API SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU PDU);                                            // 504
// A list of the session, empty for a null name, else with one binding (a
// null value is NULL). SNMPAPI_OID_INVALID, SNMPAPI_SYNTAX_INVALID and the
// value checks of SnmpSetVb.
QV_API HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION session, smiLPCOID name, smiLPCVALUE value);    // 600
QV_API SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL vbl);                                            // 602
// The number of bindings (0 is a valid answer: check SnmpGetLastError).
QV_API SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL vbl);                                           // 603
// Binding `index` (from 1) into `name` and `value`, their descriptors
// malloc()ed for the caller (free the name with SnmpFreeDescriptor and the
// value with QvSnmpFreeValueDescriptors). SNMPAPI_INDEX_INVALID,
// SNMPAPI_OPERATION_INVALID for a null output; on SNMPAPI_ALLOC_ERROR
// neither output is touched.
QV_API SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPOID name, smiLPVALUE value);   // 604
// Replaces binding `index` (from 1), or with index 0 appends one; answers
// the index it went to. Name and value are copied. SNMPAPI_INDEX_INVALID,
// SNMPAPI_OID_INVALID, SNMPAPI_SYNTAX_INVALID, SNMPAPI_OPERATION_INVALID
// (octets without a pointer), SNMPAPI_SIZE_INVALID (octets too long).
QV_API SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPCOID name, smiLPCVALUE value); // 605

// Values and OIDs. Descriptors that the library hands out (OIDs, octets)
// are freed with SnmpFreeDescriptor and the value's syntax; `descriptor`
// points at the smiOID or smiOCTETS.
// The last error of the session, or with 0 the last error of any call in
// the process (SNMPAPI_SESSION_INVALID for an unknown session). Works before
// SnmpStartup too.
QV_API SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION session);                               // 999
// Frees the octets (BITS, OCTETS, IPADDR, OPAQUE, NSAPADDR) or the OID
// `descriptor` points at and empties it; SNMPAPI_SYNTAX_INVALID for other
// syntaxes, SNMPAPI_OPERATION_INVALID for NULL.
QV_API SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor);                // 900
// Dotted decimal ("1.3.6.1", one leading dot allowed, 1 .. 128 numbers of
// 32 bits) into a malloc()ed dstOID; answers its length. SNMPAPI_OID_INVALID
// for other text, SNMPAPI_ALLOC_ERROR (dstOID empty).
QV_API SNMPAPI_STATUS SnmpStrToOid(LPCSTR string, smiLPOID dstOID);                          // 903
// Dotted decimal into `string` of `size` bytes; answers the bytes written
// with the end zero. Text that does not fit is cut to size - 1 characters
// with SNMPAPI_OUTPUT_TRUNCATED. SNMPAPI_SIZE_INVALID for no buffer,
// SNMPAPI_OID_INVALID for an empty or overlong OID.
QV_API SNMPAPI_STATUS SnmpOidToStr(smiLPCOID srcOID, smiUINT32 size, LPSTR string);          // 904
// A malloc()ed copy into dstOID (what it held before is not freed);
// SNMPAPI_ALLOC_ERROR leaves dstOID as it was.
QV_API SNMPAPI_STATUS SnmpOidCopy(smiLPCOID srcOID, smiLPOID dstOID);                        // 905
// -1, 0 or 1 into `result`, comparing the first `maxlen` numbers (0: all;
// at most 128, else SNMPAPI_SIZE_INVALID); a prefix is the smaller.
QV_API SNMPAPI_STATUS SnmpOidCompare(smiLPCOID xOID, smiLPCOID yOID, smiUINT32 maxlen,
                                     smiLPINT result);                                        // 906

// Extensions.
// The entity's UDP port.
QV_API SNMPAPI_STATUS SnmpGetEntityPort(HSNMP_ENTITY hEntity, smiLPUINT32 port);            // 1300
// SNMPAPI_SUCCESS and the entity's transport (SNMPAPI_TRANSPORT_UDP).
QV_API SNMPAPI_STATUS SnmpGetEntityTransport(HSNMP_ENTITY hEntity, smiLPUINT32 transport);  // 1301
// Fills the SNMPv1 trap fields of a PDU; a null pointer leaves its field.
QV_API SNMPAPI_STATUS SnmpSetTrapFields(HSNMP_PDU PDU, smiLPCOID enterprise, smiLPCOCTETS agentAddress,
                                        smiLPCINT genericTrap, smiLPCINT specificTrap,
                                        const smiTIMETICKS* timeStamp);                       // 1500
// SNMPAPI_SUCCESS and the SNMP version of the entity (SNMPAPI_VERSION_*):
// of the message it came from, or of the translate mode it was made under.
QV_API SNMPAPI_STATUS QvSnmpGetEntityVersion(HSNMP_ENTITY hEntity, smiLPUINT32 version);    // 1302
// Datagrams dropped since start-up (malformed, unexpected, over a
// session's queue bound, or without memory to decode or queue them).
QV_API smiUINT32 QvSnmpGetDroppedCount(void);                                               // 1303
// Notifications for a registered session that found no room (its queue of
// 4,096 unread PDUs, or its window thread's message queue full), plus the
// trap socket's buffer overflows while the session was registered. 0 for
// an unknown session.
//
// The queue also holds at most 64 MiB of decoded PDUs (QvSnmpGetQueued);
// a PDU that decodes to more than 64 KiB is only taken while the queue holds
// at most 32 MiB with it, so that huge notifications leave room for ordinary
// ones. What finds no room counts here.
QV_API smiUINT32 QvSnmpGetLostCount(HSNMP_SESSION session);                                 // 1304
// SNMPAPI_SUCCESS, the number of the session's unread PDUs and the memory
// they hold in bytes, as the allocator hands it out; either output may be
// null. SNMPAPI_FAILURE for an unknown session.
QV_API SNMPAPI_STATUS QvSnmpGetQueued(HSNMP_SESSION session, smiLPUINT32 pdus, smiLPUINT32 bytes);  // 1305

// Frees the descriptors a value handed out by the library owns (octets of
// the string-like kinds, BITS included, and OIDs); other kinds own none.
inline void QvSnmpFreeValueDescriptors(smiVALUE& value) {
    if (QvSnmpSyntaxHoldsOctets(value.syntax)) {
        if (value.value.string.ptr) SnmpFreeDescriptor(value.syntax, &value.value.string);
    } else if (value.syntax == SNMP_SYNTAX_OID) {
        if (value.value.oid.ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &value.value.oid);
    }
}
