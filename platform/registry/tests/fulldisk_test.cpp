// A hive on a full disk: a small tmpfs in a mount namespace of the test's
// own (the machine's disks are never filled), filled through the registry
// until it refuses, then emptied through it.
#include <registry/winreg.h>

#include <registry/keyutil.h>

#include "regtext.h"

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// Runs `body` in a forked child with a tmpfs of `size` mounted on `dir` in
// a mount namespace of its own, the registry's folder inside it. Answers
// the child's exit code; 77 when the namespace cannot be had.
int OnSmallDisk(const std::string& dir, const char* size, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("qvtest-full", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) ::_exit(77);
        ::setenv("QUORVIX_REGISTRY_DIR", dir.c_str(), 1);
        ::_exit(body());
    }
    int status = 0;
    // The child's loops are bounded; this bound only keeps a fault from
    // hanging the run.
    for (int i = 0; i < 1200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kKey[] = "Software\\Quorvix\\Full";

LONG PutBlob(int i) {
    const std::string data(16 * 1024, static_cast<char>('a' + i % 26));
    return qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, kKey, ("v" + std::to_string(i)).c_str(), REG_BINARY,
                                           reinterpret_cast<const BYTE*>(data.data()),
                                           static_cast<DWORD>(data.size()));
}

// Fills the disk; answers how many values went in (0 on a wrong refusal).
int Fill() {
    for (int i = 0; i < 1000; ++i) {
        const LONG e = PutBlob(i);
        if (e == ERROR_CANTWRITE) return i;
        if (e != ERROR_SUCCESS) return 0;
    }
    return 0;
}

// Every failure its own exit code, for the test's message.
int FillThenEmpty() {
    const int stored = Fill();
    if (stored < 10) return 10;
    // A key that has to be made for a value the full disk refuses is not
    // made (the value is larger than the one the disk last refused).
    const std::string big(64 * 1024, 'b');
    if (qvregistry::SetValueCreatingKey(HKEY_CURRENT_USER, "Software\\Quorvix\\New", "v", REG_BINARY,
                                        reinterpret_cast<const BYTE*>(big.data()),
                                        static_cast<DWORD>(big.size())) != ERROR_CANTWRITE)
        return 11;
    if (qvregistry::ScopedKey(HKEY_CURRENT_USER, "Software\\Quorvix\\New")) return 12;
    std::string line, error;
    qvregtool::FormatValueLine("v", REG_BINARY, big, line);
    if (qvregtool::ImportText("REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Quorvix\\Imp]\n" + line + "\n", error) ||
        error.find("disk is full") == std::string::npos || error.find("user.db") == std::string::npos)
        return 13;
    if (qvregistry::ScopedKey(HKEY_CURRENT_USER, "Software\\Quorvix\\Imp")) return 14;
    // Every value, one at a time, and the key: each delete succeeds; the
    // first inside a write transaction, as the datastore deletes.
    qvregistry::ScopedKey key(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
    if (QvRegBeginTransaction(HKEY_CURRENT_USER, TRUE) != ERROR_SUCCESS ||
        RegDeleteValueA(key.get(), ("v" + std::to_string(stored - 1)).c_str()) != ERROR_SUCCESS ||
        QvRegEndTransaction(HKEY_CURRENT_USER, TRUE) != ERROR_SUCCESS)
        return 15;
    for (int i = 0; i < stored - 1; ++i) {
        if (RegDeleteValueA(key.get(), ("v" + std::to_string(i)).c_str()) != ERROR_SUCCESS) return 20;
    }
    key = qvregistry::ScopedKey();
    if (RegDeleteKeyA(HKEY_CURRENT_USER, kKey) != ERROR_SUCCESS) return 21;
    // The space came back: the hive takes writes again.
    for (int i = 0; i < stored / 2; ++i) {
        if (PutBlob(i) != ERROR_SUCCESS) return 30;
    }
    return 0;
}

TEST(RegistryFullDisk, AFullHiveCanAlwaysBeEmptiedAndThenTakesWritesAgain) {
    qvtest::TempDir dir;
    const int rc = OnSmallDisk(dir.path(), "2m", FillThenEmpty);
    if (rc == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(0, rc);
}

// A disk filled by someone else: the hive keeps its reserve, so deletes
// still go through.
TEST(RegistryFullDisk, DeletesGoThroughWhenAnotherFileFilledTheDisk) {
    qvtest::TempDir dir;
    const int rc = OnSmallDisk(dir.path(), "1m", [&] {
        for (int i = 0; i < 8; ++i) {
            if (PutBlob(i) != ERROR_SUCCESS) return 10;
        }
        // Fill what is left with a file of no one's.
        FILE* f = std::fopen((dir.path() + "/filler").c_str(), "w");
        if (!f) return 11;
        const std::string block(4096, 'f');
        for (int i = 0; i < 1024 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i)
            std::fflush(f);
        std::fclose(f);
        // What space the hive's own files still hold, it may use.
        int stored = 8;
        while (stored < 100 && PutBlob(stored) == ERROR_SUCCESS) ++stored;
        if (stored == 100) return 12;
        qvregistry::ScopedKey key(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS);
        for (int i = 0; i < stored; ++i) {
            if (RegDeleteValueA(key.get(), ("v" + std::to_string(i)).c_str()) != ERROR_SUCCESS) return 20;
        }
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(0, rc);
}

}  // namespace
