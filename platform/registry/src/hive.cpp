#include "hive.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qvreg_internal {

namespace {

constexpr int kBusyTimeoutMs = 10000;

// The write-ahead log's file is cut back to the size of the delete
// reserve when it starts over.
const char* const kLogSizeLimit = "PRAGMA journal_size_limit=262144";
static_assert(QV_REG_DELETE_RESERVE == 262144);

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " readonly INTEGER NOT NULL DEFAULT 0,"
    " mtime INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);";

// The machine hive's record of which keys are private; hives made before
// it gain the table when next opened for writing.
const char* const kPrivateKeysSchema = "CREATE TABLE IF NOT EXISTS private_keys(key INTEGER PRIMARY KEY);";

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty() || FileExists(dir)) return true;
    if (!MakeDirs(DirOf(dir), mode)) return false;
    return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace

LONG SqliteError(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_FULL:
        return ERROR_CANTWRITE;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

std::string HivePath(HiveKind kind) {
    if (kind == HiveKind::Private) return PrivateHivePath(HivePath(HiveKind::Machine));
    const char* file = kind == HiveKind::Machine ? "machine.db" : "user.db";
    const char* dir = std::getenv("QUORVIX_REGISTRY_DIR");
    if (dir && *dir) return std::string(dir) + "/" + file;
    if (kind == HiveKind::Machine) return "/var/lib/quorvix/registry/machine.db";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/quorvix/user.db";
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (struct passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) h = "/tmp";
    return h + "/.config/quorvix/user.db";
}

std::string PrivateHivePath(const std::string& machinePath) {
    return DirOf(machinePath) + "/machine-private.db";
}

std::string MachineHivePath(const std::string& privatePath) { return DirOf(privatePath) + "/machine.db"; }

LONG CheckPrivateFile(const std::string& path) {
    struct stat st, machine;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    if (::stat(MachineHivePath(path).c_str(), &machine) != 0) return ERROR_ACCESS_DENIED;
    if (!S_ISREG(st.st_mode) || st.st_uid != machine.st_uid || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
    if (::access(path.c_str(), R_OK | W_OK) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

void Connection::close(bool owned) {
    if (owned) {
        for (auto& [sql, st] : stmts) sqlite3_finalize(st);
        if (db) sqlite3_close_v2(db);
    }
    stmts.clear();
    db = nullptr;
}

Hive::~Hive() { close(); }

void Hive::close() {
    // A connection inherited through fork belongs to the parent: drop it
    // without touching the file. So do the parent's transactions.
    bool owned = pid_ == ::getpid();
    main_.close(owned);
    if (!owned) {
        for (auto& [thread, txn] : txns_) txn->conn.close(false);
        txns_.clear();
    }
    writable_ = false;
}

Transaction* Hive::threadTransaction() const {
    if (txns_.empty()) return nullptr;
    auto it = txns_.find(std::this_thread::get_id());
    return it == txns_.end() ? nullptr : it->second.get();
}

bool Hive::otherThreadWrites() const {
    for (auto& [thread, txn] : txns_) {
        if (txn->write && thread != std::this_thread::get_id()) return true;
    }
    return false;
}

const Connection& Hive::current() const {
    Transaction* t = threadTransaction();
    return t ? t->conn : main_;
}

sqlite3* Hive::db() const { return current().db; }

bool Hive::writable() const {
    Transaction* t = threadTransaction();
    return t ? t->write : writable_;
}

void Hive::adoptTransaction(std::unique_ptr<Transaction> txn) {
    txns_[std::this_thread::get_id()] = std::move(txn);
}

std::unique_ptr<Transaction> Hive::releaseTransaction() {
    auto it = txns_.find(std::this_thread::get_id());
    if (it == txns_.end()) return nullptr;
    std::unique_ptr<Transaction> txn = std::move(it->second);
    txns_.erase(it);
    return txn;
}

LONG Hive::ensureOpen(bool create) {
    if (main_.db && pid_ != ::getpid()) close();
    if (Transaction* t = threadTransaction()) {
        if (create && !t->write) return ERROR_ACCESS_DENIED;
        return t->conn.db ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    if (main_.db) {
        // A hive file removed or replaced under us: never write into the
        // old one.
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_) close();
    }
    if (main_.db && kind_ == HiveKind::Private) {
        // Widened or handed to another owner since it was opened: stop.
        LONG e = CheckPrivateFile(path_);
        if (e) {
            close();
            return e;
        }
    }
    if (main_.db && (writable_ || !create)) return ERROR_SUCCESS;
    if (main_.db) {
        // Opened read-only before; the process may have gained the right.
        if (::access(path_.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
        close();
    }
    return openFile(create);
}

namespace {

// Runs `sql`, waiting out SQLITE_BUSY answers that come back without the
// busy handler (a lock upgrade SQLite will not wait for).
int ExecRetry(sqlite3* db, const char* sql) {
    int rc = SQLITE_BUSY;
    for (int waited = 0; waited <= kBusyTimeoutMs; waited += 5) {
        rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
        ::usleep(5000);
    }
    return rc;
}

// An SQLite connection, closed when its holder goes unless released.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHolder = std::unique_ptr<sqlite3, DbCloser>;

// Opens `path` into `db` with the registry's busy wait and plain result
// codes. SQLite hands out a connection even when the open fails; the
// holder closes it then too.
int OpenDb(const std::string& path, int flags, DbHolder& db) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db.reset(raw);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        sqlite3_extended_result_codes(raw, 0);
    }
    return rc;
}

const char* RootRows(HiveKind kind) {
    // The private database has no roots: each private subtree hangs from a
    // row of its own.
    if (kind == HiveKind::Private) return "";
    return kind == HiveKind::User ? "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');"
                : "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
                  " (2, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');";
}

int CreateSchema(sqlite3* db, HiveKind kind) {
    int rc = ExecRetry(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && kind == HiveKind::Machine) rc = sqlite3_exec(db, kPrivateKeysSchema, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, RootRows(kind), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = ExecRetry(db, "COMMIT");
    if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

LONG ErrnoError(int err) {
    return err == EACCES || err == EROFS || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
}

// Builds a complete hive beside `path` and links it into place, so that no
// process ever sees a half-made hive. Losing the race to another creator is
// fine: its hive is as good.
LONG CreateHiveFile(const std::string& path, HiveKind kind) {
    static int counter = 0;
    std::string tmp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kind == HiveKind::Machine ? 0644 : 0600);
    if (fd < 0) return ErrnoError(errno);
    if (kind == HiveKind::Private) {
        // Root making it for a hive of another owner hands it to that owner.
        struct stat machine;
        if (::geteuid() == 0 && ::stat(MachineHivePath(path).c_str(), &machine) == 0 &&
            ::fchown(fd, machine.st_uid, machine.st_gid) != 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return ErrnoError(errno);
        }
    }
    ::close(fd);
    int rc = SQLITE_OK;
    {
        DbHolder db;
        rc = OpenDb(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, db);
        // Free pages can then be handed back to the disk after deletes.
        if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = CreateSchema(db.get(), kind);
    }
    LONG err = SqliteError(rc);
    if (err == ERROR_SUCCESS && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = ErrnoError(errno);
    ::unlink(tmp.c_str());
    ::unlink((tmp + "-wal").c_str());
    ::unlink((tmp + "-shm").c_str());
    return err;
}

}  // namespace

namespace {

// Makes the hive file when it is missing and `create` asks for it, and
// refuses a private database that others may read. ERROR_FILE_NOT_FOUND:
// no file, and none wanted.
LONG PrepareFile(const std::string& path, HiveKind kind, bool create) {
    if (!FileExists(path)) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!MakeDirs(DirOf(path), kind == HiveKind::User ? 0700 : 0755)) return ERROR_ACCESS_DENIED;
        LONG e = CreateHiveFile(path, kind);
        if (e) return e;
    }
    // Never read or widen a private database that others may read.
    return kind == HiveKind::Private ? CheckPrivateFile(path) : ERROR_SUCCESS;
}

// The connection's settings; a hive that may be written also gets its log
// settings and the tables that newer versions added.
int Configure(sqlite3* db, HiveKind kind, bool canWrite) {
    int rc = SQLITE_OK;
    if (canWrite) {
        // Keep the -wal and -shm files after the last writer closes, so that
        // processes that may only read can still open the hive.
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // Each commit survives the death of its process at once; the disk
        // is synced at checkpoints and by RegFlushKey, as the registry's
        // own lazy flush would.
        rc = ExecRetry(db, "PRAGMA journal_mode=WAL");
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, kLogSizeLimit, nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK && kind == HiveKind::Machine) rc = ExecRetry(db, kPrivateKeysSchema);
    }
    // Data moved out of the machine hive leaves no copy in its free pages.
    if (rc == SQLITE_OK && kind == HiveKind::Machine)
        rc = sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
    return rc;
}

// Whether the file holds a hive; an empty file that some other program
// made becomes one when it may be written, and is no hive yet otherwise.
LONG CheckSchema(sqlite3* db, HiveKind kind, bool canWrite) {
    int rc = ExecRetry(db, "SELECT 1 FROM keys LIMIT 1");
    if (rc != SQLITE_ERROR) return SqliteError(rc);
    return canWrite ? SqliteError(CreateSchema(db, kind)) : ERROR_FILE_NOT_FOUND;
}

}  // namespace

LONG Hive::openFile(bool create) {
    LONG e = PrepareFile(path_, kind_, create);
    if (e) return e;
    const bool canWrite = ::access(path_.c_str(), W_OK) == 0 && ::access(DirOf(path_).c_str(), W_OK) == 0;
    if (create && !canWrite) return ERROR_ACCESS_DENIED;
    DbHolder db;
    int rc = OpenDb(path_, (canWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX, db);
    if (rc == SQLITE_OK) rc = Configure(db.get(), kind_, canWrite);
    e = SqliteError(rc);
    if (!e) e = CheckSchema(db.get(), kind_, canWrite);
    if (e) return e;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    main_.db = db.release();
    writable_ = canWrite;
    pid_ = ::getpid();
    if (st.st_ino != ino_ || st.st_dev != dev_) ++generation_;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return ERROR_SUCCESS;
}

namespace {

std::string ReservePath(const std::string& hivePath) { return hivePath + "-reserve"; }

// Room the disk truly gives: blocks allocated, not a sparse file.
int Allocate(int fd, off_t size) {
    int err = ::posix_fallocate(fd, 0, size);
    if (err != EOPNOTSUPP && err != EINVAL) return err;
    std::string zeros(4096, '\0');
    for (off_t at = 0; at < size; at += static_cast<off_t>(zeros.size())) {
        if (::pwrite(fd, zeros.data(), zeros.size(), at) < 0) return errno;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

LONG Hive::holdReserve() const {
    const std::string path = ReservePath(path_);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(QV_REG_DELETE_RESERVE))
        return ERROR_SUCCESS;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kind_ == HiveKind::Machine ? 0644 : 0600);
    // A folder that takes no reserve is no full disk: the write goes on.
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? ERROR_CANTWRITE : ERROR_SUCCESS;
    int err = Allocate(fd, static_cast<off_t>(QV_REG_DELETE_RESERVE));
    ::close(fd);
    if (err == ENOSPC || err == EDQUOT) {
        ::unlink(path.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

bool Hive::diskNearlyFull() const {
    struct statvfs fs;
    if (::statvfs(DirOf(path_).c_str(), &fs) != 0) return false;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < QV_REG_DELETE_RESERVE;
}

bool Hive::releaseReserve() const { return ::unlink(ReservePath(path_).c_str()) == 0; }

void Hive::giveBackFreePages() {
    sqlite3* d = db();
    if (!d) return;
    // Hives made before incremental vacuum keep their free pages for
    // later writes.
    int64_t freePages = 0;
    {
        StmtRef st = stmt("SELECT (SELECT auto_vacuum FROM pragma_auto_vacuum) = 2,"
                          " (SELECT freelist_count FROM pragma_freelist_count)");
        if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0)) freePages = sqlite3_column_int64(st, 1);
    }
    if (freePages == 0) return;
    // Another writer now only means the pages are left for the next delete.
    sqlite3_busy_timeout(d, 0);
    if (sqlite3_exec(d, "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr) == SQLITE_OK) checkpoint(false);
    sqlite3_busy_timeout(d, kBusyTimeoutMs);
}

void CheckpointIfGrown(Connection& conn, const std::string& path) {
    int64_t bytes = 0;
    {
        // Reset before the checkpoint: an open read would hold it back.
        StmtRef size = conn.stmt("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
        if (!size || sqlite3_step(size) != SQLITE_ROW) return;
        bytes = sqlite3_column_int64(size, 0);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    if (bytes - static_cast<int64_t>(st.st_size) >= static_cast<int64_t>(QV_REG_DELETE_RESERVE / 2))
        sqlite3_wal_checkpoint_v2(conn.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void Hive::checkpoint(bool truncate) {
    if (sqlite3* d = db())
        sqlite3_wal_checkpoint_v2(d, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                  nullptr, nullptr);
}

StmtRef Connection::stmt(const char* sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return StmtRef(it->second);
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return StmtRef();
    stmts[sql] = st;
    return StmtRef(st);
}

StmtRef Hive::stmt(const char* sql) { return const_cast<Connection&>(current()).stmt(sql); }

LONG Hive::StartTransaction(const std::string& path, bool write, Transaction& txn) {
    bool machine = path == HivePath(HiveKind::Machine);
    txn.write = write;
    DbHolder db;
    int rc = OpenDb(path, (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX, db);
    if (rc == SQLITE_OK && write) rc = sqlite3_exec(db.get(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && write) rc = sqlite3_exec(db.get(), kLogSizeLimit, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && machine) rc = sqlite3_exec(db.get(), "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
    // A write transaction takes the write lock at once; a read transaction
    // takes its snapshot with its first read, here.
    if (rc == SQLITE_OK) rc = ExecRetry(db.get(), write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (rc == SQLITE_OK && !write) {
        rc = ExecRetry(db.get(), "SELECT 1 FROM keys LIMIT 1");
        if (rc != SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) return SqliteError(rc);
    txn.conn.db = db.release();
    return ERROR_SUCCESS;
}

}  // namespace qvreg_internal
