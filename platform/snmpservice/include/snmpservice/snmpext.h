// Extension-agent interface of the SNMP service: the binding types an agent
// exchanges with the service, the ASN type codes, the request types and error
// statuses, the signatures of the agent's exports, and the SNMP utility
// functions of libsnmpapi.so. Records use the natural 64-bit layout.
#pragma once

#include <win32/export.h>
#include <win32/types.h>
#include <winsnmp/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef INT SNMPAPI;
#define SNMPAPI_NOERROR TRUE
#define SNMPAPI_ERROR FALSE

typedef INT AsnInteger32;
typedef UINT AsnUnsigned32;
typedef UINT AsnCounter32;
typedef UINT AsnGauge32;
typedef UINT AsnTimeticks;
typedef ULONGLONG AsnCounter64;

// Sub-identifier count and a pointer to them (memory of SnmpUtilMemAlloc).
typedef struct {
    UINT idLength;
    UINT* ids;
} AsnObjectIdentifier;
typedef AsnObjectIdentifier AsnObjectName;

// Octets; "dynamic" TRUE means the memory came from SnmpUtilMemAlloc and the
// receiver frees it, FALSE means it belongs to whoever filled it in.
typedef struct {
    BYTE* stream;
    UINT length;
    BOOL dynamic;
} AsnOctetString;
typedef AsnOctetString AsnIPAddress;
typedef AsnOctetString AsnNetworkAddress;
typedef AsnOctetString AsnOpaque;
typedef AsnOctetString AsnBits;
typedef AsnOctetString AsnSequence;

typedef struct {
    BYTE asnType;
    union {
        AsnInteger32 number;
        AsnUnsigned32 unsigned32;
        AsnCounter64 counter64;
        AsnOctetString string;
        AsnBits bits;
        AsnObjectIdentifier object;
        AsnSequence sequence;
        AsnIPAddress address;
        AsnCounter32 counter;
        AsnGauge32 gauge;
        AsnTimeticks ticks;
        AsnOpaque arbitrary;
    } asnValue;
} AsnAny;
typedef AsnAny AsnObjectSyntax;

typedef struct {
    AsnObjectName name;
    AsnObjectSyntax value;
} SnmpVarBind;
typedef SnmpVarBind RFC1157VarBind;

// Bindings in memory of SnmpUtilMemAlloc, and their count.
typedef struct {
    SnmpVarBind* list;
    UINT len;
} SnmpVarBindList;
typedef SnmpVarBindList RFC1157VarBindList;

// ASN type codes of a binding's value.
#define ASN_INTEGER 0x02
#define ASN_INTEGER32 ASN_INTEGER
#define ASN_BITS 0x03
#define ASN_OCTETSTRING 0x04
#define ASN_NULL 0x05
#define ASN_OBJECTIDENTIFIER 0x06
#define ASN_SEQUENCE 0x30
#define ASN_IPADDRESS 0x40
#define ASN_COUNTER32 0x41
#define ASN_GAUGE32 0x42
#define ASN_TIMETICKS 0x43
#define ASN_OPAQUE 0x44
#define ASN_NSAPADDRESS 0x45
#define ASN_COUNTER64 0x46
#define ASN_UNSIGNED32 0x47
// SNMPv2 exceptions, carried as the value's type.
#define SNMP_EXCEPTION_NOSUCHOBJECT 0x80
#define SNMP_EXCEPTION_NOSUCHINSTANCE 0x81
#define SNMP_EXCEPTION_ENDOFMIBVIEW 0x82

// Request types of SnmpExtensionQuery (the PDU types) and the phases of
// SnmpExtensionQueryEx. A Set through the Ex interface runs test, commit,
// then undo (after a failed commit) and cleanup.
#define SNMP_EXTENSION_GET SNMP_PDU_GET
#define SNMP_EXTENSION_GET_NEXT SNMP_PDU_GETNEXT
#define SNMP_EXTENSION_GET_BULK SNMP_PDU_GETBULK
#define SNMP_EXTENSION_SET_TEST 0xE0
#define SNMP_EXTENSION_SET_COMMIT SNMP_PDU_SET
#define SNMP_EXTENSION_SET_UNDO 0xE1
#define SNMP_EXTENSION_SET_CLEANUP 0xE2

// Error statuses an agent answers with.
#define SNMP_ERRORSTATUS_NOERROR 0
#define SNMP_ERRORSTATUS_TOOBIG 1
#define SNMP_ERRORSTATUS_NOSUCHNAME 2
#define SNMP_ERRORSTATUS_BADVALUE 3
#define SNMP_ERRORSTATUS_READONLY 4
#define SNMP_ERRORSTATUS_GENERR 5
#define SNMP_ERRORSTATUS_NOACCESS 6
#define SNMP_ERRORSTATUS_WRONGTYPE 7
#define SNMP_ERRORSTATUS_WRONGLENGTH 8
#define SNMP_ERRORSTATUS_WRONGENCODING 9
#define SNMP_ERRORSTATUS_WRONGVALUE 10
#define SNMP_ERRORSTATUS_NOCREATION 11
#define SNMP_ERRORSTATUS_INCONSISTENTVALUE 12
#define SNMP_ERRORSTATUS_RESOURCEUNAVAILABLE 13
#define SNMP_ERRORSTATUS_COMMITFAILED 14
#define SNMP_ERRORSTATUS_UNDOFAILED 15
#define SNMP_ERRORSTATUS_AUTHORIZATIONERROR 16
#define SNMP_ERRORSTATUS_NOTWRITABLE 17
#define SNMP_ERRORSTATUS_INCONSISTENTNAME 18

