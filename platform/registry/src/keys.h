// What the registry calls share: the handle table, the key and value rows
// of a hive, the walk through the private-key overlay and the write
// transactions. Everything declared here runs with g_lock held unless it
// says otherwise (REQUIRES(g_lock) states it, and clang checks it).
//
// Threads and what each owns:
// - Callers' threads. The library has no thread of its own: each call runs
//   on its caller's thread and holds g_lock (hive.h) from start to end,
//   but for two waits made without it: for another thread of the process
//   to end its write transaction on the hive (AwaitOtherWriters, signalled
//   by g_writerDone in transaction.cpp), and for a hive's write lock when
//   QvRegBeginTransaction opens its transaction's connection.
// - g_lock guards the handle table and the table of hives (handles.cpp),
//   and each hive's connection, transactions and file facts (Hive).
// - Each thread owns, without a lock, the record of its own transaction
//   (t_txn in transaction.cpp); the transaction's connection lives in its
//   hive, under g_lock, and only that thread uses it. A thread's end rolls
//   back what it left open, taking g_lock.
// - The command-line tool's import of both hives applies the user hive's
//   part on a second thread of its own (a thread holds one transaction);
//   the two threads meet only through promises (regimport.cpp).
// Lock order: g_lock is the library's only lock, and a leaf. Under it a
// call may wait, bounded, for a hive's write lock that another process
// holds, never for one that a thread of this process holds: that wait is
// made first, without g_lock. A write transaction begun on a handle
// inside the private database holds that database's write lock by itself;
// another thread's machine-hive write transaction that then meets a
// private key cannot wait for it under g_lock, which the first thread
// needs to end: its companion (JoinMachineTransaction) is refused at once
// with ERROR_REGISTRY_IO_FAILED.
#pragma once

#include "hive.h"

#include <cassert>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvreg_internal {

struct KeyRef {
    std::shared_ptr<Hive> hive;
    int64_t id = 0;
    REGSAM access = 0;
    uint64_t generation = 0;   // of the hive file the key was found in
    uint32_t depth = 0;        // levels below its root
    // Where the last enumeration through this handle stood, so that index
    // i + 1 continues from row i instead of counting from the start.
    int64_t keyCursorIndex = -1, keyCursorRow = 0;
    int64_t valCursorIndex = -1, valCursorRow = 0;
};

constexpr REGSAM kAllAccess = KEY_ALL_ACCESS;

// Names compare without regard to ASCII case.
std::string Fold(std::string_view s);
int64_t NowFileTime();
void PutFileTime(PFILETIME ft, int64_t t);

// --- Hives and handles (handles.cpp) ---

std::shared_ptr<Hive> HiveAt(const std::string& path, HiveKind kind) REQUIRES(g_lock);
std::shared_ptr<Hive> CurrentHive(HiveKind kind) REQUIRES(g_lock);
std::shared_ptr<Hive> PrivateHiveOf(const Hive& machine) REQUIRES(g_lock);
std::shared_ptr<Hive> MachineHiveOf(const Hive& priv) REQUIRES(g_lock);
KeyRef* LiveRef(HKEY h) REQUIRES(g_lock);
bool IsRoot(HKEY h);
LONG Resolve(HKEY h, KeyRef& out) REQUIRES(g_lock);
HKEY NewHandle(const KeyRef& k) REQUIRES(g_lock);
// Forgets a handle; false when there was none.
bool DropHandle(HKEY h) REQUIRES(g_lock);
LONG SplitPath(LPCSTR sub, std::vector<std::string_view>& parts);
LONG ResolvePath(HKEY h, LPCSTR sub, KeyRef& k, std::vector<std::string_view>& parts) REQUIRES(g_lock);

// --- Rows (rows.cpp) ---

void BindText(sqlite3_stmt* st, int i, std::string_view s);
std::string ColumnText(sqlite3_stmt* st, int i);

// One parameter of a statement: a number, a text, or a value's data.
struct Param {
    Param(int64_t n) : number(n) {}
    static Param Text(std::string_view s) { return Param(s, false); }
    static Param Blob(std::string_view s) { return Param(s, true); }

    void bind(sqlite3_stmt* st, int i) const;

private:
    Param(std::string_view s, bool isBlob) : bytes(s), blob(isBlob) {}
    int64_t number = 0;
    std::optional<std::string_view> bytes;
    bool blob = false;
};

LONG Run(Hive& h, const char* sql, std::initializer_list<Param> params) REQUIRES(g_lock);
LONG Exec(Hive& h, const char* sql) REQUIRES(g_lock);
LONG KeyRow(Hive& h, int64_t id, bool* readOnly = nullptr, int64_t* mtime = nullptr, int64_t* parent = nullptr)
    REQUIRES(g_lock);
LONG KeyRow(const KeyRef& k, bool* readOnly = nullptr, int64_t* mtime = nullptr) REQUIRES(g_lock);
LONG HasSubkeys(Hive& h, int64_t id, bool& has) REQUIRES(g_lock);
LONG FindChild(Hive& h, int64_t parent, std::string_view name, int64_t& id) REQUIRES(g_lock);
LONG Touch(Hive& h, int64_t id) REQUIRES(g_lock);
LONG WritableKey(Hive& h, int64_t id) REQUIRES(g_lock);
LONG WritableKey(const KeyRef& k) REQUIRES(g_lock);
LONG DeleteSubtree(Hive& h, int64_t id, bool keep) REQUIRES(g_lock);

