// Segments of named objects in POSIX shared memory, their namespace,
// lifetime and access rights.
//
// A named object is two files: "NAME.meta" holds the creator's record
// (SegHeader), writable by the creator alone and readable by those the
// object admits; "NAME.TAG" holds its data, in the mode the object's access
// rules give (other users may write it), its TAG random and written in the
// record. The record decides kind, size and access; the data file's owner
// must be the record's.
//
// Both files are made unnamed (O_TMPFILE), filled, protected, locked and
// their pages reserved before they get their names; the record's name is
// given last and only if nobody has it (linkat): no process ever sees half
// an object, and a full /dev/shm is an error of the create, never a SIGBUS.
// No name is ever adopted: a create that finds a record of another owner
// removes it when it may (root) and refuses it otherwise; opens never follow
// a link, never block (a FIFO) and take regular files alone, checked on the
// open descriptor.
//
// Every holder keeps the record open with a shared flock; a record on which
// an exclusive flock can be taken has no live holder and counts as gone.
// The creator also holds a write lock on one byte of the record, which only
// a writer of the record (the creator) can take: a create of a name whose
// creator no longer holds it makes a new object (a restarted service gets
// objects of its own), and holders of the old one keep it. Files are removed
// by whoever holds the exclusive flock, and only while their names still
// name the files it holds. No lock spans processes beyond that: there is no
// machine-wide lock file.
//
// Memory another user can write, that user can also shrink: every mapping
// of a data file is watched, and a touch past a shrunk file's end grows the
// file back (what was cut off reads as zeros, which any writer could have
// written) or, when that cannot be done, puts memory of the process's own in
// place and cuts the mapping off. Either is logged once; no process dies of it.
#include "objects.h"
#include "segmentnames.h"
#include "uniquefd.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace qvk {

namespace {

std::atomic<unsigned> g_forkGeneration{0};

void AfterFork() { g_forkGeneration.fetch_add(1); }

std::once_flag g_atforkOnce;

qv::Mutex g_accountMutex;
std::string g_serviceAccount GUARDED_BY(g_accountMutex);

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    char text[768];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "qvkernel: %s\n", text);
}

std::string OwnerText(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    char text[300];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res)
        snprintf(text, sizeof text, "%s (uid %u)", res->pw_name, static_cast<unsigned>(uid));
    else
        snprintf(text, sizeof text, "uid %u", static_cast<unsigned>(uid));
    return text;
}

bool ResolveAccount(const std::string& account, uid_t& uid) {
    if (account.empty()) return false;
    char* end = nullptr;
    unsigned long v = strtoul(account.c_str(), &end, 10);
    if (end && *end == 0) {
        uid = static_cast<uid_t>(v);
        return true;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(account.c_str(), &pw, buf, sizeof buf, &res) == 0 && res) {
        uid = res->pw_uid;
        return true;
    }
    return false;
}

// The account the SNMP service runs under.
bool ServiceUid(uid_t& uid) {
    const char* env = getenv("QUORVIX_SERVICE_ACCOUNT");
    std::string account;
    if (env && *env) {
        account = env;
    } else {
        qv::MutexLock lock(g_accountMutex);
        account = g_serviceAccount;
    }
    if (account.empty()) {
        uid = 0;
        return true;
    }
    return ResolveAccount(account, uid);
}

// Grants `uid` the permission bits `perm` (rw- = 6) beside the owner through
// the file's access list.
bool AddUserEntry(int fd, uid_t uid, uint16_t perm) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t kUndefined = 0xFFFFFFFFu;
    Entry entries[] = {
        {0x01, 6, kUndefined},   // owner
        {0x02, perm, static_cast<uint32_t>(uid)},
        {0x04, 0, kUndefined},   // owning group
        {0x10, perm, kUndefined},   // mask
        {0x20, 0, kUndefined},   // others
    };
    unsigned char buf[4 + sizeof entries];
    uint32_t version = 2;
    memcpy(buf, &version, 4);
    memcpy(buf + 4, entries, sizeof entries);
    return fsetxattr(fd, "system.posix_acl_access", buf, sizeof buf, 0) == 0;
}

