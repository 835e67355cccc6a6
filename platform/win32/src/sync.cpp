// Mutexes, events, page-file mappings and the waits on them.
#include "objects.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef FUTEX2_SIZE_U32
#define FUTEX2_SIZE_U32 0x02
#endif

namespace qvk {

namespace {

struct WaitvEntry {
    uint64_t val;
    uint64_t uaddr;
    uint32_t flags;
    uint32_t reserved;
};

std::atomic<bool> g_noWaitv{false};

// A mutex owner's death is noticed by looking, this often, while waiting.
constexpr uint64_t kOwnerPollNs = 50ull * 1000000ull;

}  // namespace

bool FutexWaitAny(const std::vector<WaitWord>& words, uint64_t deadlineNs) {
    WaitvEntry v[128];
    size_t n = words.size() > 128 ? 128 : words.size();
    for (size_t i = 0; i < n; ++i) {
        v[i].val = words[i].expected;
        v[i].uaddr = reinterpret_cast<uint64_t>(words[i].word);
        v[i].flags = FUTEX2_SIZE_U32;   // shared between processes: not private
        v[i].reserved = 0;
    }
    timespec ts{};
    timespec* pts = nullptr;
    if (deadlineNs) {
        ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000ull);
        ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000ull);
        pts = &ts;
    }
    long r = syscall(SYS_futex_waitv, v, static_cast<unsigned>(n), 0u, pts, CLOCK_MONOTONIC);
    if (r >= 0) return true;
    switch (errno) {
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
        return true;
    case ENOSYS:
        if (!g_noWaitv.exchange(true))
            fprintf(stderr,
                    "qvkernel: this kernel has no futex_waitv (Linux 5.16 or later is needed); "
                    "waits fail\n");
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool ThreadAlive(uint32_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", tid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT && errno != ESRCH;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p || p[1] != ' ') return true;
    char state = p[2];
    return state != 'Z' && state != 'X' && state != 'x';
}

namespace {

enum class Try { Acquired, Abandoned, NotReady, Invalid, Failed };

// How the owner of a named mutex shows waiters of other processes that it
// holds it, which they cannot tell from an owner word another hand wrote:
// a thread of the object's creator writes its id into the seal of the
// object's record, which only the creator can write; any other holder takes
// a read lock on the byte of its thread id in the record, which only a
// holder of the object can take and which goes with the holder's end. The
// proof is in place before the owner word names the thread and goes after
// the word is freed. An owner word naming a thread without either proof
// counts as abandoned. The seal costs no system call.
enum class Proof : uint8_t { None, Seal, Byte };

// Where the seal lies in the record, apart from the header.
constexpr off_t kSealOffset = 64;
constexpr size_t kSealPageSize = 4096;

// The creator of a named mutex maps the seal for writing, before any of its
// threads can own the mutex; without the mapping its owners prove
// themselves as every other holder does.
void MapSeal(SyncObject& o) {
    if (ftruncate(o.seg.metaFd, static_cast<off_t>(kSealPageSize)) != 0) return;
    void* p = mmap(nullptr, kSealPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, o.seg.metaFd, 0);
    if (p == MAP_FAILED) return;
    o.sealPage = p;
    o.seal = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(p) + kSealOffset);
}

// The levels of recursion of the mutexes the calling thread owns, by
// object. Only the owner counts them, so they live with it, where no other
// process can write them; the entry keeps the object open while owned.
struct Held {
    uint64_t id;
    uint32_t levels;
    Proof proof;
    ObjectPtr object;
};
// Few at a time: searched from the front, and its room is kept.
thread_local std::vector<Held> t_held;

Held* FindHeld(uint64_t id) {
    for (Held& h : t_held)
        if (h.id == id) return &h;
    return nullptr;
}

bool SetOwnerByte(const SyncObject& o, uint32_t tid, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(tid);
    fl.l_len = 1;
    return fcntl(o.seg.metaFd, F_OFD_SETLK, &fl) == 0;
}

// The record's seal, for a thread of the process that made the object.
std::atomic<uint32_t>* SealOf(const SyncObject& o) {
    return o.seal && o.seg.forkGeneration == ForkGeneration() ? o.seal : nullptr;
}

// Takes the seal for `me`. A seal naming no thread of this process was left
// by a thread that ended holding the mutex: it is freed first.
bool TakeSeal(std::atomic<uint32_t>& seal, uint32_t me) {
    uint32_t seen = 0;
    if (seal.compare_exchange_strong(seen, me, std::memory_order_seq_cst)) return true;
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(seen), 0) == 0 || errno != ESRCH) return false;
    seal.compare_exchange_strong(seen, 0, std::memory_order_seq_cst);
    seen = 0;
    return seal.compare_exchange_strong(seen, me, std::memory_order_seq_cst);
}

