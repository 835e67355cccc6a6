// The browser windows' WinSNMP session routines and value text.
#include "snmpsession.h"

#include <random>

#include <valuetext.h>

namespace treelume {
namespace {

// The parts of a binding that the main window's line shows, passed to valuetext::BindingLine.
constexpr uint32_t kBrowserLineParts = FORMAT_OID_NAME | FORMAT_MARKER | FORMAT_SYNTAX | FORMAT_VALUE;

// Returns the table text for a known value and the decimal number otherwise; LevelText(2) gives
// "Level 2", LevelText(7) gives "7".
std::string Numbered(const char* const* texts, size_t count, smiUINT32 value) {
    return value < count ? texts[value] : std::to_string(value);
}

// The reason of the last failure, for the session (0: the library's).
std::string LastErrorText(HSNMP_SESSION session) { return std::to_string(SnmpGetLastError(session)); }

// Both entities get the same retry and time-out; which handle is first follows the caller's order.
void ApplyPolicy(HSNMP_ENTITY first, HSNMP_ENTITY second, const EntityPolicy& p) {
    SnmpSetRetry(first, p.retry);
    SnmpSetTimeout(first, p.timeout);
    SnmpSetRetry(second, p.retry);
    SnmpSetTimeout(second, p.timeout);
}

// The context is built from the raw bytes and their size, so a zero byte inside the community
// counts as part of it.
HSNMP_CONTEXT MakeContext(HSNMP_SESSION session, const std::string& octets) {
    smiOCTETS c{static_cast<smiUINT32>(octets.size()),
                reinterpret_cast<smiLPBYTE>(const_cast<char*>(octets.data()))};
    return SnmpStrToContext(session, &c);
}

// Keeps `entity` when WinSNMP gives exactly `address` for it; else frees it.
void KeepEntityIfSame(HSNMP_ENTITY& entity, const std::string& address) {
    if (!entity) return;
    char text[256] = {};
    // One byte of the zeroed buffer is never written, so the text stays terminated. The comparison
    // is exact: any other spelling of the same address makes a new entity.
    if (SnmpEntityToStr(entity, sizeof text - 1, text) == SNMPAPI_SUCCESS && address == text) return;
    SnmpFreeEntity(entity);
    entity = 0;
}

void KeepContextIfSame(HSNMP_CONTEXT& context, const std::string& community) {
    if (!context) return;
    qvsnmp::ScopedOctets octets;
    bool same = false;
    if (SnmpContextToStr(context, octets.out()) == SNMPAPI_SUCCESS) {
        const smiOCTETS& o = octets.get();
        // The lengths are compared first; an empty community matches empty octets without reading
        // o.ptr.
        same = o.len == community.size() &&
               (o.len == 0 || community.compare(0, o.len, reinterpret_cast<char*>(o.ptr), o.len) == 0);
    }
    if (same) return;
    SnmpFreeContext(context);
    context = 0;
}

}  // namespace

void ReleaseCurrentOid(SnmpEntity& entity) { entity.currentOid.reset(); }

bool SetCurrentOid(SnmpEntity& entity, const smiOID& oid) {
    // The copy goes through the holder's out slot, which releases the previous OID first.
    return SnmpOidCopy(&oid, entity.currentOid.out()) == SNMPAPI_SUCCESS;
}

bool SetCurrentOid(SnmpEntity& entity, const char* dotted) {
    return SnmpStrToOid(dotted, entity.currentOid.out()) != SNMPAPI_FAILURE;
}

// Wraps instead of overflowing: after 2147483647 comes 0.
int32_t NextRequestId(int32_t last) { return last == INT32_MAX ? 0 : last + 1; }

int32_t RandomRequestId() {
    // One generator per process, seeded once and shared by every caller.
    static std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<int32_t>(0, INT32_MAX - 1)(generator);
}

std::string LevelText(smiUINT32 level) {
    static const char* const kTexts[] = {"Level 0", "Level 1", "Level 2", "Level 3"};
    return Numbered(kTexts, 4, level);
}

std::string TranslateModeText(smiUINT32 mode) {
    static const char* const kTexts[] = {"Translated", "UnTranslated V1", "UnTranslated V2"};
    return Numbered(kTexts, 3, mode);
}

std::string RetransmitModeText(smiUINT32 mode) {
    static const char* const kTexts[] = {"Not executing the retransmission policy",
                                         "Executing the retransmission policy"};
    return Numbered(kTexts, 2, mode);
}

bool StartWinSnmp(HSNMP_SESSION session, const StartupVariant& variant, const LinePrinter& print,
                  const InformationBox& box) {
    // Lines are printed only for a variant that prints them and when a printer is given.
    auto say = [&](const std::string& line) {
        if (variant.printLines && print) print(line);
    };
    say("Initializing QV-WinSNMP module");
    smiUINT32 major = 0, minor = 0, level = 0, translate = 0, retransmit = 0;
    if (SnmpStartup(&major, &minor, &level, &translate, &retransmit) != SNMPAPI_SUCCESS) {
        box("SnmpStartup error : " + LastErrorText(session));
        return false;
    }
    say("nMajorVersion: " + std::to_string(major));
    say("nMinorVersion: " + std::to_string(minor));
    say("nLevel: " + LevelText(level));
    say("nTranslateMode: " + TranslateModeText(translate));
    say("nRetransmitMode: " + RetransmitModeText(retransmit));
    // The mode is changed only when it differs, so "SnmpSetTranslateMode OK" appears only after a
    // real change.
    if (translate != SNMPAPI_UNTRANSLATED_V1) {
        if (SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1) != SNMPAPI_SUCCESS) {
            box("SnmpSetTranslateMode error : " + LastErrorText(session));
            return false;
        }
        say("SnmpSetTranslateMode OK");
    }
    // The main window's variant leaves the retransmit mode as SnmpStartup reported it.
    if (variant.retransmitOn) SnmpSetRetransmitMode(SNMPAPI_ON);
    return true;
}