bool ResolveGroup(const char* group, gid_t& gid) {
    if (!group || !*group) return false;
    char* end = nullptr;
    unsigned long v = strtoul(group, &end, 10);
    if (end && *end == 0) {
        gid = static_cast<gid_t>(v);
        return true;
    }
    struct group gr, *res = nullptr;
    char buf[8192];
    if (getgrnam_r(group, &gr, buf, sizeof buf, &res) == 0 && res) {
        gid = res->gr_gid;
        return true;
    }
    return false;
}

struct Protection {
    DWORD kind = QV_ACCESS_OWNER;
    DWORD rights = 0;
    DWORD group = 0;
};

Protection ProtectionOf(const SECURITY_ATTRIBUTES* sa) {
    Protection p;
    if (sa && sa->lpSecurityDescriptor) {
        auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
        if (sd->Revision == SECURITY_DESCRIPTOR_REVISION) {
            p.kind = sd->QvAccess;
            p.rights = sd->QvRights;
            p.group = sd->QvGroup;
        }
    }
    return p;
}

// Gives a file the modes of the object's access rules: the data with read
// and write for those admitted (`perm` 6), the record with read alone (4).
DWORD ApplyProtection(int fd, const Protection& p, mode_t perm) {
    const mode_t group = perm << 3, other = perm;
    if (p.kind == QV_ACCESS_GROUP) {
        // The group first: the file is never open to the group it was made with.
        if (fchmod(fd, 0600) != 0 || fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(p.group)) != 0 ||
            fchmod(fd, 0600 | group) != 0)
            return ERROR_ACCESS_DENIED;
        return 0;
    }
    const mode_t mode = p.kind == QV_ACCESS_EVERYONE ? (0600 | group | other) : 0600;
    if (fchmod(fd, mode) != 0) return ERROR_ACCESS_DENIED;
    if (p.kind == QV_ACCESS_OWNER_AND_SERVICE) {
        uid_t svc;
        if (!ServiceUid(svc)) return ERROR_INVALID_PARAMETER;
        if (svc != geteuid() && svc != 0 && !AddUserEntry(fd, svc, static_cast<uint16_t>(perm))) {
            fprintf(stderr, "qvkernel: cannot grant the service account access (%s)\n",
                    strerror(errno));
            return ERROR_NOT_SUPPORTED;
        }
    }
    return 0;
}

DWORD KindRights(Kind kind) {
    switch (kind) {
    case Kind::Mutex: return SYNCHRONIZE | MUTEX_MODIFY_STATE;
    case Kind::Event: return SYNCHRONIZE | EVENT_MODIFY_STATE;
    default: return FILE_MAP_READ | FILE_MAP_WRITE;
    }
}

// May this process open an existing object of owner `owner` with `desired`?
DWORD CheckAccess(const SegHeader& h, uid_t owner, DWORD desired) {
    if (owner == geteuid()) return 0;
    const DWORD ownerOnly = WRITE_DAC | WRITE_OWNER | DELETE;
    if (desired & ownerOnly) return ERROR_ACCESS_DENIED;
    if ((h.accessKind == QV_ACCESS_EVERYONE || h.accessKind == QV_ACCESS_GROUP) &&
        (desired & ~h.everyoneRights) != 0)
        return ERROR_ACCESS_DENIED;
    return 0;
}

// ---- Files --------------------------------------------------------------------

constexpr size_t kRecordFileSize = 4096;       // the record and, for a mutex, its seal
constexpr off_t kCreatorByte = off_t(1) << 24;   // past every thread id (sync.cpp's bytes)

// Whether `path` still names the file open at `fd`.
bool StillNames(const std::string& path, int fd) {
    struct stat a, b;
    return lstat(path.c_str(), &a) == 0 && fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

// Opens a file of the layer that is there already: never through a link,
// never blocking (a FIFO), a regular file or nothing. `err` gets errno, or
// EINVAL for a file of another type.
int OpenExisting(const std::string& path, int flags, struct stat& st, int& err) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = EINVAL;
        close(fd);
        return -1;
    }
    return fd;
}

