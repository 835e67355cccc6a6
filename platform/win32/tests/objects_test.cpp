// Named kernel objects shared between processes: mutexes, events, mappings,
// their lifetime, namespaces, access rights and bad input.
#include <win32/windows.h>
#include <win32/mutexwaiters.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string Peer() { return qvtest::BuildDir() + "/tests/win32_peer"; }

// Segment files of the current namespace in /dev/shm.
int ObjectFiles(const std::string& ns) {
    int n = 0;
    DIR* d = opendir("/dev/shm");
    if (!d) return -1;
    std::string prefix = "qvk." + ns + ".";
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
    closedir(d);
    return n;
}

class Win32Objects : public ::testing::Test {
protected:
    void TearDown() override {
        // Every test closes what it made: nothing may stay behind.
        EXPECT_EQ(ObjectFiles(sys.objectNamespace()), 0);
    }
    qvtest::IsolatedSystem sys;
};

TEST_F(Win32Objects, MutexIsRecursiveAndOwnedByOneThread) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "QV_MUTEX");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // second level
    DWORD other = 0, releaseErr = 0;
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
        releaseErr = GetLastError();
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_EQ(releaseErr, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));   // released as often as taken
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        ReleaseMutex(m);
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0);
    CloseHandle(m);
}

// A thread waiting for a held mutex is counted until the wait ends.
TEST_F(Win32Objects, MutexWaitersAreCountedWhileTheyWait) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "QV_WAITED_MUTEX");
    ASSERT_NE(m, nullptr);
    DWORD count = 99;
    ASSERT_TRUE(qvktest::MutexWaiters("QV_WAITED_MUTEX", count));
    EXPECT_EQ(count, 0u);
    std::atomic<DWORD> waited{0};
    std::thread waiter([&] {
        waited = WaitForSingleObject(m, 10000);
        ReleaseMutex(m);
    });
    EXPECT_TRUE(qvtest::WaitUntil(
        [&] { return qvktest::MutexWaiters("QV_WAITED_MUTEX", count) && count == 1; }));
    EXPECT_TRUE(ReleaseMutex(m));
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
    ASSERT_TRUE(qvktest::MutexWaiters("QV_WAITED_MUTEX", count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(qvktest::MutexWaiters("QV_NO_SUCH_MUTEX", count));
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "QV_NOT_A_MUTEX");
    EXPECT_FALSE(qvktest::MutexWaiters("QV_NOT_A_MUTEX", count));
    CloseHandle(e);
    CloseHandle(m);
}

TEST_F(Win32Objects, MutexOfAnEndedOwnerIsAbandoned) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "QV_MUTEX");
    ASSERT_NE(m, nullptr);
    // A thread of this process ends holding it.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    // Another process exits, or crashes, holding it.
    for (const char* how : {"exit", "crash"}) {
        SCOPED_TRACE(how);
        qvtest::Child peer({Peer(), "hold-mutex", "QV_MUTEX", how});
        ASSERT_TRUE(peer.waitForOutput("held"));
        if (std::string(how) == "crash") {
            EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);   // a live owner holds it
            peer.kill(SIGKILL);
        }
        EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED_0);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // ours now, and recursive
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_TRUE(ReleaseMutex(m));
    }
    CloseHandle(m);
}

// The creator's threads prove their ownership without the byte lock that
// every other holder takes: another process still tells a live owner from
// an owner word naming a thread that holds nothing.
TEST_F(Win32Objects, AnotherProcessTellsTheCreatorsOwnerFromAForgedOne) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "QV_PROVED");
    ASSERT_NE(m, nullptr);
    auto tryFromPeer = [] { return qvtest::Run({Peer(), "try-mutex", "QV_PROVED"}).out; };
    EXPECT_EQ(tryFromPeer(), "result 258\n");   // WAIT_TIMEOUT: held by a live owner
    ASSERT_TRUE(ReleaseMutex(m));
    std::thread([&] {
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);   // a second level
        EXPECT_EQ(tryFromPeer(), "result 258\n");
        EXPECT_TRUE(ReleaseMutex(m));
        EXPECT_EQ(tryFromPeer(), "result 258\n");
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    EXPECT_EQ(tryFromPeer(), "result 0\n");

    // The owner word written over with this thread's id, which held the
    // mutex before and holds nothing now.
    const uint32_t me = GetCurrentThreadId();
    const int fd = open(("/dev/shm/qvk." + sys.objectNamespace() + ".QV_PROVED").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &me, sizeof me, 0), static_cast<ssize_t>(sizeof me));
    close(fd);
    EXPECT_EQ(tryFromPeer(), "result 128\n");   // WAIT_ABANDONED
    EXPECT_EQ(tryFromPeer(), "result 0\n");
    CloseHandle(m);
}

TEST_F(Win32Objects, ManualAndAutoResetAcrossProcesses) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    } cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, "QV_EVENT");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_EQ(qvtest::Run({Peer(), "set-event", "QV_EVENT"}).exitCode, 0);
        EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
        ResetEvent(e);
        // A waiter in the other process wakes when this one sets it.
        qvtest::Child waiter({Peer(), "wait-event", "QV_EVENT", "20000"});
        ASSERT_TRUE(waiter.waitForOutput("waiting"));
        EXPECT_TRUE(SetEvent(e));
        EXPECT_EQ(waiter.wait(), 0);
        CloseHandle(e);
    }
}

