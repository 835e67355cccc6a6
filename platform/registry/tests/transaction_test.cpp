// A thread's transaction on one hive: others see all of its changes at once
// or none, and a read transaction sees one snapshot.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include "children.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

const char kKey[] = "Software\\Quorvix\\Txn";

LONG Put(const char* name, DWORD v, HKEY root = HKEY_CURRENT_USER) {
    HKEY k = nullptr;
    LONG e = RegCreateKeyExA(root, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (e) return e;
    e = RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
    return e;
}

// The value, or -1 when it is not there.
long Get(const char* name, HKEY root = HKEY_CURRENT_USER) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD v = 0, cb = sizeof v;
    LONG e = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? static_cast<long>(v) : -1;
}

// Runs `body` on another thread and waits for it.
template <class F>
auto OnOtherThread(F body) {
    decltype(body()) r{};
    std::thread t([&] { r = body(); });
    t.join();
    return r;
}

class RegistryTransaction : public ::testing::Test {
protected:
    qvtest::IsolatedSystem sys;
};

TEST_F(RegistryTransaction, CommitShowsAllChangesAtOnceRollbackNone) {
    ASSERT_EQ(Put("a", 1), ERROR_SUCCESS);
    for (BOOL commit : {FALSE, TRUE}) {
        ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
        ASSERT_EQ(Put("a", 2), ERROR_SUCCESS);
        ASSERT_EQ(Put("b", 3), ERROR_SUCCESS);
        EXPECT_EQ(Get("a"), 2);   // the thread sees its own changes
        EXPECT_EQ(OnOtherThread([] { return Get("a"); }), 1);
        EXPECT_EQ(OnOtherThread([] { return Get("b"); }), -1);
        ASSERT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, commit), ERROR_SUCCESS);
        EXPECT_EQ(OnOtherThread([] { return Get("a"); }), commit ? 2 : 1);
        EXPECT_EQ(OnOtherThread([] { return Get("b"); }), commit ? 3 : -1);
    }
}

TEST_F(RegistryTransaction, ARefusedCallKeepsTheRestOfTheTransaction) {
    ASSERT_EQ(Put("a", 1), ERROR_SUCCESS);
    ASSERT_EQ(QvRegSetKeyReadOnly(HKEY_CURRENT_USER, kKey, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(Put("a", 9), ERROR_ACCESS_DENIED);
    ASSERT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), 1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvix\\Other", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegistryTransaction, ReadTransactionSeesOneSnapshot) {
    ASSERT_EQ(Put("a", 1), ERROR_SUCCESS);
    ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), 1);
    // Writers are not held up by the reader.
    EXPECT_EQ(OnOtherThread([] { return Put("a", 2); }), ERROR_SUCCESS);
    EXPECT_EQ(OnOtherThread([] { return Put("b", 5); }), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), 1);
    EXPECT_EQ(Get("b"), -1);
    EXPECT_EQ(Put("c", 1), ERROR_ACCESS_DENIED);
    ASSERT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), 2);
    EXPECT_EQ(Get("b"), 5);
}

TEST_F(RegistryTransaction, ReadTransactionBeforeAnyHiveFile) {
    ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), -1);
    EXPECT_EQ(Put("a", 1), ERROR_ACCESS_DENIED);
    ASSERT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Put("a", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTransaction, MisuseIsRefused) {
    EXPECT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, TRUE), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(QvRegBeginTransaction(reinterpret_cast<HKEY>(0x12345), TRUE), ERROR_INVALID_HANDLE);
    ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(QvRegBeginTransaction(HKEY_LOCAL_MACHINE, FALSE), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(QvRegEndTransaction(HKEY_LOCAL_MACHINE, TRUE), ERROR_INVALID_PARAMETER);
    // Other hives are not in the transaction.
    EXPECT_EQ(Put("m", 7, HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(Get("m", HKEY_LOCAL_MACHINE), 7);
}

TEST_F(RegistryTransaction, OtherThreadsWritesWaitForTheCommit) {
    ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Put("a", 1), ERROR_SUCCESS);
    std::atomic<LONG> other{-1};
    std::thread t([&] { other = Put("b", 2); });
    // The other thread's write must not see the open transaction's change
    // half-done; whether it is still waiting here or not, after the commit
    // both changes are in.
    ASSERT_EQ(Put("c", 3), ERROR_SUCCESS);
    ASSERT_EQ(QvRegEndTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
    t.join();
    EXPECT_EQ(other.load(), ERROR_SUCCESS);
    EXPECT_EQ(Get("a"), 1);
    EXPECT_EQ(Get("b"), 2);
    EXPECT_EQ(Get("c"), 3);
}

TEST_F(RegistryTransaction, AThreadEndingMidTransactionRollsBack) {
    std::thread t([] {
        QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE);
        Put("a", 1);
    });
    t.join();
    EXPECT_EQ(Get("a"), -1);
    EXPECT_EQ(Put("b", 2), ERROR_SUCCESS);   // the write lock went with it
}

TEST_F(RegistryTransaction, AProcessKilledMidTransactionLeavesNothing) {
    ASSERT_EQ(Put("keep", 1), ERROR_SUCCESS);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        if (QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE) != ERROR_SUCCESS) ::_exit(2);
        for (int i = 0; i < 1000; ++i) {
            if (Put(("v" + std::to_string(i)).c_str(), static_cast<DWORD>(i))) ::_exit(3);
        }
        if (Put("keep", 2)) ::_exit(4);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(5);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "child did not get through its writes";
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(Get("keep"), 1);
    EXPECT_EQ(Get("v0"), -1);
    EXPECT_EQ(Get("v999"), -1);
    EXPECT_EQ(Put("after", 1), ERROR_SUCCESS);
}

