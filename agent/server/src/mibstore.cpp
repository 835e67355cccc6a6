// The MIB object store as a whole: the live objects, the objects built at
// start-up, the rows retired while an access is in progress, and the order
// and reading of OIDs that every part of the store shares.
#include "mibstore.h"

#include <winsnmp/winsnmp.h>

#include <algorithm>
#include <cassert>
#include <new>

// Equal prefixes fall back to length: {1,3} against {1,3,6} gives -1, while {1,4} against {1,3,6}
// gives 1 at the second id.
int CompareOids(const uint32_t* a, size_t aLen, const uint32_t* b, size_t bLen) {
    const size_t n = std::min(aLen, bLen);
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    if (aLen == bLen)
        return 0;
    return aLen < bLen ? -1 : 1;
}

bool ReadNodeOid(HMBKNODE node, OidVec& out) {
    smiOID o{0, nullptr};
    if (!MbkGetNodeOid(node, MBK_ATTR_OID, &o))
        return false;
    // The descriptor is freed on both paths; an allocation failure still leaves as bad_alloc for
    // the caller.
    try {
        out.assign(o.ptr, o.ptr + o.len);
    } catch (const std::bad_alloc&) {
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
        throw;
    }
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &o);
    return true;
}

MibObject::~MibObject() {
    // Clearing the tag makes FromUserData's tag check fail for this object.
    tag = 0;
}

MibRow::~MibRow() = default;
MibTable::~MibTable() = default;

MibStore& MibStore::Instance() {
    static MibStore store;
    return store;
}

bool MibStore::Add(MibObject* object) {
    StoreLockMark::AssertHeld();
    // The object joins the live set before its handle is issued and leaves it again when Issue
    // returns 0, so it is in both or in neither.
    try {
        live_.insert(object);
    } catch (const std::bad_alloc&) {
        return false;
    }
    object->handle = HandleRegistry::Instance().Issue(object, object->kind);
    if (object->handle)
        return true;
    live_.erase(object);
    return false;
}

void MibStore::Remove(MibObject* object) {
    StoreLockMark::AssertHeld();
    // A second Remove of the same object finds it gone from the live set and releases no handle,
    // which by then may belong to another object.
    if (!live_.erase(object))
        return;
    HandleRegistry::Instance().Release(object->handle);
}

MibObject* MibStore::FromUserData(void* data) const {
    StoreLockMark::AssertHeld();
    // The live set is checked before the pointer is read, so a node's stale user pointer is never
    // followed.
    if (!data || !live_.count(data))
        return nullptr;
    auto* o = static_cast<MibObject*>(data);
    return o->tag == MIB_OBJECT_TAG ? o : nullptr;
}

MibVariable* MibStore::FindVariable(DataHandle handle) const {
    StoreLockMark::AssertHeld();
    HandleRegistry& r = HandleRegistry::Instance();
    // A scalar's handle is tried first, then a column instance's; the registry returns null when
    // the kind differs.
    if (void* p = r.Find(handle, MIB_KIND_SCALAR))
        return static_cast<MibVariable*>(static_cast<MibObject*>(p));
    if (void* p = r.Find(handle, MIB_KIND_COLUMN))
        return static_cast<MibVariable*>(static_cast<MibObject*>(p));
    return nullptr;
}

MibTable* MibStore::FindTable(TableEntryHandle handle) const {
    StoreLockMark::AssertHeld();
    void* p = HandleRegistry::Instance().Find(handle, MIB_KIND_TABLE);
    return p ? static_cast<MibTable*>(static_cast<MibObject*>(p)) : nullptr;
}

MibRow* MibStore::FindRow(TableEntryInstanceHandle handle) const {
    StoreLockMark::AssertHeld();
    void* p = HandleRegistry::Instance().Find(handle, MIB_KIND_ROW);
    return p ? static_cast<MibRow*>(static_cast<MibObject*>(p)) : nullptr;
}

void MibStore::Keep(std::unique_ptr<MibObject> object, HMBKNODE node) {
    StoreLockMark::AssertHeld();
    built_.push_back(std::move(object));
    NoteUserData(node);
}

void MibStore::NoteUserData(HMBKNODE node) {
    StoreLockMark::AssertHeld();
    userDataNodes_.push_back(node);
}

void MibStore::DestroyBuilt() {
    StoreLockMark::AssertHeld();
    for (auto& o : built_) {
        if (o->kind == MIB_KIND_TABLE) {
            auto* t = static_cast<MibTable*>(o.get());
            // Rows are moved out and the table's lists cleared before each row is destroyed, which
            // DestroyRow's assertion requires.
            auto rows = std::move(t->rows);
            t->rows.clear();
            t->enabledRows.clear();
            t->lastAnswered.reset();
            for (auto& [key, row] : rows)
                DestroyRow(row);
        }
        Remove(o.get());
    }
    for (HMBKNODE n : userDataNodes_)
        MbkSetNodeUserData(n, nullptr);
    userDataNodes_.clear();
    built_.clear();
    // Retired rows are deleted here whatever the access count.
    for (MibRow* r : retired_)
        delete r;
    retired_.clear();
}

void MibStore::EndAccess() {
    StoreLockMark::AssertHeld();
    assert(accesses_ > 0);   // each StoreAccess ends once
    if (--accesses_ > 0)
        return;
    accesses_ = 0;
    // Only the last access to end frees the retired rows; the list is moved out first so the
    // deletes run over a local copy.
    auto rows = std::move(retired_);
    retired_.clear();
    for (MibRow* r : rows)
        delete r;
}

void MibStore::Retire(MibRow* row) {
    StoreLockMark::AssertHeld();
    assert(!live_.count(row));   // no handle reaches a retired row
    // While an access is in progress a Get, GetNext or Set may still reach the row, so its
    // deletion waits for EndAccess.
    if (accesses_ > 0)
        retired_.push_back(row);
    else
        delete row;
}

bool MibStore::MakeRoomToRetire(size_t rows) {
    StoreLockMark::AssertHeld();
    // With no access open Retire deletes at once and needs no room; otherwise the reserve lets
    // Retire's push_back run without allocating.
    if (accesses_ == 0)
        return true;
    try {
        retired_.reserve(retired_.size() + rows);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void MibStore::RemoveSessionSubscriptions(const ClientSession* session) {
    StoreLockMark::AssertHeld();
    for (const void* p : live_) {
        auto* o = static_cast<MibObject*>(const_cast<void*>(p));
        // Rows carry no subscriptions; only variables and tables do.
        if (o->kind == MIB_KIND_SCALAR || o->kind == MIB_KIND_COLUMN)
            static_cast<MibVariable*>(o)->subscriptions.RemoveSession(session);
        else if (o->kind == MIB_KIND_TABLE)
            static_cast<MibTable*>(o)->subscriptions.RemoveSession(session);
    }
}

void MibStore::DestroyRow(MibRow* row) {
    // Already out of its table's lists.
    assert(!row->table || (!MibTable_HasRow(*row->table, row) && !row->table->enabledRows.count(row->instance)));
    // Column instances leave the registry and live set before the row, then the row is retired
    // rather than deleted outright.
    for (auto& c : row->columns) {
        if (c)
            Remove(c.get());
    }
    Remove(row);
    Retire(row);
}