// Puts the proof for `me` in place; false when the lock cannot be taken.
bool Prove(const SyncObject& o, uint32_t me, Proof& proof) {
    proof = Proof::None;
    if (o.seg.metaFd < 0) return true;   // private: no other process sees it
    if (auto* seal = SealOf(o); seal && TakeSeal(*seal, me)) {
        proof = Proof::Seal;
        return true;
    }
    if (!SetOwnerByte(o, me, F_RDLCK)) return false;
    proof = Proof::Byte;
    return true;
}

void Withdraw(const SyncObject& o, uint32_t me, Proof proof) {
    if (proof == Proof::Seal) {
        uint32_t mine = me;
        o.seal->compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
    } else if (proof == Proof::Byte) {
        SetOwnerByte(o, me, F_UNLCK);
    }
}

bool OwnerProved(const SyncObject& o, uint32_t tid) {
    // A record inherited over fork shares its locks with the parent, which
    // this process cannot see; nor can it tell when the kernel cannot.
    if (o.seg.metaFd < 0 || o.seg.forkGeneration != ForkGeneration()) return true;
    uint32_t seal = 0;
    if (pread(o.seg.metaFd, &seal, sizeof seal, kSealOffset) == static_cast<ssize_t>(sizeof seal) &&
        seal == tid)
        return true;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(tid);
    fl.l_len = 1;
    if (fcntl(o.seg.metaFd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

constexpr uint32_t kPidMaxLimit = 1u << 22;

// Whether the thread a mutex's owner word names has ended, or never owned it.
bool OwnerGone(const SyncObject& o, uint32_t tid, bool checkOwners) {
    // No thread has an id this large (nor may one reach kill() as a group).
    if (tid >= kPidMaxLimit) return true;
    // kill(0) is cheap and sees a thread that is gone; a process that ended
    // but was not reaped yet, and a forged owner, need the slower look.
    if (kill(static_cast<pid_t>(tid), 0) == -1 && errno == ESRCH) return true;
    if (!checkOwners) return false;
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), 0) == 0) return false;   // ours
    return !ThreadAlive(tid) || !OwnerProved(o, tid);
}

// Makes the calling thread the owner if the owner word still reads
// `expected`: Acquired, NotReady when the word changed meanwhile, Failed
// when the proof cannot be made.
Try Claim(const ObjectPtr& obj, MutexRec* rec, uint32_t expected, uint32_t me) {
    auto& o = static_cast<SyncObject&>(*obj);
    Proof proof;
    if (!Prove(o, me, proof)) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return Try::Failed;
    }
    if (!rec->owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) {
        Withdraw(o, me, proof);
        return Try::NotReady;
    }
    t_held.push_back(Held{o.seg.id, 1, proof, obj});
    return Try::Acquired;
}

// The hand-over of a contended mutex. A releaser does not pick the next
// owner: whoever takes the free word first has it, which keeps a hand-over
// cheap but lets threads that take the mutex again and again pass a waiter
// over for as long as they like. So a waiter passed over this many times
// names itself heir, and while a heir is named the free mutex is the heir's
// alone: it waits behind a bounded number of other holders.
constexpr uint32_t kPassOversBeforeTurn = 16;
// A waiter defers to one heir for this many rounds at most (each a wake or a
// poll period), then clears it: a heir that stalls (its process stopped, a
// reused thread id, a word another hand wrote) delays the others a bounded
// time instead of blocking them.
constexpr uint32_t kMaxDeferRounds = 20;