bool OpenSession(SnmpEntity& e, const PolicyReader& policy) {
    // An existing session is reused; a new one is opened only when the record has none.
    if (!e.session) e.session = SnmpOpen(e.window, e.message);
    if (!e.session) return false;
    SnmpRegister(e.session, 0, 0, 0, nullptr, SNMPAPI_ON);
    e.agentEntity = SnmpStrToEntity(e.session, e.agentAddress.c_str());
    e.managerEntity = SnmpStrToEntity(e.session, e.managerAddress.c_str());
    e.context = MakeContext(e.session, e.communityOctets);
    std::optional<EntityPolicy> p = policy();
    // Returning here leaves the entities and context made but open still false, so CloseSession
    // with OpenHandles will not free them.
    if (!p) return false;
    ApplyPolicy(e.managerEntity, e.agentEntity, *p);
    SnmpSetRetransmitMode(SNMPAPI_ON);
    e.open = true;
    // A fresh open starts with no idle count.
    e.idle = 0;
    return true;
}

bool OpenEntities(SnmpEntity& e, const PolicyReader& policy,
                  const std::function<std::string()>& communityForNewContext) {
    // Side holds references, so assigning side.handle writes straight into the record's entity
    // handle.
    struct Side {
        HSNMP_ENTITY& handle;
        const std::string& address;
    };
    for (Side side : {Side{e.agentEntity, e.agentAddress}, Side{e.managerEntity, e.managerAddress}}) {
        KeepEntityIfSame(side.handle, side.address);
        // A kept entity keeps its handle; only a missing or different one is made anew from its
        // address.
        if (side.handle) continue;
        side.handle = SnmpStrToEntity(e.session, side.address.c_str());
        std::optional<EntityPolicy> p = policy();
        if (!p) return false;
        SnmpSetRetry(side.handle, p->retry);
        SnmpSetTimeout(side.handle, p->timeout);
        SnmpSetRetransmitMode(SNMPAPI_ON);
    }
    KeepContextIfSame(e.context, e.communityText);
    if (!e.context) {
        // The community text is refilled only when a new context is needed, and the octets always
        // follow the text.
        if (communityForNewContext) e.communityText = communityForNewContext();
        e.communityOctets = e.communityText;
        e.context = MakeContext(e.session, e.communityOctets);
    }
    std::optional<EntityPolicy> p = policy();
    if (!p) return false;
    // The policy is read once more and applied to both entities, so kept entities also get the
    // option fields' current values.
    ApplyPolicy(e.agentEntity, e.managerEntity, *p);
    SnmpSetRetransmitMode(SNMPAPI_ON);
    e.open = true;
    e.idle = 0;
    return true;
}

