// The private-key overlay: a key of the machine hive marked private lives
// in the private database beside it, under an anchor row named after the
// key. Walking a path crosses into that database at such a key.
#include "keys.h"

namespace qvreg_internal {

// Whether a key of the machine hive is marked private. A hive made before
// the mark existed has no table for it: nothing in it is private.
LONG IsMarkedPrivate(Hive& h, int64_t id, bool& marked) {
    marked = false;
    if (h.kind() != HiveKind::Machine) return ERROR_SUCCESS;
    StmtRef st = h.stmt("SELECT 1 FROM private_keys WHERE key = ?");
    if (!st) return sqlite3_errcode(h.db()) == SQLITE_ERROR ? ERROR_SUCCESS : SqliteError(sqlite3_errcode(h.db()));
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    marked = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : SqliteError(rc);
}

// The private database's row that stands for a private key of the machine
// hive: a row without parent, named after the key's id.
std::string AnchorFold(int64_t publicId) { return "pub:" + std::to_string(publicId); }

LONG FindAnchor(Hive& priv, int64_t publicId, int64_t& anchor) {
    LONG e = FindChild(priv, 0, AnchorFold(publicId), anchor);
    if (e == ERROR_SUCCESS && !anchor) e = ERROR_REGISTRY_CORRUPT;
    return e;
}

// The id of the machine hive's key that an anchor row stands for, or 0.
int64_t AnchorOwner(Hive& h, int64_t id) {
    if (h.kind() != HiveKind::Private) return 0;
    StmtRef st = h.stmt("SELECT fold FROM keys WHERE id = ? AND parent = 0");
    if (!st) return 0;
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_step(st) != SQLITE_ROW) return 0;
    std::string fold = ColumnText(st, 0);
    return fold.compare(0, 4, "pub:") == 0 ? std::stoll(fold.substr(4)) : 0;
}

// Where a private key of the machine hive lives: its anchor in the private
// database. A process that may not use that database gets
// ERROR_ACCESS_DENIED.
LONG EnterPrivate(KeyRef& k, int64_t publicId) {
    std::shared_ptr<Hive> priv = PrivateHiveOf(*k.hive);
    LONG e = OpenHive(*priv, false);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
    if (e) return e;
    int64_t anchor = 0;
    e = FindAnchor(*priv, publicId, anchor);
    if (e) return e;
    k.hive = priv;
    k.id = anchor;
    k.generation = priv->generation();
    return ERROR_SUCCESS;
}

namespace {

// A handle onto a key that was made private since it was opened reads and
// writes the key where it now lives.
LONG FollowPrivate(KeyRef& k) {
    bool marked = false;
    LONG e = IsMarkedPrivate(*k.hive, k.id, marked);
    if (e || !marked) return e;
    return EnterPrivate(k, k.id);
}

}  // namespace

// The hive ready for reading. ERROR_FILE_NOT_FOUND means no hive file yet:
// every root is empty.
LONG ReadReady(KeyRef& k) {
    LONG e = OpenHive(*k.hive, false);
    return e ? e : FollowPrivate(k);
}

// The key behind a handle that holds `access`, its hive ready for reading
// (ERROR_FILE_NOT_FOUND: no hive file yet).
LONG ResolveReady(HKEY h, REGSAM access, KeyRef& k) {
    AssertLocked();
    LONG e = Resolve(h, k);
    if (e) return e;
    if (!(k.access & access)) return ERROR_ACCESS_DENIED;
    return ReadReady(k);
}

// Follows `parts` down from `from`; ERROR_FILE_NOT_FOUND at the first gap,
// with `at` on the last key found. A private key continues in the private
// database.
LONG Walk(const KeyRef& from, const std::vector<std::string_view>& parts, KeyRef& at, size_t* found) {
    at = from;
    if (found) *found = 0;
    LONG e = KeyRow(at);
    if (e) return e;
    for (size_t i = 0; i < parts.size(); ++i) {
        int64_t child = 0;
        e = FindChild(*at.hive, at.id, parts[i], child);
        if (e) return e;
        if (!child) return ERROR_FILE_NOT_FOUND;
        bool marked = false;
        e = IsMarkedPrivate(*at.hive, child, marked);
        if (e) return e;
        if (marked) {
            e = EnterPrivate(at, child);
            if (e) return e;
        } else {
            at.id = child;
        }
        ++at.depth;
        if (found) *found = i + 1;
    }
    return ERROR_SUCCESS;
}

}  // namespace qvreg_internal