// One waiter's part in the hand-over of one mutex over one wait.
struct Turn {
    uint32_t passedOver = 0;
    uint32_t heirSeen = 0;        // the heir it last deferred to
    uint32_t deferred = 0;        // rounds it deferred to that heir
    MutexRec* named = nullptr;    // the record that names this thread heir
};

// `heir` is heir no longer: those who deferred to it look again.
void ClearHeir(MutexRec& rec, uint32_t heir) {
    if (rec.heir.compare_exchange_strong(heir, 0, std::memory_order_seq_cst)) FutexWakeAll(&rec.heir);
}

void EndTurn(Turn& turn, uint32_t me) {
    if (turn.named) ClearHeir(*turn.named, me);
    turn.named = nullptr;
}

// Whether `me` may take the free mutex now; else `ww` is the heir word to
// sleep on. Without a turn (the quick path) a named heir sends the caller
// to the full wait.
bool MayTakeFree(MutexRec& rec, uint32_t me, Turn* turn, WaitWord& ww) {
    const uint32_t heir = rec.heir.load(std::memory_order_acquire);
    if (heir == 0 || heir == me) return true;
    bool stalled = heir >= kPidMaxLimit || (kill(static_cast<pid_t>(heir), 0) == -1 && errno == ESRCH);
    if (turn && !stalled) {
        if (turn->heirSeen != heir) {
            turn->heirSeen = heir;
            turn->deferred = 0;
        }
        stalled = ++turn->deferred > kMaxDeferRounds;
    }
    if (stalled) {
        ClearHeir(rec, heir);
        return true;
    }
    ww = {&rec.heir, heir};
    return false;
}

// Another thread holds the mutex this round: one more pass-over, and past
// the bound this waiter names itself heir when no other is named.
void PassedOver(MutexRec& rec, uint32_t me, Turn* turn) {
    if (!turn || turn->named || ++turn->passedOver < kPassOversBeforeTurn) return;
    uint32_t none = 0;
    if (rec.heir.compare_exchange_strong(none, me, std::memory_order_seq_cst)) turn->named = &rec;
}

Try TryMutex(const ObjectPtr& obj, WaitWord& ww, bool& poll, bool checkOwners,
             std::atomic<uint32_t>*& sleepers, Turn* turn) {
    auto& o = static_cast<SyncObject&>(*obj);
    auto* rec = static_cast<MutexRec*>(o.record());
    sleepers = &rec->sleepers;
    const uint32_t me = CurrentTid();
    for (int round = 0; round < 100; ++round) {
        const uint32_t v = rec->owner.load(std::memory_order_acquire);
        Try t = Try::NotReady;
        if (v == me) {
            if (Held* h = FindHeld(o.seg.id)) {
                ++h->levels;
                return Try::Acquired;
            }
            t = Claim(obj, rec, me, me);   // a word naming this thread that it never took
        } else if (v == 0 || OwnerGone(o, v, checkOwners)) {
            if (!MayTakeFree(*rec, me, turn, ww)) {
                poll = true;
                return Try::NotReady;
            }
            t = Claim(obj, rec, v, me);
            if (t == Try::Acquired && (v != 0 || rec->abandoned.exchange(0))) {
                rec->abandoned.store(0);
                t = Try::Abandoned;
            }
        } else {
            PassedOver(*rec, me, turn);
            ww = {&rec->owner, v};
            poll = true;
            return Try::NotReady;
        }
        if (t == Try::Acquired || t == Try::Abandoned) {
            // Also a heir word left naming this thread id by an earlier
            // thread that had it.
            if (rec->heir.load(std::memory_order_relaxed) == me) ClearHeir(*rec, me);
            if (turn) turn->named = nullptr;
            return t;
        }
        if (t != Try::NotReady) return t;
    }
    ww = {&rec->owner, rec->owner.load()};
    poll = true;
    return Try::NotReady;
}

