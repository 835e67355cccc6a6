// What the registry calls share: the process-wide lock, the handle table,
// the key and value rows of a hive, the walk through the private-key
// overlay and the write transactions. Everything here runs with the lock
// held unless it says otherwise.
#pragma once

#include "hive.h"

#include <atomic>
#include <cassert>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvreg_internal {

// The lock over the handle table and the hives' connections. It records
// the thread that holds it, so that a helper which needs it can say so in
// an assertion.
class RegistryLock {
public:
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool heldByCaller() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

extern RegistryLock g_lock;

// States that the calling thread holds g_lock (checked in debug builds).
inline void AssertLocked() { assert(g_lock.heldByCaller()); }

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

std::shared_ptr<Hive> HiveAt(const std::string& path, HiveKind kind);
std::shared_ptr<Hive> CurrentHive(HiveKind kind);
std::shared_ptr<Hive> PrivateHiveOf(const Hive& machine);
std::shared_ptr<Hive> MachineHiveOf(const Hive& priv);
KeyRef* LiveRef(HKEY h);
bool IsRoot(HKEY h);
LONG Resolve(HKEY h, KeyRef& out);
HKEY NewHandle(const KeyRef& k);
// Forgets a handle; false when there was none.
bool DropHandle(HKEY h);
LONG SplitPath(LPCSTR sub, std::vector<std::string_view>& parts);
LONG ResolvePath(HKEY h, LPCSTR sub, KeyRef& k, std::vector<std::string_view>& parts);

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

LONG Run(Hive& h, const char* sql, std::initializer_list<Param> params);
LONG Exec(Hive& h, const char* sql);
LONG KeyRow(Hive& h, int64_t id, bool* readOnly = nullptr, int64_t* mtime = nullptr, int64_t* parent = nullptr);
LONG KeyRow(const KeyRef& k, bool* readOnly = nullptr, int64_t* mtime = nullptr);
LONG HasSubkeys(Hive& h, int64_t id, bool& has);
LONG FindChild(Hive& h, int64_t parent, std::string_view name, int64_t& id);
LONG Touch(Hive& h, int64_t id);
LONG WritableKey(Hive& h, int64_t id);
LONG WritableKey(const KeyRef& k);
LONG DeleteSubtree(Hive& h, int64_t id, bool keep);

// --- The private-key overlay (overlay.cpp) ---

LONG IsMarkedPrivate(Hive& h, int64_t id, bool& marked);
std::string AnchorFold(int64_t publicId);
LONG FindAnchor(Hive& priv, int64_t publicId, int64_t& anchor);
int64_t AnchorOwner(Hive& h, int64_t id);
LONG EnterPrivate(KeyRef& k, int64_t publicId);
LONG ReadReady(KeyRef& k);
LONG ResolveReady(HKEY h, REGSAM access, KeyRef& k);
LONG Walk(const KeyRef& from, const std::vector<std::string_view>& parts, KeyRef& at, size_t* found = nullptr);

// --- Moving subtrees between the machine hive and the private database
// (subtree.cpp) ---

LONG MovePrivate(Hive& pub, int64_t id);
LONG MovePublic(Hive& pub, int64_t id);
LONG DeletePrivateKey(const std::shared_ptr<Hive>& pub, int64_t id, const KeyRef& anchor);
// Makes private the keys that hold credentials from their first write on.
LONG MarkDefaultPrivate(Hive& pub, bool& moved);

// --- Write transactions (transaction.cpp) ---

// Waits, without g_lock, until no other thread of the process holds a
// write transaction on the hive; ERROR_REGISTRY_IO_FAILED when the wait
// expires.
LONG AwaitOtherWriters(Hive& h);

// The hive ready for use (Hive::ensureOpen). For the private database
// while the calling thread holds a transaction on the machine hive, it
// also starts the companion transaction of the same kind there, which
// ends with the machine hive's.
LONG OpenHive(Hive& h, bool create);

// What a write does to the hive's size: a delete may use up the reserve.
enum class Change { Grows, Shrinks };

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

// Runs `body` as one write transaction of the hive, creating the hive file
// first when needed.
template <class F>
LONG WriteTxn(Hive& h, F&& body, Change change = Change::Grows) {
    AssertLocked();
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
LONG ShrinkTxn(Hive& h, F&& body) {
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
