// CSnmpAgent's trap bindings and trap sending through WinSNMP.
#include "agentstate.h"

#include <winreg.h>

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
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return kDefaultCommunity;
    char text[256] = {};
    DWORD size = sizeof text - 1, type = 0;
    const LONG rc = RegQueryValueExA(key, kCommunityValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return kDefaultCommunity;
    text[size < sizeof text ? size : sizeof text - 1] = 0;
    return text;
}

// The WinSNMP handles of one trap, freed together.
struct TrapHandles {
    HSNMP_ENTITY source = 0, destination = 0;
    HSNMP_CONTEXT context = 0;
    HSNMP_VBL list = 0;
    HSNMP_PDU pdu = 0;
    smiOID enterprise{0, nullptr};
    ~TrapHandles() {
        if (list) SnmpFreeVbl(list);
        if (pdu) SnmpFreePdu(pdu);
        if (source) SnmpFreeEntity(source);
        if (destination) SnmpFreeEntity(destination);
        if (context) SnmpFreeContext(context);
        if (enterprise.ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &enterprise);
    }
};

void SetPolicy(HSNMP_ENTITY entity) {
    SnmpSetRetry(entity, kRetry);
    SnmpSetTimeout(entity, kTimeout);
}

HSNMP_CONTEXT MakeContext(HSNMP_SESSION session, const std::string& community) {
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
    const smiTIMETICKS stamp = GetTickCount() / 10;
    smiBYTE address[4] = {0, 0, 0, 0};
    unsigned n[4];
    if (destination && std::sscanf(destination, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]) == 4 && n[0] < 256 &&
        n[1] < 256 && n[2] < 256 && n[3] < 256)
        for (int i = 0; i < 4; ++i) address[i] = smiBYTE(n[i]);
    t.source = SnmpStrToEntity(session, source);
    t.destination = SnmpStrToEntity(session, destination);
    t.context = MakeContext(session, DefaultCommunity());
    SetPolicy(t.source);
    SetPolicy(t.destination);
    SnmpSetRetransmitMode(SNMPAPI_ON);
    t.list = SnmpCreateVbl(session, nullptr, nullptr);
    smiOID sample;
    if (ParseOid("1.1.1.1", sample)) {
        smiVALUE null{};
        null.syntax = SNMP_SYNTAX_NULL;
        SnmpSetVb(t.list, 0, &sample, &null);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &sample);
    }
    t.pdu = SnmpCreatePdu(session, SNMP_PDU_V1TRAP, 1, 0, 0, t.list);
    const smiOCTETS agent{4, address};
    const smiINT generic = 6, specific = 0;
    SnmpSetTrapFields(t.pdu, &t.enterprise, &agent, &generic, &specific, &stamp);
    return SnmpSendMsg(session, t.source, t.destination, t.context, t.pdu) == SNMPAPI_SUCCESS;
}

}  // namespace

int CSnmpAgent::SetBinding(const char* oid) {
    auto* binding = new CTrapDescriptor();
    binding->m_strOid = oid ? oid : "";
    binding->m_hOwner = m_hAgent;
    m_Bindings.push_back(binding);
    return TRUE;
}

int CSnmpAgent::ResetBinding() {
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
    t.destination = SnmpStrToEntity(m_hSession, manager);
    ParseOid(enterprise, t.enterprise);
    SnmpSetRetransmitMode(SNMPAPI_OFF);
    t.source = SnmpStrToEntity(m_hSession, "0.0.0.0");
    t.context = MakeContext(m_hSession, community ? std::string(community) : DefaultCommunity());
    SetPolicy(t.destination);
    SetPolicy(t.source);
    t.list = SnmpCreateVbl(m_hSession, nullptr, nullptr);
    for (const CTrapDescriptor* binding : m_Bindings) {
        if (binding->m_hOwner != m_hAgent) continue;
        smiOID oid;
        if (!ParseOid(binding->m_strOid.c_str(), oid)) continue;
        const DataHandle handle = WsvdGetDataHandle(m_hAgent, m_hSubtree, &oid);
        smiVALUE value{};
        if (handle && WsvdGetData(m_hAgent, m_hSubtree, handle, &value)) {
            SnmpSetVb(t.list, 0, &oid, &value);
            FreeValue(value);
        }
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
    }
    t.pdu = SnmpCreatePdu(m_hSession, SNMP_PDU_TRAP, 12, 0, 0, t.list);
    const smiOCTETS noAddress{0, nullptr};
    const smiINT generic = 6, specific = 1;
    SnmpSetTrapFields(t.pdu, &t.enterprise, &noAddress, &generic, &specific, &stamp);
    const bool sent = SnmpSendMsg(m_hSession, t.source, t.destination, t.context, t.pdu) == SNMPAPI_SUCCESS;
    return sent ? TRUE : FALSE;
}

int CSnmpAgent::test(const char* destination, const char* source) {
    const HSNMP_SESSION session = SnmpOpen(State().window, 0x401);
    if (!session) return FALSE;
    const bool sent = SendSample(session, destination, source);
    SnmpClose(session);
    return sent ? TRUE : FALSE;
}
