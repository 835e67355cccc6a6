// The trap receiver's binding text and tree routines: one variable binding
// as a name with MIB names, a syntax word and a value text, with a kind that
// picks its icon; enumeration labels; the scalar and column tests; freeing
// what WinSNMP handed out for a binding; the tree's text for the clipboard.
//
// The texts follow the suite's display rule (valuetext) with the trap
// receiver's differences: the MIB-name search also tries the empty prefix
// and reads names of up to 2,000 characters, TimeTicks always say "days",
// octet strings turn to upper-case hex on any unprintable byte, INTEGER,
// Counter32 and Gauge32 carry their enumeration label, and Counter32, Gauge32
// and Counter64 are written by the conversion library. Texts have no length
// limit of their own. Needs WinSNMP started and reads the loaded MIB modules.
#pragma once

#include <mibkit.h>
#include <winsnmp/winsnmp.h>

#include <QString>

#include <cstdint>
#include <string>

class QTreeWidget;

// The kind of a binding (FormatVarBind).
constexpr int32_t kBindingPlain = 1;
constexpr int32_t kBindingScalar = 2;
constexpr int32_t kBindingColumnar = 3;

// The copy modes of CopyTreeToClipboard; any other mode copies the top
// level only.
constexpr int kCopyDisplayed = 0;
constexpr int kCopyFull = 1;

// `oid` is the node's OID followed by a last sub-identifier 0. False
// without a node or when the node's OID cannot be read.
bool IsScalarInstance(HMBKNODE node, const smiOID& oid);

// The node's parent is a table entry. False without a node.
bool IsColumnarNode(HMBKNODE node);

// Appends the label of `value` among the node's named numbers to `text` and
// answers true; false (text unchanged) without a node, without named
// numbers, or when no number matches or a read fails.
bool GetEnumLabel(HMBKNODE node, int32_t value, std::string& text);

// The binding's three texts and kind; the texts are emptied and the kind
// set to kBindingPlain first. Neither the OID nor the value is changed.
void FormatVarBind(const smiOID& oid, const smiVALUE& value, std::string& name, std::string& syntax,
                   std::string& valueText, int32_t& kind);

// Frees the OID's sub-identifiers and the value's data that SnmpGetVb
// handed out (octets of OCTET STRING, BITS, IpAddress, Opaque and NsapAddr,
// sub-identifiers of an OID value), and leaves them empty. Either may be
// null; what is already empty is left alone.
void FreeVarBind(smiOID* oid, smiVALUE* value);

// The tree's text: each node's text on a line ending in CR LF, indented two
// blanks per ancestor, in pre-order. kCopyFull descends into every node with
// children, kCopyDisplayed only into expanded ones.
QString TreeText(const QTreeWidget& tree, int mode);

// TreeText put on the clipboard as plain text.
void CopyTreeToClipboard(const QTreeWidget& tree, int mode);