// `sleepers` receives the count a waiter on the object must be part of
// while it sleeps (mutexes), else stays null.
Try TryAcquire(const ObjectPtr& obj, WaitWord& ww, bool& poll, bool checkOwners,
               std::atomic<uint32_t>*& sleepers, Turn& turn) {
    Object& o = *obj;
    switch (o.kind) {
    case Kind::Mutex: return TryMutex(obj, ww, poll, checkOwners, sleepers, &turn);
    case Kind::Event: {
        // Any word but 0 is set: a word written by another hand wakes a
        // wait once, never keeps it spinning on a value it does not sleep on.
        auto& e = static_cast<SyncObject&>(o);
        auto* rec = static_cast<EventRec*>(e.record());
        uint32_t v = rec->state.load(std::memory_order_acquire);
        if (e.manual) {
            if (v != 0) return Try::Acquired;
        } else {
            for (int round = 0; v != 0 && round < 100; ++round)
                if (rec->state.compare_exchange_weak(v, 0, std::memory_order_acquire))
                    return Try::Acquired;
        }
        ww = {&rec->state, 0};
        return Try::NotReady;
    }
    case Kind::Thread: {
        auto& t = static_cast<ThreadObject&>(o);
        if (t.done.load(std::memory_order_acquire)) return Try::Acquired;
        ww = {&t.done, 0};
        return Try::NotReady;
    }
    case Kind::Process: {
        // A process's end wakes no futex: looked at every poll period.
        static std::atomic<uint32_t> never{0};
        if (ProcessEnded(static_cast<ProcessObject&>(o))) return Try::Acquired;
        ww = {&never, 0};
        poll = true;
        return Try::NotReady;
    }
    default:
        return Try::Invalid;
    }
}

}  // namespace

SyncObject::~SyncObject() {
    if (sealPage) munmap(sealPage, kSealPageSize);
}

DWORD WaitCore(const std::vector<ObjectPtr>& objects, DWORD milliseconds, Queue* queue,
               DWORD wakeMask) {
    ThreadPtr self = CurrentThreadObject();
    const uint64_t start = MonotonicNs();
    const uint64_t deadline =
        milliseconds == INFINITE ? 0 : start + static_cast<uint64_t>(milliseconds) * 1000000ull;
    std::vector<WaitWord> words;
    words.reserve(objects.size() + 2);
    std::vector<std::atomic<uint32_t>*> counted;
    const DWORD n = static_cast<DWORD>(objects.size());
    // Whether a mutex owner's end is looked for closely in this round:
    // reading /proc is slow, so only for a wait without time-out and then
    // once per poll period.
    bool checkOwners = milliseconds == 0;
    uint64_t nextOwnerCheck = start + kOwnerPollNs;
    // However the wait ends, a waiter named heir is heir no longer.
    struct Turns {
        std::vector<Turn> of;
        uint32_t me = CurrentTid();
        ~Turns() {
            for (Turn& t : of) EndTurn(t, me);
        }
    } turns{std::vector<Turn>(n)};
    for (;;) {
        uint32_t alert = self->alert.load(std::memory_order_acquire);
        CheckTerminate();
        uint32_t qseq = queue ? QueueSeqWord(*queue)->load(std::memory_order_acquire) : 0;
        words.clear();
        counted.clear();
        bool poll = false;
        for (DWORD i = 0; i < n; ++i) {
            WaitWord ww{nullptr, 0};
            std::atomic<uint32_t>* sleepers = nullptr;
            switch (TryAcquire(objects[i], ww, poll, checkOwners, sleepers, turns.of[i])) {
            case Try::Acquired: return WAIT_OBJECT_0 + i;
            case Try::Abandoned: return WAIT_ABANDONED_0 + i;
            case Try::Invalid: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
            case Try::Failed: return WAIT_FAILED;
            case Try::NotReady:
                words.push_back(ww);
                if (sleepers) counted.push_back(sleepers);
                break;
            }
        }
        uint64_t nextTimer = 0;
        if (queue && QueueHasInput(*queue, wakeMask, nextTimer)) return WAIT_OBJECT_0 + n;
        uint64_t now = MonotonicNs();
        if (milliseconds == 0 || (deadline && now >= deadline)) return WAIT_TIMEOUT;
        uint64_t wake = deadline;
        if (nextTimer && (wakeMask & QS_TIMER) && (!wake || nextTimer < wake)) wake = nextTimer;
        checkOwners = false;
        if (poll) {
            if (now >= nextOwnerCheck) {
                checkOwners = true;
                nextOwnerCheck = now + kOwnerPollNs;
                continue;
            }
            if (!wake || nextOwnerCheck < wake) wake = nextOwnerCheck;
        }
        if (queue) {
            words.push_back({QueueSeqWord(*queue), qseq});
            counted.push_back(QueueSleepersWord(*queue));
        }
        words.push_back({&self->alert, alert});
        // Counted before the kernel compares the words: a release that
        // misses the count has already changed the word, and the wait
        // returns at once.
        for (auto* c : counted) c->fetch_add(1, std::memory_order_seq_cst);
        const bool waited = FutexWaitAny(words, wake);
        for (auto* c : counted) c->fetch_sub(1, std::memory_order_relaxed);
        if (!waited) return WAIT_FAILED;
    }
}

}  // namespace qvk

