// The trap receiver's form of the display rule, built on valuetext's blocks.
#include "StaticFunctions.h"

#include <convaid.h>
#include <valuetext.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTreeWidget>

#include <vector>

namespace {

// Digit buffers get one extra zeroed byte beyond kNumberRoom, so the text read back is always
// terminated.
constexpr uint32_t kNameRoom = 2000;
constexpr int kNumberRoom = 2000;
constexpr DWORD kLabelRoom = 1024;

const valuetext::MibNameRule kNames{0, kNameRoom};

// The name form of an OID and the node of its longest known prefix.
std::string NameOf(const smiOID& oid, HMBKNODE* node) {
    // Receives how many leading sub-identifiers matched a known node; `head` reuses the same
    // sub-identifier array cut to that length, and a zero prefix gives a null node.
    uint32_t prefix = 0;
    std::string text = valuetext::MibNameForm(oid, kNames, &prefix);
    if (node) {
        smiOID head{prefix, oid.ptr};
        *node = prefix ? MbkMapOidToNode(&head) : nullptr;
    }
    return text;
}

// "label(" before and ")" after the number when the node names it.
std::string Labelled(HMBKNODE node, int32_t number, const std::string& digits) {
    // With a node that names 2 as "down", Labelled(node, 2, "2") gives "down(2)"; without a label
    // the bare digits come back.
    std::string label;
    if (!GetEnumLabel(node, number, label)) return digits;
    return label + "(" + digits + ")";
}

std::string Unsigned32Text(smiUINT32 n) {
    // On a failed conversion, whatever digits were written are kept and "<error>" is appended.
    std::vector<char> buf(kNumberRoom + 1, '\0');
    BOOL ok = Uint32ToString(n, 10, buf.data(), kNumberRoom);
    std::string text(buf.data());
    return ok ? text : text + "<error>";
}

std::string Counter64Text(const smiCNTR64& n) {
    std::vector<char> buf(kNumberRoom + 1, '\0');
    BOOL ok = Uint64ToString(&n, 10, buf.data(), kNumberRoom);
    std::string text(buf.data());
    return ok ? text : text + "<error>";
}

std::string HexWithMark(const smiOCTETS& octets) {
    return valuetext::HexBytes(octets, valuetext::HexCase::Upper) + " (hex)";
}

std::string ValueTextOf(const smiVALUE& v, HMBKNODE node) {
    switch (v.syntax) {
    case SNMP_SYNTAX_INT:
        return Labelled(node, v.value.sNumber, std::to_string(v.value.sNumber));
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
        // The label lookup sees the value reinterpreted as signed, so 4294967295 looks up -1,
        // while the text still shows the unsigned digits.
        return Labelled(node, static_cast<int32_t>(v.value.uNumber), Unsigned32Text(v.value.uNumber));
    case SNMP_SYNTAX_TIMETICKS:
        return valuetext::TimeTicksText(v.value.uNumber, valuetext::DayWord::AlwaysDays);
    case SNMP_SYNTAX_OCTETS: {
        const smiOCTETS& s = v.value.string;
        if (s.len == 0) return "(zero-length)";
        // A single unprintable byte turns the whole string into upper-case hex followed by "
        // (hex)"; otherwise exactly `len` raw bytes are copied.
        if (valuetext::OctetsShownAsHex(s, valuetext::HexWhen::AnyUnprintable)) return HexWithMark(s);
        return std::string(reinterpret_cast<const char*>(s.ptr), s.len);
    }
    case SNMP_SYNTAX_OID:
        if (v.value.oid.len == 0) return "(zero-length)";
        // OID values get their name form only; no node is looked up for them.
        return NameOf(v.value.oid, nullptr);
    case SNMP_SYNTAX_IPADDR:
        // Whatever its length: its own bytes, nothing read past them.
        return valuetext::DecimalBytes(v.value.string);
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        return HexWithMark(v.value.string);
    case SNMP_SYNTAX_CNTR64:
        return Counter64Text(v.value.hNumber);
    case SNMP_SYNTAX_NULL:
        return "null";
    case SNMP_SYNTAX_NOSUCHOBJECT:
        return "no such object";
    case SNMP_SYNTAX_NOSUCHINSTANCE:
        return "no such instance";
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        return "end of mib view";
    default:
        // Syntaxes not listed here give an empty text.
        return "";
    }
}

}  // namespace