TEST_F(Win32Objects, WaitsOnSeveralEventsAndAPostedMessage) {
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, "QV_EV0"),
                        CreateEventA(nullptr, FALSE, FALSE, "QV_EV1")};
    ASSERT_TRUE(events[0] && events[1]);
    const DWORD mask = QS_POSTMESSAGE | QS_TIMER | QS_SENDMESSAGE;
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, mask), WAIT_TIMEOUT);

    qvtest::Child setter({Peer(), "set-event", "QV_EV1"});
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 20000, mask), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(setter.wait(), 0);

    DWORD me = GetCurrentThreadId();
    std::thread poster([me] { EXPECT_TRUE(PostThreadMessageA(me, WM_USER + 5, 1, 2)); });
    EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 20000, mask), WAIT_OBJECT_0 + 2);
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.lParam, 2);

    // Two signalled: the lower index wins.
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_OBJECT_0);
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

TEST_F(Win32Objects, MappingIsSharedBetweenProcesses) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "QV_MAP");
    ASSERT_NE(m, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0);
    EXPECT_EQ(qvtest::Run({Peer(), "write-mapping", "QV_MAP", "hello from the peer"}).exitCode, 0);
    EXPECT_STREQ(view, "hello from the peer");
    // A second create opens the same mapping.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "QV_MAP");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* second = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "hello from the peer");
    // The view outlives the handle.
    CloseHandle(m);
    CloseHandle(again);
    EXPECT_STREQ(view, "hello from the peer");
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(second));
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(Win32Objects, ObjectsOfACrashedHolderAreGone) {
    qvtest::Child peer({Peer(), "create-objects", "QV_SERVER"});
    ASSERT_TRUE(peer.waitForOutput("ready"));
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "QV_SERVER");
    ASSERT_NE(e, nullptr);   // alive while the peer holds it
    CloseHandle(e);
    peer.kill(SIGKILL);
    peer.wait();
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "QV_SERVER"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A restarted server makes them anew.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  "QV_SERVER_MAP");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    e = CreateEventA(nullptr, TRUE, FALSE, "QV_SERVER");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(e);
    CloseHandle(m);
}

TEST_F(Win32Objects, NamespacesKeepSetsApart) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "QV_SHARED_NAME");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qvtest::Run({Peer(), "open-event", "QV_SHARED_NAME"}).exitCode, 0);
    EXPECT_NE(qvtest::Run({Peer(), "open-event", "QV_SHARED_NAME"}, {}, std::chrono::seconds(60),
                          {{"QUORVIX_OBJECT_NAMESPACE", sys.objectNamespace() + "other"}})
                  .exitCode,
              0);
    {
        qvtest::ScopedEnv none("QUORVIX_OBJECT_NAMESPACE", nullptr);
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "QV_SHARED_NAME"), nullptr);
    }
    // "Global\\" and "Local\\" name the same one set.
    HANDLE global = OpenEventA(SYNCHRONIZE, FALSE, "Global\\QV_SHARED_NAME");
    EXPECT_NE(global, nullptr);
    CloseHandle(global);
    CloseHandle(e);
}

TEST_F(Win32Objects, AccessRightsForOtherUsers) {
    SECURITY_DESCRIPTOR everyone, service;
    ASSERT_TRUE(InitializeSecurityDescriptor(&everyone, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(QvSetEveryoneAccess(&everyone, SYNCHRONIZE | EVENT_MODIFY_STATE | FILE_MAP_READ |
                                                   FILE_MAP_WRITE));
    ASSERT_TRUE(InitializeSecurityDescriptor(&service, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(QvSetServiceAccess(&service));
    SECURITY_ATTRIBUTES saEveryone{sizeof(SECURITY_ATTRIBUTES), &everyone, TRUE};
    SECURITY_ATTRIBUTES saService{sizeof(SECURITY_ATTRIBUTES), &service, FALSE};

    HANDLE shared = CreateEventA(&saEveryone, TRUE, FALSE, "QV_PUBLIC");
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, "QV_MINE");
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, &saEveryone, PAGE_READWRITE, 0, 4096,
                                    "QV_PUBLIC_MAP");
    HANDLE forNobody, forDaemon;
    {
        qvtest::ScopedEnv account("QUORVIX_SERVICE_ACCOUNT", "nobody");
        forNobody = CreateEventA(&saService, TRUE, FALSE, "QV_PRIVATE_N");
    }
    {
        qvtest::ScopedEnv account("QUORVIX_SERVICE_ACCOUNT", "daemon");
        forDaemon = CreateEventA(&saService, TRUE, FALSE, "QV_PRIVATE_D");
    }
    ASSERT_TRUE(shared && mine && map && forNobody && forDaemon);

    int rc = qvtest::RunUnprivileged([] {
        int bad = 0;
        auto expect = [&bad](bool ok, int bit) {
            if (!ok) bad |= bit;
        };
        HANDLE e = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "QV_PUBLIC");
        expect(e && SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0, 1);
        // More than the protocol's rights, or the owner's rights: refused.
        expect(!OpenEventA(EVENT_ALL_ACCESS, FALSE, "QV_PUBLIC") &&
                   GetLastError() == ERROR_ACCESS_DENIED,
               2);
        expect(!OpenEventA(SYNCHRONIZE | WRITE_DAC, FALSE, "QV_PUBLIC"), 4);
        expect(!OpenEventA(SYNCHRONIZE, FALSE, "QV_MINE") && GetLastError() == ERROR_ACCESS_DENIED,
               8);
        expect(OpenEventA(EVENT_MODIFY_STATE, FALSE, "QV_PRIVATE_N") != nullptr, 16);
        expect(!OpenEventA(EVENT_MODIFY_STATE, FALSE, "QV_PRIVATE_D"), 32);
        HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, "QV_PUBLIC_MAP");
        char* v = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        expect(v != nullptr, 64);
        if (v) strcpy(v, "written by nobody");
        return bad;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_OBJECT_0);
    char* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "written by nobody");
    UnmapViewOfFile(view);
    for (HANDLE h : {shared, mine, map, forNobody, forDaemon}) CloseHandle(h);
}

