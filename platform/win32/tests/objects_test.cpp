// Named kernel objects shared between processes: mutexes, events, mappings,
// their lifetime, namespaces, access rights and bad input.
#include <win32/windows.h>
#include <win32/mutexwaiters.h>

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A holder that takes the mutex again the moment it lets it go, before a
// woken waiter can look, does not pass that waiter over for ever: after a
// few such rounds the free mutex is the waiter's.
TEST_F(Win32Objects, AWaiterPassedOverTakesTheMutexInTurn) {
    HANDLE m = CreateMutexA(nullptr, TRUE, "QV_BUSY_MUTEX");
    ASSERT_NE(m, nullptr);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        if (WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0) {
            taken = true;
            ReleaseMutex(m);
        }
    });
    DWORD count = 0;
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return qvktest::MutexWaiters("QV_BUSY_MUTEX", count) && count == 1; }));
    // A generous bound for a loaded machine; the waiter needs a few rounds.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (unsigned round = 0; round < 10000000 && !taken; ++round) {
        const auto held = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < held && !taken) {
        }
        if (std::chrono::steady_clock::now() > giveUp) break;
        ASSERT_TRUE(ReleaseMutex(m));
        ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_TRUE(taken);
    EXPECT_TRUE(ReleaseMutex(m));
    waiter.join();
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
    const int fd = open(qvtest::ObjectDataPath(sys.objectNamespace(), "QV_PROVED").c_str(), O_RDWR);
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
                  const int fd = open(qvtest::ObjectDataPath(ns, "QV_W_MUTEX").c_str(), O_RDWR);
                  return fd >= 0 && pwrite(fd, &init, 4, 0) == 4 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {mutex, manual, automatic, map, mine}) CloseHandle(h);
}

// ---- What another local user does to the objects' files -------------------------

// Every right an object may give other users.
struct EveryoneAttributes {
    EveryoneAttributes() {
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        QvSetEveryoneAccess(&sd, SYNCHRONIZE | EVENT_MODIFY_STATE | MUTEX_MODIFY_STATE | FILE_MAP_READ |
                                     FILE_MAP_WRITE);
    }
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
};

std::string RecordPath(const std::string& ns, const std::string& name) {
    return "/dev/shm/qvk." + ns + "." + name + ".meta";
}

// Runs `body` in a child with a mount namespace of its own and a tmpfs of
// `size` on /dev/shm there: the machine's /dev/shm is never filled or locked.
// The child's exit code, or -1 (crashed, or no namespace could be had).
int InOwnShm(const char* size, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV,
                  (std::string("mode=1777,size=") + size).c_str()) != 0)
            _exit(125);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unprivileged process shrinks the data of objects it is admitted to
