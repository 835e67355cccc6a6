// The registry calls on SQLite hives. One process-wide lock guards the
// handle table and the connections; every change is one IMMEDIATE
// transaction, so other processes see it whole or not at all.
#include "keys.h"

#include <registry/keyutil.h>

#include <cstring>

using namespace qvreg_internal;

namespace {

// MAXIMUM_ALLOWED widens the request to every right in kAllAccess; all other bits stay as asked.
REGSAM Normalise(REGSAM sam) {
    if (sam & MAXIMUM_ALLOWED) sam |= kAllAccess;
    return sam;
}

// Reads one value row; ERROR_FILE_NOT_FOUND when the key has none by that name.
LONG FetchValue(Hive& h, int64_t key, std::string_view name, DWORD& type, std::string& data) {
    // Names match on their folded form, which lowers A–Z only, so "Path" and "PATH" find the same
    // row.
    StmtRef st = h.stmt("SELECT type, data FROM vals WHERE key = ? AND fold = ?");
    if (!st) return SqliteError(sqlite3_errcode(h.db()));
    sqlite3_bind_int64(st, 1, key);
    BindText(st, 2, Fold(name));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return SqliteError(rc);
    type = static_cast<DWORD>(sqlite3_column_int64(st, 0));
    data = ColumnText(st, 1);
    return ERROR_SUCCESS;
}

// Hands a value's data to a caller's buffer with the usual size protocol.
LONG GiveData(const std::string& data, LPBYTE out, LPDWORD cb) {
    // Without a size pointer nothing is reported. A null buffer makes this a size query. Example:
    // 10 bytes against *cb = 4 give *cb = 10 and ERROR_MORE_DATA, and nothing is copied.
    if (!cb) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(data.size());
    if (out) {
        if (*cb < need) {
            *cb = need;
            return ERROR_MORE_DATA;
        }
        if (need) std::memcpy(out, data.data(), need);
    }
    *cb = need;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's character buffer; *cch holds its size with
// the end zero and receives the length without it (or, when too small, the
// size needed with the end zero).
LONG GiveName(const std::string& name, LPSTR out, LPDWORD cch) {
    // Example: the name "Run" with *cch = 3 gets *cch = 4 and ERROR_MORE_DATA. With *cch = 4 it is
    // copied and *cch becomes 3. `cch` must not be null; the callers check it.
    if (name.size() + 1 > *cch) {
        *cch = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '\0';
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A new handle onto the key `at`, with the rights `sam`.
HKEY HandleFor(const KeyRef& at, REGSAM sam) {
    KeyRef k{at.hive, at.id, sam};
    // The depth travels with the handle so that RegCreateKeyExA can hold new paths to
    // QV_REG_MAX_DEPTH, counted from the key's true depth.
    k.depth = at.depth;
    return NewHandle(k);
}

LONG OpenKeyLocked(HKEY hKey, LPCSTR lpSubKey, REGSAM sam, PHKEY out) {
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    e = ReadReady(k);
    // With no hive file only a bare root opens, as an empty key; any path below it is missing.
    if (e == ERROR_FILE_NOT_FOUND) {
        if (!parts.empty() || !IsRoot(hKey)) return ERROR_FILE_NOT_FOUND;
        *out = HandleFor(k, Normalise(sam));
        return ERROR_SUCCESS;
    }
    if (e) return e;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    *out = HandleFor(at, Normalise(sam));
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard lock(g_lock);
    return OpenKeyLocked(hKey, lpSubKey, samDesired, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                     const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    REGSAM sam = Normalise(samDesired);

    // An existing key opens without a write, also in a hive we may only read.
    std::shared_ptr<Hive> target = k.hive;   // where the first missing key goes
    e = ReadReady(k);
    if (e == ERROR_SUCCESS) {
        KeyRef at;
        e = Walk(k, parts, at);
        if (e == ERROR_SUCCESS) {
            *phkResult = HandleFor(at, sam);
            if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        if (e != ERROR_FILE_NOT_FOUND) return e;
        // The last key found may lie in the private database, and the first missing key is then
        // written there.
        target = at.hive;
    } else if (e != ERROR_FILE_NOT_FOUND) {
        return e;
    } else if (parts.empty()) {
        *phkResult = HandleFor(k, sam);
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    // Create rights are checked only here, so a handle that lacks KEY_CREATE_SUB_KEY can still
    // open existing keys through this call.
    if (!(k.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    // The limit applies to the handle's depth plus every part of the path, not only the missing
    // ones.
    if (k.depth + parts.size() > QV_REG_MAX_DEPTH) return ERROR_INVALID_PARAMETER;

    KeyRef at;
    bool created = false;
    // The walk is repeated under the transaction's lock because another process may have changed
    // the hive since the read above.
    e = WriteTxn(*target, [&]() -> LONG {
        size_t found = 0;
        LONG w = Walk(k, parts, at, &found);
        if (w == ERROR_SUCCESS) return ERROR_SUCCESS;   // made meanwhile by another process
        if (w != ERROR_FILE_NOT_FOUND) return w;
        if (at.hive != target) return ERROR_REGISTRY_IO_FAILED;   // made private meanwhile
        int64_t now = NowFileTime();
        // Creation resumes at the first missing name. Example: for "a\b\c" with only "a" present,
        // found = 1. b is inserted under a, then c under b, and each new rowid becomes the next
        // parent.
        for (size_t i = found; i < parts.size(); ++i) {
            // A read-only mark on the parent stops creation with ERROR_ACCESS_DENIED.
            w = WritableKey(*target, at.id);
            if (w) return w;
            w = Run(*target, "INSERT INTO keys(parent, name, fold, mtime) VALUES(?, ?, ?, ?)",
                    {at.id, Param::Text(parts[i]), Param::Text(Fold(parts[i])), now});
            if (!w) w = Touch(*target, at.id);
            if (w) return w;
            at.id = sqlite3_last_insert_rowid(target->db());
            ++at.depth;
        }
        created = true;
        return ERROR_SUCCESS;
    });
    if (e) return e;
    // After the commit, and only for new keys in the machine hive, MarkDefaultPrivate runs. If it
    // reports a move, the path is walked again so that the handle follows the key.
    if (created && target->kind() == HiveKind::Machine) {
        bool moved = false;
        e = MarkDefaultPrivate(*target, moved);
        // The new key may have moved into the private database.
        if (!e && moved) e = Walk(k, parts, at);
        if (e) return e;
    }
    *phkResult = HandleFor(at, sam);
    // `created` stays false when the transaction found the whole path already made, so the caller
    // sees REG_OPENED_EXISTING_KEY.
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    // Root handles succeed at once, without the lock. Any other handle must be in the handle
    // table.
    if (IsRoot(hKey)) return ERROR_SUCCESS;
    std::lock_guard lock(g_lock);
    return DropHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    // A data buffer needs a size pointer; a size pointer alone asks only for the size.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    // A missing hive file ends the call with ERROR_FILE_NOT_FOUND, just as a missing value would.
    LONG e = ResolveReady(hKey, KEY_QUERY_VALUE, k);
    if (e) return e;
    e = KeyRow(k);
    if (e) return e;
    DWORD type = 0;
    std::string data;
    e = FetchValue(*k.hive, k.id, lpValueName ? lpValueName : "", type, data);
    if (e) return e;
    // The type is written even when the data buffer then proves too small.
    if (lpType) *lpType = type;
    return GiveData(data, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if ((!lpData && cbData) || cbData > QV_REG_MAX_VALUE_SIZE) return ERROR_INVALID_PARAMETER;
    std::string_view name = lpValueName ? lpValueName : "";
    if (name.size() > QV_REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = ResolveReady(hKey, KEY_SET_VALUE, k);
    // Only a missing hive file is let through to the write transaction; any other failure ends the
    // call.
    if (e && e != ERROR_FILE_NOT_FOUND) return e;
    return WriteTxn(*k.hive, [&]() -> LONG {
        // Checked inside the transaction, so a read-only mark or a deletion by another process
        // after resolving is seen.
        LONG w = WritableKey(k);
        if (w) return w;
        const std::string_view data(reinterpret_cast<const char*>(lpData), cbData);
        // There is one row per key and folded name. A name that differs only in A–Z case replaces
        // the existing value's type and data, but the stored name keeps its first spelling.
        w = Run(*k.hive,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
                " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                {k.id, Param::Text(name), Param::Text(Fold(name)), dwType, Param::Blob(data)});
        return w ? w : Touch(*k.hive, k.id);
    });
}

namespace {

// What one enumeration call walks: the rights it needs, the handle's cursor
// fields, and the two queries (continue after the cursor row, or count from
// the start).
struct EnumKind {
    // Pointers to members let StepToItem keep separate cursors for keys and for values in the same
    // KeyRef.
    REGSAM access;
    int64_t KeyRef::*cursorIndex;
    int64_t KeyRef::*cursorRow;
    const char* afterSql;
    const char* offsetSql;
};

const EnumKind kEnumKeys{KEY_ENUMERATE_SUB_KEYS, &KeyRef::keyCursorIndex, &KeyRef::keyCursorRow,
                         "SELECT id, name, mtime FROM keys WHERE parent = ? AND id > ? ORDER BY id LIMIT 1",
                         "SELECT id, name, mtime FROM keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?"};
const EnumKind kEnumValues{KEY_QUERY_VALUE, &KeyRef::valCursorIndex, &KeyRef::valCursorRow,
                           "SELECT id, name, type, data FROM vals WHERE key = ? AND id > ? ORDER BY id LIMIT 1",
                           "SELECT id, name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?"};

// Steps `st` onto item `index` of the key, in creation order; index i + 1
// continues from the handle's cursor at row i.
LONG StepToItem(HKEY hKey, DWORD index, const EnumKind& kind, KeyRef& k, StmtRef& st) {
    AssertLocked();
    LONG e = ResolveReady(hKey, kind.access, k);
    // With no hive file, the key is empty.
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (e) return e;
    e = KeyRow(k);
    if (e) return e;
    // The cursor is kept in the handle table's own KeyRef so that it lasts across calls. When
    // LiveRef gives null, every call counts from the start.
    KeyRef* live = LiveRef(hKey);
    // Only index cursor + 1 continues after the stored row id, and a negative cursor index means
    // none is set. Example: index 0 uses OFFSET 0 and stores row 17, then index 1 asks for the
    // first id above 17. A repeat, a skip or a restart falls back to OFFSET.
    bool next = live && live->*kind.cursorIndex >= 0 &&
                static_cast<int64_t>(index) == live->*kind.cursorIndex + 1;
    st = k.hive->stmt(next ? kind.afterSql : kind.offsetSql);
    if (!st) return SqliteError(sqlite3_errcode(k.hive->db()));
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_int64(st, 2, next ? live->*kind.cursorRow : static_cast<int64_t>(index));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return SqliteError(rc);
    // The cursor moves when a row is found, before the caller's buffers are filled. A retry of the
    // same index after ERROR_MORE_DATA therefore takes the OFFSET path.
    if (live) {
        live->*kind.cursorIndex = index;
        live->*kind.cursorRow = sqlite3_column_int64(st, 0);
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    StmtRef st;
    LONG e = StepToItem(hKey, dwIndex, kEnumKeys, k, st);
    if (e) return e;
    std::string name = ColumnText(st, 1);
    int64_t mtime = sqlite3_column_int64(st, 2);
    e = GiveName(name, lpName, lpcchName);
    if (e) return e;
    // No key has a class. The class comes back empty, written only when the buffer has room for
    // the end zero.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    PutFileTime(lpftLastWriteTime, mtime);
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    StmtRef st;
    LONG e = StepToItem(hKey, dwIndex, kEnumValues, k, st);
    if (e) return e;
    std::string name = ColumnText(st, 1);
    DWORD type = static_cast<DWORD>(sqlite3_column_int64(st, 2));
    std::string data = ColumnText(st, 3);
    if (lpType) *lpType = type;
    // Name and data are both handed over even when one fails, and the name's error wins.
    LONG nameErr = GiveName(name, lpValueName, lpcchValueName);
    LONG dataErr = GiveData(data, lpData, lpcbData);
    return nameErr ? nameErr : dataErr;
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      PFILETIME lpftLastWriteTime) {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    int64_t mtime = 0;
    // Needs KEY_QUERY_VALUE. Without a hive file, every count, length and time reads as zero with
    // ERROR_SUCCESS.
    LONG e = ResolveReady(hKey, KEY_QUERY_VALUE, k);
    if (e == ERROR_SUCCESS) {
        e = KeyRow(k, nullptr, &mtime);
        if (e) return e;
        StmtRef st = k.hive->stmt(
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?");
        if (!st) return SqliteError(sqlite3_errcode(k.hive->db()));
        sqlite3_bind_int64(st, 1, k.id);
        int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) return SqliteError(rc);
        subKeys = static_cast<DWORD>(sqlite3_column_int64(st, 0));
        maxSub = static_cast<DWORD>(sqlite3_column_int64(st, 1));
        st = k.hive->stmt(
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0)"
            " FROM vals WHERE key = ?");
        if (!st) return SqliteError(sqlite3_errcode(k.hive->db()));
        sqlite3_bind_int64(st, 1, k.id);
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) return SqliteError(rc);
        values = static_cast<DWORD>(sqlite3_column_int64(st, 0));
        maxName = static_cast<DWORD>(sqlite3_column_int64(st, 1));
        maxData = static_cast<DWORD>(sqlite3_column_int64(st, 2));
    } else if (e != ERROR_FILE_NOT_FOUND) {
        return e;
    }
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    PutFileTime(lpftLastWriteTime, mtime);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    // A null name means the unnamed value.
    std::string_view name = lpValueName ? lpValueName : "";
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = ResolveReady(hKey, KEY_SET_VALUE, k);
    if (e) return e;   // no hive: no value either
    return ShrinkTxn(*k.hive, [&]() -> LONG {
        LONG w = WritableKey(k);
        if (w) return w;
        w = Run(*k.hive, "DELETE FROM vals WHERE key = ? AND fold = ?", {k.id, Param::Text(Fold(name))});
        if (w) return w;
        // Nothing removed means there is no such value. The key's write time changes only when a
        // value was removed.
        if (sqlite3_changes(k.hive->db()) == 0) return ERROR_FILE_NOT_FOUND;
        return Touch(*k.hive, k.id);
    });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    // An empty path deletes the handle's own key, which needs the DELETE right; a root is never
    // deleted this way.
    if (parts.empty() && (IsRoot(hKey) || !(k.access & DELETE))) return ERROR_ACCESS_DENIED;
    e = ReadReady(k);
    if (e) return e;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    // A private key reached at its anchor is deleted through DeletePrivateKey, given the machine
    // hive and the id of the key the anchor stands for.
    if (int64_t publicId = AnchorOwner(*at.hive, at.id)) return DeletePrivateKey(MachineHiveOf(*at.hive), publicId, at);
    return ShrinkTxn(*at.hive, [&]() -> LONG {
        // Walked again inside the transaction, since another process may have changed the path
        // after the walk above.
        LONG w = Walk(k, parts, at);
        if (w) return w;
        Hive& h = *at.hive;
        const int64_t id = at.id;
        int64_t parent = 0;
        bool ro = false, subkeys = false;
        w = KeyRow(h, id, &ro, nullptr, &parent);
        if (w) return w;
        // Roots (parent 0) and read-only keys stay. A key is removed only when it has no subkeys
        // and its parent is writable. Its values go first, then its row, and the parent's write
        // time is updated.
        if (parent == 0 || ro) return ERROR_ACCESS_DENIED;
        w = WritableKey(h, parent);
        if (!w) w = HasSubkeys(h, id, subkeys);
        if (w) return w;
        if (subkeys) return ERROR_ACCESS_DENIED;
        w = Run(h, "DELETE FROM vals WHERE key = ?", {id});
        if (!w) w = Run(h, "DELETE FROM keys WHERE id = ?", {id});
        return w ? w : Touch(h, parent);
    });
}

LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    // The caller receives its own handle, not a new one, once Resolve accepts it.
    if (!lpSubKey || !*lpSubKey) {
        // The short form hands back the caller's own handle.
        std::lock_guard lock(g_lock);
        KeyRef k;
        LONG e = Resolve(hKey, k);
        *phkResult = e ? nullptr : hKey;
        return e;
    }
    return RegOpenKeyExA(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    if (!lpSubKey || !*lpSubKey) return RegOpenKeyA(hKey, lpSubKey, phkResult);
    return RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, nullptr,
                           phkResult, nullptr);
}

LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD) {
    if (dwType != REG_SZ || !lpData) return ERROR_INVALID_PARAMETER;
    const BYTE* data = reinterpret_cast<const BYTE*>(lpData);
    // The size includes the end zero, so "abc" is stored as 4 bytes. The last parameter is
    // ignored.
    const DWORD size = static_cast<DWORD>(std::strlen(lpData) + 1);
    // With a subkey name, the unnamed value goes to that subkey through SetValueCreatingKey.
    if (lpSubKey && *lpSubKey) return qvregistry::SetValueCreatingKey(hKey, lpSubKey, "", REG_SZ, data, size);
    return RegSetValueExA(hKey, nullptr, 0, REG_SZ, data, size);
}

LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    HKEY sub = hKey;
    if (lpSubKey && *lpSubKey) {
        // The subkey is opened with query rights only and is closed again before returning.
        LONG e = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_QUERY_VALUE, &sub);
        if (e) return e;
    }
    DWORD type = 0;
    // A DWORD copy of the LONG size lets this call use RegQueryValueExA's DWORD size protocol.
    DWORD cb = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
    LONG e = RegQueryValueExA(sub, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(lpData), lpcbData ? &cb : nullptr);
    if (e == ERROR_FILE_NOT_FOUND) {
        // A key without an unnamed value reads as the empty text.
        e = ERROR_SUCCESS;
        if (lpData) {
            // Example: a missing unnamed value with a zero-size buffer gives ERROR_MORE_DATA and a
            // size of 1.
            if (cb < 1) e = ERROR_MORE_DATA;
            else lpData[0] = '\0';
        }
        cb = 1;
    } else if (e == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) {
        e = ERROR_INVALID_DATA;
    }
    if (lpcbData && (e == ERROR_SUCCESS || e == ERROR_MORE_DATA)) *lpcbData = static_cast<LONG>(cb);
    if (sub != hKey) RegCloseKey(sub);
    return e;
}

LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    // cchName is this call's own copy, so the name length is not passed back, and class and write
    // time are not asked for.
    return RegEnumKeyExA(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LONG RegFlushKey(HKEY hKey) {
    // Commits are already in the hive's log; this makes them durable on disk.
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = Resolve(hKey, k);
    if (e) return e;
    e = ReadReady(k);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    // A hive that is not writable skips the checkpoint, and the call succeeds.
    if (e || !k.hive->writable()) return e;
    // A FULL checkpoint copies the write-ahead log into the database file.
    return Exec(*k.hive, "PRAGMA wal_checkpoint(FULL)");
}

LONG QvRegGetHiveFile(HKEY hKey, LPSTR lpPath, LPDWORD lpcchPath) {
    if (!lpPath || !lpcchPath) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = Resolve(hKey, k);
    if (e) return e;
    // A handle opened before its key was made private names the file the
    // key now lives in.
    e = ReadReady(k);
    // A missing file, or a private database this process may not use, still reports a path. That
    // path belongs to the hive the handle rests on, which stays unchanged when entering the
    // private database fails.
    if (e && e != ERROR_FILE_NOT_FOUND && e != ERROR_ACCESS_DENIED) return e;
    return GiveName(k.hive->path(), lpPath, lpcchPath);
}
