// The registry calls on SQLite hives. One process-wide lock guards the
// handle table and the connections; every change is one IMMEDIATE
// transaction, so other processes see it whole or not at all. A thread may
// also open a transaction of its own on one hive (a connection of its own),
// which then carries all of that thread's calls on the hive.
#include "hive.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace qvreg_internal;

namespace {

struct KeyRef {
    std::shared_ptr<Hive> hive;
    int64_t id = 0;
    REGSAM access = 0;
    uint64_t generation = 0;   // of the hive file the key was found in
    // Where the last enumeration through this handle stood, so that index
    // i + 1 continues from row i instead of counting from the start.
    int64_t keyCursorIndex = -1, keyCursorRow = 0;
    int64_t valCursorIndex = -1, valCursorRow = 0;
};

std::mutex g_lock;
// Signalled when a thread's write transaction ends.
std::condition_variable g_writerDone;
constexpr auto kWriterWait = std::chrono::seconds(10);
std::map<std::string, std::shared_ptr<Hive>>* g_hives = new std::map<std::string, std::shared_ptr<Hive>>;
std::unordered_map<uintptr_t, KeyRef>* g_handles = new std::unordered_map<uintptr_t, KeyRef>;
uintptr_t g_nextHandle = 0x100;

constexpr REGSAM kAllAccess = KEY_ALL_ACCESS;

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

std::shared_ptr<Hive> HiveAt(const std::string& path, HiveKind kind) {
    auto it = g_hives->find(path);
    if (it != g_hives->end()) return it->second;
    auto h = std::make_shared<Hive>(path, kind);
    (*g_hives)[path] = h;
    return h;
}

std::shared_ptr<Hive> CurrentHive(HiveKind kind) { return HiveAt(HivePath(kind), kind); }

// The private database beside a machine hive, and the hive beside it.
std::shared_ptr<Hive> PrivateHiveOf(const Hive& machine) {
    return HiveAt(PrivateHivePath(machine.path()), HiveKind::Private);
}

std::shared_ptr<Hive> MachineHiveOf(const Hive& priv) {
    return HiveAt(MachineHivePath(priv.path()), HiveKind::Machine);
}

// The handle table's own entry (none for the roots).
KeyRef* LiveRef(HKEY h) {
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
    return it == g_handles->end() ? nullptr : &it->second;
}

bool IsRoot(HKEY h) {
    return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT;
}

LONG Resolve(HKEY h, KeyRef& out) {
    if (h == HKEY_LOCAL_MACHINE) { out = {CurrentHive(HiveKind::Machine), kRootMachine, kAllAccess}; return ERROR_SUCCESS; }
    if (h == HKEY_CLASSES_ROOT) { out = {CurrentHive(HiveKind::Machine), kRootClasses, kAllAccess}; return ERROR_SUCCESS; }
    if (h == HKEY_CURRENT_USER) { out = {CurrentHive(HiveKind::User), kRootUser, kAllAccess}; return ERROR_SUCCESS; }
    auto it = g_handles->find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles->end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyRef& k) {
    uintptr_t v = g_nextHandle;
    g_nextHandle += 4;
    if (g_nextHandle >= 0x80000000u) g_nextHandle = 0x100;
    KeyRef entry = k;
    entry.generation = k.hive->generation();
    (*g_handles)[v] = entry;
    return reinterpret_cast<HKEY>(v);
}

// Splits a subkey path. Trailing backslashes are allowed, a leading or
// doubled one is not.
LONG SplitPath(LPCSTR sub, std::vector<std::string_view>& parts) {
    parts.clear();
    if (!sub) return ERROR_SUCCESS;
    std::string_view s(sub);
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    if (s.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    while (true) {
        size_t bs = s.find('\\', start);
        std::string_view part = s.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > QV_REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (bs == std::string_view::npos) break;
        start = bs + 1;
    }
    return ERROR_SUCCESS;
}

// The key behind a handle and the parts of a subkey path below it.
LONG ResolvePath(HKEY h, LPCSTR sub, KeyRef& k, std::vector<std::string_view>& parts) {
    LONG e = Resolve(h, k);
    return e ? e : SplitPath(sub, parts);
}

void BindText(sqlite3_stmt* st, int i, std::string_view s) {
    sqlite3_bind_text(st, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// One parameter of a statement: a number, a text, or a value's data.
struct Param {
    Param(int64_t n) : number(n) {}
    static Param Text(std::string_view s) { return Param(s, false); }
    static Param Blob(std::string_view s) { return Param(s, true); }

    void bind(sqlite3_stmt* st, int i) const {
        if (!bytes) {
            sqlite3_bind_int64(st, i, number);
        } else if (blob) {
            // Empty data is a zero-length blob, never NULL.
            sqlite3_bind_blob(st, i, bytes->data() ? bytes->data() : "", static_cast<int>(bytes->size()),
                              SQLITE_TRANSIENT);
        } else {
            BindText(st, i, *bytes);
        }
    }

private:
    Param(std::string_view s, bool isBlob) : bytes(s), blob(isBlob) {}
    int64_t number = 0;
    std::optional<std::string_view> bytes;
    bool blob = false;
};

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
LONG KeyRow(Hive& h, int64_t id, bool* readOnly = nullptr, int64_t* mtime = nullptr, int64_t* parent = nullptr) {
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
LONG KeyRow(const KeyRef& k, bool* readOnly = nullptr, int64_t* mtime = nullptr) {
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
    LONG e = priv->ensureOpen(false);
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

// A handle onto a key that was made private since it was opened reads and
// writes the key where it now lives.
LONG FollowPrivate(KeyRef& k) {
    bool marked = false;
    LONG e = IsMarkedPrivate(*k.hive, k.id, marked);
    if (e || !marked) return e;
    return EnterPrivate(k, k.id);
}

// The hive ready for reading. ERROR_FILE_NOT_FOUND means no hive file yet:
// every root is empty.
LONG ReadReady(KeyRef& k) {
    LONG e = k.hive->ensureOpen(false);
    return e ? e : FollowPrivate(k);
}

// The key behind a handle that holds `access`, its hive ready for reading
// (ERROR_FILE_NOT_FOUND: no hive file yet). Caller holds g_lock.
LONG ResolveReady(HKEY h, REGSAM access, KeyRef& k) {
    LONG e = Resolve(h, k);
    if (e) return e;
    if (!(k.access & access)) return ERROR_ACCESS_DENIED;
    return ReadReady(k);
}

// Follows `parts` down from `from`; ERROR_FILE_NOT_FOUND at the first gap,
// with `at` on the last key found. A private key continues in the private
// database.
LONG Walk(const KeyRef& from, const std::vector<std::string_view>& parts, KeyRef& at, size_t* found = nullptr) {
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
        if (found) *found = i + 1;
    }
    return ERROR_SUCCESS;
}

LONG Exec(Hive& h, const char* sql) {
    return SqliteError(sqlite3_exec(h.db(), sql, nullptr, nullptr, nullptr));
}

// Inside the calling thread's own transaction a change is a savepoint, so
// that a refused call leaves the transaction as it was.
template <class F>
LONG NestedWrite(Hive& h, F&& body) {
    LONG e = Exec(h, "SAVEPOINT qvcall");
    if (e) return e;
    LONG r = body();
    if (r != ERROR_SUCCESS) Exec(h, "ROLLBACK TO qvcall");
    Exec(h, "RELEASE qvcall");
    return r;
}

// Another thread of this process holding a write transaction has the
// hive's write lock: wait for its end without the registry's lock, so that
// it can go on. Caller holds g_lock.
LONG AwaitOtherWriters(Hive& h) {
    std::unique_lock<std::mutex> held(g_lock, std::adopt_lock);
    bool free = g_writerDone.wait_for(held, kWriterWait, [&] { return !h.otherThreadWrites(); });
    held.release();
    return free ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// Runs `body` as one write transaction of the hive, creating the hive file
// first when needed. Caller holds g_lock.
template <class F>
LONG WriteTxn(Hive& h, F&& body) {
    LONG e = h.ensureOpen(true);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
    if (!h.writable()) return ERROR_ACCESS_DENIED;
    if (h.threadTransaction()) return NestedWrite(h, body);
    e = AwaitOtherWriters(h);
    if (e) return e;
    // The hive may have been reopened meanwhile.
    e = h.ensureOpen(true);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
    e = Exec(h, "BEGIN IMMEDIATE");
    if (e) return e;
    LONG r = body();
    if (r == ERROR_SUCCESS) {
        r = Exec(h, "COMMIT");
        if (r != ERROR_SUCCESS) Exec(h, "ROLLBACK");
    } else {
        Exec(h, "ROLLBACK");
    }
    return r;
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

struct CopiedValue {
    std::string name, fold;
    int64_t type = 0;
    std::string data;
};

struct CopiedKey {
    int64_t id = 0;
    std::string name, fold;
    int readOnly = 0;
    int64_t mtime = 0;
};

// Copies the values and the subtree of `srcId` onto the existing key
// `dstId`. A private key met on the way is copied from its private
// database; its anchor is added to `anchors`.
LONG CopyContents(Hive& src, int64_t srcId, Hive& dst, int64_t dstId, std::vector<int64_t>& anchors) {
    std::vector<CopiedValue> values;
    std::vector<CopiedKey> children;
    {
        StmtRef st = src.stmt("SELECT name, fold, type, data FROM vals WHERE key = ? ORDER BY id");
        if (!st) return SqliteError(sqlite3_errcode(src.db()));
        sqlite3_bind_int64(st, 1, srcId);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            values.push_back({ColumnText(st, 0), ColumnText(st, 1), sqlite3_column_int64(st, 2), ColumnText(st, 3)});
        if (rc != SQLITE_DONE) return SqliteError(rc);
        st = src.stmt("SELECT id, name, fold, readonly, mtime FROM keys WHERE parent = ? ORDER BY id");
        if (!st) return SqliteError(sqlite3_errcode(src.db()));
        sqlite3_bind_int64(st, 1, srcId);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            children.push_back({sqlite3_column_int64(st, 0), ColumnText(st, 1), ColumnText(st, 2),
                                sqlite3_column_int(st, 3), sqlite3_column_int64(st, 4)});
        if (rc != SQLITE_DONE) return SqliteError(rc);
    }
    for (const CopiedValue& v : values) {
        LONG e = Run(dst, "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)",
                     {dstId, Param::Text(v.name), Param::Text(v.fold), v.type, Param::Blob(v.data)});
        if (e) return e;
    }
    for (CopiedKey& c : children) {
        KeyRef from{src.kind() == HiveKind::Machine ? HiveAt(src.path(), HiveKind::Machine) : nullptr, c.id};
        Hive* fromHive = &src;
        bool marked = false;
        LONG e = IsMarkedPrivate(src, c.id, marked);
        if (e) return e;
        if (marked) {
            e = EnterPrivate(from, c.id);
            if (e) return e;
            bool ro = false;
            e = KeyRow(*from.hive, from.id, &ro);
            if (e) return e;
            c.readOnly = ro;
            fromHive = from.hive.get();
            anchors.push_back(from.id);
        }
        e = Run(dst, "INSERT INTO keys(parent, name, fold, readonly, mtime) VALUES(?, ?, ?, ?, ?)",
                {dstId, Param::Text(c.name), Param::Text(c.fold), c.readOnly, c.mtime});
        if (e) return e;
        int64_t copy = sqlite3_last_insert_rowid(dst.db());
        e = CopyContents(*fromHive, marked ? from.id : c.id, dst, copy, anchors);
        if (e) return e;
    }
    return ERROR_SUCCESS;
}

// Best effort: the rows of the private database no key refers to any more.
void DropAnchors(Hive& priv, const std::vector<int64_t>& anchors) {
    if (anchors.empty()) return;
    WriteTxn(priv, [&]() -> LONG {
        for (int64_t a : anchors) {
            LONG e = DeleteSubtree(priv, a, false);
            if (e) return e;
        }
        return ERROR_SUCCESS;
    });
}

// A machine hive's write-ahead log keeps old page images after a commit;
// emptying it leaves moved data nowhere in the files others may read.
void EmptyLog(Hive& pub) {
    if (!pub.threadTransaction()) Exec(pub, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// Moves the values and subkeys of machine-hive key `id` into a new anchor
// of the private database and marks the key. The anchor commits first: a
// process killed before the machine hive commits leaves the key public
// and whole, with an unreferenced anchor that the next move replaces.
LONG MovePrivate(Hive& pub, int64_t id) {
    std::shared_ptr<Hive> priv = PrivateHiveOf(pub);
    std::vector<int64_t> nested;
    bool moved = false;
    LONG e = WriteTxn(pub, [&]() -> LONG {
        bool ro = false, marked = false;
        LONG w = KeyRow(pub, id, &ro);
        if (!w) w = IsMarkedPrivate(pub, id, marked);
        if (w || marked) return w;
        nested.clear();
        w = WriteTxn(*priv, [&]() -> LONG {
            int64_t stale = 0;
            LONG p = FindChild(*priv, 0, AnchorFold(id), stale);
            if (!p && stale) p = DeleteSubtree(*priv, stale, false);
            if (p) return p;
            p = Run(*priv, "INSERT INTO keys(parent, name, fold, readonly, mtime) VALUES(0, '', ?, ?, ?)",
                    {Param::Text(AnchorFold(id)), ro ? 1 : 0, NowFileTime()});
            if (p) return p;
            int64_t anchor = sqlite3_last_insert_rowid(priv->db());
            return CopyContents(pub, id, *priv, anchor, nested);
        });
        if (w) return w;
        w = DeleteSubtree(pub, id, true);
        if (!w) w = Run(pub, "INSERT INTO private_keys(key) VALUES(?)", {id});
        if (w) return w;
        moved = true;
        return Touch(pub, id);
    });
    if (e || !moved) return e;
    if (!pub.threadTransaction()) DropAnchors(*priv, nested);
    EmptyLog(pub);
    return ERROR_SUCCESS;
}

// Moves a private key back into the machine hive. The private database's
// write lock is held throughout, so that no change to the key is lost;
// the machine hive commits first and the anchor goes after it.
LONG MovePublic(Hive& pub, int64_t id) {
    std::shared_ptr<Hive> priv = PrivateHiveOf(pub);
    LONG e = priv->ensureOpen(false);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
    bool inTxn = pub.threadTransaction() != nullptr;
    return WriteTxn(*priv, [&]() -> LONG {
        int64_t anchor = 0;
        LONG w = WriteTxn(pub, [&]() -> LONG {
            bool marked = false;
            LONG p = IsMarkedPrivate(pub, id, marked);
            if (p || !marked) return p;
            p = FindAnchor(*priv, id, anchor);
            bool ro = false;
            if (!p) p = KeyRow(*priv, anchor, &ro);
            std::vector<int64_t> none;
            if (!p) p = CopyContents(*priv, anchor, pub, id, none);
            if (!p) p = Run(pub, "UPDATE keys SET readonly = ? WHERE id = ?", {ro ? 1 : 0, id});
            if (!p) p = Run(pub, "DELETE FROM private_keys WHERE key = ?", {id});
            return p ? p : Touch(pub, id);
        });
        // Inside the thread's transaction the machine hive may still roll
        // back: the anchor stays until the next move replaces it.
        if (w || !anchor || inTxn) return w;
        return DeleteSubtree(*priv, anchor, false);
    });
}

// Deletes a private key that has no subkeys: its row and mark in the
// machine hive, then its anchor.
LONG DeletePrivateKey(const std::shared_ptr<Hive>& pub, int64_t id, const KeyRef& anchor) {
    Hive& priv = *anchor.hive;
    bool inTxn = pub->threadTransaction() != nullptr;
    return WriteTxn(priv, [&]() -> LONG {
        bool ro = false;
        LONG w = KeyRow(priv, anchor.id, &ro);
        if (w) return w;
        if (ro) return ERROR_ACCESS_DENIED;
        bool subkeys = false;
        w = HasSubkeys(priv, anchor.id, subkeys);
        if (w) return w;
        if (subkeys) return ERROR_ACCESS_DENIED;
        w = WriteTxn(*pub, [&]() -> LONG {
            int64_t parent = 0;
            LONG p = KeyRow(*pub, id, nullptr, nullptr, &parent);
            if (!p) p = WritableKey(*pub, parent);
            if (!p) p = DeleteSubtree(*pub, id, false);
            return p ? p : Touch(*pub, parent);
        });
        if (w || inTxn) return w;
        return DeleteSubtree(priv, anchor.id, false);
    });
}

// Keys of the machine hive that hold credentials (the SNMP service's
// communities and trap destinations) and are private from their first
// write on.
const char* const kPrivateByDefault[] = {
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities",
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration",
};

// Marks those of them that exist and are public; the first failure is the
// answer. `moved` tells whether any key moved.
LONG MarkDefaultPrivate(Hive& pub, bool& moved) {
    moved = false;
    KeyRef root{HiveAt(pub.path(), HiveKind::Machine), kRootMachine, kAllAccess};
    root.generation = root.hive->generation();
    for (const char* path : kPrivateByDefault) {
        std::vector<std::string_view> parts;
        SplitPath(path, parts);
        KeyRef at;
        LONG e = Walk(root, parts, at);
        if (e == ERROR_FILE_NOT_FOUND) continue;
        if (e) return e;
        if (at.hive->kind() != HiveKind::Machine) continue;   // private already
        e = MovePrivate(pub, at.id);
        if (e) return e;
        moved = true;
    }
    return ERROR_SUCCESS;
}

REGSAM Normalise(REGSAM sam) {
    if (sam & MAXIMUM_ALLOWED) sam |= kAllAccess;
    return sam;
}

// Reads one value row; ERROR_FILE_NOT_FOUND when the key has none by that name.
LONG FetchValue(Hive& h, int64_t key, std::string_view name, DWORD& type, std::string& data) {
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
    if (name.size() + 1 > *cch) {
        *cch = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '\0';
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG OpenKeyLocked(HKEY hKey, LPCSTR lpSubKey, REGSAM sam, PHKEY out) {
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    e = ReadReady(k);
    if (e == ERROR_FILE_NOT_FOUND) {
        if (!parts.empty() || !IsRoot(hKey)) return ERROR_FILE_NOT_FOUND;
        *out = NewHandle({k.hive, k.id, Normalise(sam)});
        return ERROR_SUCCESS;
    }
    if (e) return e;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    *out = NewHandle({at.hive, at.id, Normalise(sam)});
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
            *phkResult = NewHandle({at.hive, at.id, sam});
            if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        if (e != ERROR_FILE_NOT_FOUND) return e;
        target = at.hive;
    } else if (e != ERROR_FILE_NOT_FOUND) {
        return e;
    } else if (parts.empty()) {
        *phkResult = NewHandle({k.hive, k.id, sam});
        if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    }
    if (!(k.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;

    KeyRef at;
    bool created = false;
    e = WriteTxn(*target, [&]() -> LONG {
        size_t found = 0;
        LONG w = Walk(k, parts, at, &found);
        if (w == ERROR_SUCCESS) return ERROR_SUCCESS;   // made meanwhile by another process
        if (w != ERROR_FILE_NOT_FOUND) return w;
        if (at.hive != target) return ERROR_REGISTRY_IO_FAILED;   // made private meanwhile
        int64_t now = NowFileTime();
        for (size_t i = found; i < parts.size(); ++i) {
            w = WritableKey(*target, at.id);
            if (w) return w;
            w = Run(*target, "INSERT INTO keys(parent, name, fold, mtime) VALUES(?, ?, ?, ?)",
                    {at.id, Param::Text(parts[i]), Param::Text(Fold(parts[i])), now});
            if (!w) w = Touch(*target, at.id);
            if (w) return w;
            at.id = sqlite3_last_insert_rowid(target->db());
        }
        created = true;
        return ERROR_SUCCESS;
    });
    if (e) return e;
    if (created && target->kind() == HiveKind::Machine) {
        bool moved = false;
        e = MarkDefaultPrivate(*target, moved);
        // The new key may have moved into the private database.
        if (!e && moved) e = Walk(k, parts, at);
        if (e) return e;
    }
    *phkResult = NewHandle({at.hive, at.id, sam});
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    if (IsRoot(hKey)) return ERROR_SUCCESS;
    std::lock_guard lock(g_lock);
    return g_handles->erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = ResolveReady(hKey, KEY_QUERY_VALUE, k);
    if (e) return e;
    e = KeyRow(k);
    if (e) return e;
    DWORD type = 0;
    std::string data;
    e = FetchValue(*k.hive, k.id, lpValueName ? lpValueName : "", type, data);
    if (e) return e;
    if (lpType) *lpType = type;
    return GiveData(data, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if ((!lpData && cbData) || cbData > 0x7fffffffu) return ERROR_INVALID_PARAMETER;
    std::string_view name = lpValueName ? lpValueName : "";
    if (name.size() > QV_REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = ResolveReady(hKey, KEY_SET_VALUE, k);
    if (e && e != ERROR_FILE_NOT_FOUND) return e;
    return WriteTxn(*k.hive, [&]() -> LONG {
        LONG w = WritableKey(k);
        if (w) return w;
        const std::string_view data(reinterpret_cast<const char*>(lpData), cbData);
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
// continues from the handle's cursor at row i. Caller holds g_lock.
LONG StepToItem(HKEY hKey, DWORD index, const EnumKind& kind, KeyRef& k, StmtRef& st) {
    LONG e = ResolveReady(hKey, kind.access, k);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_NO_MORE_ITEMS;
    if (e) return e;
    e = KeyRow(k);
    if (e) return e;
    KeyRef* live = LiveRef(hKey);
    bool next = live && live->*kind.cursorIndex >= 0 &&
                static_cast<int64_t>(index) == live->*kind.cursorIndex + 1;
    st = k.hive->stmt(next ? kind.afterSql : kind.offsetSql);
    if (!st) return SqliteError(sqlite3_errcode(k.hive->db()));
    sqlite3_bind_int64(st, 1, k.id);
    sqlite3_bind_int64(st, 2, next ? live->*kind.cursorRow : static_cast<int64_t>(index));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return SqliteError(rc);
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
    std::string_view name = lpValueName ? lpValueName : "";
    std::lock_guard lock(g_lock);
    KeyRef k;
    LONG e = ResolveReady(hKey, KEY_SET_VALUE, k);
    if (e) return e;   // no hive: no value either
    return WriteTxn(*k.hive, [&]() -> LONG {
        LONG w = WritableKey(k);
        if (w) return w;
        w = Run(*k.hive, "DELETE FROM vals WHERE key = ? AND fold = ?", {k.id, Param::Text(Fold(name))});
        if (w) return w;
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
    if (parts.empty() && (IsRoot(hKey) || !(k.access & DELETE))) return ERROR_ACCESS_DENIED;
    e = ReadReady(k);
    if (e) return e;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    if (int64_t publicId = AnchorOwner(*at.hive, at.id)) return DeletePrivateKey(MachineHiveOf(*at.hive), publicId, at);
    return WriteTxn(*at.hive, [&]() -> LONG {
        LONG w = Walk(k, parts, at);
        if (w) return w;
        Hive& h = *at.hive;
        const int64_t id = at.id;
        int64_t parent = 0;
        bool ro = false, subkeys = false;
        w = KeyRow(h, id, &ro, nullptr, &parent);
        if (w) return w;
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
    HKEY sub = hKey;
    if (lpSubKey && *lpSubKey) {
        LONG e = RegCreateKeyExA(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                 &sub, nullptr);
        if (e) return e;
    }
    LONG e = RegSetValueExA(sub, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpData),
                            static_cast<DWORD>(std::strlen(lpData) + 1));
    if (sub != hKey) RegCloseKey(sub);
    return e;
}

LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    HKEY sub = hKey;
    if (lpSubKey && *lpSubKey) {
        LONG e = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_QUERY_VALUE, &sub);
        if (e) return e;
    }
    DWORD type = 0;
    DWORD cb = lpcbData ? static_cast<DWORD>(*lpcbData) : 0;
    LONG e = RegQueryValueExA(sub, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(lpData), lpcbData ? &cb : nullptr);
    if (e == ERROR_FILE_NOT_FOUND) {
        // A key without an unnamed value reads as the empty text.
        e = ERROR_SUCCESS;
        if (lpData) {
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
    if (e || !k.hive->writable()) return e;
    return Exec(*k.hive, "PRAGMA wal_checkpoint(FULL)");
}

LONG QvRegSetKeyReadOnly(HKEY hKey, LPCSTR lpSubKey, BOOL readOnly) {
    std::lock_guard lock(g_lock);
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, lpSubKey, k, parts);
    if (e) return e;
    e = ReadReady(k);
    if (e) return e;
    if (parts.empty() && IsRoot(hKey)) return ERROR_INVALID_PARAMETER;
    KeyRef at;
    e = Walk(k, parts, at);
    if (e) return e;
    // A private key's mark lives on its row in the private database.
    bool anchor = AnchorOwner(*at.hive, at.id) != 0;
    return WriteTxn(*at.hive, [&]() -> LONG {
        LONG w = KeyRow(*at.hive, at.id);
        if (w) return w;
        w = Run(*at.hive,
                anchor ? "UPDATE keys SET readonly = ? WHERE id = ?"
                       : "UPDATE keys SET readonly = ? WHERE id = ? AND parent <> 0",
                {readOnly ? 1 : 0, at.id});
        if (w) return w;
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
// subtree. Caller holds g_lock.
LONG LocateMark(HKEY hKey, LPCSTR sub, std::shared_ptr<Hive>& pub, int64_t& publicId, bool& inherited) {
    publicId = 0;
    inherited = false;
    KeyRef k;
    std::vector<std::string_view> parts;
    LONG e = ResolvePath(hKey, sub, k, parts);
    if (e) return e;
    if (k.hive->kind() == HiveKind::User) return ERROR_INVALID_PARAMETER;
    if (parts.empty() && IsRoot(hKey)) return ERROR_INVALID_PARAMETER;
    e = k.hive->ensureOpen(false);
    if (e) return e;
    if (k.hive->kind() == HiveKind::Private) {
        // A handle inside the private database.
        e = KeyRow(k);
        if (e) return e;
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
        return Resolve(hKey, k);
    }
    if (e) return e;
    bool marked = inherited;
    if (!marked) e = IsMarkedPrivate(*pub, id, marked);
    if (e) return e;
    *isPrivate = marked ? TRUE : FALSE;
    return ERROR_SUCCESS;
}

namespace {

// The hive of the calling thread's transaction; a transaction left open
// when its thread ends is rolled back.
struct ThreadTransaction {
    std::shared_ptr<Hive> hive;
    ~ThreadTransaction();
};
thread_local ThreadTransaction t_txn;

LONG FinishTransaction(Hive& h, bool commit) {
    std::unique_ptr<Transaction> txn = h.releaseTransaction();
    if (!txn) return ERROR_INVALID_FUNCTION;
    LONG e = ERROR_SUCCESS;
    if (txn->conn.db) {
        e = SqliteError(sqlite3_exec(txn->conn.db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr));
        if (e) sqlite3_exec(txn->conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    txn->conn.close(true);
    if (txn->write) g_writerDone.notify_all();
    return e;
}

ThreadTransaction::~ThreadTransaction() {
    if (!hive) return;
    std::lock_guard lock(g_lock);
    FinishTransaction(*hive, false);
}

}  // namespace

LONG QvRegBeginTransaction(HKEY hKey, BOOL write) {
    std::string path;
    std::shared_ptr<Hive> hive;
    {
        std::lock_guard lock(g_lock);
        if (t_txn.hive) return ERROR_ALREADY_EXISTS;
        KeyRef k;
        LONG e = Resolve(hKey, k);
        if (e) return e;
        e = k.hive->ensureOpen(write != FALSE);
        if (e == ERROR_FILE_NOT_FOUND && !write) {
            // No hive file yet: the snapshot of a hive with empty roots.
            auto txn = std::make_unique<Transaction>();
            k.hive->adoptTransaction(std::move(txn));
            t_txn.hive = k.hive;
            return ERROR_SUCCESS;
        }
        if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
        if (write && !k.hive->writable()) return ERROR_ACCESS_DENIED;
        hive = k.hive;
        path = hive->path();
    }
    // Waiting for the write lock happens without the registry's lock.
    auto txn = std::make_unique<Transaction>();
    LONG e = Hive::StartTransaction(path, write != FALSE, *txn);
    if (e) return e;
    std::lock_guard lock(g_lock);
    hive->adoptTransaction(std::move(txn));
    t_txn.hive = hive;
    return ERROR_SUCCESS;
}

LONG QvRegEndTransaction(HKEY hKey, BOOL commit) {
    std::lock_guard lock(g_lock);
    if (!t_txn.hive) return ERROR_INVALID_FUNCTION;
    KeyRef k;
    LONG e = Resolve(hKey, k);
    if (e) return e;
    if (k.hive != t_txn.hive) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Hive> hive = std::move(t_txn.hive);
    t_txn.hive.reset();
    return FinishTransaction(*hive, commit != FALSE);
}