// Checks only the length and the last sub-identifier; in FormatVarBind the node is the one found
// for the OID's own prefix, so the rest already matches. E.g. a node OID of 8 sub-identifiers and
// an instance of 9 ending in 0 give true. The node's OID copy is freed before returning.
bool IsScalarInstance(HMBKNODE node, const smiOID& oid) {
    if (!node) return false;
    smiOID own{};
    if (!MbkGetNodeOid(node, MBK_ATTR_OID, &own)) return false;
    bool scalar = oid.len == own.len + 1 && oid.ptr && oid.ptr[oid.len - 1] == 0;
    if (own.ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &own);
    return scalar;
}

bool IsColumnarNode(HMBKNODE node) {
    if (!node) return false;
    HMBKNODE parent = MbkFindNodeParent(node);
    LONG entry = 0;
    return parent && MbkGetNodeInt(parent, MBK_ATTR_TABLE_ENTRY, &entry) && entry == 1;
}

bool GetEnumLabel(HMBKNODE node, int32_t value, std::string& text) {
    if (!node) return false;
    HMBKLISTELEMENT element = nullptr;
    if (!MbkGetNodeList(node, MBK_ATTR_NAMED_NUMBERS, &element) || !element) return false;
    LONG kind = 0;
    // Only the first element's kind is checked; the loop then trusts the rest of the list.
    if (!MbkGetListElementInt(element, MBK_ATTR_KIND, &kind) || kind != MBK_KIND_NAMED_NUMBER) return false;
    for (; element; element = MbkFindNextListElement(element)) {
        LONG number = 0;
        if (!MbkGetListElementInt(element, MBK_ATTR_NUMBER, &number)) return false;
        if (static_cast<int32_t>(number) != value) continue;
        // The zeroed buffer and strnlen bound the copy even if the label fills all 1024 bytes
        // without a terminator.
        char label[kLabelRoom] = {};
        DWORD length = sizeof label;
        if (!MbkGetListElementString(element, MBK_ATTR_LABEL, &length, label)) return false;
        text.append(label, strnlen(label, sizeof label));
        return true;
    }
    return false;
}

// The columnar test runs after the scalar test, so a binding that passes both ends up
// kBindingColumnar.
void FormatVarBind(const smiOID& oid, const smiVALUE& value, std::string& name, std::string& syntax,
                   std::string& valueText, int32_t& kind) {
    kind = kBindingPlain;
    HMBKNODE node = nullptr;
    name = NameOf(oid, &node);
    if (IsScalarInstance(node, oid)) kind = kBindingScalar;
    if (IsColumnarNode(node)) kind = kBindingColumnar;
    const char* word = valuetext::SyntaxName(value.syntax, "int32");
    // A null syntax word becomes an empty string.
    syntax = word ? word : "";
    valueText = ValueTextOf(value, node);
}

void FreeVarBind(smiOID* oid, smiVALUE* value) {
    if (oid && oid->len > 0 && oid->ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, oid);
    if (!value) return;
    // Zero-length or null data is skipped, so only data that is actually present is handed to
    // SnmpFreeDescriptor.
    if (QvSnmpSyntaxHoldsOctets(value->syntax) && value->value.string.len > 0 && value->value.string.ptr)
        SnmpFreeDescriptor(value->syntax, &value->value.string);
    else if (value->syntax == SNMP_SYNTAX_OID && value->value.oid.len > 0 && value->value.oid.ptr)
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &value->value.oid);
}

namespace {

// Writes one line of two blanks per depth, the item's first column and CR LF, then recurses into
// the children in order.
void AppendNode(const QTreeWidgetItem& item, int depth, int mode, QString& text) {
    text += QString(depth * 2, QLatin1Char(' '));
    text += item.text(0);
    text += QStringLiteral("\r\n");
    const bool descend = item.childCount() > 0 &&
                         (mode == kCopyFull || (mode == kCopyDisplayed && item.isExpanded()));
    if (!descend) return;
    for (int i = 0; i < item.childCount(); ++i) AppendNode(*item.child(i), depth + 1, mode, text);
}

}  // namespace

QString TreeText(const QTreeWidget& tree, int mode) {
    QString text;
    // A top item "A" with one child "B" gives "A\r\n  B\r\n" in kCopyFull mode, and in
    // kCopyDisplayed mode only when A is expanded.
    for (int i = 0; i < tree.topLevelItemCount(); ++i) AppendNode(*tree.topLevelItem(i), 0, mode, text);
    return text;
}

void CopyTreeToClipboard(const QTreeWidget& tree, int mode) {
    QGuiApplication::clipboard()->setText(TreeText(tree, mode));
}