using namespace qvk;

namespace {

// The objects behind the handles, or an error.
bool Collect(DWORD count, const HANDLE* handles, std::vector<ObjectPtr>& out) {
    out.clear();
    for (DWORD i = 0; i < count; ++i) {
        DWORD access = 0;
        ObjectPtr o = LookupHandle(handles[i], &access);
        if (!o) return false;
        if (o->kind != Kind::Mutex && o->kind != Kind::Event && o->kind != Kind::Thread &&
            o->kind != Kind::Process) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!(access & SYNCHRONIZE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        out.push_back(std::move(o));
    }
    return true;
}

template <typename Rec>
Rec* RecordOf(HANDLE h, Kind kind, DWORD needAccess) {
    DWORD access = 0;
    ObjectPtr o = LookupHandle(h, &access);
    if (!o || o->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (needAccess && !(access & needAccess)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The handle table keeps the object alive for the caller's use.
    return static_cast<Rec*>(static_cast<SyncObject&>(*o).record());
}

// `flags` go into a named object's record when it is made; an existing
// object keeps its creator's.
std::shared_ptr<SyncObject> MakeSync(Kind kind, uint32_t flags, LPSECURITY_ATTRIBUTES sa,
                                     LPCSTR name, bool& existed, DWORD& err) {
    auto obj = std::make_shared<SyncObject>(kind);
    if (name) {
        err = OpenNamedSegment(name, {kind, kSyncRecordSize, flags, true}, true, sa, 0, obj->seg,
                               existed);
    } else {
        existed = false;
        err = MakePrivateSegment(kSyncRecordSize, obj->seg);
        obj->seg.header.flags = flags;
    }
    if (err) return nullptr;
    obj->manual = (obj->seg.header.flags & kSegManualReset) != 0;
    return obj;
}

std::shared_ptr<SyncObject> OpenSync(Kind kind, DWORD access, LPCSTR name, DWORD& err) {
    if (!name) {
        err = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    auto obj = std::make_shared<SyncObject>(kind);
    bool existed = false;
    err = OpenNamedSegment(name, {kind, kSyncRecordSize, 0, true}, false, nullptr, access,
                           obj->seg, existed);
    if (err) return nullptr;
    obj->manual = (obj->seg.header.flags & kSegManualReset) != 0;
    return obj;
}

}  // namespace

QV_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // A mutex that is free, or already this thread's, is taken without the
    // wait's set-up; anything else waits as one of several would.
    DWORD access = 0;
    ObjectPtr o = LookupHandle(handle, &access);
    if (o && o->kind == Kind::Mutex && (access & SYNCHRONIZE)) {
        CheckTerminate();
        WaitWord ww{nullptr, 0};
        bool poll = false;
        std::atomic<uint32_t>* sleepers = nullptr;
        // No owner check here: a mutex that needs one takes the general path.
        switch (TryMutex(o, ww, poll, false, sleepers, nullptr)) {
        case Try::Acquired: return WAIT_OBJECT_0;
        case Try::Abandoned: return WAIT_ABANDONED_0;
        case Try::Failed: return WAIT_FAILED;
        default: break;
        }
    }
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

QV_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll && count > 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<ObjectPtr> objs;
    if (!Collect(count, handles, objs)) return WAIT_FAILED;
    if (count == 1 && objs[0]->kind == Kind::Process)
        return WaitProcess(static_cast<ProcessObject&>(*objs[0]), milliseconds);
    return WaitCore(objs, milliseconds, nullptr, 0);
}

QV_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds, DWORD wakeMask) {
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll && count > 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<ObjectPtr> objs;
    if (!Collect(count, handles, objs)) return WAIT_FAILED;
    auto q = CurrentQueue(true);
    if (!q) return WAIT_FAILED;
    return WaitCore(objs, milliseconds, q.get(), wakeMask);
}

QV_API void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        CheckTerminate();
        sched_yield();
        return;
    }
    WaitCore({}, milliseconds, nullptr, 0);
}

