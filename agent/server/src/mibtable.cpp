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
    // The entry node stands for column 1 when the table has any columns; a table with none gives
    // 0, which callers treat as "no column".
    if (node == t.entryNode)
        return t.columnCount ? 1 : 0;
    for (uint32_t i = 0; i < t.columnCount; ++i) {
        if (t.columnNodes[i] == node)
            return i + 1;
    }
    // A node that is neither the entry nor a known column node is matched by its OID. If it lies
    // under the entry OID, the sub-identifier just after the entry prefix picks the column: with
    // an entry OID of 9 sub-ids, a node whose 10th sub-id is 5 maps to the column whose id is 5.
    OidVec nodeOid;
    if (!ReadNodeOid(node, nodeOid))
        return 0;
    const size_t n = t.entryOid.size();
    if (nodeOid.size() > n && std::equal(t.entryOid.begin(), t.entryOid.end(), nodeOid.begin()))
        return MibTable_ColumnIndex(t, nodeOid[n]);
    // A node outside the entry, or with an unknown column id, falls back to column 1; a node whose
    // OID can't be read gives 0.
    return t.columnCount ? 1 : 0;
}

}  // namespace

// Fast path: when the column ids run 1..n in order, a sub-identifier is its own index. Otherwise a
// linear search gives the 1-based index, or 0 when no column has that id.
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
    // Columns are the entry node's children in sibling order; column i (1-based) keeps its id in
    // columnIds[i-1] and its node in columnNodes[i-1].
    for (HMBKNODE c = MbkFindNodeChild(entryNode); c; c = MbkFindNodeNextSibling(c)) {
        ++t.columnCount;
        OidVec o;
        // A child whose OID can't be read takes its position as id, so the third child gets id 3.
        t.columnIds.push_back(ReadNodeOid(c, o) && !o.empty() ? o.back() : t.columnCount);
        t.columnNodes.push_back(c);
        // Each column node's user data points back at the table, and the store records that node.
        MbkSetNodeUserData(c, static_cast<MibObject*>(&t));
        store.NoteUserData(c);
    }
    return 1;
}

namespace {

// Writes the error code only when the caller asked for one, and returns 0 so failure paths can
// return it directly.
uint32_t Fail(uint32_t* code, uint32_t c) {
    if (code)
        *code = c;
    return 0;
}

// The table's subscriptions, copied to every column of a new row.
bool CopySubscriptions(const MibTable& t, MibRow& row) {
    // Every table subscription is put on columns 1..columnCount of the new row. The first failure
    // stops the loop and returns false.
    for (const Subscription& s : t.subscriptions.Snapshot()) {
        for (uint32_t i = 1; i <= row.columnCount; ++i) {
            if (!MibVariable_Subscribe(*row.columns[i], s.session, s.mask, s.cookie, nullptr))
                return false;
        }
    }
    return true;
}

// The row and its columns enter the store, all or none.
bool EnterStore(MibRow& row) {
    MibStore& store = MibStore::Instance();
    // The row goes in first. If a column can't be added, the columns already added and then the
    // row are removed, so the store never holds part of a row.
    if (!store.Add(&row))
        return false;
    for (uint32_t i = 1; i <= row.columnCount; ++i) {
        if (!store.Add(row.columns[i].get())) {
            for (uint32_t k = 1; k < i; ++k)
                store.Remove(row.columns[k].get());
            store.Remove(&row);
            return false;
        }
    }
    return true;
}

}  // namespace