// --- The private-key overlay (overlay.cpp) ---

LONG IsMarkedPrivate(Hive& h, int64_t id, bool& marked) REQUIRES(g_lock);
std::string AnchorFold(int64_t publicId);
LONG FindAnchor(Hive& priv, int64_t publicId, int64_t& anchor) REQUIRES(g_lock);
int64_t AnchorOwner(Hive& h, int64_t id) REQUIRES(g_lock);
LONG EnterPrivate(KeyRef& k, int64_t publicId) REQUIRES(g_lock);
LONG ReadReady(KeyRef& k) REQUIRES(g_lock);
LONG ResolveReady(HKEY h, REGSAM access, KeyRef& k) REQUIRES(g_lock);
LONG Walk(const KeyRef& from, const std::vector<std::string_view>& parts, KeyRef& at, size_t* found = nullptr)
    REQUIRES(g_lock);

// --- Moving subtrees between the machine hive and the private database
// (subtree.cpp) ---

LONG MovePrivate(Hive& pub, int64_t id) REQUIRES(g_lock);
LONG MovePublic(Hive& pub, int64_t id) REQUIRES(g_lock);
LONG DeletePrivateKey(const std::shared_ptr<Hive>& pub, int64_t id, const KeyRef& anchor) REQUIRES(g_lock);
// Makes private the keys that hold credentials from their first write on.
LONG MarkDefaultPrivate(Hive& pub, bool& moved) REQUIRES(g_lock);

// --- Write transactions (transaction.cpp) ---

// Waits, without g_lock, until no other thread of the process holds a
// write transaction on the hive; ERROR_REGISTRY_IO_FAILED when the wait
// expires.
LONG AwaitOtherWriters(Hive& h) REQUIRES(g_lock);

// The hive ready for use (Hive::ensureOpen). For the private database
// while the calling thread holds a transaction on the machine hive, it
// also starts the companion transaction of the same kind there, which
// ends with the machine hive's.
LONG OpenHive(Hive& h, bool create) REQUIRES(g_lock);

// What a write does to the hive's size: a delete may use up the reserve.
enum class Change { Grows, Shrinks };

// Inside the calling thread's own transaction a change is a savepoint, so
// that a refused call leaves the transaction as it was.
template <class F>
LONG NestedWrite(Hive& h, F&& body) REQUIRES(g_lock) {
    assert(h.threadTransaction());
    LONG e = Exec(h, "SAVEPOINT qvcall");
    if (e) return e;
    LONG r = body();
    if (r != ERROR_SUCCESS) Exec(h, "ROLLBACK TO qvcall");
    Exec(h, "RELEASE qvcall");
    return r;
}

// Runs `body` as one write transaction of the hive, creating the hive file
// first when needed.
template <class F>
LONG WriteTxn(Hive& h, F&& body, Change change = Change::Grows) REQUIRES(g_lock) {
    LONG e = OpenHive(h, true);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
    if (!h.writable()) return ERROR_ACCESS_DENIED;
    if (h.threadTransaction()) {
        // No second try inside a transaction: a delete takes the reserve
        // before it when the disk is nearly full.
        if (change == Change::Shrinks && h.diskNearlyFull()) h.releaseReserve();
        if (change == Change::Grows && (e = h.holdReserve()) != ERROR_SUCCESS) return e;
        return NestedWrite(h, body);
    }
    e = AwaitOtherWriters(h);
    if (e) return e;
    // The hive may have been reopened meanwhile.
    e = OpenHive(h, true);
    if (e) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
    if (change == Change::Grows && (e = h.holdReserve()) != ERROR_SUCCESS) return e;
    // The hive's shared connection, which no other thread of the process
    // now writes through a transaction of its own.
    assert(!h.threadTransaction() && !h.otherThreadWrites());
    e = Exec(h, "BEGIN IMMEDIATE");
    if (e) return e;
    LONG r = body();
    if (r == ERROR_SUCCESS) {
        r = Exec(h, "COMMIT");
        if (r != ERROR_SUCCESS) Exec(h, "ROLLBACK");
    } else {
        Exec(h, "ROLLBACK");
    }
    if (r == ERROR_SUCCESS) CheckpointIfGrown(h.connection(), h.path());
    return r;
}

// A write that only removes: on a full disk it gives up the hive's
// reserve, empties the log into the hive file and tries once more.
template <class F>
LONG ShrinkTxn(Hive& h, F&& body) REQUIRES(g_lock) {
    LONG r = WriteTxn(h, body, Change::Shrinks);
    if (h.threadTransaction()) return r;
    if (r == ERROR_CANTWRITE && h.releaseReserve()) {
        h.checkpoint(true);
        r = WriteTxn(h, body, Change::Shrinks);
    }
    if (r == ERROR_SUCCESS) h.giveBackFreePages();
    return r;
}

}  // namespace qvreg_internal