// write, to nothing or by a few bytes, while their creator has them mapped:
// no process dies, the objects work on for the creator and for others, and
// each shrink is logged once, by the process that found it.
TEST_F(Win32Objects, ShrunkDataCostsNoProcess) {
    EveryoneAttributes everyone;
    const std::string ns = sys.objectNamespace();
    enum Kind { Event, Mutex, Mapping };
    const struct {
        const char* name;
        int kind;
        off_t size;
    } cases[] = {{"QV_S_EVENT0", Event, 0},   {"QV_S_EVENT60", Event, 60},     {"QV_S_MUTEX0", Mutex, 0},
                 {"QV_S_MUTEX60", Mutex, 60}, {"QV_S_MAP0", Mapping, 0}, {"QV_S_MAP4092", Mapping, 4092}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = c.kind == Event   ? CreateEventA(&everyone.sa, FALSE, FALSE, c.name)
                   : c.kind == Mutex ? CreateMutexA(&everyone.sa, FALSE, c.name)
                                     : CreateFileMappingA(INVALID_HANDLE_VALUE, &everyone.sa, PAGE_READWRITE, 0,
                                                          8192, c.name);
        ASSERT_NE(h, nullptr);
        char* view = c.kind == Mapping ? static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        const std::string data = qvtest::ObjectDataPath(ns, c.name);
        const off_t size = c.size;
        ASSERT_EQ(qvtest::RunUnprivileged([data, size] { return truncate(data.c_str(), size) == 0 ? 0 : 1; }), 0);

        testing::internal::CaptureStderr();
        std::string peerErr;
        if (c.kind == Event) {
            EXPECT_TRUE(SetEvent(h));
            EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
            auto r = qvtest::Run({Peer(), "set-event", c.name});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            peerErr = r.err;
            EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
        } else if (c.kind == Mutex) {
            EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
            EXPECT_TRUE(ReleaseMutex(h));
            auto r = qvtest::Run({Peer(), "try-mutex", c.name});
            EXPECT_EQ(r.out, "result 0\n") << r.err;
            peerErr = r.err;
        } else {
            strcpy(view + 4096, "past the cut");
            auto r = qvtest::Run({Peer(), "write-mapping", c.name, "from the peer"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            peerErr = r.err;
            EXPECT_STREQ(view, "from the peer");
            EXPECT_STREQ(view + 4096, "past the cut");
            UnmapViewOfFile(view);
        }
        const std::string err = testing::internal::GetCapturedStderr() + peerErr;
        EXPECT_EQ(qvtest::CountOf(err, "the data of the object " + std::string(c.name) + " was shrunk"), 1u) << err;
        struct stat st {};
        EXPECT_EQ(stat(data.c_str(), &st), 0);
        EXPECT_GE(st.st_size, c.kind == Mapping ? 8192 : 64);
        CloseHandle(h);
    }
}

// What an unprivileged user puts under an object's name before its creator
// comes is never adopted: root removes it and makes the object anew, with a
// line that names the object and the owner; an open of such a name returns
// at once. A user may not take over another user's live object either.
TEST_F(Win32Objects, NoNameOfAnotherUserIsAdoptedAndNoOpenBlocks) {
    EveryoneAttributes everyone;
    const std::string ns = sys.objectNamespace();
    // A record as the layer writes it, with a data file for everyone.
    HANDLE model = CreateEventA(&everyone.sa, TRUE, FALSE, "QV_N_MODEL");
    ASSERT_NE(model, nullptr);
    const std::string recordBytes = qvtest::ReadFile(RecordPath(ns, "QV_N_MODEL"));
    CloseHandle(model);

    enum Squat { Record, Fifo, Link, Folder };
    const struct {
        const char* name;
        int squat;
    } cases[] = {{"QV_N_RECORD", Record}, {"QV_N_FIFO", Fifo}, {"QV_N_LINK", Link}, {"QV_N_FOLDER", Folder}};
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // The squatter leaves a process behind that holds a shared flock on each
    // record it made, as a live holder would.
    std::thread squatter([&] {
        qvtest::RunUnprivileged([&] {
            std::vector<int> held;
            for (const auto& c : cases) {
                const std::string path = RecordPath(ns, c.name);
                if (c.squat == Record) {
                    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                    if (fd < 0 || write(fd, recordBytes.data(), recordBytes.size()) < 0 || flock(fd, LOCK_SH) != 0)
                        return 1;
                    held.push_back(fd);
                    const int data = open(("/dev/shm/qvk." + ns + "." + c.name).c_str(), O_RDWR | O_CREAT, 0666);
                    if (data >= 0) close(data);
                } else if ((c.squat == Fifo && mkfifo(path.c_str(), 0666) != 0) ||
                           (c.squat == Link && symlink("/etc/passwd", path.c_str()) != 0) ||
                           (c.squat == Folder && mkdir(path.c_str(), 0777) != 0)) {
                    return 2;
                }
            }
            if (write(ready[1], "r", 1) != 1) return 3;
            char c;
            return read(done[0], &c, 1) == 1 ? 0 : 4;   // until the test lets go
        });
    });
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, c.name), nullptr);
        testing::internal::CaptureStderr();
        HANDLE e = CreateEventA(&everyone.sa, TRUE, FALSE, c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        ASSERT_NE(e, nullptr) << GetLastError() << err;
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_NE(err.find(std::string("the object ") + c.name), std::string::npos) << err;
        EXPECT_NE(err.find("nobody"), std::string::npos) << err;
        struct stat st {};
        ASSERT_EQ(lstat(RecordPath(ns, c.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        // Another user gets the creator's object, and cannot take it over.
        const std::string name = c.name;
        EXPECT_EQ(qvtest::RunUnprivileged([name] {
                      HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
                      if (mine || GetLastError() != ERROR_ACCESS_DENIED) return 1;
                      HANDLE theirs = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str());
                      return theirs && SetEvent(theirs) ? 0 : 2;
                  }),
                  0);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        CloseHandle(e);
    }
    ASSERT_EQ(write(done[1], "x", 1), 1);
    squatter.join();
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    // What the squatter left beside the names is its own; it goes here.
    for (const auto& c : cases) unlink(("/dev/shm/qvk." + ns + "." + c.name).c_str());
}

// Nothing another user locks holds up anybody else: no lock file is used,
// and shared or exclusive flocks on every file it can open cost no create,
// open or close of this namespace or another any wait. (In a /dev/shm of the
// test's own: the machine's lock file may serve other builds.)
TEST_F(Win32Objects, NoLockOneUserHoldsHoldsUpOthers) {
    const std::string ns = sys.objectNamespace();
    const int rc = InOwnShm("4m", [ns] {
        EveryoneAttributes everyone;
        HANDLE first = CreateEventA(&everyone.sa, TRUE, FALSE, "QV_L_EVENT");
        if (!first) return 10;
        int ready[2];
        if (pipe(ready) != 0) return 11;
        const pid_t locker = fork();
        if (locker == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            const int lock = open("/dev/shm/qvk.lock", O_RDWR | O_CREAT, 0666);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) _exit(2);
            DIR* d = opendir("/dev/shm");
            while (dirent* e = d ? readdir(d) : nullptr) {
                const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK);
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) flock(fd, LOCK_SH | LOCK_NB);
            }
            if (write(ready[1], "r", 1) != 1) _exit(3);
            pause();
            _exit(0);
        }
        char c;
        if (read(ready[0], &c, 1) != 1) return 12;
        int bad = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const char* other : {"", "other"}) {
            qvtest::ScopedEnv scope("QUORVIX_OBJECT_NAMESPACE", (ns + other).c_str());
            HANDLE m = CreateMutexA(&everyone.sa, TRUE, "QV_L_MUTEX");
            HANDLE o = OpenEventA(SYNCHRONIZE, FALSE, "QV_L_EVENT");
            if (!m || !ReleaseMutex(m)) bad |= 1;
            if (*other == 0 && !o) bad |= 2;
            if (o) CloseHandle(o);
            if (m) CloseHandle(m);
        }
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1)) bad |= 4;
        kill(locker, SIGKILL);
        waitpid(locker, nullptr, 0);
        CloseHandle(first);
        return bad;
    });
    EXPECT_EQ(rc, 0);
}

