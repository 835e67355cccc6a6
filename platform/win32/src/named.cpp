// Segments of named objects in POSIX shared memory, their namespace,
// lifetime and access rights.
//
// Every holder of a named object keeps its segment file open with a shared
// flock. A segment on which an exclusive flock can be taken has no live
// holder: it is stale (all holders ended, maybe by a crash) and counts as
// gone. Creating, opening and the last close run under one machine-wide
// lock file so that these tests and the unlinking never race.
#include "objects.h"
#include "uniquefd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace qvk {

namespace {

std::atomic<unsigned> g_forkGeneration{0};

void AfterFork() { g_forkGeneration.fetch_add(1); }

std::once_flag g_atforkOnce;

std::mutex g_accountMutex;
std::string g_serviceAccount;

std::string Encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

// The machine-wide lock around create, open and last close.
class GlobalLock {
public:
    GlobalLock() {
        fd_ = shm_open("/qvk.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) fd_ = shm_open("/qvk.lock", O_RDONLY | O_CLOEXEC, 0);
        if (fd_ >= 0) {
            struct stat st;
            if (fstat(fd_, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0777) != 0666)
                fchmod(fd_, 0666);
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~GlobalLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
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

// Grants `uid` read and write beside the owner through the file's access list.
bool AddUserEntry(int fd, uid_t uid) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t kUndefined = 0xFFFFFFFFu;
    Entry entries[] = {
        {0x01, 6, kUndefined},   // owner
        {0x02, 6, static_cast<uint32_t>(uid)},
        {0x04, 0, kUndefined},   // owning group
        {0x10, 6, kUndefined},   // mask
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

DWORD ApplyProtection(int fd, const Protection& p) {
    if (p.kind == QV_ACCESS_GROUP) {
        // The group first: the file is never open to the group it was made with.
        if (fchmod(fd, 0600) != 0 || fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(p.group)) != 0 ||
            fchmod(fd, 0660) != 0)
            return ERROR_ACCESS_DENIED;
        return 0;
    }
    mode_t mode = p.kind == QV_ACCESS_EVERYONE ? 0666 : 0600;
    if (fchmod(fd, mode) != 0) return ERROR_ACCESS_DENIED;
    if (p.kind == QV_ACCESS_OWNER_AND_SERVICE) {
        uid_t svc;
        if (!ServiceUid(svc)) return ERROR_INVALID_PARAMETER;
        if (svc != geteuid() && svc != 0 && !AddUserEntry(fd, svc)) {
            fprintf(stderr, "qvkernel: cannot grant the service account access (%s)\n",
                    strerror(errno));
            return ERROR_NOT_SUPPORTED;
        }
    }
    return 0;
}

DWORD InitSegment(int fd, Kind kind, size_t totalSize, uint64_t dataSize, const Protection& p) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(totalSize)) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    SegHeader h{};
    h.magic = kSegMagic;
    h.kind = static_cast<uint32_t>(kind);
    h.dataSize = dataSize;
    h.accessKind = p.kind;
    h.everyoneRights = p.rights;
    h.ownerUid = static_cast<uint32_t>(geteuid());
    if (pwrite(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return ERROR_WRITE_FAULT;
    return 0;
}

DWORD KindRights(Kind kind) {
    switch (kind) {
    case Kind::Mutex: return SYNCHRONIZE | MUTEX_MODIFY_STATE;
    case Kind::Event: return SYNCHRONIZE | EVENT_MODIFY_STATE;
    default: return FILE_MAP_READ | FILE_MAP_WRITE;
    }
}

// May this process open an existing segment with `desired`?
DWORD CheckAccess(const SegHeader& h, DWORD desired) {
    if (h.ownerUid == static_cast<uint32_t>(geteuid())) return 0;
    const DWORD ownerOnly = WRITE_DAC | WRITE_OWNER | DELETE;
    if (desired & ownerOnly) return ERROR_ACCESS_DENIED;
    if ((h.accessKind == QV_ACCESS_EVERYONE || h.accessKind == QV_ACCESS_GROUP) &&
        (desired & ~h.everyoneRights) != 0)
        return ERROR_ACCESS_DENIED;
    return 0;
}

}  // namespace

unsigned ForkGeneration() {
    std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
    return g_forkGeneration.load();
}

Segment::~Segment() {
    if (base) munmap(base, size);
    if (fd < 0) return;
    if (!shmName.empty() && forkGeneration == ForkGeneration()) {
        GlobalLock lock;
        // Last holder: nobody else keeps a shared lock.
        if (lock.ok() && flock(fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(shmName.c_str());
        close(fd);
        return;
    }
    close(fd);
}

DWORD MakePrivateSegment(size_t totalSize, Segment& seg) {
    void* p = mmap(nullptr, totalSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    seg.base = p;
    seg.size = totalSize;
    auto* h = static_cast<SegHeader*>(p);
    h->magic = kSegMagic;
    return 0;
}

namespace {

// The shared-memory name of an object name: the prefixes "Global\\" and
// "Local\\" name the same namespace, the one the environment chose.
DWORD SegmentName(const char* name, std::string& shm) {
    std::string n(name);
    if (n.rfind("Global\\", 0) == 0) n = n.substr(7);
    else if (n.rfind("Local\\", 0) == 0) n = n.substr(6);
    if (strlen(name) >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    if (n.empty()) return ERROR_INVALID_NAME;
    const char* ns = getenv("QUORVIX_OBJECT_NAMESPACE");
    shm = "/qvk." + Encode(ns ? ns : "") + "." + Encode(n);
    if (shm.size() > 250) return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}

DWORD OpenError() { return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_NAME; }

// How the segment file came to be held.
struct Opened {
    UniqueFd fd;
    bool made = false;      // new: to be protected and initialised
    bool takeover = false;  // a stale file of another user, reused in place
};

// Opens the segment file, or with `create` makes it when missing. A stale
// file (every holder ended) counts as missing: it is removed and made again.
// A few attempts cover a stale owner removing it meanwhile.
DWORD OpenOrCreate(const std::string& shm, bool create, Opened& out) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (create) {
            out.fd.reset(shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (out.fd) {
                out.made = true;
                return 0;
            }
            if (errno != EEXIST) return OpenError();
        }
        out.fd.reset(shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0));
        if (!out.fd) {
            if (errno != ENOENT) return OpenError();
            if (!create) return ERROR_FILE_NOT_FOUND;
            continue;   // removed meanwhile by a stale owner; create again
        }
        if (flock(out.fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;   // live: open it
        if (!create) {
            shm_unlink(shm.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        if (shm_unlink(shm.c_str()) != 0) {
            out.made = out.takeover = true;   // cannot remove it (another user's)
            return 0;
        }
        out.fd.reset();
    }
    return ERROR_INVALID_NAME;
}

// Protects and initialises a segment just made; removes it when that fails.
DWORD PrepareNewSegment(const Opened& opened, const std::string& shm, const Protection& prot, Kind kind,
                        size_t totalSize, uint64_t dataSize) {
    DWORD err = ApplyProtection(opened.fd.get(), prot);
    if (err == ERROR_ACCESS_DENIED && opened.takeover) err = 0;
    if (!err) err = InitSegment(opened.fd.get(), kind, totalSize, dataSize, prot);
    if (err) shm_unlink(shm.c_str());
    return err;
}

// An existing segment must be one of ours, of the kind asked for, and open
// to this process with `desired`; `totalSize` becomes its size.
DWORD CheckExistingSegment(int fd, Kind kind, DWORD desired, size_t& totalSize) {
    SegHeader h{};
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof h ||
        pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != kSegMagic)
        return ERROR_INVALID_HANDLE;
    if (h.kind != static_cast<uint32_t>(kind)) return ERROR_INVALID_HANDLE;
    if (DWORD err = CheckAccess(h, desired)) return err;
    totalSize = static_cast<size_t>(st.st_size);
    return 0;
}

}  // namespace

DWORD OpenNamedSegment(const char* name, Kind kind, size_t totalSize, uint64_t dataSize,
                       bool create, const SECURITY_ATTRIBUTES* sa, DWORD desiredAccess,
                       Segment& seg, bool& existed) {
    existed = false;
    std::string shm;
    if (DWORD err = SegmentName(name, shm)) return err;

    const Protection prot = ProtectionOf(sa);
    GlobalLock lock;
    if (!lock.ok()) return ERROR_ACCESS_DENIED;
    const unsigned gen = ForkGeneration();

    Opened opened;
    if (DWORD err = OpenOrCreate(shm, create, opened)) return err;
    if (opened.made) {
        if (DWORD err = PrepareNewSegment(opened, shm, prot, kind, totalSize, dataSize)) return err;
    } else {
        const DWORD desired = create ? KindRights(kind) : desiredAccess;
        if (DWORD err = CheckExistingSegment(opened.fd.get(), kind, desired, totalSize)) return err;
        existed = true;
    }

    flock(opened.fd.get(), LOCK_SH);
    void* p = mmap(nullptr, totalSize, PROT_READ | PROT_WRITE, MAP_SHARED, opened.fd.get(), 0);
    if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    seg.fd = opened.fd.release();
    seg.base = p;
    seg.size = totalSize;
    seg.shmName = shm;
    seg.forkGeneration = gen;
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