// Every user an object admits may write its data, from another process and
// whatever it likes; the creator's record of kind, size, reset mode and
// access rules stays out of its reach, and the objects keep working.
TEST_F(Win32Objects, WritersOfTheDataCannotChangeTheRecord) {
    SECURITY_DESCRIPTOR everyone;
    ASSERT_TRUE(InitializeSecurityDescriptor(&everyone, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(QvSetEveryoneAccess(&everyone, SYNCHRONIZE | EVENT_MODIFY_STATE | MUTEX_MODIFY_STATE |
                                                   FILE_MAP_READ | FILE_MAP_WRITE));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &everyone, FALSE};
    HANDLE mutex = CreateMutexA(&sa, FALSE, "QV_W_MUTEX");
    HANDLE manual = CreateEventA(&sa, TRUE, FALSE, "QV_W_MANUAL");
    HANDLE automatic = CreateEventA(&sa, FALSE, FALSE, "QV_W_AUTO");
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 8192, "QV_W_MAP");
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, "QV_W_MINE");
    ASSERT_TRUE(mutex && manual && automatic && map && mine);

    // Each object is a data file and a record; only the four shared data
    // files open for writing.
    const std::string ns = sys.objectNamespace();
    ASSERT_EQ(qvtest::RunUnprivileged([ns] {
                  const auto smashed = qvtest::OverwriteObjectFiles(ns, std::string(32, 'A'));
                  return smashed.written == 4 && smashed.refused == 6 ? 0 : 1;
              }),
              0);

    int rc = qvtest::RunUnprivileged([] {
        int bad = 0;
        HANDLE e = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "QV_W_MANUAL");
        if (!e) bad |= 1;
        if (OpenEventA(SYNCHRONIZE, FALSE, "QV_W_MINE") || GetLastError() != ERROR_ACCESS_DENIED)
            bad |= 2;
        if (OpenEventA(EVENT_ALL_ACCESS, FALSE, "QV_W_AUTO")) bad |= 4;
        HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, "QV_W_MAP");
        if (!m || !MapViewOfFile(m, FILE_MAP_WRITE, 0, 4096, 4096) ||
            MapViewOfFile(m, FILE_MAP_READ, 0, 8192, 0))
            bad |= 8;
        return bad;
    });
    EXPECT_EQ(rc, 0);

    // The words in the data are writable by design: what was written there
    // costs one wait. The mutex's owner is no thread: it was abandoned.
    EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    // Both events read as set once; each keeps its own reset mode.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // An owner word naming a live thread that never took the mutex does not
    // hold it.
    ASSERT_EQ(qvtest::RunUnprivileged([ns] {
                  const uint32_t init = 1;
                  const int fd = open(("/dev/shm/qvk." + ns + ".QV_W_MUTEX").c_str(), O_RDWR);
                  return fd >= 0 && pwrite(fd, &init, 4, 0) == 4 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {mutex, manual, automatic, map, mine}) CloseHandle(h);
}

TEST_F(Win32Objects, BadInputFailsCleanly) {
    std::string longName(MAX_PATH, 'n');
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, longName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(CloseHandle(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    std::vector<HANDLE> many;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) many.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(65, many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjects(64, many.data(), FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MsgWaitForMultipleObjects(63, many.data(), FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    for (HANDLE h : many) CloseHandle(h);

    // A name taken by an object of another kind.
    HANDLE m = CreateMutexA(nullptr, FALSE, "QV_TAKEN");
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "QV_TAKEN"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "QV_TAKEN"), nullptr);
    CloseHandle(m);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "QV_TAKEN"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Mappings: no size, a file handle, a view past the end.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "QV_M"), nullptr);
    EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, "QV_M"), nullptr);
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(MapViewOfFile(map, FILE_MAP_READ, 0, 4096, 0), nullptr);
    EXPECT_EQ(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(map);
}

}  // namespace
