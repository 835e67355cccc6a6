// WinSNMP manager interface (library wsnmp32) over UDP/IPv4.
//
// Results: a handle or SNMPAPI_SUCCESS on success, 0 (SNMPAPI_FAILURE) on
// failure, with the reason from SnmpGetLastError. Handles are 32-bit values
// issued from the library's tables. Events of a session are posted to the
// window given to SnmpOpen: wParam 0 when a PDU waits for SnmpRecvMsg, else
// an error code (SNMPAPI_TL_TIMEOUT with the request id in lParam).
// Entities are dotted IPv4 addresses; a new one has the agent port (161,
// QUORVIX_SNMP_PORT overrides it), and a trap or inform sent to an entity
// whose port was never set goes to the trap port (162,
// QUORVIX_SNMP_TRAP_PORT), which is also where SnmpRegister listens.
// The ordinal of each call stands beside it.
#pragma once

#include <windows.h>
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
QV_API SNMPAPI_STATUS SnmpStartup(smiLPUINT32 nMajorVersion, smiLPUINT32 nMinorVersion, smiLPUINT32 nLevel,
                                  smiLPUINT32 nTranslateMode, smiLPUINT32 nRetransmitMode);   // 200
QV_API SNMPAPI_STATUS SnmpCleanup(void);                                                      // 201
QV_API SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 nTranslateMode);                         // 101
QV_API SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 nRetransmitMode);                       // 103
QV_API SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY hEntity, smiTIMETICKS nPolicyTimeout);     // 105
QV_API SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY hEntity, smiUINT32 nPolicyRetry);            // 107
QV_API SNMPAPI_STATUS SnmpGetVendorInfo(smiLPVENDORINFO vendorInfo);                          // 120

// Sessions and messages.
QV_API HSNMP_SESSION SnmpOpen(HWND hWnd, UINT wMsg);                                          // 202
QV_API SNMPAPI_STATUS SnmpClose(HSNMP_SESSION session);                                       // 203
// Only the form (session, 0, 0, 0, NULL, state) is taken: every trap, SNMPv2
// trap and inform arriving on the trap port reaches the session. The
// destination entity of such a PDU is the address it was sent to, with the
// trap port. An inform that at least one session took into its queue is
// confirmed by the library with a Response from the trap port (same version,
// community, request id and bindings; status and index 0); one that no
// session took is not, so that its sender retries.
QV_API SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION session, HSNMP_ENTITY srcEntity, HSNMP_ENTITY dstEntity,
                                   HSNMP_CONTEXT context, smiLPCOID notification, smiUINT32 state);  // 206
// SNMPAPI_ON: the entity receives requests on its own address and port; the
// destination of each such PDU is that entity.
QV_API SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY hEntity, SNMPAPI_STATUS lStatus);              // 221
QV_API SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION session, HSNMP_ENTITY srcEntity, HSNMP_ENTITY dstEntity,
                                  HSNMP_CONTEXT context, HSNMP_PDU PDU);                      // 204
QV_API SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION session, LPHSNMP_ENTITY srcEntity, LPHSNMP_ENTITY dstEntity,
                                  LPHSNMP_CONTEXT context, LPHSNMP_PDU PDU);                  // 205
QV_API SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION session, smiINT32 reqId);                  // 222

// Entities and contexts.
QV_API HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION session, LPCSTR string);                   // 300
QV_API SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY entity, smiUINT32 size, LPSTR string);    // 301
QV_API SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY entity);                                   // 302
QV_API SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY hEntity, UINT nPort);                         // 320
QV_API HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION session, smiLPCOCTETS string);           // 400
QV_API SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT context, smiLPOCTETS string);           // 401
QV_API SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT context);                                // 402

// PDUs and variable-binding lists.
QV_API HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION session, smiINT PDU_type, smiINT32 request_id,
                               smiINT error_status, smiINT error_index, HSNMP_VBL varbindlist);  // 500
QV_API SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU PDU, smiLPINT PDU_type, smiLPINT32 request_id,
                                     smiLPINT error_status, smiLPINT error_index,
                                     LPHSNMP_VBL varbindlist);                                // 501
QV_API SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU PDU, smiLPCINT PDU_type, smiLPCINT32 request_id,
                                     smiLPCINT error_status, smiLPCINT error_index,
                                     const HSNMP_VBL* varbindlist);                           // 502
QV_API SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU PDU);                                            // 504
QV_API HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION session, smiLPCOID name, smiLPCVALUE value);    // 600
QV_API SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL vbl);                                            // 602
QV_API SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL vbl);                                           // 603
QV_API SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPOID name, smiLPVALUE value);   // 604
QV_API SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPCOID name, smiLPCVALUE value); // 605

// Values and OIDs. Descriptors that the library hands out (OIDs, octets)
// are freed with SnmpFreeDescriptor and the value's syntax; `descriptor`
// points at the smiOID or smiOCTETS.
QV_API SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION session);                               // 999
QV_API SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor);                // 900
QV_API SNMPAPI_STATUS SnmpStrToOid(LPCSTR string, smiLPOID dstOID);                          // 903
QV_API SNMPAPI_STATUS SnmpOidToStr(smiLPCOID srcOID, smiUINT32 size, LPSTR string);          // 904
QV_API SNMPAPI_STATUS SnmpOidCopy(smiLPCOID srcOID, smiLPOID dstOID);                        // 905
QV_API SNMPAPI_STATUS SnmpOidCompare(smiLPCOID xOID, smiLPCOID yOID, smiUINT32 maxlen,
                                     smiLPINT result);                                        // 906

// Extensions.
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
// Datagrams dropped since start-up (malformed, unexpected, or over a
// session's queue bound).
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
