// The routines of the command window protocol that the agent server and the
// client library link from the protocol library: the window's header, the
// conversions between the records' inline forms and the WinSNMP descriptors,
// and a client's private event name. No installed library exports them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commandwindow.h"

// ---------------------------------------------------------------------------
// Window helpers.

// Zeroes the whole window and writes the header of a fresh window.
void InitCommandWindow(CommandWindow& window);
// Magic, size and version all hold: the window was made by a server.
bool IsValidHeader(const CommandWindowHeader& header);
// Writes magic, size and version again where they differ; the window is
// writable by every user admitted to it, and only its server may repair it.
void RepairHeader(CommandWindowHeader& header);

// ---------------------------------------------------------------------------
// Conversions between the inline forms and the WinSNMP descriptors. Each
// answers RC_SUCCESS or the result code of a refusal, reads every length word
// once and never touches memory outside the inline arrays. A "view" points
// the descriptor into the record, so it lives as long as the record does; a
// refused view leaves length 0 and a null pointer (a value keeps its syntax).
// A refused pack leaves the record as it was.

// A request's OID: at most CW_MAX_REQUEST_OID, else RC_BAD_OID. Copies only
// the OID's own sub-identifiers and zeroes the rest of the array.
uint32_t PackRequestOid(const smiOID& oid, InlineOid& out);
// The server's reply OID: at most CW_MAX_REPLY_OID, else RC_BAD_DATA_OBJECT.
uint32_t PackReplyOid(const smiOID& oid, InlineOid& out);
// The server reading a request's OID: length at most CW_MAX_REQUEST_OID,
// else RC_BAD_OID.
uint32_t ViewRequestOid(InlineOid& in, smiOID& out);
// The client reading a reply's OID: length at most CW_MAX_ACCEPTED_OID, else
// RC_BAD_DATA_OBJECT.
uint32_t ViewReplyOid(InlineOid& in, smiOID& out);

// A value: octets (SNMP_SYNTAX_OCTETS, _BITS, _IPADDR, _OPAQUE, _NSAPADDR)
// fewer than CW_VALUE_DATA_SIZE, sub-identifiers (SNMP_SYNTAX_OID) fewer than
// CW_OID_CAPACITY, else RC_BAD_DATA_OBJECT
// (also for data missing behind a non-zero length). Other syntaxes carry
// their number, or a Counter64's two halves.
uint32_t PackValue(const smiVALUE& value, InlineValue& out);
uint32_t ViewValue(InlineValue& in, smiVALUE& out);

// TableEntryInstanceInfo's OIDs: filling writes length 0 for an OID of
// CW_OID_CAPACITY sub-identifiers or more; viewing refuses a length of
// CW_OID_CAPACITY or more with RC_BAD_DATA_OBJECT.
void FillInfoOid(const smiOID& oid, InfoOid& out);
uint32_t ViewInfoOid(InfoOid& in, smiOID& out);

// ---------------------------------------------------------------------------
// The private event of a client.

std::string PrivateEventName(uint32_t transport, uint32_t threadId, uint32_t processId);
// A name of that form whose 96 bits are drawn at random: what a client
// uses, so that nobody can guess it and make the event first.
std::string RandomPrivateEventName();
// The name has exactly the form PrivateEventName makes.
bool IsPrivateEventName(std::string_view name);
// Fills the request's name and its length field.
void SetPrivateEventName(ConnectAgentRequest& request, std::string_view name);
// The server's reading of the name a client sent: terminated inside the
// field, agreeing with the length field and of the private form; otherwise
// false and `name` empty.
bool ReadPrivateEventName(const ConnectAgentRequest& request, std::string& name);