// A new file without a name, its pages reserved: `size` bytes.
int MakeUnnamed(uint64_t size, int& err) {
    int fd = open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    err = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives an unnamed file its name, unless the name is taken (EEXIST).
int GiveName(int fd, const std::string& path) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == ENOENT && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

uint64_t RandomTag() {
    uint64_t tag = 0;
    while (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
        if (errno != EINTR) {
            tag = MonotonicNs() ^ (static_cast<uint64_t>(getpid()) << 40);
            break;
        }
    return tag;
}

DWORD SpaceError(int err) {
    return err == ENOSPC || err == EFBIG || err == EDQUOT ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY;
}

// Whether the creator of the record at `fd` still holds it.
bool CreatorHolds(int fd) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kCreatorByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    // Any reader may take a read lock there; only the creator a write lock.
    return fl.l_type == F_WRLCK;
}

// Removes an object's files, as far as their names still name `metaFd`'s
// record and (when given) `dataFd`'s data.
void RemoveObject(const std::string& metaPath, int metaFd, const std::string& dataPath, int dataFd) {
    if (!StillNames(metaPath, metaFd)) return;
    if (!dataPath.empty() && (dataFd < 0 || StillNames(dataPath, dataFd))) unlink(dataPath.c_str());
    unlink(metaPath.c_str());
}

// Gives up this holder's share of a record and removes the object when no
// holder is left. The shared lock goes first: of two last holders closing at
// once, the later always finds the record free.
void ReleaseRecord(int metaFd, const std::string& metaPath, int dataFd, const std::string& dataPath) {
    flock(metaFd, LOCK_UN);
    if (flock(metaFd, LOCK_EX | LOCK_NB) == 0) RemoveObject(metaPath, metaFd, dataPath, dataFd);
}

// Takes the holder's shared lock. An exclusive lock is held only for the
// moment a closer looks; one held longer is a process outside the layer's
// rules, and the open fails.
bool TakeShare(int fd) {
    long pauseNs = 20000;
    for (int round = 0; round < 40; ++round) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        timespec ts{0, pauseNs};
        nanosleep(&ts, nullptr);
        if (pauseNs < 5000000) pauseNs *= 2;
    }
    return false;
}

// ---- Watched mappings --------------------------------------------------------------

}  // namespace

struct MappingWatch {
    std::atomic<MappingWatch*> next{nullptr};
    std::atomic<uintptr_t> begin{0};   // 0: free for another mapping
    uintptr_t end = 0;
    int fd = -1;
    uint64_t fileSize = 0;
    std::atomic<uint32_t> regrown{0};
    std::atomic<uint32_t> cutOff{0};
    std::atomic<uint32_t> logged{0};
    char name[160] = {};
};

namespace {

// Every watch ever made, never freed: the SIGBUS handler walks the list
// without a lock (a watch's fields are published by its `begin`). Watches
// are added and free ones handed out again under the mutex.
std::atomic<MappingWatch*> g_watches{nullptr};
qv::Mutex g_watchMutex ACQUIRED_BEFORE(g_accountMutex);
std::vector<MappingWatch*>* const g_freeWatches PT_GUARDED_BY(g_watchMutex) = new std::vector<MappingWatch*>;
struct sigaction g_previousBus;
std::once_flag g_busOnce;

// What the handler writes, without the heap or stdio.
void LogInSignal(const MappingWatch& w, const char* what) {
    char text[400];
    size_t n = 0;
    for (const char* part : {"qvkernel: the data of the object ", static_cast<const char*>(w.name),
                             " was shrunk by another process: ", what, "\n"})
        for (const char* c = part; *c && n < sizeof text - 1; ++c) text[n++] = *c;
    ssize_t ignored = write(STDERR_FILENO, text, n);
    (void)ignored;
}

// Grows the file back to its record's size, or puts anonymous memory over
// the mapping. A fault on a file of full size is no shrink (no page could be
// given): it is tried a few times, then the mapping is cut off.
void Repair(MappingWatch& w, uintptr_t begin) {
    struct stat st;
    const bool shrunk = fstat(w.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < w.fileSize;
    if ((shrunk || w.regrown.load() < 16) &&
        (!shrunk || ftruncate(w.fd, static_cast<off_t>(w.fileSize)) == 0) &&
        fallocate(w.fd, 0, 0, static_cast<off_t>(w.fileSize)) == 0) {
        w.regrown.fetch_add(1);
        if (w.logged.exchange(1) == 0)
            LogInSignal(w, "it was grown back; what was cut off reads as zeros");
        return;
    }
    mmap(reinterpret_cast<void*>(begin), w.end - begin, PROT_READ | PROT_WRITE,
         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    w.cutOff.store(1);
    if (w.logged.exchange(2) != 2)
        LogInSignal(w, "it cannot be grown back, and this process has lost it");
}

void OnBus(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code > 0) {
        for (MappingWatch* w = g_watches.load(std::memory_order_acquire); w;
             w = w->next.load(std::memory_order_acquire)) {
            const uintptr_t begin = w->begin.load(std::memory_order_acquire);
            if (begin && addr >= begin && addr < w->end) {
                Repair(*w, begin);
                errno = savedErrno;
                return;
            }
        }
    }
    errno = savedErrno;
    if (g_previousBus.sa_flags & SA_SIGINFO) {
        if (g_previousBus.sa_sigaction) g_previousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
        g_previousBus.sa_handler(sig);
        return;
    }
    // Not ours: the default action, at the fault's retry or at once for a
    // signal that was sent.
    signal(SIGBUS, SIG_DFL);
    if (info->si_code <= 0) raise(SIGBUS);
}

void InstallBusHandler() {
    struct sigaction sa{};
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_previousBus);
}

}  // namespace

