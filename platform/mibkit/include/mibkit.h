// mibkit: the MIB-module library. Loads MIB modules (SMI text, parsed with
// libsmi) into one merged node tree and answers questions about its nodes.
//
// Conventions
// - Calls that return a handle give NULL for "none"; the others answer
//   non-zero for success and 0 for failure. Every call except
//   MbkGetLastError and MbkGetErrorText sets this thread's last error code
//   (0 after success).
// - A call that fails with MBK_ERR_NO_MEMORY (memory ran out) has changed
//   nothing: a load or unload leaves the tree, its handles and the list of
//   notification types as they were, and may be made again.
// - The library is thread-safe; the last error is kept per thread.
// - Exports have no ordinals on ELF; the ordinal of each call stands beside
//   it as a comment.
//
// Module identities (MbkLoadModule, MbkUnloadModule)
// - "NAME": the module NAME, searched along the module path in the files
//   NAME, NAME.mib, NAME.txt, NAME.my, NAME.smiv1 and NAME.smiv2, and when
//   none of them exists in any folder, NAME.tolvik. A NAME holds no '/'.
// - "SmiFile:FILE": the module in the file FILE. A FILE with a '/' is taken
//   as a path; a bare file name is searched in the folders of the module
//   path. A ".tolvik" file is a module's SMI text installed under the name
//   NAME.tolvik; when "SmiFile:NAME.tolvik" finds no such file, the module
//   NAME is loaded from its text file along the module path instead.
// - The module path: the environment variable QUORVIX_MIB_PATH when set and
//   not empty; else the registry value "ModulePath" (REG_SZ) of
//   HKEY_LOCAL_MACHINE "Software\\Quorvix\\Mibkit"; else
//   /usr/local/share/quorvix/mibs followed by the folder of the suite's own
//   installed modules. Folders are separated by ':'.
// - Loading a module also brings in the modules it imports (directly or not);
//   their nodes join the tree as well. A module stays in the tree while it is
//   loaded itself or imported by a loaded module.
// - A module that is already loaded (under either form of identity) makes
//   MbkLoadModule fail with MBK_ERR_ALREADY_LOADED (211) and changes nothing.
//
// The node tree
// - One tree over every module in it. The root (MbkMapStrToNode(NULL)) is a
//   node of our own named "root" with the empty OID; it exists while at least
//   one module is loaded. Below it stand the top arcs ccitt (0), iso (1) and
//   joint-iso-ccitt (2) as far as modules reach them.
// - Children come in ascending order of their last sub-identifier, so a
//   pre-order walk meets OIDs in lexicographic order.
// - A node that no module defines but that lies on the way to defined ones
//   (an "implied" node) is named by its last sub-identifier in decimal, has
//   kind MBK_KIND_NODE and no module; MbkMapOidToNode and MbkMapStrToNode do
//   not answer with it (a caller's longest-prefix search goes on to a
//   defined ancestor). The three top arcs are always named and mappable.
// - When several modules define one OID, the module that entered the tree
//   first answers for the node (name, kind, syntax, access, named numbers,
//   module, ...); a load brings a module's imports into the tree before the
//   module itself. When that module leaves the tree, the next one in order
//   takes over. A name maps to the node of the earliest such definition.
// - Node handles stay valid while a module defining the node (or one of its
//   descendants) is in the tree. A stale handle is refused with
//   MBK_ERR_BAD_HANDLE, never dereferenced.
//
// OIDs: MbkGetNodeOid fills an smiOID (winsnmp/types.h). With oid->ptr NULL
// the library allocates the sub-identifiers with malloc(); the caller frees
// them with free(), which is what WinSNMP's SnmpFreeDescriptor(6, ...) does.
// With oid->ptr set, it must point to room for MBK_OID_ROOM sub-identifiers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32/export.h"
#include "win32/types.h"
#include "winsnmp/types.h"

typedef struct MbkNodeOpaque* HMBKNODE;
typedef struct MbkListElementOpaque* HMBKLISTELEMENT;

// Room that a caller-supplied OID buffer must offer (sub-identifiers).
#define MBK_OID_ROOM 129

// Error codes (MbkGetLastError, MbkGetErrorText).
#define MBK_ERR_NONE 0
#define MBK_ERR_BAD_ARGUMENT 201        // a null pointer, empty identity, bad size
#define MBK_ERR_NO_MEMORY 202
#define MBK_ERR_MODULE_NOT_FOUND 203    // no file for the module along the path
#define MBK_ERR_PARSE 204               // the module or an import did not parse
#define MBK_ERR_NOT_LOADED 205          // unload of a module that is not loaded
#define MBK_ERR_BAD_HANDLE 206          // not a live node or list element
#define MBK_ERR_BAD_ATTRIBUTE 207       // attribute unknown or not held by the node
#define MBK_ERR_BUFFER_TOO_SMALL 208    // the length out-word tells the room needed
#define MBK_ERR_NOT_FOUND 209           // no such name, OID, element or index
#define MBK_ERR_INIT 210                // the parser could not be started
#define MBK_ERR_ALREADY_LOADED 211      // callers may take it as success