void CloseSession(SnmpEntity& e, CloseStyle style) {
    const bool every = style == CloseStyle::EveryHandle;
    // EveryHandle always goes on; OpenHandles stops at once for a record that is not open.
    if (!every && !e.open) return;
    // With OpenHandles and a context of 0, no SnmpFreeContext call is made; EveryHandle calls it
    // even with 0.
    if (every || e.context) SnmpFreeContext(e.context);
    e.context = 0;
    if (every || e.managerEntity) SnmpFreeEntity(e.managerEntity);
    e.managerEntity = 0;
    if (every || e.agentEntity) SnmpFreeEntity(e.agentEntity);
    e.agentEntity = 0;
    if (every || e.session) SnmpClose(e.session);
    e.session = 0;
    e.open = false;
}

bool SendGetNext(SnmpEntity& e, const SendHooks& hooks) {
    // Declared in this order so that the list goes before the PDU.
    qvsnmp::ScopedPdu pdu;
    qvsnmp::ScopedVbl vbl(SnmpCreateVbl(e.session, &e.currentOid.get(), nullptr));
    // The id is advanced before the PDU is made, so it is used up even when creation fails.
    e.lastRequestId = NextRequestId(e.lastRequestId);
    pdu.reset(SnmpCreatePdu(e.session, SNMP_PDU_GETNEXT, e.lastRequestId, 0, 0, vbl.get()));
    // WinSNMP numbers a request of id 0 itself: the answer carries its id.
    smiINT32 carried = 0;
    // If the PDU's data cannot be read back, lastRequestId keeps the id computed above.
    if (pdu && SnmpGetPduData(pdu.get(), nullptr, &carried, nullptr, nullptr, nullptr) == SNMPAPI_SUCCESS)
        e.lastRequestId = carried;
    if (hooks.pduMade) hooks.pduMade();
    // The send is tried only with a session and a PDU; the sent hook runs either way.
    const bool sent = e.session && pdu &&
                      SnmpSendMsg(e.session, e.managerEntity, e.agentEntity, e.context, pdu.get()) == SNMPAPI_SUCCESS;
    if (hooks.sent) hooks.sent();
    return sent;
}

WalkStep ClassifyWalkBinding(const smiOID& oid, bool first, const smiOID& current,
                             const std::vector<smiUINT32>& stop) {
    smiINT order = 1;
    // order starts at 1 so that a failed comparison never stalls the walk. A first binding equal
    // to or before the current OID means the agent did not advance; asking 1.3.6.1.2 and getting
    // 1.3.6.1.2 back gives Stalled.
    if (first && SnmpOidCompare(&oid, &current, 0, &order) == SNMPAPI_SUCCESS && order <= 0) return WalkStep::Stalled;
    if (stop.empty()) return WalkStep::Show;
    // The stop OID is wrapped in place without a copy; const_cast is needed because smiOID takes a
    // non-const pointer.
    smiOID bound{static_cast<smiUINT32>(stop.size()), const_cast<smiUINT32*>(stop.data())};
    order = 0;
    // A comparison WinSNMP cannot make gives Skip.
    if (SnmpOidCompare(&bound, &oid, 0, &order) != SNMPAPI_SUCCESS) return WalkStep::Skip;
    // A negative order means the bound comes before oid; with stop 1.3.6.1.2.1.1, oid
    // 1.3.6.1.2.1.2 is Past, while 1.3.6.1.2.1.1 itself is Show.
    return order < 0 ? WalkStep::Past : WalkStep::Show;
}

void FreeSnmpValue(smiVALUE& value) {
    QvSnmpFreeValueDescriptors(value);
    value.syntax = SNMP_SYNTAX_NULL;
}

std::string MibName(const smiOID& oid) { return valuetext::MibNameForm(oid, valuetext::BrowserStyle().names); }

std::string CutToRoom(std::string text, size_t room) {
    if (text.size() <= room) return text;
    // sizeof counts the terminator, hence the minus one; for room 2048 and the 10-byte mark, keep
    // starts at 2038, so the result is at most 2048 bytes.
    size_t keep = room - (sizeof kCutMark - 1);
    // text[keep] is the first byte left out: it must not continue a sequence.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    return text += kCutMark;
}

std::string BindingLine(const smiOID& oid, const smiVALUE& value) {
    // When the binding cannot be formatted, the line is empty and is passed through unchanged.
    return CutToRoom(valuetext::BindingLine(oid, value, kBrowserLineParts, valuetext::BrowserStyle()).value_or(""),
                     kLineRoom);
}

std::string ValueText(const smiVALUE& value) {
    return valuetext::ValueText(value, valuetext::BrowserStyle()).value_or("");
}

}  // namespace treelume
