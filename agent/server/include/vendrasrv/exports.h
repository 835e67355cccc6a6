// The exports of libvendrasrv.so: the SNMP service's extension-agent
// interface (signatures of snmpext.h) and the version export.
//
// The SNMP service loads the module, calls SnmpExtensionInit once, then
// SnmpExtensionInitEx until it answers FALSE, and then the queries and the
// trap call from its own threads. One server lives per process. Every
// query and the trap call take the command window's mutex, so client
// applications and the service never see the object store half-changed;
// the calls may come from any thread, one at a time or at once.
//
// Memory: bindings follow the snmpapi rules. The service owns the lists it
// passes; a value or name the module puts into a binding is allocated with
// the snmpapi allocators (SnmpUtilMemAlloc, SnmpUtilOidCpy, ...) and freed
// by the service. Views handed out point into the module's own storage and
// stay valid until the server stops (the module's unload): the service
// does not free them.
#pragma once

#include <snmpservice/snmpext.h>

// Starts the agent server and hands out its first view.
//
// Reads, all under HKEY_LOCAL_MACHINE:
// - "Software\Quorvix\QV-Vendra\CurrentVersion\MIB Subtrees": one REG_SZ
//   value per served subtree (any name), whose data is the path of the
//   subtree's key. That key holds "MIB Subtree Root OID" (dotted decimal),
//   "MIB Subtree Identity" (a name for the subtree) and "MIB Subtree Mibkit
//   Module Identity" (a mibkit module identity, see mibkit.h), all REG_SZ.
//   A subtree whose values are missing, unusable or whose module does not
//   load is dropped; the others are served.
// - "Software\Quorvix\QV-Vendra\CurrentVersion", value "Client Group"
//   (REG_SZ, optional): the local group whose members may open the command
//   window; without it every local user may.
// - "SYSTEM\CurrentControlSet\Services\SNMP\Parameters", value
//   "RequestTimeout" (REG_DWORD or decimal text, milliseconds, optional;
//   default 5000): how long one query waits for the command window's mutex
//   before it answers genErr.
// Then starts WinSNMP, builds the objects of every subtree and opens the
// command window for client applications.
//
// On success: TRUE, *trapEvent is an auto-reset event for the service to
// wait on before it calls SnmpExtensionTrap (owned by the module, closed
// when the server stops) and *firstView is the root OID of the first
// subtree. FALSE (and
// *trapEvent null) when an argument is null, a server already runs, the
// subtree list is missing or empty, nothing is left to serve, or a named
// object or the command window cannot be made; each reason is written as
// one line "vendrasrv: ..." to standard error. A failed start leaves
// nothing behind: SnmpExtensionInit may be called again.
QV_API BOOL SnmpExtensionInit(DWORD timeZeroReference, HANDLE* trapEvent, AsnObjectIdentifier* firstView);

// The next view: the root OID of each further subtree in the order of the
// subtree list; FALSE after the last one or at one that was dropped, before
// a successful start, or for a null argument.
QV_API BOOL SnmpExtensionInitEx(AsnObjectIdentifier* nextView);

// One Get, GetNext or Set (requestType SNMP_PDU_*) over every binding of
// the list. TRUE with *errorStatus and *errorIndex (1-based, 0 for none) set
// to the answer: noSuchName for what this module does not serve (a GetNext
// past the last object answers the end-of-view OID, so that the service
// moves on to the next view), genErr when the command window's mutex stays
// held past the RequestTimeout or memory runs out. FALSE only for a null
// argument or before a start.
// Client callbacks a request triggers run before it answers, each bounded
// by the "Callback Timeout" setting of the server's key.
QV_API BOOL SnmpExtensionQuery(BYTE requestType, SnmpVarBindList* bindings, AsnInteger32* errorStatus,
                               AsnInteger32* errorIndex);
// SnmpExtensionQuery with the service's extended form; the transaction id
// and the context are not used.
QV_API BOOL SnmpExtensionQueryEx(UINT requestType, UINT transactionId, SnmpVarBindList* bindings,
                                 AsnOctetString* context, AsnInteger32* errorStatus, AsnInteger32* errorIndex);

// Called when the trap event is signalled: TRUE with one enterprise-specific
// trap (enterprise 1.3.6.1.4.1.32473.2, specific 1, no bindings; the
// enterprise OID is the module's own storage), then FALSE to say that no
// further trap waits. FALSE for a null argument or before a start.
QV_API BOOL SnmpExtensionTrap(AsnObjectIdentifier* enterprise, AsnInteger32* genericTrap,
                              AsnInteger32* specificTrap, AsnTimeticks* timeStamp, SnmpVarBindList* bindings);
