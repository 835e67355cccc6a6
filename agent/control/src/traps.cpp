// CSnmpAgent's trap bindings and trap sending through WinSNMP.
#include "agentstate.h"

#include <registry/winreg.h>
#include <winsnmp/holders.h>

#include <cstdio>
#include <cstring>

using namespace vendrax;

namespace {

constexpr const char* kSettingsKey = "Software\\Quorvix\\QV-Vendra\\Control";
constexpr const char* kCommunityValue = "Trap Community";
constexpr const char* kDefaultCommunity = "zarden";
constexpr smiUINT32 kRetry = 5;
constexpr smiTIMETICKS kTimeout = 1000;  // hundredths of a second

// The community of traps sent without one: the setting, else "zarden".
std::string DefaultCommunity() {
    // A missing key or value, or a value that is not REG_SZ, gives the built-in default.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return kDefaultCommunity;
    char text[256] = {};
    // size starts one short of the buffer so a terminator always fits; a stored "public" with its
    // terminator reports size 7, and text[7] is set to zero.
    DWORD size = sizeof text - 1, type = 0;
    const LONG rc = RegQueryValueExA(key, kCommunityValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return kDefaultCommunity;
    text[size < sizeof text ? size : sizeof text - 1] = 0;
    return text;
}

// The WinSNMP handles of one trap, freed together in the reverse order of
// these members: the list first, the enterprise last.
struct TrapHandles {
    qvsnmp::ScopedOid enterprise;
    qvsnmp::ScopedContext context;
    qvsnmp::ScopedEntity destination, source;
    qvsnmp::ScopedPdu pdu;
    qvsnmp::ScopedVbl list;
};

void SetPolicy(HSNMP_ENTITY entity) {
    // Retry count 5 and a timeout of 1000 hundredths, ten seconds, on each entity.
    SnmpSetRetry(entity, kRetry);
    SnmpSetTimeout(entity, kTimeout);
}

HSNMP_CONTEXT MakeContext(HSNMP_SESSION session, const std::string& community) {
    // The community's bytes are passed without a terminator; const_cast only satisfies the
    // non-const pointer field.
    smiOCTETS octets{smiUINT32(community.size()),
                     reinterpret_cast<smiLPBYTE>(const_cast<char*>(community.data()))};
    return SnmpStrToContext(session, &octets);
}

// The fixed sample trap: an SNMPv1 trap of enterprise 1.3.6.1.4, generic 6,
// specific 0, agent address the destination's four numbers (else 0.0.0.0)
// and one binding 1.1.1.1 = NULL.
bool SendSample(HSNMP_SESSION session, const char* destination, const char* source) {
    TrapHandles t;
    ParseOid("1.3.6.1.4", t.enterprise);
    // GetTickCount's milliseconds divided by 10 give hundredths for the time stamp, so 123456 ms
    // becomes 12345.
    const smiTIMETICKS stamp = GetTickCount() / 10;
    smiBYTE address[4] = {0, 0, 0, 0};
    unsigned n[4];
    if (destination && std::sscanf(destination, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]) == 4 && n[0] < 256 &&
        n[1] < 256 && n[2] < 256 && n[3] < 256)
        for (int i = 0; i < 4; ++i) address[i] = smiBYTE(n[i]);
    t.source.reset(SnmpStrToEntity(session, source));
    t.destination.reset(SnmpStrToEntity(session, destination));
    t.context.reset(MakeContext(session, DefaultCommunity()));
    SetPolicy(t.source.get());
    SetPolicy(t.destination.get());
    // The mode call takes no session, so retransmission stays switched on beyond this send.
    SnmpSetRetransmitMode(SNMPAPI_ON);
    t.list.reset(SnmpCreateVbl(session, nullptr, nullptr));
    if (qvsnmp::ScopedOid sample; ParseOid("1.1.1.1", sample)) {
        smiVALUE null{};
        null.syntax = SNMP_SYNTAX_NULL;
        SnmpSetVb(t.list.get(), 0, &sample.get(), &null);
    }
    t.pdu.reset(SnmpCreatePdu(session, SNMP_PDU_V1TRAP, 1, 0, 0, t.list.get()));
    const smiOCTETS agent{4, address};
    const smiINT generic = 6, specific = 0;
    SnmpSetTrapFields(t.pdu.get(), &t.enterprise.get(), &agent, &generic, &specific, &stamp);
    return SnmpSendMsg(session, t.source.get(), t.destination.get(), t.context.get(), t.pdu.get()) ==
           SNMPAPI_SUCCESS;
}

}  // namespace

