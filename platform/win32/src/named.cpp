// Segments of named objects in POSIX shared memory, their namespace,
// lifetime and access rights.
//
// A named object is two files: "NAME" holds its data, in the mode the
// object's access rules give (other users may write it), and "NAME.meta"
// holds the creator's record (SegHeader), writable by the creator alone and
// readable by those the object admits. The record decides kind, size and
// access; the data file's owner must be the record's.
//
// Every holder of a named object keeps the record open with a shared flock.
// A record on which an exclusive flock can be taken has no live holder: the
// object is stale (all holders ended, maybe by a crash) and counts as gone.
// Creating, opening and the last close run under one machine-wide lock file
// so that these tests and the unlinking never race. Every lock is taken
// without blocking, within a bound: a process that holds one forever makes
// calls fail, never hang.
#include "objects.h"
#include "segmentnames.h"
#include "uniquefd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace qvk {

namespace {

std::atomic<unsigned> g_forkGeneration{0};

void AfterFork() { g_forkGeneration.fetch_add(1); }

std::once_flag g_atforkOnce;

std::mutex g_accountMutex;
std::string g_serviceAccount;

// Takes a flock without blocking, retrying for a few seconds: a lock that
// somebody holds longer makes the call fail.
bool FlockWithin(int fd, int operation) {
    constexpr uint64_t kBoundNs = 10ull * 1000000000ull;
    const uint64_t deadline = MonotonicNs() + kBoundNs;
    long pauseNs = 20000;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (MonotonicNs() >= deadline) return false;
        timespec ts{0, pauseNs};
        nanosleep(&ts, nullptr);
        if (pauseNs < 2000000) pauseNs *= 2;
    }
}

