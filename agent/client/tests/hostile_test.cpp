// The daemon against an ordinary local user who attacks the named objects of
// the command window (issue 40): shrinking their files, making their names
// first, holding locks, taking the names of the next clients' events, a full
// /dev/shm, a restart under old clients. Whatever the user does, the daemon
// stays up and the next client, of this object namespace and of another,
// works.
#include <vendracli.h>

#include <testsupport/agentdaemon.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kObjects[] = {"QUORVIX_VENDRA_CW_MUTEX", "QUORVIX_VENDRA_CW_NOTIFICATION_EVENT",
                                "QUORVIX_VENDRA_CW_RESPONSE_EVENT", "QUORVIX_VENDRA_CWCB_RESPONSE_EVENT",
                                "QUORVIX_VENDRA_COMMAND_WINDOW"};

std::string RecordPath(const std::string& ns, const std::string& name) {
    return "/dev/shm/qvk." + ns + "." + name + ".meta";
}

// A client of namespace `ns` in a process of its own, as root or as nobody:
// starts, connects, disconnects and cleans up. 0, or the code it failed with.
int ClientWorks(const std::string& ns, bool unprivileged) {
    const auto body = [ns] {
        setenv("QUORVIX_OBJECT_NAMESPACE", ns.c_str(), 1);
        if (!WsvdStartup()) return int(WsvdGetLastError() % 200 + 1);
        const AgentHandle agent = WsvdConnectAgent("next client", nullptr, 0, nullptr);
        const int rc = agent && WsvdDisconnectAgent(agent) ? 0 : int(WsvdGetLastError() % 200 + 1);
        WsvdCleanup();
        return rc;
    };
    if (unprivileged) return qvtest::RunUnprivileged(body);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unprivileged process that does something and then stays, holding what
// it opened, until stopped.
class Attacker {
public:
    explicit Attacker(const std::function<int()>& attack) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(hold_[1]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
            const char rc = char(attack());
            if (write(ready[1], &rc, 1) != 1) _exit(121);
            char c;
            while (read(hold_[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(hold_[0]);
        close(ready[1]);
        char rc = -1;
        if (read(ready[0], &rc, 1) == 1) rc_ = rc;
        close(ready[0]);
    }
    ~Attacker() {
        close(hold_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    int rc() const { return rc_; }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    int rc_ = -1;
};

class HostileUser : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.registerAgent();
        daemon_.addSubtree("test", {"1.3.6.1.4.1.32473.3", "the test module", "QUORVIX-TEST-MIB"});
        ASSERT_TRUE(daemon_.start(QV_CLIENT_TEST_MIB_PATH, 1));
        qvtest::ScopedEnv other("QUORVIX_OBJECT_NAMESPACE", otherNs().c_str());
        ASSERT_TRUE(other_.start(QV_CLIENT_TEST_MIB_PATH, 1));
    }
    void TearDown() override {
        EXPECT_EQ(daemon_.stop(), 0) << daemon_.child().err();
        EXPECT_EQ(other_.stop(), 0) << other_.child().err();
    }
    std::string ns() const { return sys_.objectNamespace(); }
    std::string otherNs() const { return sys_.objectNamespace() + "o"; }
    // The daemon is up and the next client works: root's and another user's
    // of this namespace, and one of the other namespace.
    void ExpectServed() {
        EXPECT_TRUE(daemon_.child().running()) << daemon_.child().err();
        EXPECT_EQ(ClientWorks(ns(), false), 0) << daemon_.child().err();
        EXPECT_EQ(ClientWorks(ns(), true), 0) << daemon_.child().err();
        EXPECT_EQ(ClientWorks(otherNs(), true), 0) << other_.child().err();
    }

    qvtest::IsolatedSystem sys_;
    qvtest::AgentDaemon daemon_;
    qvtest::AgentDaemon other_{"127.0.0.1"};
};

// Items 1 and 3: the data files of the window's objects shrunk to nothing or
// by a few bytes, and every record held with a flock. Each shrink is logged
// once, naming the object.
TEST_F(HostileUser, ShrunkFilesAndHeldLocksCostNoProcess) {
    const struct {
        const char* name;
        off_t size;
    } cases[] = {{"QUORVIX_VENDRA_COMMAND_WINDOW", 0},   {"QUORVIX_VENDRA_CW_MUTEX", 0},
                 {"QUORVIX_VENDRA_CW_NOTIFICATION_EVENT", 0}, {"QUORVIX_VENDRA_CWCB_RESPONSE_EVENT", 0},
                 {"QUORVIX_VENDRA_COMMAND_WINDOW", 4092}, {"QUORVIX_VENDRA_CW_MUTEX", 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(c.size));
        const std::string data = qvtest::ObjectDataPath(ns(), c.name);
        ASSERT_FALSE(data.empty());
        const off_t size = c.size;
        // Whoever touches the shrunk file first, the daemon or a client,
        // grows it back and says so.
        const std::string line = std::string("the data of the object ") + c.name + " was shrunk";
        const size_t before = qvtest::CountOf(daemon_.child().err(), line);
        ASSERT_EQ(qvtest::RunUnprivileged([data, size] { return truncate(data.c_str(), size) == 0 ? 0 : 1; }), 0);
        testing::internal::CaptureStderr();
        ExpectServed();
        const std::string clients = testing::internal::GetCapturedStderr();
        EXPECT_GE(qvtest::CountOf(clients, line) + qvtest::CountOf(daemon_.child().err(), line) - before, 1u)
            << clients << daemon_.child().err();
    }

    const std::string dir = "/dev/shm";
    const std::string prefix = "qvk." + ns() + ".";
    Attacker locker([dir, prefix] {
        DIR* d = opendir(dir.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
            const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) flock(fd, LOCK_SH | LOCK_NB);
        }
        return 0;
    });
    ASSERT_EQ(locker.rc(), 0);
    ExpectServed();
}

// Item 5: the names the response events of the next clients had (by
// transport, thread and process id) taken beforehand and held open. A
// client's event name is drawn at random now: nobody can take it first.
TEST_F(HostileUser, TakenNamesOfTheNextClientsEventsCostNothing) {
    const pid_t next = getpid();
    Attacker squatter([next] {
        for (uint32_t pid = uint32_t(next); pid < uint32_t(next) + 1500; ++pid) {
            char name[96];
            snprintf(name, sizeof name, "QUORVIX_VENDRA_CW_RESPONSE_EVENT_%08x_%08x_%08x", 1u, pid, pid);
            if (!CreateEventA(nullptr, TRUE, FALSE, name)) return 1;
        }
        return 0;
    });
    ASSERT_EQ(squatter.rc(), 0);
    ExpectServed();
    // The squatter's own objects outlive it only because it never closed
    // them (it ends by _exit): they go here.
    const std::string prefix = "qvk." + ns() + ".QUORVIX_VENDRA_CW_RESPONSE_EVENT_00000001_";
    DIR* d = opendir("/dev/shm");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind(prefix, 0) == 0) unlinkat(dirfd(d), e->d_name, 0);
    if (d) closedir(d);
}

// Item 2 and the restart: an unprivileged user makes every object's record
// (a valid one, held with a shared flock) and data file (mode 0666) before
// the daemon starts, and a FIFO under one record's name. The daemon removes
// them, saying whose they were, and serves through objects of its own.
// Then it is killed and started again while a client of the old daemon
// still holds the old objects: the new one serves at once, and the old
// client is answered (305 or served), never stuck.
TEST_F(HostileUser, NamesMadeBeforehandAreNotAdoptedAndARestartServesAgain) {
    std::vector<std::string> records;
    for (const char* name : kObjects) records.push_back(qvtest::ReadFile(RecordPath(ns(), name)));
    ASSERT_EQ(daemon_.stop(), 0);
    const std::string space = ns();
    {
        Attacker squatter([space, records] {
            for (size_t i = 0; i < std::size(kObjects); ++i) {
                const std::string path = RecordPath(space, kObjects[i]);
                if (i == 1) {
                    if (mkfifo(path.c_str(), 0666) != 0) return 1;
                    continue;
                }
                const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                if (fd < 0 || write(fd, records[i].data(), records[i].size()) < 0 || flock(fd, LOCK_SH) != 0)
                    return 2;
                const int data =
                    open(("/dev/shm/qvk." + space + "." + kObjects[i]).c_str(), O_RDWR | O_CREAT, 0666);
                if (data < 0 || ftruncate(data, 4096) != 0) return 3;
                fchmod(data, 0666);
            }
            return 0;
        });
        ASSERT_EQ(squatter.rc(), 0);
        ASSERT_TRUE(daemon_.start(QV_CLIENT_TEST_MIB_PATH, 1));
        const std::string err = daemon_.child().err();
        for (const char* name : kObjects) {
            EXPECT_NE(err.find(std::string("the object ") + name), std::string::npos) << err;
            struct stat st {};
            ASSERT_EQ(lstat(RecordPath(ns(), name).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
        }
        EXPECT_NE(err.find("nobody"), std::string::npos) << err;
        ExpectServed();
    }
    for (const char* name : kObjects) unlink(("/dev/shm/qvk." + ns() + "." + name).c_str());

    // A client of the old daemon, connected, holding the old objects.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t old = fork();
    if (old == 0) {
        char c = 1;
        if (WsvdStartup()) {
            const AgentHandle agent = WsvdConnectAgent("old client", nullptr, 0, nullptr);
            c = agent ? 0 : 2;
            if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            // Served, or refused with 305: either is an answer.
            const AgentHandle again = WsvdConnectAgent("old client again", nullptr, 0, nullptr);
            c = again || WsvdGetLastError() == 305 ? 0 : 4;
            WsvdCleanup();
        } else if (write(done[1], &c, 1) != 1) {
            _exit(5);
        }
        _exit(c);
    }
    char c = 9;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    ASSERT_EQ(c, 0);
    kill(daemon_.child().pid(), SIGKILL);
    daemon_.child().wait();
    ASSERT_TRUE(daemon_.start(QV_CLIENT_TEST_MIB_PATH, 1));
    EXPECT_EQ(daemon_.child().err().find("cannot be created"), std::string::npos) << daemon_.child().err();
    ExpectServed();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(old, &status, WNOHANG) == 0; ++i) usleep(100000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!WIFEXITED(status)) {
        kill(old, SIGKILL);
        waitpid(old, nullptr, 0);
    }
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

// Item 4, in a mount namespace of its own with a small tmpfs on /dev/shm
// (the machine's is never filled): an unprivileged user fills it but for a
// page. The daemon starts without dying of SIGBUS and says there is not
// enough space for the object; once space is back, a restart serves.
TEST(HostileUserFullShm, AFullSharedMemoryIsAnErrorOfTheCreate) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=1m") != 0)
            _exit(100);
        // In a block of its own: what it made goes before the child ends.
        const int bad = [] {
        qvtest::IsolatedSystem sys;
        qvtest::AgentDaemon daemon;
        daemon.registerAgent();
        daemon.addSubtree("test", {"1.3.6.1.4.1.32473.3", "the test module", "QUORVIX-TEST-MIB"});
        if (qvtest::FillSharedMemoryButAPage() != 0)
            return 101;
        int bad = 0;
        if (!daemon.start(QV_CLIENT_TEST_MIB_PATH, 0)) bad |= 1;
        if (daemon.child().err().find("Not enough space") == std::string::npos) bad |= 2;
        if (daemon.child().err().find("the object QUORVIX_VENDRA_CW") == std::string::npos) bad |= 4;
        if (daemon.stop() != 0) bad |= 8;   // ended as asked, not by a signal
        fprintf(stderr, "%s", daemon.child().err().c_str());
        unlink("/dev/shm/filler");
        if (!daemon.start(QV_CLIENT_TEST_MIB_PATH, 1)) bad |= 16;
        if (ClientWorks(sys.objectNamespace(), true) != 0) bad |= 32;
        if (daemon.stop() != 0) bad |= 64;
        return bad;
        }();
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
