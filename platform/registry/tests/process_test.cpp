// Several processes on one hive: nothing lost, and a writer killed in the
// middle of its work leaves a readable hive with everything it committed.
#include <registry/winreg.h>

#include <testsupport/testsupport.h>

#include "children.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

const char kKey[] = "Software\\Quorvix\\Concurrent";

// Writes `count` values named prefix0..prefixN into kKey; the exit code
// tells the first failing call (0: all written).
int WriteValues(const std::string& prefix, int count) {
    HKEY k = nullptr;
    LONG e = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (e) { fprintf(stderr, "create: %d\n", (int)e); return 2; }
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        e = RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
        if (e) { fprintf(stderr, "set %d: %d\n", i, (int)e); return 3; }
    }
    RegCloseKey(k);
    return 0;
}

TEST(RegistryProcesses, TwoWritersLoseNothing) {
    qvtest::IsolatedSystem sys;
    // Both start before the hive exists, so they also race to create it.
    pid_t a = qvtest::Spawn([] { return WriteValues("a", 1000); });
    pid_t b = qvtest::Spawn([] { return WriteValues("b", 1000); });
    EXPECT_EQ(0, qvtest::Reap(a));
    EXPECT_EQ(0, qvtest::Reap(b));

    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2000u, values);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < 1000; ++i) {
            std::string name = prefix + std::to_string(i);
            int got = -1;
            DWORD cb = sizeof got, type = 0;
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&got), &cb))
                << name;
            EXPECT_EQ(i, got);
        }
    }
    RegCloseKey(k);
}

TEST(RegistryProcesses, ChangesOfOtherProcessesShowAtOnce) {
    qvtest::IsolatedSystem sys;
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    const DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    DWORD got = 0, cb = 4;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "n", nullptr, nullptr, reinterpret_cast<LPBYTE>(&got), &cb));
    pid_t other = qvtest::Spawn([] {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key)) return 2;
        const DWORD two = 2;
        if (RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4)) return 3;
        return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorvix\\Concurrent\\Nothing") == ERROR_FILE_NOT_FOUND ? 0 : 4;
    });
    ASSERT_EQ(0, qvtest::Reap(other));
    cb = 4;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "n", nullptr, nullptr, reinterpret_cast<LPBYTE>(&got), &cb));
    EXPECT_EQ(2u, got);
    // And this process writes on after the other one did.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    RegCloseKey(k);
}

TEST(RegistryProcesses, KilledWriterLeavesCommittedValues) {
    qvtest::IsolatedSystem sys;
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    // Large values keep the writer inside its transactions most of the time.
    pid_t writer = qvtest::Spawn([&] {
        close(pipefd[0]);
        HKEY k = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr)) return 2;
        std::string big(256 * 1024, 'x');
        for (int i = 0; i < 100000; ++i) {
            std::string name = "v" + std::to_string(i);
            std::memcpy(big.data(), &i, sizeof i);
            if (RegSetValueExA(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                               static_cast<DWORD>(big.size())))
                return 3;
            // Told only after the call returned: this one is committed.
            if (write(pipefd[1], &i, sizeof i) != sizeof i) return 4;
        }
        return 0;
    });
    close(pipefd[1]);
    int last = -1, got = 0;
    while (last < 30 && read(pipefd[0], &got, sizeof got) == sizeof got) last = got;
    ASSERT_GE(last, 30);
    kill(writer, SIGKILL);
    // Everything told before the kill.
    while (read(pipefd[0], &got, sizeof got) == sizeof got) last = got;
    close(pipefd[0]);
    EXPECT_EQ(100 + SIGKILL, qvtest::Reap(writer));

    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k));
    DWORD values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    // The value being written at the kill is there whole or not at all.
    EXPECT_TRUE(values == static_cast<DWORD>(last + 1) || values == static_cast<DWORD>(last + 2)) << values;
    std::string buf(256 * 1024, '\0');
    for (DWORD i = 0; i < values; ++i) {
        std::string name = "v" + std::to_string(i);
        DWORD cb = static_cast<DWORD>(buf.size()), type = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, name.c_str(), nullptr, &type,
                                                  reinterpret_cast<LPBYTE>(buf.data()), &cb)) << name;
        int stored = -1;
        std::memcpy(&stored, buf.data(), sizeof stored);
        EXPECT_EQ(static_cast<int>(i), stored);
        EXPECT_EQ(256u * 1024u, cb);
        EXPECT_EQ('x', buf.back());
    }
    // The hive takes new writes: the dead writer holds no lock.
    const BYTE one[] = "1";
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "after", 0, REG_SZ, one, 2));
    RegCloseKey(k);
}

}  // namespace
