// Moving a subtree between the machine hive and its private database, and
// deleting a private key.
#include "keys.h"

namespace qvreg_internal {

namespace {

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

}  // namespace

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
    LONG e = OpenHive(*priv, false);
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
    return ShrinkTxn(priv, [&]() -> LONG {
        bool ro = false;
        LONG w = KeyRow(priv, anchor.id, &ro);
        if (w) return w;
        if (ro) return ERROR_ACCESS_DENIED;
        bool subkeys = false;
        w = HasSubkeys(priv, anchor.id, subkeys);
        if (w) return w;
        if (subkeys) return ERROR_ACCESS_DENIED;
        w = ShrinkTxn(*pub, [&]() -> LONG {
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

}  // namespace qvreg_internal
