// How the registry answers when its file or its disk fails it: a hive file
// that is no database, a write the disk refuses, a writer that does not
// end. Each failure leaves the hive as it was, and the next call works.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char kKey[] = "Software\\Quorvix\\Errors";

LONG Put(const char* name, const std::string& data) {
    HKEY k = nullptr;
    LONG e = RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (e) return e;
    e = RegSetValueExA(k, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()));
    RegCloseKey(k);
    return e;
}

// The value's size, or -1 when it is not there.
long SizeOf(const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return -1;
    DWORD cb = 0;
    const LONG e = RegQueryValueExA(k, name, nullptr, nullptr, nullptr, &cb);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? static_cast<long>(cb) : -1;
}

// A disk that fills up on demand: the default file system of SQLite with
// every write refused while `full` is set.
class FillingDisk {
public:
    FillingDisk() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "qvtest-filling";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &Open;
        vfs_.pAppData = this;
        methods_ = {};
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FillingDisk() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    std::atomic<bool> full{false};

private:
    struct File {
        sqlite3_file base;
        FillingDisk* disk;
        const sqlite3_io_methods* methods;   // the real file's
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
        auto* disk = static_cast<FillingDisk*>(vfs->pAppData);
        File* file = Of(f);
        file->disk = disk;
        const int rc = disk->real_->xOpen(disk->real_, name, file->real(), flags, outFlags);
        if (rc != SQLITE_OK || !file->real()->pMethods) {
            f->pMethods = nullptr;
            return rc;
        }
        file->methods = file->real()->pMethods;
        disk->Wrap();
        f->pMethods = &disk->methods_;
        return rc;
    }

    // Each file's own methods, with writes that fail while the disk is full.
    void Wrap() {
        if (methods_.iVersion) return;
        methods_.iVersion = 3;
        methods_.xClose = [](sqlite3_file* f) {
            const int rc = Of(f)->methods->xClose(Of(f)->real());
            f->pMethods = nullptr;
            return rc;
        };
#define QV_FORWARD(name) methods_.name = [](sqlite3_file* f, auto... a) { \
        return Of(f)->methods->name(Of(f)->real(), a...); }
        QV_FORWARD(xRead);
        QV_FORWARD(xTruncate);
        QV_FORWARD(xSync);
        QV_FORWARD(xFileSize);
        QV_FORWARD(xLock);
        QV_FORWARD(xUnlock);
        QV_FORWARD(xCheckReservedLock);
        QV_FORWARD(xFileControl);
        QV_FORWARD(xSectorSize);
        QV_FORWARD(xDeviceCharacteristics);
        QV_FORWARD(xShmMap);
        QV_FORWARD(xShmLock);
        QV_FORWARD(xShmUnmap);
        QV_FORWARD(xFetch);
        QV_FORWARD(xUnfetch);
#undef QV_FORWARD
        methods_.xShmBarrier = [](sqlite3_file* f) { Of(f)->methods->xShmBarrier(Of(f)->real()); };
        methods_.xWrite = [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
            if (Of(f)->disk->full) return SQLITE_FULL;
            return Of(f)->methods->xWrite(Of(f)->real(), data, n, at);
        };
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
};

class RegistryErrors : public ::testing::Test {
protected:
    qvtest::IsolatedSystem sys;
    std::string UserHive() const { return sys.registryDir() + "/user.db"; }
};

TEST_F(RegistryErrors, AHiveFileThatIsNoDatabaseIsCorruptUntilReplaced) {
    {
        std::ofstream f(UserHive(), std::ios::binary);
        f << std::string(8192, 'x');
    }
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(Put("v", "1"), ERROR_REGISTRY_CORRUPT);
    std::filesystem::remove(UserHive());
    EXPECT_EQ(Put("v", "1"), ERROR_SUCCESS);
    EXPECT_EQ(SizeOf("v"), 1);
}

TEST_F(RegistryErrors, AFullDiskRefusesTheWriteAndKeepsWhatWasThere) {
    FillingDisk disk;
    ASSERT_EQ(Put("kept", "before"), ERROR_SUCCESS);
    disk.full = true;
    EXPECT_EQ(Put("lost", std::string(256 * 1024, 'z')), ERROR_CANTWRITE);
    disk.full = false;
    EXPECT_EQ(SizeOf("kept"), 6);
    EXPECT_EQ(SizeOf("lost"), -1);
    EXPECT_EQ(Put("lost", "after"), ERROR_SUCCESS);
    EXPECT_EQ(SizeOf("lost"), 5);
}

// The wait for another thread's write transaction has a bound (ten
// seconds): a writer that never ends fails the call, not the process.
TEST_F(RegistryErrors, AWriterThatDoesNotEndFailsTheWaitingWrite) {
    ASSERT_EQ(Put("v", "1"), ERROR_SUCCESS);
    std::atomic<bool> begun{false}, done{false};
    std::thread writer([&] {
        ASSERT_EQ(QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE), ERROR_SUCCESS);
        begun = true;
        qvtest::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60));
        QvRegEndTransaction(HKEY_CURRENT_USER, FALSE);
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return begun.load(); }));
    EXPECT_EQ(Put("v", "22"), ERROR_REGISTRY_IO_FAILED);
    done = true;
    writer.join();
    EXPECT_EQ(SizeOf("v"), 1);
    EXPECT_EQ(Put("v", "22"), ERROR_SUCCESS);
    EXPECT_EQ(SizeOf("v"), 2);
}

}  // namespace
