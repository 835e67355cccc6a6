// Reading and changing the key and value rows of one hive.
#include "keys.h"

#include <cstring>
#include <ctime>

namespace qvreg_internal {

std::string Fold(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int64_t NowFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

void PutFileTime(PFILETIME ft, int64_t t) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) & 0xffffffffu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
}

void BindText(sqlite3_stmt* st, int i, std::string_view s) {
    sqlite3_bind_text(st, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

void Param::bind(sqlite3_stmt* st, int i) const {
    if (!bytes) {
        sqlite3_bind_int64(st, i, number);
    } else if (blob) {
        // Empty data is a zero-length blob, never NULL. Not copied: the
        // statement is reset before the caller's data goes, and rebound
        // before its next step.
        sqlite3_bind_blob(st, i, bytes->data() ? bytes->data() : "", static_cast<int>(bytes->size()),
                          SQLITE_STATIC);
    } else {
        BindText(st, i, *bytes);
    }
}

// Runs a statement that answers no rows, its parameters bound in order to
// `params`.
LONG Run(Hive& h, const char* sql, std::initializer_list<Param> params) {
    StmtRef st = h.stmt(sql);
    if (!st) return SqliteError(sqlite3_errcode(h.db()));
    int i = 0;
    for (const Param& p : params) p.bind(st, ++i);
    int rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteError(rc);
}

// The key row: ERROR_SUCCESS with its read-only mark, write time and
// parent (0 for a root), or ERROR_KEY_DELETED.
LONG KeyRow(Hive& h, int64_t id, bool* readOnly, int64_t* mtime, int64_t* parent) {
    StmtRef st = h.stmt("SELECT readonly, mtime, parent FROM keys WHERE id = ?");
    if (!st) return SqliteError(sqlite3_errcode(h.db()));
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        if (readOnly) *readOnly = sqlite3_column_int(st, 0) != 0;
        if (mtime) *mtime = sqlite3_column_int64(st, 1);
        if (parent) *parent = sqlite3_column_int64(st, 2);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : SqliteError(rc);
}

// Whether the key has a subkey.
LONG HasSubkeys(Hive& h, int64_t id, bool& has) {
    StmtRef st = h.stmt("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    if (!st) return SqliteError(sqlite3_errcode(h.db()));
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    has = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteError(rc);
}

// The key of a handle; keys of a hive file that was since removed or
// replaced are gone (the roots are in every file).
LONG KeyRow(const KeyRef& k, bool* readOnly, int64_t* mtime) {
    if (k.id > kRootClasses && k.generation != k.hive->generation()) return ERROR_KEY_DELETED;
    return KeyRow(*k.hive, k.id, readOnly, mtime);
}

// The child `name` of `parent`, or 0 when there is none.
LONG FindChild(Hive& h, int64_t parent, std::string_view name, int64_t& id) {
    StmtRef st = h.stmt("SELECT id FROM keys WHERE parent = ? AND fold = ?");
    if (!st) return SqliteError(sqlite3_errcode(h.db()));
    sqlite3_bind_int64(st, 1, parent);
    BindText(st, 2, Fold(name));
    int rc = sqlite3_step(st);
    id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteError(rc);
}

// Removes the values of `id` and of every key below it, the keys below it,
// and `id` itself unless `keep`.
LONG DeleteSubtree(Hive& h, int64_t id, bool keep) {
    static const char* const kSteps[] = {
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
        " DELETE FROM vals WHERE key IN (SELECT id FROM sub)",
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
        " DELETE FROM private_keys WHERE key IN (SELECT id FROM sub) AND key <> ?2",
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id)"
        " DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND id <> ?2",
    };
    for (const char* sql : kSteps) {
        if (h.kind() != HiveKind::Machine && std::strstr(sql, "private_keys")) continue;
        LONG e = Run(h, sql, {id, keep ? id : 0});
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

LONG Exec(Hive& h, const char* sql) {
    return SqliteError(sqlite3_exec(h.db(), sql, nullptr, nullptr, nullptr));
}

LONG Touch(Hive& h, int64_t id) { return Run(h, "UPDATE keys SET mtime = ? WHERE id = ?", {NowFileTime(), id}); }

// A key that may be changed: it exists and carries no read-only mark.
LONG WritableKey(Hive& h, int64_t id) {
    bool ro = false;
    LONG e = KeyRow(h, id, &ro);
    if (e) return e;
    return ro ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LONG WritableKey(const KeyRef& k) {
    bool ro = false;
    LONG e = KeyRow(k, &ro);
    if (e) return e;
    return ro ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

}  // namespace qvreg_internal
