// One hive: an SQLite database file holding keys and typed values, and the
// process-wide lock that guards every hive's connections and transactions
// (the thread map is in keys.h).
#pragma once

#include <registry/winreg.h>

#include "locks/mutex.h"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace qvreg_internal {

// The registry's one lock: the handle table, the table of hives, and each
// hive's connection, transactions and file facts. A leaf: nothing under it
// takes another lock of the process.
extern qv::Mutex g_lock;

// Private: the database beside the machine hive that holds its private
// subtrees, readable by root and the hive's owner only.
enum class HiveKind { Machine, User, Private };

// Root rows of the key table; HKLM and HKCR share the machine hive.
constexpr int64_t kRootMachine = 1;
constexpr int64_t kRootClasses = 2;
constexpr int64_t kRootUser = 1;

// A cached statement in use; reset when it goes out of scope, so that no
// read snapshot outlives the call that took it.
class StmtRef {
public:
    StmtRef() = default;
    explicit StmtRef(sqlite3_stmt* s) : s_(s) {}
    ~StmtRef() { release(); }
    StmtRef(StmtRef&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    StmtRef& operator=(StmtRef&& o) noexcept {
        if (this != &o) {
            release();
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    StmtRef(const StmtRef&) = delete;
    StmtRef& operator=(const StmtRef&) = delete;
    operator sqlite3_stmt*() const { return s_; }

private:
    void release() {
        if (s_) sqlite3_reset(s_);
        s_ = nullptr;
    }
    sqlite3_stmt* s_ = nullptr;
};

// One SQLite connection with its cache of prepared statements. Used under
// g_lock once a hive holds it (its main connection or a transaction's);
// before that it belongs to the thread that opens it.
struct Connection {
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> stmts;
    // A cached prepared statement with its bindings cleared.
    StmtRef stmt(const char* sql);
    // Finalizes and closes; with `owned` false (inherited through fork) it
    // only forgets them.
    void close(bool owned);
};

// A thread's transaction on the hive: a connection of its own that holds
// an open SQLite transaction. A read transaction on a hive that has no
// file yet has no connection: it sees every root empty.
struct Transaction {
    Connection conn;
    bool write = false;
};

class Hive {
public:
    Hive(std::string path, HiveKind kind) : path_(std::move(path)), kind_(kind) {}
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::string& path() const { return path_; }
    HiveKind kind() const { return kind_; }
    // Opens the file if it exists (or, with `create`, creates it). Returns
    // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no file yet, nothing to read) or
    // another error. Inside the calling thread's transaction it answers for
    // the transaction's connection (a read transaction refuses `create`).
    LONG ensureOpen(bool create) REQUIRES(g_lock);
    // Changes whenever another file is opened under the path (the hive was
    // removed or replaced), so that keys of the old file are known as gone.
    uint64_t generation() const REQUIRES(g_lock) { return generation_; }
    bool writable() const REQUIRES(g_lock);
    // The connection of the calling thread: its transaction's, or the
    // shared one.
    sqlite3* db() const REQUIRES(g_lock);
    Connection& connection() REQUIRES(g_lock) { return const_cast<Connection&>(current()); }

    // A cached prepared statement with its bindings cleared.
    StmtRef stmt(const char* sql) REQUIRES(g_lock);

    // The calling thread's transaction on this hive, or null.
    Transaction* threadTransaction() const REQUIRES(g_lock);
    // Whether a thread other than the caller holds a write transaction.
    bool otherThreadWrites() const REQUIRES(g_lock);
    // Opens a connection for a transaction and starts it there. It needs
    // no lock; a caller that may wait here for another thread's write
    // lets g_lock go first.
    static LONG StartTransaction(const std::string& path, bool write, Transaction& txn);
    void adoptTransaction(std::unique_ptr<Transaction> txn) REQUIRES(g_lock);
    std::unique_ptr<Transaction> releaseTransaction() REQUIRES(g_lock);

    // The reserve file beside the hive that deletes may use up on a full
    // disk. holdReserve makes it when it is missing: ERROR_CANTWRITE when
    // the disk has no room for it. releaseReserve removes it and answers
    // whether there was one.
    LONG holdReserve() const;
    bool releaseReserve() const;
    // Whether the hive's file system has less room left than the reserve.
    bool diskNearlyFull() const;
    // Copies the calling thread's committed log into the hive file; with
    // `truncate` it also waits, bounded, for readers and empties the log.
    void checkpoint(bool truncate) REQUIRES(g_lock);
    // Best effort, outside a transaction: cuts the hive file's free pages
    // off its end, so that the disk gets back what deletes freed.
    void giveBackFreePages() REQUIRES(g_lock);

private:
    LONG openFile(bool create) REQUIRES(g_lock);
    void close() REQUIRES(g_lock);
    const Connection& current() const REQUIRES(g_lock);

    const std::string path_;
    const HiveKind kind_;
    Connection main_ GUARDED_BY(g_lock);
    bool writable_ GUARDED_BY(g_lock) = false;
    pid_t pid_ GUARDED_BY(g_lock) = 0;   // the process that opened main_
    dev_t dev_ GUARDED_BY(g_lock) = 0;
    ino_t ino_ GUARDED_BY(g_lock) = 0;
    uint64_t generation_ GUARDED_BY(g_lock) = 0;
    // At most one transaction per thread; each used by its own thread only.
    std::map<std::thread::id, std::unique_ptr<Transaction>> txns_ GUARDED_BY(g_lock);
};

// After a commit on `db`: copies the log into the hive file at `path` once
// the pages the log holds beyond the file's end reach half the delete
// reserve, so that the reserve always covers what the file must still
// take. Other log pages wait for SQLite's own checkpoint.
void CheckpointIfGrown(Connection& conn, const std::string& path);

// Maps an SQLite result to the registry's error numbers.
LONG SqliteError(int rc);

std::string HivePath(HiveKind kind);

// The private database of the machine hive at `machinePath`, and back.
std::string PrivateHivePath(const std::string& machinePath);
std::string MachineHivePath(const std::string& privatePath);

// Whether the private database at `path` may be used: a regular file of
// the machine hive's owner that no one else may read or write. Answers
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_ACCESS_DENIED.
LONG CheckPrivateFile(const std::string& path);

}  // namespace qvreg_internal