MappingWatch* WatchMapping(void* base, size_t length, int fd, uint64_t fileSize, const std::string& name) {
    std::call_once(g_busOnce, InstallBusHandler);
    const long page = sysconf(_SC_PAGESIZE);
    MappingWatch* w = nullptr;
    qv::MutexLock lock(g_watchMutex);
    if (!g_freeWatches->empty()) {
        w = g_freeWatches->back();
        g_freeWatches->pop_back();
        assert(w->begin.load(std::memory_order_relaxed) == 0);
    } else {
        w = new MappingWatch;
        w->next.store(g_watches.load(std::memory_order_relaxed), std::memory_order_relaxed);
        g_watches.store(w, std::memory_order_release);
    }
    w->end = reinterpret_cast<uintptr_t>(base) + (length + page - 1) / page * page;
    w->fd = fd;
    w->fileSize = fileSize;
    w->regrown.store(0);
    w->cutOff.store(0);
    w->logged.store(0);
    snprintf(w->name, sizeof w->name, "%s", name.c_str());
    w->begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return w;
}

void UnwatchMapping(MappingWatch* w) {
    if (!w) return;
    qv::MutexLock lock(g_watchMutex);
    assert(w->begin.load(std::memory_order_relaxed) != 0);   // given back once
    w->begin.store(0, std::memory_order_release);
    g_freeWatches->push_back(w);
}

bool MappingCutOff(const MappingWatch* w) { return w && w->cutOff.load(std::memory_order_acquire) != 0; }

namespace {

// The named segments this process holds, so that its end removes the
// objects it was the last holder of, as closing their handles would: the
// handle table is never torn down.
struct HeldRecords {
    qv::Mutex m ACQUIRED_BEFORE(g_watchMutex);
    std::map<const Segment*, int> records GUARDED_BY(m);   // segment -> its record's descriptor
};

HeldRecords& HeldSegments() {
    static HeldRecords* h = new HeldRecords;   // used until the very end of the process
    return *h;
}

// At the end of the process, not of a forked child (which ends by _exit or
// holds the parent's records), the files of objects no other process holds
// go. The segments stay mapped: threads may still run.
__attribute__((destructor)) void RemoveObjectsAtExit() {
    HeldRecords& held = HeldSegments();
    qv::MutexLock guard(held.m);
    std::vector<const Segment*> own;
    for (const auto& entry : held.records)
        if (entry.first->forkGeneration == ForkGeneration()) own.push_back(entry.first);
    // Two handles of one object hold two locks: give all up before looking.
    for (const Segment* seg : own) flock(seg->metaFd, LOCK_UN);
    for (const Segment* seg : own)
        if (flock(seg->metaFd, LOCK_EX | LOCK_NB) == 0)
            RemoveObject(ShmPath(seg->metaName), seg->metaFd, ShmPath(seg->shmName), seg->fd);
    held.records.clear();
}

// A forked child (a test's unprivileged helper, say) uses the layer at once,
// alone: no lock of the layer may be left held by a thread the fork did not
// copy. Each of these locks is a leaf but for a view's, whose release can
// end a segment: taken outermost first (objects.h). The locks are taken in
// one handler and let go in another, which the analysis cannot follow.
void LockBeforeFork() NO_THREAD_SAFETY_ANALYSIS {
    ViewMutex().Lock();
    HeldSegments().m.Lock();
    g_watchMutex.Lock();
    g_accountMutex.Lock();
    HandleTableMutex().Lock();
}

void UnlockAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    HandleTableMutex().Unlock();
    g_accountMutex.Unlock();
    g_watchMutex.Unlock();
    HeldSegments().m.Unlock();
    ViewMutex().Unlock();
}