// The machine-wide lock around create, open and last close.
class GlobalLock {
public:
    GlobalLock() {
        fd_ = shm_open("/qvk.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fd_ = shm_open("/qvk.lock", O_RDONLY | O_CLOEXEC, 0);
        if (fd_ < 0) return;
        struct stat st;
        if (fstat(fd_, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
            fchmod(fd_, 0666);
        locked_ = FlockWithin(fd_, LOCK_EX);
    }
    ~GlobalLock() {
        if (fd_ < 0) return;
        if (locked_) flock(fd_, LOCK_UN);
        close(fd_);
    }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
    bool ok() const { return locked_; }
    DWORD error() const { return fd_ < 0 ? ERROR_ACCESS_DENIED : ERROR_TIMEOUT; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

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
        std::lock_guard<std::mutex> lock(g_accountMutex);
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

void RemoveFiles(const Names& n) {
    shm_unlink(n.data.c_str());
    shm_unlink(n.meta.c_str());
}

// The named segments this process holds, so that its end removes the
// objects it was the last holder of, as closing their handles would: the
// handle table is never torn down.
struct HeldRecords {
    std::mutex m;
    std::map<const Segment*, int> records;   // segment -> its record's descriptor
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
    {
        std::lock_guard<std::mutex> guard(held.m);
        if (held.records.empty()) return;
    }
    GlobalLock lock;   // before the table's mutex, as when opening
    if (!lock.ok()) return;
    std::lock_guard<std::mutex> guard(held.m);
    std::vector<std::pair<const Segment*, int>> own;
    for (const auto& entry : held.records)
        if (entry.first->forkGeneration == ForkGeneration()) own.push_back(entry);
    // Two handles of one object hold two locks: give all up before looking.
    for (const auto& [seg, fd] : own) flock(fd, LOCK_UN);
    for (const auto& [seg, fd] : own)
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) RemoveFiles({seg->shmName, seg->shmName + ".meta"});
    held.records.clear();
}

// A forked child (a test's unprivileged helper, say) uses the layer at once,
// alone: no lock of the layer may be left held by a thread the fork did not
// copy. Each of these locks is a leaf but for a view's, whose release can
// end a segment: taken outermost first.
void LockBeforeFork() {
    ViewMutex().lock();
    HeldSegments().m.lock();
    g_accountMutex.lock();
    HandleTableMutex().lock();
}

void UnlockAfterFork() {
    HandleTableMutex().unlock();
    g_accountMutex.unlock();
    HeldSegments().m.unlock();
    ViewMutex().unlock();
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
    if (base) munmap(base, size);
    if (metaFd >= 0) {
        HeldRecords& held = HeldSegments();
        std::lock_guard<std::mutex> guard(held.m);
        held.records.erase(this);
    }
    if (metaFd >= 0 && !shmName.empty() && forkGeneration == ForkGeneration()) {
        GlobalLock lock;
        // Last holder: nobody else keeps a shared lock. A lock not had
        // leaves the files to the next opener, which sees them stale.
        if (lock.ok() && flock(metaFd, LOCK_EX | LOCK_NB) == 0)
            RemoveFiles({shmName, shmName + ".meta"});
        close(metaFd);
        metaFd = -1;
    }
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

DWORD OpenError() { return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME; }

// How the record came to be held.
struct Opened {
    UniqueFd meta;
    bool made = false;   // new: data to be made, both to be protected
};

// Opens the record, or with `create` makes it when missing. A stale object
// (every holder ended) counts as missing: its files are removed and made
// again. Files of a stale object of another user that cannot be removed are
// never reused: their modes are not this object's. A few attempts cover a
// stale owner removing them meanwhile.
DWORD OpenOrCreateRecord(const Names& n, bool create, Opened& out) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (create) {
            out.meta.reset(shm_open(n.meta.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (out.meta) {
                out.made = true;
                return 0;
            }
            if (errno != EEXIST) return OpenError();
        }
        out.meta.reset(shm_open(n.meta.c_str(), O_RDONLY | O_CLOEXEC, 0));
        if (!out.meta) {
            if (errno != ENOENT) return OpenError();
            if (!create) return ERROR_FILE_NOT_FOUND;
            continue;   // removed meanwhile by a stale owner; create again
        }
        if (flock(out.meta.get(), LOCK_EX | LOCK_NB) != 0) return 0;   // live: open it
        RemoveFiles(n);
        if (!create) return ERROR_FILE_NOT_FOUND;
        out.meta.reset();
    }
    return ERROR_ACCESS_DENIED;
}

// Makes the data of a record just made, protects both and writes the
// record; removes both when that fails.
DWORD PrepareNewSegment(const Opened& opened, const Names& n, const Protection& prot,
                        const SegmentSpec& spec, UniqueFd& data) {
    data.reset(shm_open(n.data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!data && errno == EEXIST) {
        // Left by an object whose record is gone; another user's stays.
        if (shm_unlink(n.data.c_str()) == 0)
            data.reset(shm_open(n.data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    DWORD err = data ? 0 : ERROR_ACCESS_DENIED;
    if (!err && ftruncate(data.get(), static_cast<off_t>(spec.dataSize)) != 0)
        err = ERROR_NOT_ENOUGH_MEMORY;
    SegHeader h{};
    h.magic = kSegMagic;
    h.kind = static_cast<uint32_t>(spec.kind);
    h.dataSize = spec.dataSize;
    h.accessKind = prot.kind;
    h.everyoneRights = prot.rights;
    h.flags = spec.flags;
    if (!err && pwrite(opened.meta.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h))
        err = ERROR_WRITE_FAULT;
    // Held before others may open it, so that none can take it exclusively.
    if (!err && flock(opened.meta.get(), LOCK_SH | LOCK_NB) != 0) err = ERROR_ACCESS_DENIED;
    if (!err) err = ApplyProtection(data.get(), prot, 6);
    if (!err) err = ApplyProtection(opened.meta.get(), prot, 4);
    if (err) {
        shm_unlink(n.meta.c_str());
        if (data) shm_unlink(n.data.c_str());
    }
    return err;
}

// An existing object must be one of ours, of the kind asked for, and open to
// this process with `desired`; its data file must be the record owner's and
// as large as the record says.
DWORD OpenExistingSegment(const Opened& opened, const Names& n, Kind kind, DWORD desired,
                          SegHeader& h, UniqueFd& data) {
    struct stat meta, st;
    if (fstat(opened.meta.get(), &meta) != 0 || static_cast<size_t>(meta.st_size) < sizeof h ||
        pread(opened.meta.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        h.magic != kSegMagic || h.kind != static_cast<uint32_t>(kind))
        return ERROR_INVALID_HANDLE;
    if (DWORD err = CheckAccess(h, meta.st_uid, desired)) return err;
    data.reset(shm_open(n.data.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!data) return errno == ENOENT ? ERROR_INVALID_HANDLE : OpenError();
    if (fstat(data.get(), &st) != 0 || st.st_uid != meta.st_uid ||
        static_cast<uint64_t>(st.st_size) < h.dataSize)
        return ERROR_INVALID_HANDLE;
    // Somebody outside this layer's rules may hold it exclusively.
    if (flock(opened.meta.get(), LOCK_SH | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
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
    GlobalLock lock;
    if (!lock.ok()) return lock.error();
    const unsigned gen = ForkGeneration();

    Opened opened;
    if (DWORD err = OpenOrCreateRecord(names, create, opened)) return err;
    UniqueFd data;
    SegHeader h{};
    if (opened.made) {
        if (DWORD err = PrepareNewSegment(opened, names, prot, spec, data)) return err;
        h = SegHeader{kSegMagic, static_cast<uint32_t>(spec.kind), spec.dataSize, prot.kind,
                      prot.rights, spec.flags, 0};
    } else {
        const DWORD desired = create ? KindRights(spec.kind) : desiredAccess;
        if (DWORD err = OpenExistingSegment(opened, names, spec.kind, desired, h, data)) return err;
        existed = true;
    }

    struct stat st;
    if (fstat(data.get(), &st) != 0 || (spec.mapData && h.dataSize < spec.dataSize))
        return ERROR_INVALID_HANDLE;
    if (spec.mapData) {
        void* p = mmap(nullptr, h.dataSize, PROT_READ | PROT_WRITE, MAP_SHARED, data.get(), 0);
        if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        seg.base = p;
        seg.size = h.dataSize;
    }
    seg.fd = data.release();
    seg.metaFd = opened.meta.release();
    seg.shmName = names.data;
    seg.forkGeneration = gen;
    seg.id = st.st_ino;
    seg.header = h;
    HeldRecords& held = HeldSegments();
    std::lock_guard<std::mutex> guard(held.m);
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
    std::lock_guard<std::mutex> lock(g_accountMutex);
    g_serviceAccount = account ? account : "";
    return TRUE;
}