int CSnmpAgent::SetBinding(const char* oid) {
    // Each call adds a binding, duplicates included; a null OID is stored as empty text, which
    // SendTrap skips when ParseOid rejects it.
    auto* binding = new CTrapDescriptor();
    binding->m_strOid = oid ? oid : "";
    // The owner handle lets ResetBinding and SendTrap ignore bindings made under another agent
    // handle.
    binding->m_hOwner = m_hAgent;
    m_Bindings.push_back(binding);
    return TRUE;
}

int CSnmpAgent::ResetBinding() {
    // Walking backwards keeps erase from shifting entries not yet visited.
    for (size_t i = m_Bindings.size(); i-- > 0;) {
        if (m_Bindings[i]->m_hOwner != m_hAgent) continue;
        delete m_Bindings[i];
        m_Bindings.erase(m_Bindings.begin() + long(i));
    }
    return TRUE;
}

int CSnmpAgent::SendTrap(const char* manager, const char* community, const char* enterprise, int) {
    const smiTIMETICKS stamp = GetTickCount() / 10;
    TrapHandles t;
    // The translate mode decides the version of the entities made after it.
    SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
    t.destination.reset(SnmpStrToEntity(m_hSession, manager));
    ParseOid(enterprise, t.enterprise);
    SnmpSetRetransmitMode(SNMPAPI_OFF);
    t.source.reset(SnmpStrToEntity(m_hSession, "0.0.0.0"));
    // A null community falls back to DefaultCommunity; an empty one is used as given.
    t.context.reset(MakeContext(m_hSession, community ? std::string(community) : DefaultCommunity()));
    SetPolicy(t.destination.get());
    SetPolicy(t.source.get());
    t.list.reset(SnmpCreateVbl(m_hSession, nullptr, nullptr));
    for (const CTrapDescriptor* binding : m_Bindings) {
        if (binding->m_hOwner != m_hAgent) continue;
        qvsnmp::ScopedOid oid;
        // Bindings whose OID does not parse, has no cell or cannot be read are left out silently,
        // so the trap may carry fewer bindings than were set.
        if (!ParseOid(binding->m_strOid.c_str(), oid)) continue;
        const DataHandle handle = WsvdGetDataHandle(m_hAgent, m_hSubtree, &oid.get());
        smiVALUE value{};
        if (handle && WsvdGetData(m_hAgent, m_hSubtree, handle, &value)) {
            SnmpSetVb(t.list.get(), 0, &oid.get(), &value);
            FreeValue(value);
        }
    }
    // An SNMP_PDU_TRAP with request id 12, unlike the sample's V1TRAP; its trap fields carry an
    // empty agent address, generic 6 and specific 1.
    t.pdu.reset(SnmpCreatePdu(m_hSession, SNMP_PDU_TRAP, 12, 0, 0, t.list.get()));
    const smiOCTETS noAddress{0, nullptr};
    const smiINT generic = 6, specific = 1;
    SnmpSetTrapFields(t.pdu.get(), &t.enterprise.get(), &noAddress, &generic, &specific, &stamp);
    const bool sent = SnmpSendMsg(m_hSession, t.source.get(), t.destination.get(), t.context.get(),
                                  t.pdu.get()) == SNMPAPI_SUCCESS;
    // Only the send result counts; the results of the earlier calls are not checked.
    return sent ? TRUE : FALSE;
}

int CSnmpAgent::test(const char* destination, const char* source) {
    // The session lives only for this call and closes when it goes out of scope, after SendSample
    // has freed the trap's handles.
    const qvsnmp::ScopedSession session(SnmpOpen(State().window, 0x401));
    if (!session) return FALSE;
    return SendSample(session.get(), destination, source) ? TRUE : FALSE;
}