__attribute__((constructor)) void RegisterForkHandlers() {
    pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
}

}  // namespace

unsigned ForkGeneration() {
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
    return g_forkGeneration.load();
}

Segment::~Segment() {
    if (base) {
        UnwatchMapping(watch);
        munmap(base, size);
    }
    if (metaFd >= 0) {
        HeldRecords& held = HeldSegments();
        qv::MutexLock guard(held.m);
        held.records.erase(this);
    }
    // A forked child's descriptors share the parent's locks: it leaves them.
    if (metaFd >= 0 && !shmName.empty() && forkGeneration == ForkGeneration())
        ReleaseRecord(metaFd, ShmPath(metaName), fd, ShmPath(shmName));
    if (metaFd >= 0) close(metaFd);
    if (fd >= 0) close(fd);
}

DWORD MakePrivateSegment(size_t size, Segment& seg) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    seg.base = p;
    seg.size = size;
    seg.id = reinterpret_cast<uintptr_t>(p) | (1ull << 63);   // no inode is this large
    seg.header.magic = kSegMagic;
    seg.header.dataSize = size;
    return 0;
}

namespace {

// The name was taken or freed meanwhile: look again.
constexpr DWORD kLookAgain = 0xFFFFFFFF;

// A record found under the object's name.
struct Found {
    UniqueFd meta;
    struct stat st{};
    SegHeader h{};
};

// Whether the record is one the layer made: a regular file of one name that
// only its owner can write, with a header of this layer.
bool IsRecord(Found& f) {
    return f.st.st_nlink == 1 && (f.st.st_mode & 022) == 0 &&
           static_cast<size_t>(f.st.st_size) >= sizeof f.h &&
           pread(f.meta.get(), &f.h, sizeof f.h, 0) ==
               static_cast<ssize_t>(sizeof f.h) &&
           f.h.magic == kSegMagic;
}

// A name that another owner's file (or something other than a file) holds.
// A create removes it when it may and refuses it otherwise; an open refuses.
DWORD ForeignName(const char* name, const std::string& path, bool create) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return kLookAgain;   // gone meanwhile
    const std::string owner = OwnerText(st.st_uid);
    const char* what = S_ISREG(st.st_mode) ? "a file" : S_ISLNK(st.st_mode) ? "a link"
                       : S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a special file";
    if (create && geteuid() == 0 &&
        (S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) == 0) {
        Log("the name of the object %s was held by %s of %s (%s): removed", name, what, owner.c_str(),
            path.c_str());
        return kLookAgain;
    }
    Log("the name of the object %s is held by %s of %s (%s), which is not this layer's object of "
        "this user: not used",
        name, what, owner.c_str(), path.c_str());
    return ERROR_ACCESS_DENIED;
}

// Finds the record under the name: 0 with `f` filled, ERROR_FILE_NOT_FOUND
// when there is none (or none that counts), kLookAgain, or an error.
DWORD FindRecord(const char* name, const Names& n, bool create, Found& f) {
    const std::string path = ShmPath(n.meta);
    int err = 0;
    f.meta.reset(OpenExisting(path, O_RDONLY, f.st, err));
    if (!f.meta) {
        if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
        if (err == ELOOP || err == EINVAL) return ForeignName(name, path, create);
        return err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME;
    }
    const bool mine = f.st.st_uid == geteuid();
    if (create && !mine) return ForeignName(name, path, create);
    if (!IsRecord(f)) {
        if (!mine) return ERROR_INVALID_HANDLE;
        if (!create) return ERROR_INVALID_HANDLE;
        // A record of ours that is none: made by this user outside the layer.
        RemoveObject(path, f.meta.get(), {}, -1);
        return kLookAgain;
    }
    const std::string dataPath = ShmPath(DataName(n.data, f.h.dataTag));
    if (create && !CreatorHolds(f.meta.get())) {
        // Its creator let go: a create makes a new object, holders of the old
        // one keep it.
        RemoveObject(path, f.meta.get(), dataPath, -1);
        return kLookAgain;
    }
    if (flock(f.meta.get(), LOCK_EX | LOCK_NB) == 0) {
        // No holder: every one ended (maybe by a crash). Gone.
        RemoveObject(path, f.meta.get(), dataPath, -1);
        return create ? kLookAgain : ERROR_FILE_NOT_FOUND;
    }
    return 0;
}