int MibTable_AddRow(MibTable& t, const uint32_t* instance, size_t length, MibRow** out, uint32_t* code) {
    if (out)
        *out = nullptr;
    std::unique_ptr<MibRow> row;
    try {
        OidVec key(instance, instance + length);
        // A second row with the same instance is refused before any row is allocated.
        if (t.rows.count(key))
            return Fail(code, RC_DUPLICATE_INSTANCE);
        row = std::make_unique<MibRow>();
        row->kind = MIB_KIND_ROW;
        if (!MibRow_Init(*row, t, instance, length))
            return Fail(code, RC_ENTRY_CREATION_FAILED);
        row->table = &t;
        if (!CopySubscriptions(t, *row))
            return Fail(code, RC_NO_MEMORY);
        // The row is indexed only once it is initialised and subscribed. Until release() the
        // unique_ptr owns it, so an early return or bad_alloc frees it.
        t.rows.emplace(std::move(key), row.get());
    } catch (const std::bad_alloc&) {
        return Fail(code, RC_NO_MEMORY);
    }
    if (!EnterStore(*row)) {
        // The index entry is taken out again, and the unique_ptr frees the row on return.
        t.rows.erase(row->instance);
        return Fail(code, RC_NO_MEMORY);
    }
    MibRow* raw = row.release();
    // New rows start disabled, so FindInstance and FindNextInstance skip them until they are
    // enabled. The creation time is in seconds, truncated to 32 bits.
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
    // Room is made before anything changes, so on failure the row stays fully in place.
    if (!MibStore::Instance().MakeRoomToRetire())
        return Fail(code, RC_NO_MEMORY);
    // The row leaves the enabled set and the instance index before it is destroyed, so no index
    // keeps a pointer to freed memory.
    MibTable_RemoveEnabled(t, *row);
    t.rows.erase(row->instance);
    assert(t.enabledRows.size() <= t.rows.size());
    MibStore::Instance().DestroyRow(row);
    return 1;
}

bool MibTable_FindInstance(const MibTable& t, const AsnObjectIdentifier& oid, MibVariable** out) {
    // The instance part starts after the entry OID and the column sub-id. With an entry of 9
    // sub-ids and an OID of 12, the instance is ids[10..11]. An OID with no instance part fails,
    // and only enabled rows are searched.
    const size_t start = t.entryOid.size() + 1;
    if (oid.idLength <= start || !oid.ids)
        return false;
    auto it = t.enabledRows.find(OidView{oid.ids + start, oid.idLength - start});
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
    const size_t n = t.entryOid.size();
    const size_t k = n + 1;
    const size_t m = std::min<size_t>(oid.idLength, n);
    // c orders the request against the column prefix, entry OID plus column id. Negative means it
    // sorts before every instance, so the walk starts at the first enabled row; positive means it
    // is past them all. A request that is a prefix of that, such as the entry OID itself, also
    // starts at the first row.
    int c = CompareOids(oid.ids, m, t.entryOid.data(), m);
    if (c == 0 && oid.idLength > n) {
        const uint32_t columnId = t.columnIds[column - 1];
        // For example, with a column id of 3, a request of entry.2.x gives -1 and entry.4 gives 1.
        c = oid.ids[n] < columnId ? -1 : (oid.ids[n] > columnId ? 1 : 0);
    }
    if (c > 0)
        return false;
    auto it = t.enabledRows.begin();
    if (c == 0 && oid.idLength >= k) {
        // A walk asks for the row after the one it was given last.
        const OidView rest{oid.ids + k, oid.idLength - k};
        // lastAnswered holds the row given last. When the request's instance equals it, the next
        // row is taken without a search; otherwise upper_bound finds the first row strictly after
        // the instance.
        const auto& last = t.lastAnswered;
        if (last && CompareOids(rest.ids, rest.length, (*last)->first.data(), (*last)->first.size()) == 0)
            it = std::next(*last);
        else
            it = t.enabledRows.upper_bound(rest);
    }
    if (it == t.enabledRows.end())
        return false;
    t.lastAnswered = it;
    *out = it->second->columns[column].get();
    return true;
}

bool MibTable_HasRow(const MibTable& t, const MibRow* row) {
    // The store is asked whether the pointer is live before any field of the row is read.
    if (!row || !MibStore::Instance().IsLive(row) || row->table != &t)
        return false;
    auto it = t.rows.find(row->instance);
    return it != t.rows.end() && it->second == row;
}

bool MibTable_FindRow(const MibTable& t, const uint32_t* instance, size_t length, MibRow** out) {
    // Searches every row, enabled or not; *out is left alone on a miss.
    auto it = t.rows.find(OidView{instance, length});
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
    // Each subscriber whose mask has the flag and whose session is still registered gets the table
    // handle, the row handle (0 when there is no row), the flag and its cookie.
    const uint32_t data = t.handle;
    const uint32_t rowHandle = row ? row->handle : 0;
    t.subscriptions.Walk([&](const Subscription& s) {
        StoreLockMark::AssertHeld();
        if ((s.mask & flag) && cb->IsRegistered(s.session))
            cb->Callback(s.session, rowHandle, data, flag, s.cookie);
    });
}
