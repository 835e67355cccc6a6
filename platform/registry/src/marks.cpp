// The read-only and private marks of a key.
#include "keys.h"

using namespace qvreg_internal;

// Sets or clears the read-only column of the key at `lpSubKey` below `hKey`. The path is resolved
// and the hive readied, which follows a handle whose key has since become private. The walk may
// end inside the private database, and the update runs in one write transaction.
LONG QvRegSetKeyReadOnly(HKEY hKey, LPCSTR lpSubKey, BOOL readOnly) {
    std::lock_guard lock(g_lock);
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    e = ReadReady(k);
    if (e) return e;
    // A bare root cannot be marked; a named subkey of a root can.
    if (parts.empty() && IsRoot(hKey)) return ERROR_INVALID_PARAMETER;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    // A private key's mark lives on its row in the private database.
    bool anchor = AnchorOwner(*at.hive, at.id) != 0;
    return WriteTxn(*at.hive, [&]() -> LONG {
        // Checked again inside the transaction, so a key that another process deleted after the
        // walk gives ERROR_KEY_DELETED rather than a silent no-op.
        LONG w = KeyRow(*at.hive, at.id);
        if (w) return w;
        // Rows with parent 0 are roots or anchors. The `parent <> 0` guard leaves a root
        // unchanged, while an anchor, which stands for a private key, takes the unguarded form.
        w = Run(*at.hive,
                anchor ? "UPDATE keys SET readonly = ? WHERE id = ?"
                       : "UPDATE keys SET readonly = ? WHERE id = ? AND parent <> 0",
                {readOnly ? 1 : 0, at.id});
        if (w) return w;
        // No changed row means the walk ended on a root row, and that is reported as
        // ERROR_INVALID_PARAMETER.
        return sqlite3_changes(at.hive->db()) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    });
}

LONG QvRegIsKeyReadOnly(HKEY hKey, LPCSTR lpSubKey, BOOL* readOnly) {
    if (!readOnly) return ERROR_INVALID_PARAMETER;
    *readOnly = FALSE;
    std::lock_guard lock(g_lock);
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    e = ReadReady(k);
    // Without a hive file every root is empty: a bare root reads as not read-only, and anything
    // below it does not exist.
    if (e == ERROR_FILE_NOT_FOUND) return parts.empty() && IsRoot(hKey) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (e) return e;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    bool ro = false;
    e = KeyRow(*at.hive, at.id, &ro);
    if (e) return e;
    *readOnly = ro ? TRUE : FALSE;
    return ERROR_SUCCESS;
}

namespace {

// The machine-hive key that carries the private mark for `sub` below
// `hKey`: `publicId`, or `inherited` when the key lies inside a private
// subtree.
LONG LocateMark(HKEY hKey, LPCSTR sub, std::shared_ptr<Hive>& pub, int64_t& publicId, bool& inherited) {
    AssertLocked();
    publicId = 0;
    inherited = false;
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, sub, k, parts);
    if (e) return e;
    // Keys of the user hive carry no private mark; QvRegIsKeyPrivate turns this error into FALSE.
    if (k.hive->kind() == HiveKind::User) return ERROR_INVALID_PARAMETER;
    if (parts.empty() && IsRoot(hKey)) return ERROR_INVALID_PARAMETER;
    e = OpenHive(*k.hive, false);
    if (e) return e;
    if (k.hive->kind() == HiveKind::Private) {
        // A handle inside the private database.
        e = KeyRow(k);
        if (e) return e;
        // Only an anchor reached with no further path carries its own mark, held on the
        // machine-hive key it stands for. Anything else inside the private database is private
        // through an ancestor.
        if (parts.empty() && (publicId = AnchorOwner(*k.hive, k.id)) != 0) {
            pub = MachineHiveOf(*k.hive);
            return ERROR_SUCCESS;
        }
        inherited = true;
        return ERROR_SUCCESS;
    }
    pub = k.hive;
    if (parts.empty()) {
        publicId = k.id;
        return KeyRow(k);
    }
    // The last name is looked up on its own. Walking it too would cross into the private database
    // for a marked key and lose the machine-hive id that holds the mark.
    std::string_view last = parts.back();
    parts.pop_back();
    KeyRef parent;
    e = Walk(k, parts, parent);
    if (e) return e;
    if (parent.hive->kind() == HiveKind::Private) {
        int64_t child = 0;
        e = FindChild(*parent.hive, parent.id, last, child);
        if (e) return e;
        if (!child) return ERROR_FILE_NOT_FOUND;
        inherited = true;
        return ERROR_SUCCESS;
    }
    e = FindChild(*pub, parent.id, last, publicId);
    if (e) return e;
    return publicId ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace

LONG QvRegSetKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL isPrivate) {
    std::lock_guard lock(g_lock);
    std::shared_ptr<Hive> pub;
    int64_t id = 0;
    bool inherited = false;
    LONG e = LocateMark(hKey, lpSubKey, pub, id, inherited);
    if (e) return e;
    // A key that is private through an ancestor is already private. Its own mark cannot be
    // cleared, because the mark lies on the ancestor.
    if (inherited) return isPrivate ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    if (id == kRootMachine || id == kRootClasses) return ERROR_INVALID_PARAMETER;
    return isPrivate ? MovePrivate(*pub, id) : MovePublic(*pub, id);
}

LONG QvRegIsKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL* isPrivate) {
    if (!isPrivate) return ERROR_INVALID_PARAMETER;
    *isPrivate = FALSE;
    std::lock_guard lock(g_lock);
    std::shared_ptr<Hive> pub;
    int64_t id = 0;
    bool inherited = false;
    LONG e = LocateMark(hKey, lpSubKey, pub, id, inherited);
    if (e == ERROR_INVALID_PARAMETER) {
        // Roots and keys of the user hive are never private.
        KeyRef k;
        // Resolve's result is the answer: a valid handle gives ERROR_SUCCESS with *isPrivate still
        // FALSE, and a bad handle gives its error.
        return Resolve(hKey, k);
    }
    if (e) return e;
    bool marked = inherited;
    if (!marked) e = IsMarkedPrivate(*pub, id, marked);
    if (e) return e;
    *isPrivate = marked ? TRUE : FALSE;
    return ERROR_SUCCESS;
}
