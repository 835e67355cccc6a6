// A table of the store: its columns, its rows in instance order, the
// enabled rows that SNMP sees, and its subscribers.
#include "mibstore.h"

#include <algorithm>
#include <cassert>
#include <ctime>
#include <memory>
#include <new>

namespace {

// The column index a node of the table stands for: the entry node itself
// is column 1.
uint32_t ColumnOfNode(const MibTable& t, HMBKNODE node) {
    if (node == t.entryNode)
        return t.columnCount ? 1 : 0;
    for (uint32_t i = 0; i < t.columnCount; ++i) {
        if (t.columnNodes[i] == node)
            return i + 1;
    }
    OidVec nodeOid;
    if (!ReadNodeOid(node, nodeOid))
        return 0;
    const size_t n = t.entryOid.size();
    if (nodeOid.size() > n && std::equal(t.entryOid.begin(), t.entryOid.end(), nodeOid.begin()))
        return MibTable_ColumnIndex(t, nodeOid[n]);
    return t.columnCount ? 1 : 0;
}

}  // namespace

uint32_t MibTable_ColumnIndex(const MibTable& t, uint32_t subId) {
    if (subId >= 1 && subId <= t.columnCount && t.columnIds[subId - 1] == subId)
        return subId;
    for (uint32_t i = 0; i < t.columnCount; ++i) {
        if (t.columnIds[i] == subId)
            return i + 1;
    }
    return 0;
}

int MibTable_Attach(MibTable& t, HMBKNODE entryNode) {
    if (!ReadNodeOid(entryNode, t.entryOid))
        return 0;
    t.entryNode = entryNode;
    MibStore& store = MibStore::Instance();
    for (HMBKNODE c = MbkFindNodeChild(entryNode); c; c = MbkFindNodeNextSibling(c)) {
        ++t.columnCount;
        OidVec o;
        t.columnIds.push_back(ReadNodeOid(c, o) && !o.empty() ? o.back() : t.columnCount);
        t.columnNodes.push_back(c);
        MbkSetNodeUserData(c, static_cast<MibObject*>(&t));
        store.NoteUserData(c);
    }
    return 1;
}

int MibTable_AddRow(MibTable& t, const uint32_t* instance, size_t length, MibRow** out, uint32_t* code) {
    if (out)
        *out = nullptr;
    MibStore& store = MibStore::Instance();
    MibRow* raw = nullptr;
    try {
        OidVec key(instance, instance + length);
        if (t.rows.count(key)) {
            if (code)
                *code = RC_DUPLICATE_INSTANCE;
            return 0;
        }
        auto row = std::make_unique<MibRow>();
        row->kind = MIB_KIND_ROW;
        if (!MibRow_Init(*row, t, instance, length)) {
            if (code)
                *code = RC_ENTRY_CREATION_FAILED;
            return 0;
        }
        row->table = &t;
        for (const Subscription& s : t.subscriptions.Snapshot()) {
            for (uint32_t i = 1; i <= row->columnCount; ++i)
                MibVariable_Subscribe(*row->columns[i], s.session, s.mask, s.cookie, nullptr);
        }
        t.rows.emplace(std::move(key), row.get());
        raw = row.release();
    } catch (const std::bad_alloc&) {
        if (code)
            *code = RC_NO_MEMORY;
        return 0;
    }
    store.Add(raw);
    for (uint32_t i = 1; i <= raw->columnCount; ++i)
        store.Add(raw->columns[i].get());
    raw->enabled = false;
    raw->options = 0;
    raw->creator = 0;
    raw->creationTime = uint32_t(time(nullptr));
    if (out)
        *out = raw;
    return 1;
}

int MibTable_DeleteRow(MibTable& t, MibRow* row, uint32_t* code) {
    if (!MibTable_HasRow(t, row)) {
        if (code)
            *code = RC_BAD_INSTANCE_HANDLE;
        return 0;
    }
    t.enabledRows.erase(row->instance);
    t.rows.erase(row->instance);
    assert(t.enabledRows.size() <= t.rows.size());
    MibStore::Instance().DestroyRow(row);
    return 1;
}

bool MibTable_FindInstance(const MibTable& t, const AsnObjectIdentifier& oid, MibVariable** out) {
    const size_t start = t.entryOid.size() + 1;
    if (oid.idLength <= start || !oid.ids)
        return false;
    auto it = t.enabledRows.find(OidVec(oid.ids + start, oid.ids + oid.idLength));
    return it != t.enabledRows.end() && MibRow_FindInstance(*it->second, oid, out);
}

bool MibTable_FindNextInstance(const MibTable& t, const AsnObjectIdentifier& oid, HMBKNODE node, MibVariable** out) {
    if (oid.idLength && !oid.ids)
        return false;
    const uint32_t column = ColumnOfNode(t, node);
    if (column == 0 || t.enabledRows.empty())
        return false;
    // The column's instances all begin with entry OID + column; compare the
    // requested OID with that prefix first, then look the rest up.
    OidVec prefix = t.entryOid;
    prefix.push_back(t.columnIds[column - 1]);
    const size_t k = prefix.size();
    const size_t m = std::min<size_t>(oid.idLength, k);
    const int c = CompareOids(oid.ids, m, prefix.data(), m);
    if (c > 0)
        return false;
    auto it = t.enabledRows.begin();
    if (c == 0 && oid.idLength >= k)
        it = t.enabledRows.upper_bound(OidVec(oid.ids + k, oid.ids + oid.idLength));
    if (it == t.enabledRows.end())
        return false;
    *out = it->second->columns[column].get();
    return true;
}

bool MibTable_HasRow(const MibTable& t, const MibRow* row) {
    if (!row || !MibStore::Instance().IsLive(row) || row->table != &t)
        return false;
    auto it = t.rows.find(row->instance);
    return it != t.rows.end() && it->second == row;
}

bool MibTable_FindRow(const MibTable& t, const uint32_t* instance, size_t length, MibRow** out) {
    auto it = t.rows.find(OidVec(instance, instance + length));
    if (it == t.rows.end())
        return false;
    *out = it->second;
    return true;
}

int MibTable_Subscribe(MibTable& t, ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    return t.subscriptions.Subscribe(session, mask, cookie, code);
}

void MibTable_Notify(MibTable& t, uint32_t flag, MibRow* row) {
    StoreCallbacks* cb = MibStore::Instance().callbacks();
    if (!cb)
        return;
    const uint32_t data = t.handle;
    const uint32_t rowHandle = row ? row->handle : 0;
    t.subscriptions.Walk([&](const Subscription& s) {
        if ((s.mask & flag) && cb->IsRegistered(s.session))
            cb->Callback(s.session, rowHandle, data, flag, s.cookie);
    });
}
