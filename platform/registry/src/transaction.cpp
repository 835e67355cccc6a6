// Write transactions of one call, and the transactions a thread opens on a
// hive of its own (a connection of its own that carries all of the
// thread's calls on the hive until it ends).
#include "keys.h"

#include <cassert>
#include <chrono>

using namespace qvreg_internal;

namespace {

// Signalled, under g_lock, when a thread's write transaction ends.
qv::CondVar g_writerDone;
constexpr auto kWriterWait = std::chrono::seconds(10);

}  // namespace

// Another thread of this process holding a write transaction has the
// hive's write lock: wait for its end without the registry's lock, so that
// it can go on.
LONG qvreg_internal::AwaitOtherWriters(Hive& h) {
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    while (h.otherThreadWrites()) {
        if (!g_writerDone.WaitUntil(g_lock, deadline) && h.otherThreadWrites()) return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

namespace {

// The hive of the calling thread's transaction, owned by that thread (no
// lock); a transaction left open when its thread ends is rolled back.
struct ThreadTransaction {
    std::shared_ptr<Hive> hive;
    ~ThreadTransaction();
};
thread_local ThreadTransaction t_txn;

// A private key met inside the thread's transaction on the machine hive
// is read and written in a transaction of the private database of the
// same kind, started here under g_lock. Only a write companion waits for
// the database's write lock, and no other thread of the process that
// needs g_lock to let it go holds it then: a plain write on the database
// ends within its call, and another thread's write companion belongs to
// a machine-hive write transaction, which this thread's excludes. A write
// transaction begun on a private key holds the lock by itself: the call
// is refused at once, with the answer of a wait for a writer that does
// not end (AwaitOtherWriters).
LONG JoinMachineTransaction(Hive& priv) REQUIRES(g_lock) {
    assert(priv.kind() == HiveKind::Private);
    if (priv.threadTransaction() || !t_txn.hive || t_txn.hive->kind() != HiveKind::Machine) return ERROR_SUCCESS;
    if (PrivateHiveOf(*t_txn.hive).get() != &priv) return ERROR_SUCCESS;
    Transaction* machine = t_txn.hive->threadTransaction();
    if (!machine || !machine->conn.db) return ERROR_SUCCESS;
    if (machine->write && priv.otherThreadWrites()) return ERROR_REGISTRY_IO_FAILED;
    auto txn = std::make_unique<Transaction>();
    LONG e = Hive::StartTransaction(priv.path(), machine->write, *txn);
    if (e) return e;
    priv.adoptTransaction(std::move(txn));
    return ERROR_SUCCESS;
}

}  // namespace

LONG qvreg_internal::OpenHive(Hive& h, bool create) {
    LONG e = h.ensureOpen(create);
    if (e || h.kind() != HiveKind::Private) return e;
    return JoinMachineTransaction(h);
}

namespace {

// Ends one hive's transaction of the calling thread.
LONG EndOne(Hive& h, bool commit) REQUIRES(g_lock) {
    std::unique_ptr<Transaction> txn = h.releaseTransaction();
    if (!txn) return ERROR_INVALID_FUNCTION;
    LONG e = ERROR_SUCCESS;
    if (txn->conn.db) {
        e = SqliteError(sqlite3_exec(txn->conn.db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr));
        if (e) sqlite3_exec(txn->conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (!e && commit && txn->write) CheckpointIfGrown(txn->conn, h.path());
    }
    txn->conn.close(true);
    if (txn->write) g_writerDone.SignalAll();
    return e;
}

// The private database's companion ends first: a machine hive that then
// fails to commit leaves at most anchors that no key refers to, and new
// values of keys that were private before.
LONG FinishTransaction(Hive& h, bool commit) REQUIRES(g_lock) {
    if (!h.threadTransaction()) return ERROR_INVALID_FUNCTION;
    if (h.kind() == HiveKind::Machine) {
        std::shared_ptr<Hive> priv = PrivateHiveOf(h);
        if (priv->threadTransaction()) {
            LONG e = EndOne(*priv, commit);
            if (e) {
                EndOne(h, false);
                return e;
            }
        }
    }
    return EndOne(h, commit);
}

ThreadTransaction::~ThreadTransaction() {
    if (!hive) return;
    qv::MutexLock lock(g_lock);
    FinishTransaction(*hive, false);
}

}  // namespace

LONG QvRegBeginTransaction(HKEY hKey, BOOL write) {
    std::string path;
    std::shared_ptr<Hive> hive;
    {
        qv::MutexLock lock(g_lock);
        if (t_txn.hive) return ERROR_ALREADY_EXISTS;
        KeyRef k;
        LONG e = Resolve(hKey, k);
        if (e) return e;
        e = OpenHive(*k.hive, write != FALSE);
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
    qv::MutexLock lock(g_lock);
    hive->adoptTransaction(std::move(txn));
    t_txn.hive = hive;
    return ERROR_SUCCESS;
}

LONG QvRegEndTransaction(HKEY hKey, BOOL commit) {
    qv::MutexLock lock(g_lock);
    if (!t_txn.hive) return ERROR_INVALID_FUNCTION;
    KeyRef k;
    LONG e = Resolve(hKey, k);
    if (e) return e;
    if (k.hive != t_txn.hive) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Hive> hive = std::move(t_txn.hive);
    t_txn.hive.reset();
    return FinishTransaction(*hive, commit != FALSE);
}
