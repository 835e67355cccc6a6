// CSnmpTable and CTableEntryInstance: table cells addressed by entry OID
// text, index text and column, and CSnmpAgent's table members.
#include "agentstate.h"

#include <cstring>
#include <string>

using namespace vendrax;

namespace {

// True only when both texts are non-null and equal, so a null index or entry OID never matches any
// row or table.
bool SameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// "1.2.4294967295": unsigned decimal sub-identifiers, at most the record's
// capacity of them.
std::string IndexText(const InfoOid& oid) {
    std::string text;
    // Sub-identifiers past CW_OID_CAPACITY are dropped, and a zero length gives empty text; ids 1,
    // 2, 300 give "1.2.300".
    const uint32_t n = oid.length < CW_OID_CAPACITY ? oid.length : CW_OID_CAPACITY;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) text += '.';
        text += std::to_string(oid.ids[i]);
    }
    return text;
}

}  // namespace

// ---- CTableEntryInstance

CTableEntryInstance::CTableEntryInstance(CSnmpTable* table) : m_pTable(table) {}

CTableEntryInstance::~CTableEntryInstance() { delete[] m_szIndex; }

// A copy shares the table pointer and handles but gets its own index text; CSnmpTable::CopyFrom
// then re-points m_pTable at the new table.
CTableEntryInstance::CTableEntryInstance(const CTableEntryInstance& other)
    : m_hEntry(other.m_hEntry), m_hInstance(other.m_hInstance), m_szIndex(CopyText(other.m_szIndex)),
      m_pTable(other.m_pTable) {}

CTableEntryInstance& CTableEntryInstance::operator=(const CTableEntryInstance& other) {
    if (this == &other) return *this;
    char* copy = CopyText(other.m_szIndex);
    delete[] m_szIndex;
    m_szIndex = copy;
    m_hEntry = other.m_hEntry;
    m_hInstance = other.m_hInstance;
    m_pTable = other.m_pTable;
    return *this;
}

int CTableEntryInstance::AddToAgent(smiOID entry, smiOID index) {
    // On success m_hInstance receives the new instance handle through the last argument.
    m_hEntry = WsvdAddTableEntry(m_hAgent, m_hSubtree, 0, &entry, &index, &m_hInstance);
    if (!m_hEntry) {
        // Refused (usually 319: the row exists); its cells are reached by OID text.
        m_hInstance = 0;
        // The refusal is reported with no control passed, and TRUE keeps the row in the caller's
        // list even though both handles are zero.
        CSnmpAgent::ReportClientError(false, nullptr);
        return TRUE;
    }
    Trace("\nWsvdSetTableEntryOptions ... ");
    // Only a failure to enable the row returns FALSE, with the Error going to m_pParent; the
    // caller then deletes the row.
    if (!WsvdSetTableEntryOptions(m_hAgent, m_hSubtree, m_hEntry, m_hInstance, WSVD_ROW_ENABLED)) {
        CSnmpAgent::ReportClientError(true, m_pParent);
        return FALSE;
    }
    if (m_pTable) m_pTable->m_hEntry = m_hEntry;
    Trace("OK");
    return TRUE;
}

DataHandle CTableEntryInstance::CellHandle(unsigned long column) {
    DataHandle handle = 0;
    // Rows with both handles use the agent's direct cell lookup; others build "<table
    // OID>.<column>.<index>", so table "1.3.6.1.4.1.9.1.1", column 2 and index "5" give
    // "1.3.6.1.4.1.9.1.1.2.5".
    if (m_hEntry && m_hInstance) {
        handle = WsvdGetTableDataHandle(m_hAgent, m_hSubtree, m_hEntry, DWORD(column), m_hInstance);
    } else {
        const std::string text = std::string(m_pTable && m_pTable->m_szOid ? m_pTable->m_szOid : "") + "." +
                                 std::to_string(column) + "." + (m_szIndex ? m_szIndex : "");
        qvsnmp::ScopedOid oid;
        if (!ParseOid(text.c_str(), oid)) return 0;
        handle = WsvdGetDataHandle(m_hAgent, m_hSubtree, &oid.get());
    }
    if (!handle) CSnmpAgent::ReportClientError(true, m_pParent);
    return handle;
}

