// The exports of libvendrasrv.so: the SNMP service's extension-agent
// interface (signatures of snmpext.h) and the version export.
#pragma once

#include <snmpext.h>

QV_API BOOL SnmpExtensionInit(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* firstView);
QV_API BOOL SnmpExtensionInitEx(AsnObjectIdentifier* nextView);
QV_API BOOL SnmpExtensionQuery(BYTE requestType, SnmpVarBindList* bindings, AsnInteger32* errorStatus,
                               AsnInteger32* errorIndex);
QV_API BOOL SnmpExtensionQueryEx(UINT requestType, UINT transactionId, SnmpVarBindList* bindings,
                                 AsnOctetString* context, AsnInteger32* errorStatus, AsnInteger32* errorIndex);
QV_API BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* genericTrap,
                              AsnInteger32* specificTrap, AsnTimeticks* timeStamp, SnmpVarBindList* bindings);