// Makes a new object: its data and record made and protected unnamed, then
// named, the record last and only if the name is free.
DWORD CreateSegment(const char* name, const Names& n, const Protection& prot, const SegmentSpec& spec,
                    UniqueFd& data, UniqueFd& meta, SegHeader& h, std::string& dataName) {
    int err = 0;
    data.reset(MakeUnnamed(spec.dataSize, err));
    if (!data) {
        if (err == ENOSPC || err == EFBIG || err == EDQUOT)
            Log("the object %s cannot be made: %s (its %llu bytes cannot be reserved)", name,
                strerror(err), static_cast<unsigned long long>(spec.dataSize));
        return err == EACCES ? ERROR_ACCESS_DENIED : SpaceError(err);
    }
    if (DWORD e = ApplyProtection(data.get(), prot, 6)) return e;
    h = SegHeader{kSegMagic, static_cast<uint32_t>(spec.kind), spec.dataSize, prot.kind, prot.rights,
                  spec.flags, 0, 0};
    std::string dataPath;
    for (int attempt = 0;; ++attempt) {
        h.dataTag = RandomTag();
        dataName = DataName(n.data, h.dataTag);
        dataPath = ShmPath(dataName);
        err = GiveName(data.get(), dataPath);
        if (err == 0) break;
        if (err != EEXIST || attempt == 8) return err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME;
    }
    DWORD result = 0;
    meta.reset(MakeUnnamed(kRecordFileSize, err));
    struct flock creator{};
    creator.l_type = F_WRLCK;
    creator.l_whence = SEEK_SET;
    creator.l_start = kCreatorByte;
    creator.l_len = 1;
    if (!meta) {
        if (err == ENOSPC || err == EDQUOT)
            Log("the object %s cannot be made: %s (its record cannot be reserved)", name, strerror(err));
        result = SpaceError(err);
    } else if (pwrite(meta.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        result = ERROR_WRITE_FAULT;
    } else if (fcntl(meta.get(), F_OFD_SETLK, &creator) != 0 ||
               flock(meta.get(), LOCK_SH | LOCK_NB) != 0) {
        result = ERROR_NO_SYSTEM_RESOURCES;
    } else if (DWORD e = ApplyProtection(meta.get(), prot, 4)) {
        result = e;
    } else if ((err = GiveName(meta.get(), ShmPath(n.meta))) != 0) {
        result = err == EEXIST ? kLookAgain : err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME;
    }
    if (result) unlink(dataPath.c_str());
    return result;
}

// Opens the data of an existing record: the record owner's, of the size the
// record says. A data file shorter than that was shrunk by a writer: it is
// grown back (what was cut off reads as zeros, which the writer could have
// written as well).
DWORD OpenData(const char* name, const Names& n, const Found& f, UniqueFd& data, std::string& dataName) {
    dataName = DataName(n.data, f.h.dataTag);
    struct stat st;
    int err = 0;
    data.reset(OpenExisting(ShmPath(dataName), O_RDWR, st, err));
    if (!data) return err == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    if (st.st_uid != f.st.st_uid || st.st_nlink != 1) return ERROR_INVALID_HANDLE;
    if (static_cast<uint64_t>(st.st_size) < f.h.dataSize) {
        if (ftruncate(data.get(), static_cast<off_t>(f.h.dataSize)) != 0 ||
            posix_fallocate(data.get(), 0, static_cast<off_t>(f.h.dataSize)) != 0) {
            Log("the data of the object %s was shrunk by another process (%lld of %llu bytes) and "
                "cannot be grown back",
                name, static_cast<long long>(st.st_size), static_cast<unsigned long long>(f.h.dataSize));
            return ERROR_INVALID_HANDLE;
        }
        Log("the data of the object %s was shrunk by another process (%lld of %llu bytes): grown "
            "back; what was cut off reads as zeros",
            name, static_cast<long long>(st.st_size), static_cast<unsigned long long>(f.h.dataSize));
    }
    return 0;
}

}  // namespace