// Node attributes.
#define MBK_ATTR_KIND 1            // int: MBK_KIND_* (list elements: MBK_KIND_NAMED_NUMBER)
#define MBK_ATTR_NAME 2            // string
#define MBK_ATTR_OID 3             // MbkGetNodeOid
#define MBK_ATTR_SYNTAX 11         // int: WinSNMP syntax code (SNMP_SYNTAX_*)
#define MBK_ATTR_NAMED_NUMBERS 13  // MbkGetNodeList
#define MBK_ATTR_ACCESS 20         // int: MBK_ACCESS_*
#define MBK_ATTR_ENTERPRISE 25     // string: enterprise of a notification type
#define MBK_ATTR_SPECIFIC_TRAP 26  // int: specific-trap number of a notification type
#define MBK_ATTR_NUMBER 35         // int: number of a named number (list element)
#define MBK_ATTR_LABEL 36          // string: label of a named number (list element)
#define MBK_ATTR_MODULE 50         // string: module whose definition answers
#define MBK_ATTR_TABLE_ENTRY 60    // int: 1 on a table entry (row) node, else 0
#define MBK_ATTR_INDEX_OBJECT 61   // OID: the one object of an entry's INDEX
#define MBK_ATTR_RANGE_MIN 62      // int: smallest value an INTEGER object's range allows
#define MBK_ATTR_RANGE_MAX 63      // int: largest value an INTEGER object's range allows

// Node kinds (MBK_ATTR_KIND).
#define MBK_KIND_NODE 1                // OBJECT IDENTIFIER value, the root, implied nodes
#define MBK_KIND_MODULE_IDENTITY 2
#define MBK_KIND_OBJECT_TYPE 3         // scalars, tables, entries, columns
#define MBK_KIND_OBJECT_IDENTITY 4
#define MBK_KIND_OBJECT_GROUP 5
#define MBK_KIND_NOTIFICATION_GROUP 6
#define MBK_KIND_MODULE_COMPLIANCE 7
#define MBK_KIND_AGENT_CAPABILITIES 8
#define MBK_KIND_NOTIFICATION_TYPE 9   // SMIv2 NOTIFICATION-TYPE and SMIv1 TRAP-TYPE
#define MBK_KIND_NAMED_NUMBER 23       // list elements of MBK_ATTR_NAMED_NUMBERS

// Access (MBK_ATTR_ACCESS), from the object type's (MAX-)ACCESS clause.
// 2, 3 and 5 allow a Set to write.
#define MBK_ACCESS_NOT_ACCESSIBLE 0
#define MBK_ACCESS_READ_ONLY 1
#define MBK_ACCESS_READ_WRITE 2
#define MBK_ACCESS_READ_CREATE 3       // a writable column of a row with read-create columns
#define MBK_ACCESS_NOTIFY 4            // accessible-for-notify
#define MBK_ACCESS_WRITE_ONLY 5        // SMIv1 write-only

// Which nodes hold which attribute (others fail with MBK_ERR_BAD_ATTRIBUTE):
// - KIND, NAME, OID, TABLE_ENTRY: every node.
// - MODULE: every node that a module defines (not the root, not implied nodes).
// - SYNTAX, ACCESS: object types. A column's or scalar's syntax follows its
//   type chain to the SMI's application type: INTEGER, Integer32 and
//   enumerations 2; BITS 3; OCTET STRING and its textual conventions 4;
//   OBJECT IDENTIFIER 6; IpAddress and NetworkAddress 64; Counter32 and
//   Counter 65; Gauge32, Gauge and Unsigned32 66; TimeTicks 67; Opaque 68;
//   Counter64 70; UInteger32 71. Tables and entries report 0x30 (SEQUENCE).
// - NAMED_NUMBERS: object types whose type (or a type in its chain) carries
//   named numbers (enumerated INTEGER, BITS).
// - INDEX_OBJECT (MbkGetNodeOid): table entries whose INDEX clause names
//   exactly one object and is not IMPLIED (not AUGMENTS).
// - RANGE_MIN, RANGE_MAX: scalars and columns of syntax 2 whose type (or a
//   type in its chain) has a range; several ranges give the lowest and the
//   highest bound of all.
// - ENTERPRISE, SPECIFIC_TRAP: notification types. For a TRAP-TYPE they are
//   its ENTERPRISE and its number. For a NOTIFICATION-TYPE whose OID's
//   second-to-last sub-identifier is 0 the enterprise is the OID without its
//   last two sub-identifiers, else its parent; the specific number is the
//   last sub-identifier. The generic traps (those with enterprise snmp, and
//   the notifications under snmpTraps 1.3.6.1.6.3.1.1.5) report the
//   enterprise name "snmp". An enterprise that no module names fails.
//
// Strings: *length gives the room of buffer in bytes; on success the text is
// copied with its terminating NUL and *length becomes its length without the
// NUL. When the room is too small the call fails with
// MBK_ERR_BUFFER_TOO_SMALL and *length becomes the room needed (with NUL).