// Generic trap numbers of an SNMPv1 trap.
#define SNMP_GENERICTRAP_COLDSTART 0
#define SNMP_GENERICTRAP_WARMSTART 1
#define SNMP_GENERICTRAP_LINKDOWN 2
#define SNMP_GENERICTRAP_LINKUP 3
#define SNMP_GENERICTRAP_AUTHFAILURE 4
#define SNMP_GENERICTRAP_EGPNEIGHLOSS 5
#define SNMP_GENERICTRAP_ENTERSPECIFIC 6

// The exports an extension agent provides, looked up by these names.
// The agent keeps ownership of the OIDs it hands out as views and as a
// trap's enterprise; the service frees the bindings of a trap.
typedef BOOL (*PFNSNMPEXTENSIONINIT)(DWORD dwUptimeReference, HANDLE* phSubagentTrapEvent,
                                     AsnObjectIdentifier* pFirstSupportedRegion);
typedef BOOL (*PFNSNMPEXTENSIONINITEX)(AsnObjectIdentifier* pNextSupportedRegion);
typedef BOOL (*PFNSNMPEXTENSIONQUERY)(BYTE bPduType, SnmpVarBindList* pVarBindList,
                                      AsnInteger32* pErrorStatus, AsnInteger32* pErrorIndex);
typedef BOOL (*PFNSNMPEXTENSIONQUERYEX)(UINT nRequestType, UINT nTransactionId,
                                        SnmpVarBindList* pVarBindList, AsnOctetString* pContextInfo,
                                        AsnInteger32* pErrorStatus, AsnInteger32* pErrorIndex);
typedef BOOL (*PFNSNMPEXTENSIONTRAP)(AsnObjectIdentifier* pEnterpriseOid, AsnInteger32* pGenericTrapId,
                                     AsnInteger32* pSpecificTrapId, AsnTimeticks* pTimeStamp,
                                     SnmpVarBindList* pVarBindList);
typedef VOID (*PFNSNMPEXTENSIONCLOSE)(void);

// Memory shared by the service and its agents: zero-filled blocks; freeing
// NULL does nothing.
QV_EXPORT LPVOID SnmpUtilMemAlloc(UINT nBytes);
QV_EXPORT VOID SnmpUtilMemFree(LPVOID pMem);
QV_EXPORT LPVOID SnmpUtilMemReAlloc(LPVOID pMem, UINT nBytes);

// OIDs. Cpy and Append allocate; on failure the destination is left empty
// (Cpy) or unchanged (Append) and the result is SNMPAPI_ERROR.
QV_EXPORT SNMPAPI SnmpUtilOidCpy(AsnObjectIdentifier* pOidDst, const AsnObjectIdentifier* pOidSrc);
QV_EXPORT SNMPAPI SnmpUtilOidAppend(AsnObjectIdentifier* pOidDst, const AsnObjectIdentifier* pOidSrc);
QV_EXPORT VOID SnmpUtilOidFree(AsnObjectIdentifier* pOid);
// Lexicographic order: below 0, 0 or above 0; a shorter OID that is a
// prefix of the other comes first. NCmp looks at the first nSubIds only.
QV_EXPORT INT SnmpUtilOidCmp(const AsnObjectIdentifier* pOid1, const AsnObjectIdentifier* pOid2);
QV_EXPORT INT SnmpUtilOidNCmp(const AsnObjectIdentifier* pOid1, const AsnObjectIdentifier* pOid2,
                              UINT nSubIds);

// Values: octets are copied into new memory and marked dynamic; Free
// releases octets only when dynamic, OID values always.
QV_EXPORT SNMPAPI SnmpUtilAsnAnyCpy(AsnAny* pAnyDst, const AsnAny* pAnySrc);
QV_EXPORT VOID SnmpUtilAsnAnyFree(AsnAny* pAny);

// Bindings and binding lists.
QV_EXPORT SNMPAPI SnmpUtilVarBindCpy(SnmpVarBind* pVbDst, const SnmpVarBind* pVbSrc);
QV_EXPORT VOID SnmpUtilVarBindFree(SnmpVarBind* pVb);
QV_EXPORT SNMPAPI SnmpUtilVarBindListCpy(SnmpVarBindList* pVblDst, const SnmpVarBindList* pVblSrc);
QV_EXPORT VOID SnmpUtilVarBindListFree(SnmpVarBindList* pVbl);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(AsnObjectIdentifier) == 16);
static_assert(sizeof(AsnOctetString) == 16);
static_assert(sizeof(AsnAny) == 24);
static_assert(sizeof(SnmpVarBind) == 40);
static_assert(sizeof(SnmpVarBindList) == 16);
#endif