DWORD OpenNamedSegment(const char* name, const SegmentSpec& spec, bool create,
                       const SECURITY_ATTRIBUTES* sa, DWORD desiredAccess, Segment& seg,
                       bool& existed) {
    existed = false;
    Names names;
    if (DWORD err = SegmentNames(name, names)) return err;
    const Protection prot = ProtectionOf(sa);
    const unsigned gen = ForkGeneration();

    UniqueFd data, meta;
    SegHeader h{};
    std::string dataName;
    DWORD err = kLookAgain;
    for (int attempt = 0; attempt < 8 && err == kLookAgain; ++attempt) {
        Found f;
        err = FindRecord(name, names, create, f);
        if (err == ERROR_FILE_NOT_FOUND && create) {
            err = CreateSegment(name, names, prot, spec, data, meta, h, dataName);
            continue;
        }
        if (err) continue;
        if (f.h.kind != static_cast<uint32_t>(spec.kind)) return ERROR_INVALID_HANDLE;
        const DWORD desired = create ? KindRights(spec.kind) : desiredAccess;
        if ((err = CheckAccess(f.h, f.st.st_uid, desired)) != 0) return err;
        // Somebody outside this layer's rules may hold it exclusively.
        if (!TakeShare(f.meta.get())) return ERROR_ACCESS_DENIED;
        // Removed by its last holder meanwhile: look again.
        if (!StillNames(ShmPath(names.meta), f.meta.get())) {
            err = kLookAgain;
            continue;
        }
        if ((err = OpenData(name, names, f, data, dataName)) != 0) return err;
        meta = std::move(f.meta);
        h = f.h;
        existed = true;
    }
    if (err) return err == kLookAgain ? ERROR_ACCESS_DENIED : err;

    struct stat st;
    if (fstat(data.get(), &st) != 0 || (spec.mapData && h.dataSize < spec.dataSize))
        return ERROR_INVALID_HANDLE;
    if (spec.mapData) {
        void* p = mmap(nullptr, h.dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, data.get(), 0);
        if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        seg.base = p;
        seg.size = h.dataSize;
        seg.watch = WatchMapping(p, h.dataSize, data.get(), h.dataSize, name);
    }
    seg.fd = data.release();
    seg.metaFd = meta.release();
    seg.shmName = dataName;
    seg.metaName = names.meta;
    seg.name = name;
    seg.forkGeneration = gen;
    seg.id = st.st_ino;
    seg.header = h;
    HeldRecords& held = HeldSegments();
    qv::MutexLock guard(held.m);
    held.records[&seg] = seg.metaFd;
    return 0;
}

}  // namespace qvk


using namespace qvk;

QV_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    d->Revision = revision;
    d->QvAccess = QV_ACCESS_OWNER;
    d->QvRights = 0;
    d->QvGroup = 0;
    return TRUE;
}

QV_API BOOL QvSetEveryoneAccess(PSECURITY_DESCRIPTOR sd, DWORD rights) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION ||
        (rights & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    d->QvAccess = QV_ACCESS_EVERYONE;
    d->QvRights = rights;
    return TRUE;
}

QV_API BOOL QvSetGroupAccess(PSECURITY_DESCRIPTOR sd, LPCSTR group, DWORD rights) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION ||
        (rights & (WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    gid_t gid = 0;
    if (!ResolveGroup(group, gid)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    d->QvAccess = QV_ACCESS_GROUP;
    d->QvRights = rights;
    d->QvGroup = static_cast<DWORD>(gid);
    return TRUE;
}

QV_API BOOL QvSetServiceAccess(PSECURITY_DESCRIPTOR sd) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    d->QvAccess = QV_ACCESS_OWNER_AND_SERVICE;
    d->QvRights = 0;
    return TRUE;
}

QV_API BOOL QvSetServiceAccount(LPCSTR account) {
    uid_t uid;
    if (account && !ResolveAccount(account, uid)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    qv::MutexLock lock(g_accountMutex);
    g_serviceAccount = account ? account : "";
    return TRUE;
}