// ---- Mutexes ------------------------------------------------------------------

QV_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
    bool existed = false;
    DWORD err = 0;
    auto obj = MakeSync(Kind::Mutex, 0, sa, name, existed, err);
    if (!obj) {
        SetLastError(err);
        return nullptr;
    }
    if (name && !existed) MapSeal(*obj);
    auto* rec = static_cast<MutexRec*>(obj->record());
    // A new object: only a process that opened it within these few
    // instructions can have taken it first.
    if (!existed && initialOwner && Claim(obj, rec, 0, CurrentTid()) != Try::Acquired) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    HANDLE h = AddHandle(obj, MUTEX_ALL_ACCESS);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

QV_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    (void)inherit;
    DWORD err = 0;
    auto obj = OpenSync(Kind::Mutex, access, name, err);
    if (!obj) {
        SetLastError(err);
        return nullptr;
    }
    return AddHandle(obj, access);
}

QV_API BOOL ReleaseMutex(HANDLE mutex) {
    ObjectPtr o = LookupHandle(mutex);
    if (!o || o->kind != Kind::Mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto& so = static_cast<SyncObject&>(*o);
    auto* rec = static_cast<MutexRec*>(so.record());
    const uint32_t me = CurrentTid();
    ObjectPtr held;
    Proof proof = Proof::None;
    if (Held* h = FindHeld(so.seg.id)) {
        if (--h->levels > 0) return TRUE;
        held = std::move(h->object);
        proof = h->proof;
        if (h != &t_held.back()) *h = std::move(t_held.back());
        t_held.pop_back();
    }
    // The word may have been written by another hand: ours only if it still
    // names this thread. An owner word naming this thread that it never
    // took is freed as well.
    uint32_t mine = me;
    const bool owned = rec->owner.compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
    if (held) Withdraw(static_cast<SyncObject&>(*held), me, proof);
    if (!owned) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (rec->sleepers.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&rec->owner);
    return TRUE;
}

// ---- Events --------------------------------------------------------------------

QV_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    bool existed = false;
    DWORD err = 0;
    auto obj = MakeSync(Kind::Event, manualReset ? kSegManualReset : 0, sa, name, existed, err);
    if (!obj) {
        SetLastError(err);
        return nullptr;
    }
    auto* rec = static_cast<EventRec*>(obj->record());
    if (!existed) rec->state.store(initialState ? 1 : 0, std::memory_order_release);
    HANDLE h = AddHandle(obj, EVENT_ALL_ACCESS);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

QV_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    (void)inherit;
    DWORD err = 0;
    auto obj = OpenSync(Kind::Event, access, name, err);
    if (!obj) {
        SetLastError(err);
        return nullptr;
    }
    return AddHandle(obj, access);
}