const char kPublic[] = "Software\\Quorvix\\Public";
constexpr auto kBound = std::chrono::seconds(60);   // a hang, not a wait

// A public key, and kKey made private with a = 1.
int MakeKeys() {
    HKEY pub = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPublic, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &pub, nullptr)) return 10;
    RegCloseKey(pub);
    if (Put("a", 1, HKEY_LOCAL_MACHINE)) return 11;
    return QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kKey, TRUE) ? 12 : 0;
}

// A write transaction begun on the private key `key`, with a = 2, held
// until `release` comes and then committed.
LONG HoldPrivateWriter(HKEY key, std::promise<void>& begun, std::future<void> release) {
    LONG e = QvRegBeginTransaction(key, TRUE);
    if (!e) e = Put("a", 2, HKEY_LOCAL_MACHINE);
    begun.set_value();
    if (!e && release.wait_for(kBound) != std::future_status::ready) e = ERROR_TIMEOUT;
    const LONG ended = QvRegEndTransaction(key, TRUE);
    return e ? e : ended;
}

// Two threads of one process: the first holds a write transaction begun on
// a private key, so the private database's write lock by itself. The
// second's machine-hive write transaction then needs that database: it
// cannot wait for the first under the registry's lock, which the first
// needs to end, so its calls are refused with the busy registry's error
// and change nothing; once the first commits, the same transaction goes
// on. The answer is the step that went wrong (0: none).
int PrivateWriterMeetsMachineTransaction() {
    if (int made = MakeKeys()) return made;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key)) return 13;
    std::promise<void> begun, release;
    std::future<LONG> first = std::async(std::launch::async, HoldPrivateWriter, key, std::ref(begun),
                                         release.get_future());
    if (begun.get_future().wait_for(kBound) != std::future_status::ready) return 14;
    if (QvRegBeginTransaction(HKEY_LOCAL_MACHINE, TRUE)) return 15;
    // The first still holds its transaction: it ends only once released.
    HKEY seen = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &seen) != ERROR_REGISTRY_IO_FAILED) return 16;
    if (QvRegSetKeyPrivate(HKEY_LOCAL_MACHINE, kPublic, TRUE) != ERROR_REGISTRY_IO_FAILED) return 17;
    release.set_value();
    if (first.wait_for(kBound) != std::future_status::ready || first.get() != ERROR_SUCCESS) return 18;
    if (Get("a", HKEY_LOCAL_MACHINE) != 2 || Put("a", 3, HKEY_LOCAL_MACHINE)) return 19;
    if (QvRegEndTransaction(HKEY_LOCAL_MACHINE, TRUE)) return 20;
    RegCloseKey(key);
    BOOL marked = TRUE;
    if (QvRegIsKeyPrivate(HKEY_LOCAL_MACHINE, kPublic, &marked) || marked) return 21;
    return Get("a", HKEY_LOCAL_MACHINE) == 3 ? 0 : 22;
}

// In a child of its own, so that a hang fails the case instead of the run.
TEST_F(RegistryTransaction, AMachineTransactionIsRefusedAtOnceByAPrivateWriter) {
    EXPECT_EQ(qvtest::Reap(qvtest::Spawn(PrivateWriterMeetsMachineTransaction)), 0);
}

}  // namespace