// --- Modules and errors --------------------------------------------------
QV_API DWORD MbkGetLastError(void);                                    // 500
QV_API BOOL MbkLoadModule(LPCSTR identity);                            // 502
QV_API BOOL MbkUnloadModule(LPCSTR identity);                          // 503
// The text of an error code, cut to fit size bytes (with NUL). For the
// calling thread's last error it adds what went wrong (file, line, message
// of a parse error; the module not found). Unknown codes: a text with the
// number, and 0.
QV_API BOOL MbkGetErrorText(DWORD code, LPSTR buffer, DWORD size);     // 520
// A count that changes with every MbkLoadModule and MbkUnloadModule call
// (before the call returns), whether it changed the tree or not. While it
// reads the same, every OID maps to the same node, every node keeps its
// relatives and every handle stays valid, so a caller may keep what it
// found. Sets no last error.
QV_API DWORD MbkGetTreeGeneration(void);                               // ordinal not fixed

// --- Lookup ----------------------------------------------------------------
// NULL or "" gives the root. Otherwise a node name (descriptor).
QV_API HMBKNODE MbkMapStrToNode(LPCSTR name);                          // 100
// The node of exactly this OID (at least one sub-identifier).
QV_API HMBKNODE MbkMapOidToNode(smiLPCOID oid);                        // 101

// --- Walk ------------------------------------------------------------------
QV_API HMBKNODE MbkFindNodeChild(HMBKNODE node);                       // 200
QV_API HMBKNODE MbkFindNodeParent(HMBKNODE node);                      // 201
QV_API HMBKNODE MbkFindNodeNextSibling(HMBKNODE node);                 // 202

// --- Attributes --------------------------------------------------------------
// attribute must be MBK_ATTR_OID (3).
QV_API BOOL MbkGetNodeOid(HMBKNODE node, DWORD attribute, smiLPOID oid);          // 301
QV_API BOOL MbkGetNodeInt(HMBKNODE node, DWORD attribute, LONG* value);           // 302
QV_API BOOL MbkGetNodeString(HMBKNODE node, DWORD attribute, LPDWORD length,
                             LPSTR buffer);                                        // 303

// --- Named numbers -----------------------------------------------------------
// attribute must be MBK_ATTR_NAMED_NUMBERS (13); *first gets the first element.
// Elements come in the order the module lists them and stay valid as long as
// their node.
QV_API BOOL MbkGetNodeList(HMBKNODE node, DWORD attribute,
                           HMBKLISTELEMENT* first);                   // ordinal not fixed
QV_API HMBKLISTELEMENT MbkFindNextListElement(HMBKLISTELEMENT element);  // ordinal not fixed
// MBK_ATTR_KIND (MBK_KIND_NAMED_NUMBER) or MBK_ATTR_NUMBER.
QV_API BOOL MbkGetListElementInt(HMBKLISTELEMENT element, DWORD attribute,
                                 LONG* value);                        // ordinal not fixed
// MBK_ATTR_LABEL.
QV_API BOOL MbkGetListElementString(HMBKLISTELEMENT element, DWORD attribute,
                                    LPDWORD length, LPSTR buffer);    // ordinal not fixed

// --- Notification types ------------------------------------------------------
// Index 0 answers the number of notification types in the tree (0 when none)
// and writes an empty text. Index n from 1 writes the name of the n-th one,
// in tree order, each name once, and answers non-zero; past the last: 0.
QV_API DWORD MbkEnumTrap(DWORD index, LPSTR buffer, DWORD size);    // ordinal not fixed

// --- User data ---------------------------------------------------------------
// One pointer of the caller's per node (NULL at first). It stays with the
// node while the node exists.
QV_API BOOL MbkGetNodeUserData(HMBKNODE node, void** data);           // 310
QV_API BOOL MbkSetNodeUserData(HMBKNODE node, void* data);            // 311