int CTableEntryInstance::SetValue(unsigned long column, const VARIANT& value) {
    const DataHandle cell = CellHandle(column);
    return cell ? WriteVariant(cell, value, m_pParent) : FALSE;
}

int CTableEntryInstance::GetValue(unsigned long column, VARIANT* value) {
    const DataHandle cell = CellHandle(column);
    return cell ? ReadVariant(cell, value, m_pParent) : FALSE;
}

// ---- CSnmpTable

CSnmpTable::~CSnmpTable() {
    delete[] m_szOid;
    ClearTable();
}

// Copies get their own OID text and a deep copy of each row, re-pointed at this table; rows are
// appended, so m_Instances must be empty beforehand.
void CSnmpTable::CopyFrom(const CSnmpTable& other) {
    m_hEntry = other.m_hEntry;
    m_szOid = CopyText(other.m_szOid);
    for (const CTableEntryInstance* row : other.m_Instances) {
        auto* copy = new CTableEntryInstance(*row);
        copy->m_pTable = this;
        m_Instances.push_back(copy);
    }
}

CSnmpTable::CSnmpTable(const CSnmpTable& other) { CopyFrom(other); }

CSnmpTable& CSnmpTable::operator=(const CSnmpTable& other) {
    if (this == &other) return *this;
    delete[] m_szOid;
    m_szOid = nullptr;
    ClearTable();
    CopyFrom(other);
    return *this;
}

int CSnmpTable::AddToAgent(const char* entryOid, const char* indexOid) {
    qvsnmp::ScopedOid index, entry;
    // The index is parsed before the entry; either failure returns FALSE before any row exists.
    if (!ParseOid(indexOid, index) || !ParseOid(entryOid, entry)) return FALSE;
    Trace("\nWsvdAddTableEntry ... ");
    auto* row = new CTableEntryInstance(this);
    const int ok = row->AddToAgent(entry.get(), index.get());
    row->m_szIndex = CopyText(indexOid);
    if (!ok) {
        delete row;
        char text[512] = {};
        WsvdGetErrorDescription(WsvdGetLastError(), text, sizeof text);
        text[sizeof text - 1] = 0;
        Trace("\nWsvdAddTableEntry failed: %s", text);
        return FALSE;
    }
    // New rows go at the end, which FindOrAdd relies on when it returns m_Instances.back().
    m_Instances.push_back(row);
    Trace("OK");
    return TRUE;
}

CTableEntryInstance* CSnmpTable::Find(const char* indexOid) const {
    for (CTableEntryInstance* row : m_Instances)
        if (SameText(row->m_szIndex, indexOid)) return row;
    return nullptr;
}

CTableEntryInstance* CSnmpTable::FindOrAdd(const char* indexOid) {
    if (CTableEntryInstance* row = Find(indexOid)) return row;
    // A missing row is registered under the table's own OID text; on failure nullptr is returned
    // and nothing is kept.
    return AddToAgent(m_szOid, indexOid) ? m_Instances.back() : nullptr;
}

int CSnmpTable::SetValue(const char* indexOid, unsigned long column, const VARIANT& value) {
    CTableEntryInstance* row = FindOrAdd(indexOid);
    return row ? row->SetValue(column, value) : FALSE;
}

int CSnmpTable::GetValue(const char* indexOid, unsigned long column, VARIANT* value) {
    // Reading an unknown index also registers a row for it, through FindOrAdd.
    CTableEntryInstance* row = FindOrAdd(indexOid);
    return row ? row->GetValue(column, value) : FALSE;
}

