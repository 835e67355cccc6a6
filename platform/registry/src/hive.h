// One hive: an SQLite database file holding keys and typed values.
#pragma once

#include <registry/winreg.h>

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace qvreg_internal {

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

// One SQLite connection with its cache of prepared statements.
struct Connection {
    sqlite3* db = nullptr;
    std::map<const char*, sqlite3_stmt*> stmts;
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
    LONG ensureOpen(bool create);
    // Changes whenever another file is opened under the path (the hive was
    // removed or replaced), so that keys of the old file are known as gone.
    uint64_t generation() const { return generation_; }
    bool writable() const;
    // The connection of the calling thread: its transaction's, or the
    // shared one.
    sqlite3* db() const;

    // A cached prepared statement with its bindings cleared.
    StmtRef stmt(const char* sql);

    // The calling thread's transaction on this hive, or null.
    Transaction* threadTransaction() const;
    // Whether a thread other than the caller holds a write transaction.
    bool otherThreadWrites() const;
    // Opens a connection for a transaction and starts it there; runs
    // without the registry's lock, since it may wait for other writers.
    static LONG StartTransaction(const std::string& path, bool write, Transaction& txn);
    void adoptTransaction(std::unique_ptr<Transaction> txn);
    std::unique_ptr<Transaction> releaseTransaction();

private:
    LONG openFile(bool create);
    void close();
    const Connection& current() const;

    std::string path_;
    HiveKind kind_;
    Connection main_;
    bool writable_ = false;
    pid_t pid_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t generation_ = 0;
    std::map<std::thread::id, std::unique_ptr<Transaction>> txns_;
};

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