// A /dev/shm full but for a page, filled by an unprivileged user: creates
// fail with "Not enough space" and a line naming the object, and nothing
// dies of a page given at first touch; once space is back, creates work.
TEST_F(Win32Objects, FullSharedMemoryIsAnErrorOfTheCreate) {
    const int rc = InOwnShm("256k", [] {
        if (qvtest::FillSharedMemoryButAPage() != 0)
            return 20;
        EveryoneAttributes everyone;
        int bad = 0;
        char text[128] = {};
        testing::internal::CaptureStderr();
        if (CreateEventA(&everyone.sa, TRUE, FALSE, "QV_F_EVENT") || GetLastError() != ERROR_DISK_FULL) bad |= 1;
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_DISK_FULL, 0, text, sizeof text, nullptr);
        if (std::string(text).find("Not enough space") != 0) bad |= 2;
        if (CreateMutexA(&everyone.sa, TRUE, "QV_F_MUTEX") || GetLastError() != ERROR_DISK_FULL) bad |= 4;
        if (CreateFileMappingA(INVALID_HANDLE_VALUE, &everyone.sa, PAGE_READWRITE, 0, 65536, "QV_F_MAP") ||
            GetLastError() != ERROR_DISK_FULL)
            bad |= 8;
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* name : {"QV_F_EVENT", "QV_F_MUTEX", "QV_F_MAP"})
            if (err.find(std::string("the object ") + name + " cannot be made") == std::string::npos) bad |= 16;
        DIR* d = opendir("/dev/shm");
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strncmp(e->d_name, "qvk.", 4) == 0) bad |= 32;   // nothing half made stays
        if (unlink("/dev/shm/filler") != 0) bad |= 64;
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, &everyone.sa, PAGE_READWRITE, 0, 65536, "QV_F_MAP");
        char* view = m ? static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        if (!view) return bad | 128;
        memset(view, 1, 65536);
        HANDLE e = CreateEventA(&everyone.sa, TRUE, FALSE, "QV_F_EVENT");
        if (!e || !SetEvent(e)) bad |= 256;
        return bad;
    });
    EXPECT_EQ(rc, 0);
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