int CSnmpTable::DeleteTableEntry(const char* indexOid) {
    for (auto it = m_Instances.begin(); it != m_Instances.end(); ++it) {
        if (!SameText((*it)->m_szIndex, indexOid)) continue;
        // A row without an instance handle, as left by a refused registration, cannot be deleted
        // and stays in the list; FALSE is returned.
        if (!(*it)->m_hInstance) return FALSE;
        // The row is removed locally whatever the agent's result, which is returned as is.
        const int result = WsvdDeleteTableEntry(m_hAgent, m_hSubtree, m_hEntry, (*it)->m_hInstance);
        delete *it;
        m_Instances.erase(it);
        return result;
    }
    return FALSE;
}

int CSnmpTable::ClearTable() {
    for (CTableEntryInstance* row : m_Instances) delete row;
    m_Instances.clear();
    return TRUE;
}

// ---- CSnmpAgent's table members

CSnmpTable* CSnmpAgent::GetTableEntryHandle(const char* entryOid, const char* indexOid, int add) {
    AgentState& s = State();
    // Tables are found by exact entry OID text; a found table is returned as is, without
    // registering indexOid even when add is set.
    for (CSnmpTable* t : s.tables)
        if (SameText(t->m_szOid, entryOid)) return t;
    auto* table = new CSnmpTable();
    // For a new table with add set, the row is registered before m_szOid is set, using entryOid
    // directly; a failure is ignored and the table is kept anyway.
    if (add) table->AddToAgent(entryOid, indexOid);
    table->m_szOid = CopyText(entryOid ? entryOid : "");
    s.tables.push_back(table);
    return table;
}

int CSnmpAgent::SetTableValue(const char* entryOid, const char* indexOid, unsigned long column,
                              const VARIANT& value) {
    // The add flag makes a new table register the row first; for an existing table, SetValue's
    // FindOrAdd registers it if it is missing.
    return GetTableEntryHandle(entryOid, indexOid, 1)->SetValue(indexOid, column, value);
}

int CSnmpAgent::GetTableValue(const char* entryOid, const char* indexOid, unsigned long column, VARIANT* value) {
    return GetTableEntryHandle(entryOid, indexOid, 1)->GetValue(indexOid, column, value);
}

int CSnmpAgent::DeleteTableEntry(const char* entryOid, const char* indexOid) {
    for (CSnmpTable* t : State().tables)
        if (SameText(t->m_szOid, entryOid)) return t->DeleteTableEntry(indexOid);
    return FALSE;
}

CString CSnmpAgent::EnumTableEntry(const char* entryOid, long index) {
    qvsnmp::ScopedOid entry;
    if (!ParseOid(entryOid, entry)) return CString();
    // The entry handle comes from the agent, not from the cached table, and overwrites the table's
    // m_hEntry below.
    const TableEntryHandle handle = WsvdGetTableEntryHandle(m_hAgent, &entry.get());
    if (!handle) {
        ReportClientError(true, m_pControl);
        return CString();
    }
    CSnmpTable* table = GetTableEntryHandle(entryOid, nullptr, 0);
    table->m_hEntry = handle;
    TableEntryInstanceInfo info{};
    info.size = sizeof info;
    // Index 0 restarts the enumeration: the agent call's result is ignored, the cached rows are
    // deleted locally and empty text is returned.
    if (index == 0) {
        WsvdEnumTableEntryInstance(m_hAgent, 0, handle, &info);
        table->ClearTable();
        return CString();
    }
    if (!WsvdEnumTableEntryInstance(m_hAgent, DWORD(index), handle, &info)) {
        // Last error 325 ends the enumeration quietly; any other failure raises the Error event.
        if (WsvdGetLastError() != 325) ReportClientError(true, m_pControl);
        return CString();
    }
    const std::string text = IndexText(info.instanceOid);
    // Each found instance is appended without checking Find, so enumerating the same index twice
    // leaves two rows and Find returns the earlier one.
    auto* row = new CTableEntryInstance(table);
    row->m_hInstance = info.instance;
    row->m_hEntry = handle;
    row->m_szIndex = CopyText(text.c_str());
    table->m_Instances.push_back(row);
    return text;
}