QV_API BOOL SetEvent(HANDLE event) {
    auto* rec = RecordOf<EventRec>(event, Kind::Event, EVENT_MODIFY_STATE);
    if (!rec) return FALSE;
    rec->state.store(1, std::memory_order_release);
    FutexWakeAll(&rec->state);
    return TRUE;
}

QV_API BOOL ResetEvent(HANDLE event) {
    auto* rec = RecordOf<EventRec>(event, Kind::Event, EVENT_MODIFY_STATE);
    if (!rec) return FALSE;
    rec->state.store(0, std::memory_order_release);
    return TRUE;
}

// ---- Page-file mappings ---------------------------------------------------------

namespace {

struct View {
    size_t size;
    std::shared_ptr<MappingObject> mapping;   // a view keeps its mapping alive
};

std::map<const void*, View>& Views() {
    static auto* v = new std::map<const void*, View>;
    return *v;
}

}  // namespace

std::mutex& qvk::ViewMutex() {
    static auto* m = new std::mutex;   // used until the very end of the process
    return *m;
}

QV_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                 DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD page = protect & 0xFFu;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0 || size > (1ull << 40)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<MappingObject>();
    bool existed = false;
    DWORD err;
    if (name) {
        err = OpenNamedSegment(name, {Kind::Mapping, size, 0, false}, true, sa, 0, obj->seg,
                               existed);
        if (!err) obj->dataSize = obj->seg.header.dataSize;
    } else {
        int fd = memfd_create("qvk-mapping", MFD_CLOEXEC);
        err = ERROR_NOT_ENOUGH_MEMORY;
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
                obj->seg.fd = fd;
                obj->dataSize = size;
                err = 0;
            } else {
                close(fd);
            }
        }
    }
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    DWORD access = page == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : (FILE_MAP_READ | FILE_MAP_COPY);
    HANDLE h = AddHandle(obj, access);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

QV_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    (void)inherit;
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<MappingObject>();
    bool existed = false;
    DWORD err = OpenNamedSegment(name, {Kind::Mapping, 0, 0, false}, false, nullptr, access,
                                 obj->seg, existed);
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    obj->dataSize = obj->seg.header.dataSize;
    return AddHandle(obj, access);
}

QV_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                            SIZE_T bytes) {
    DWORD granted = 0;
    ObjectPtr o = LookupHandle(mapping, &granted);
    if (!o || o->kind != Kind::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto m = std::static_pointer_cast<MappingObject>(o);
    int prot = PROT_READ;
    int flags = MAP_SHARED;
    if (access & FILE_MAP_WRITE) {
        if (!(granted & FILE_MAP_WRITE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot |= PROT_WRITE;
    } else if (access & FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (!(access & FILE_MAP_READ)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(granted & (FILE_MAP_READ | FILE_MAP_WRITE))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    long pageSize = sysconf(_SC_PAGESIZE);
    if (offset % static_cast<uint64_t>(pageSize) != 0 || offset >= m->dataSize ||
        bytes > m->dataSize - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t len = bytes ? bytes : static_cast<size_t>(m->dataSize - offset);
    void* p = mmap(nullptr, len, prot, flags, m->seg.fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(ViewMutex());
    Views()[p] = View{len, m};
    return p;
}

QV_API BOOL UnmapViewOfFile(LPCVOID address) {
    View v{};
    {
        std::lock_guard<std::mutex> lock(ViewMutex());
        auto it = Views().find(address);
        if (it == Views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = std::move(it->second);
        Views().erase(it);
    }
    munmap(const_cast<void*>(address), v.size);
    return TRUE;
}
