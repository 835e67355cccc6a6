// The notification console's receipt of a PDU and the nodes that show it.
#include "notify.h"

#include "StaticFunctions.h"

#include <mibkit.h>
#include <valuetext.h>
#include <winsnmp/holders.h>

#include <QDateTime>
#include <QLocale>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>

namespace {

// The snmpTrapOID.0 instance; in a v1 trap, AddTitle maps binding 2's value to a generic or
// specific title only when that binding's name equals this.
constexpr const char* kTrapOid0 = "1.3.6.1.6.3.1.1.4.1.0";
// The snmpTrapEnterprise.0 instance; AddDetails shows an Enterprise line only when the last
// binding has exactly this name, as the console tests show for v1 traps.
constexpr const char* kTrapEnterprise0 = "1.3.6.1.6.3.1.1.4.3.0";

// One binding read with SnmpGetVb, freed on leaving.
struct Binding {
    smiOID oid{};
    smiVALUE value{};
    bool read = false;
    // read is set only when SnmpGetVb succeeds, so the destructor frees only what was filled; an
    // index past the list leaves read false and callers format nothing.
    Binding(HSNMP_VBL vbl, smiUINT32 index) { read = SnmpGetVb(vbl, index, &oid, &value) == SNMPAPI_SUCCESS; }
    ~Binding() {
        if (read) FreeVarBind(&oid, &value);
    }
    // Copies are deleted because a copy would hold the same OID and value, and both destructors
    // would then call FreeVarBind on them.
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// Gives the dotted form, or an empty string when SnmpOidToStr returns zero; the zero-filled buffer
// makes the result end at the first null within 1024 bytes.
std::string DottedText(const smiOID& oid) {
    std::vector<char> buf(1024, '\0');
    if (!SnmpOidToStr(&oid, static_cast<smiUINT32>(buf.size()), buf.data())) return {};
    return buf.data();
}

// A linear search over the six generic trap OIDs; any other OID, such as an enterprise-specific
// one, gives nullptr, and AddTitle then tries the specific-number form.
const char* GenericTrapTitle(const std::string& dotted) {
    static const std::pair<const char*, const char*> titles[] = {
        {"1.3.6.1.6.3.1.1.5.1", "coldStart"}, {"1.3.6.1.6.3.1.1.5.2", "warmStart"},
        {"1.3.6.1.6.3.1.1.5.3", "linkDown"},  {"1.3.6.1.6.3.1.1.5.4", "linkUp"},
        {"1.3.6.1.6.3.1.1.5.5", "authenticationFailure"}, {"1.3.6.1.6.3.1.1.5.6", "egpNeighborLoss"},
    };
    for (const auto& [oid, title] : titles)
        if (dotted == oid) return title;
    return nullptr;
}

// Wraps the octets in an OCTETS value and formats it through FormatVarBind with an empty OID,
// keeping only the value text, so the community reads like an octet-string binding.
std::string OctetsText(const smiOCTETS& octets) {
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = octets;
    std::string name, syntax, text;
    int32_t kind = 0;
    smiOID none{};
    FormatVarBind(none, v, name, syntax, text, kind);
    return text;
}

// The current local date and time in the user's short date and long time
// form; formatted once per second, since a flood asks for it thousands of
// times in each.
std::string LocalTimeText() {
    // second starts at -1 so the first call always formats; after that the text is rebuilt only
    // when the epoch second changes, and every call within one second returns the same string.
    static qint64 second = -1;
    static std::string text;
    if (const qint64 current = QDateTime::currentSecsSinceEpoch(); current != second) {
        const QLocale locale;
        const QDateTime now = QDateTime::currentDateTime();
        second = current;
        text = (locale.toString(now.date(), QLocale::ShortFormat) + " " +
                locale.toString(now.time(), QLocale::LongFormat)).toStdString();
    }
    return text;
}

}  // namespace

// The PDU being shown, its handles freed on leaving in the reverse order of
// these members: the list first, the context last.
struct TNotificationConsole::Notification {
    qvsnmp::ScopedContext context;
    qvsnmp::ScopedEntity destination, source;
    qvsnmp::ScopedPdu pdu;
    qvsnmp::ScopedVbl vbl;
    smiINT type = 0;
    smiUINT32 bindings = 0;
    // Set by QueryVersion in AddTitle: 1, 2 or 3 picks the title kind, the protocol text and which
    // bindings AddBindings lists; 0 means unknown, and then every binding is listed.
    uint32_t version = 0;
    std::string title, kind;
    // Set only for a v1 trap whose value is no generic trap OID but ends in 0 and a number;
    // AddDetails then looks that number up in the loaded MIBs.
    bool specific = false;
    uint32_t specificNumber = 0;
};

// wParam carries the receive event's status; a non-zero status or a failed SnmpRecvMsg returns
// before anything is shown.
void TNotificationConsole::WMSnmpNotify(WPARAM wParam, LPARAM) {
    Notification n;
    SNMPAPI_STATUS error = static_cast<SNMPAPI_STATUS>(wParam);
    if (!error && !SnmpRecvMsg(session_.get(), n.source.out(), n.destination.out(), n.context.out(), n.pdu.out()))
        error = SnmpGetLastError(session_.get());
    // Every error, a time-out included, only frees what came with it.
    if (error) return;

    smiINT32 requestId = 0;
    smiINT status = 0, index = 0;
    // PDUs that fail to decode, carry noSuchName, or are not a trap, v1 trap or inform are dropped
    // before any node is made, so count_ counts only shown notifications.
    if (!SnmpGetPduData(n.pdu.get(), &n.type, &requestId, &status, &index, n.vbl.out())) return;
    if (status == SNMP_ERROR_NOSUCHNAME) return;
    if (n.type != SNMP_PDU_TRAP && n.type != SNMP_PDU_V1TRAP && n.type != SNMP_PDU_INFORM) return;
    SNMPAPI_STATUS bindings = SnmpCountVbl(n.vbl.get());
    n.bindings = bindings == SNMPAPI_FAILURE ? 0 : bindings;

    // Trim runs after each notification is shown; when pump_ is unset, every notification also
    // closes its own pass with PassEnded.
    ShowNotification(n);
    ++count_;
    ++shownSincePass_;
    Trim();
    if (!pump_) PassEnded();
}

// Gives 0 when no query function was supplied or it does not return 1; the tests show that this
// leaves the agent line without a protocol and lists every binding.
uint32_t TNotificationConsole::QueryVersion(HSNMP_ENTITY entity) const {
    smiUINT32 version = 0;
    if (!versionQuery_ || versionQuery_(entity, &version) != 1) return 0;
    return version;
}

// currentLevel_ is set before each group, so the title becomes a top-level node and the details
// and bindings heading become its children; building_ is true only while these nodes are added.
void TNotificationConsole::ShowNotification(Notification& n) {
    building_ = true;
    currentLevel_ = 1;
    AddTitle(n);
    currentLevel_ = 2;
    AddDetails(n);
    AddBindings(n);
    building_ = false;
}

void TNotificationConsole::AddTitle(Notification& n) {
    {
        // Binding 2 is read in its own scope so that it is freed before the rest of the node is
        // built.
        Binding trapOid(n.vbl.get(), 2);
        if (trapOid.read && trapOid.value.syntax == SNMP_SYNTAX_OID) {
            std::string name, syntax;
            int32_t kind = 0;
            FormatVarBind(trapOid.oid, trapOid.value, name, syntax, n.title, kind);
            n.version = QueryVersion(n.source.get());
            // The generic-trap mapping applies only when the version is 1; with the version
            // unknown, the title stays whatever FormatVarBind gave.
            if (n.version == 1 && DottedText(trapOid.oid) == kTrapOid0) {
                const smiOID& v = trapOid.value.value.oid;
                if (const char* generic = GenericTrapTitle(DottedText(v))) {
                    n.title = generic;
                } else if (v.len >= 3 && v.ptr[v.len - 2] == 0) {
                    // An enterprise-specific v1 trap arrives as enterprise, 0, specific:
                    // enterprise 1.3.6.1.4.1.32473.4 with specific 5 ends in .0.5, so
                    // specificNumber is 5 and the title is "Specific trap #5".
                    n.specificNumber = v.ptr[v.len - 1];
                    n.specific = true;
                    n.title = "Specific trap #" + std::to_string(n.specificNumber);
                }
            }
            // Any other case, such as a v1 trap type under a version other than 1, leaves kind
            // empty, so the node text then has a double space after the title.
            if (n.version == 1)
                n.kind = "trap(v1)";
            else if (n.type == SNMP_PDU_TRAP)
                n.kind = "notification";
            else if (n.type == SNMP_PDU_INFORM)
                n.kind = "inform";
        } else {
            // Without an OID in binding 2, the title is generic and kind stays empty, which gives
            // text such as "Notification  received from".
            n.title = n.type == SNMP_PDU_INFORM ? "Inform" : "Notification";
        }
    }
    char from[1024] = {};
    SnmpEntityToStr(n.source.get(), sizeof from, from);
    const std::string when = LocalTimeText();
    // Queried again here so that version is set even when binding 2 was missing or not an OID;
    // AddDetails and AddBindings read it afterwards. A v1 trap gets a different icon pair from any
    // other version.
    n.version = QueryVersion(n.source.get());
    AddNotificationNode(n.title + " " + n.kind + " received from: " + from + " at " + when, true,
                        n.version == 1 ? 26 : 29, 25, -1);
}

std::string TNotificationConsole::AddressLine(HSNMP_ENTITY entity) const {
    char address[1024] = {};
    SnmpEntityToStr(entity, sizeof address, address);
    std::string line = address;
    smiUINT32 port = 0, transport = 0;
    if (SnmpGetEntityPort(entity, &port) == 1 && port != 0) line += " Port: " + std::to_string(port);
    if (SnmpGetEntityTransport(entity, &transport) == 1) {
        if (transport == SNMPAPI_TRANSPORT_UDP) line += " Transport: IP/UDP";
        if (transport == SNMPAPI_TRANSPORT_IPX) line += " Transport: IPX";
    }
    return line;
}

void TNotificationConsole::AddDetails(Notification& n) {
    {
        // Binding 1 is shown as the time stamp whatever its name; if binding 1 is missing, the
        // line is left out.
        Binding upTime(n.vbl.get(), 1);
        if (upTime.read) {
            std::string name, syntax, value;
            int32_t kind = 0;
            FormatVarBind(upTime.oid, upTime.value, name, syntax, value, kind);
            AddNotificationNode("Time stamp: " + value, true, 40, 40, -1);
        }
    }

    std::string agent = "Agent address: " + AddressLine(n.source.get());
    const bool inform = n.type == SNMP_PDU_INFORM, trap = n.type == SNMP_PDU_TRAP;
    // Version 0, or a v1 trap type under version 2 or 3, adds no protocol text.
    if (n.version == 1) {
        agent += " Protocol: SNMPv1 Trap";
    } else if (n.version == 2) {
        if (trap) agent += " Protocol: SNMPv2c Notification";
        if (inform) agent += " Protocol: SNMPv2c Inform";
    } else if (n.version == 3) {
        if (trap) agent += " Protocol: SNMPv3 Notification";
        if (inform) agent += " Protocol: SNMPv3 Inform";
    }
    AddNotificationNode(agent, true, 14, 14, -1);
    AddNotificationNode("Manager address: " + AddressLine(n.destination.get()), true, 8, 8, -1);

    std::string community = "Community: ";
    // A failed SnmpContextToStr leaves the line as "Community: " with nothing after it.
    if (qvsnmp::ScopedOctets octets; SnmpContextToStr(n.context.get(), octets.out()) == 1)
        community += OctetsText(octets.get());
    AddNotificationNode(community, true, 41, 41, -1);

    if (n.bindings > 0) {
        Binding last(n.vbl.get(), n.bindings);
        qvsnmp::ScopedOid enterprise;
        if (last.read && SnmpStrToOid(kTrapEnterprise0, enterprise.out())) {
            // order starts non-zero and the call must return 1, so only a successful comparison
            // that finds the names equal shows the line; this check does not depend on the
            // version.
            smiINT order = 1;
            if (SnmpOidCompare(&last.oid, &enterprise.get(), 0, &order) == 1 && order == 0) {
                std::string name, syntax, value;
                int32_t kind = 0;
                FormatVarBind(last.oid, last.value, name, syntax, value, kind);
                AddNotificationNode("Enterprise: " + value, true, 39, 39, -1);
            }
        }
    }

    if (n.specific) {
        std::vector<std::string> lines;
        LookupSpecificTrap(n.specificNumber, lines);
        if (!lines.empty()) {
            // The heading appears only when the lookup found something; its lines go one level
            // deeper, and the level then returns to 2 so that the bindings heading is again a
            // child of the title.
            AddNotificationNode("Specific Trap MIB Lookup Results", true, 0, 1, -1);
            currentLevel_ = 3;
            for (const auto& line : lines) AddNotificationNode(line, true, 26, 25, -1);
            currentLevel_ = 2;
        }
    }
}

void TNotificationConsole::AddBindings(Notification& n) {
    // A v1 trap's list begins with sysUpTime and snmpTrapOID and ends with snmpTrapEnterprise,
    // which the nodes above already show; 4 bindings give first 3, last 3 and a range of 1.
    int64_t first = 1, last = n.bindings;
    if (n.version == 1) {
        first = 3;
        last = static_cast<int64_t>(n.bindings) - 1;
    }
    // max keeps the range at 0 when last falls below first, as for a v1 trap of 3 bindings or of
    // none.
    const int64_t range = std::max<int64_t>(0, last - first + 1);
    AddNotificationNode("Bindings (" + std::to_string(range) + ")", true, 0, 1, range == 0 ? 2 : -1);
    currentLevel_ = 3;
    if (range == 0) {
        AddNotificationNode("None.", true, 4, 5, 2);
        return;
    }
    // One notification never takes more than its share of the tree's nodes,
    // nor lists more than its first thousand bindings: a datagram holds up to
    // 9,000 tiny ones, and a flood of such traps listed in full would keep
    // the console from the others and crowd them out of the tree.
    constexpr int64_t kBindingsShown = 1000;
    // room is the tree's total node share, less the nodes already under this notification's title
    // and one for the closing line, and never below 1; with a roomy tree and 3,002 bindings, shown
    // is 1,000 and the last line says 2,002 more.
    const int64_t room = std::max<int64_t>(1, int64_t{maximum_} * kNodesPerNotification - SubtreeSize(levels_[1]) - 1);
    const int64_t shown = std::min({range, room, kBindingsShown});
    for (int64_t i = 1; i <= shown; ++i) {
        // The list index is offset by first, but the shown number starts at 1, so in a v1 trap
        // "Binding #1" is the third binding.
        Binding b(n.vbl.get(), static_cast<smiUINT32>(first + i - 1));
        std::string name, syntax, value;
        // A binding that cannot be read keeps empty text and the plain kind, so it gets the plain
        // icons.
        int32_t kind = kBindingPlain;
        if (b.read) FormatVarBind(b.oid, b.value, name, syntax, value, kind);
        const std::string text = "Binding #" + std::to_string(i) + ": " + name + " *** (" + syntax + ") " + value;
        if (kind == kBindingScalar)
            AddNotificationNode(text, true, 4, 5, -1);
        else if (kind == kBindingColumnar)
            AddNotificationNode(text, true, 20, 21, -1);
        else
            AddNotificationNode(text, true, 4, 5, 3);
    }
    if (shown < range)
        AddNotificationNode("(" + std::to_string(range - shown) + " more bindings not shown)", true, 4, 5, 2);
}

void TNotificationConsole::LookupSpecificTrap(uint32_t specific, std::vector<std::string>& lines) {
    std::vector<std::string> names;
    char buffer[1024];
    MbkEnumTrap(0, buffer, sizeof buffer);
    // Names are collected from index 1 until the first failing call; strnlen bounds each name to
    // the buffer even when it has no null.
    for (DWORD i = 1; MbkEnumTrap(i, buffer, sizeof buffer); ++i) names.emplace_back(buffer, strnlen(buffer, sizeof buffer));

    auto readString = [](HMBKNODE node, DWORD attribute, std::string& out) {
        char text[1024] = {};
        DWORD length = sizeof text;
        // length goes in as the buffer size; on a failed read, out is left unchanged.
        if (!MbkGetNodeString(node, attribute, &length, text)) return false;
        out.assign(text, strnlen(text, sizeof text));
        return true;
    };
    for (const auto& trapName : names) {
        HMBKNODE node = MbkMapStrToNode(trapName.c_str());
        LONG kind = 0, number = 0;
        // Only notification-type nodes whose specific-trap number equals the one given are kept;
        // the match is by number alone, so such traps of any enterprise are listed.
        if (!node || !MbkGetNodeInt(node, MBK_ATTR_KIND, &kind) || kind != MBK_KIND_NOTIFICATION_TYPE) continue;
        if (!MbkGetNodeInt(node, MBK_ATTR_SPECIFIC_TRAP, &number) || static_cast<uint32_t>(number) != specific)
            continue;
        std::string name, module, enterprise;
        // A trap whose name cannot be read is skipped, while module and enterprise are optional
        // parts of the line.
        if (!readString(node, MBK_ATTR_NAME, name)) continue;
        std::string line = "Name: " + name;
        if (readString(node, MBK_ATTR_MODULE, module)) line += ", Module: " + module;
        if (readString(node, MBK_ATTR_ENTERPRISE, enterprise)) {
            // A trap whose enterprise reads "snmp" is left out entirely.
            if (enterprise == "snmp") continue;
            line += ", Enterprise: " + enterprise;
        }
        lines.push_back(line);
    }
}
