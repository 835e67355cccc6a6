// A row of a table: its column instances, its options, and whether SNMP
// sees it.
#include "mibstore.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>

// Fills the row from its table; when the table has no entry node or MbkFindNodeChild fails it
// returns 0 with the instance and empty column slots already set.
int MibRow_Init(MibRow& r, const MibTable& t, const uint32_t* instance, size_t length) {
    r.entryOid = &t.entryOid;
    r.instance.assign(instance, instance + length);
    // Index in a full OID of the instance's first sub-identifier, past the entry OID and one
    // column sub-identifier: an entry OID of 9 ids puts the column at index 9 and the instance
    // from 10.
    r.instanceStart = uint32_t(t.entryOid.size() + 1);
    r.columnCount = t.columnCount;
    // Slot 0 stays empty so that column i sits at index i; 3 columns give 4 slots.
    r.columns.resize(size_t(t.columnCount) + 1);
    if (!t.entryNode || !MbkFindNodeChild(t.entryNode))
        return 0;
    for (uint32_t i = 1; i <= t.columnCount; ++i) {
        auto c = std::make_unique<MibVariable>();
        c->kind = MIB_KIND_COLUMN;
        c->node = t.columnNodes[i - 1];
        MibVariable_LoadNodeSyntax(*c);
        c->baseOid = &t.entryOid;
        c->column = int32_t(i);
        c->columnId = t.columnIds[i - 1];
        // Column instances point at the row's instance and the table's entry OID instead of
        // copying them, so both must outlive the columns.
        c->suffix = &r.instance;
        c->prefixLength = int32_t(t.entryOid.size());
        c->ownsBase = false;
        c->row = &r;
        r.columns[i] = std::move(c);
    }
    return 1;
}

void MibTable_RemoveEnabled(MibTable& t, const MibRow& r) {
    t.enabledRows.erase(r.instance);
    // The cached GetNext position may be the erased row's iterator, so it is dropped on every
    // removal.
    t.lastAnswered.reset();
}

int MibRow_SetEnabled(MibRow& r, bool enabled) {
    if (r.enabled == enabled)
        return 1;
    if (r.table) {
        // Only a row of the table's rows may be enabled.
        assert(r.table->rows.count(r.instance) && r.table->rows.at(r.instance) == &r);
        if (!enabled) {
            MibTable_RemoveEnabled(*r.table, r);
        } else {
            // A failed insertion returns before the flag changes, so the row stays hidden; a row
            // without a table only flips its flag.
            try {
                r.table->enabledRows.emplace(r.instance, &r);
            } catch (const std::bad_alloc&) {
                return 0;
            }
        }
        assert(r.table->enabledRows.size() <= r.table->rows.size());
    }
    r.enabled = enabled;
    return 1;
}

int MibRow_SetOptions(MibRow& r, uint32_t options) {
    // Only a change of the enabled bit touches the table; when that fails the new options word is
    // not stored either.
    if (((r.options ^ options) & ROW_OPTION_ENABLED) && !MibRow_SetEnabled(r, (options & ROW_OPTION_ENABLED) != 0))
        return 0;
    r.options = options;
    return 1;
}

int MibRow_CompareInstance(const MibRow& r, const uint32_t* instance, size_t length, int* order) {
    *order = CompareOids(instance, length, r.instance.data(), r.instance.size());
    return 1;
}

bool MibRow_FindInstance(const MibRow& r, const AsnObjectIdentifier& oid, MibVariable** out) {
    if (r.instance.empty() || oid.idLength <= r.instanceStart || !oid.ids || !r.table)
        return false;
    // Only the column sub-identifier and the instance tail are checked: with instanceStart 10, an
    // OID of 11 ids takes its column id from index 9 and compares the one id at index 10 with the
    // row's instance.
    if (CompareOids(oid.ids + r.instanceStart, oid.idLength - r.instanceStart, r.instance.data(),
                    r.instance.size()) != 0)
        return false;
    const uint32_t column = MibTable_ColumnIndex(*r.table, oid.ids[r.instanceStart - 1]);
    if (column == 0)
        return false;
    *out = r.columns[column].get();
    return true;
}

void MibRow_FillInfo(const MibRow& r, TableEntryInstanceInfo* info) {
    info->instance = r.handle;
    info->creator = r.creator;
    info->creationTime = r.creationTime;
    info->options = r.options;
    info->columnCount = r.columnCount;
    auto fill = [](const OidVec& o, InfoOid& out) {
        // An OID of CW_OID_CAPACITY ids or more goes out with length 0, as a missing entry OID
        // does.
        if (o.size() >= CW_OID_CAPACITY) {
            out.length = 0;
            return;
        }
        out.length = uint32_t(o.size());
        std::copy(o.begin(), o.end(), out.ids);
    };
    fill(r.entryOid ? *r.entryOid : OidVec{}, info->entryOid);
    fill(r.instance, info->instanceOid);
}
