// The layer's object model, shared by its parts (never installed): objects
// and the segments that hold their state, the handle table, per-thread facts,
// futex waits and the wait core.
//
// Threads. The layer has no thread of its own: every call runs on its
// caller's thread, and CreateThread's threads run the caller's routine (the
// layer starts them, tells the thread hooks and signals their end).
// - Each thread owns alone: its facts and thread object (t_state,
//   thread.cpp), the levels of the mutexes it holds (t_held, sync.cpp), its
//   TLS cells, its last error, and the reading side of its message queue:
//   only the queue's thread takes its messages, timers and sent messages and
//   runs its sources; other threads post and send into it under its lock.
// - The SIGBUS handler (named.cpp) runs on whichever thread touched a shrunk
//   mapping, maybe inside any lock below. It walks the watches without a
//   lock (atomics; a watch is never freed) and makes system calls alone
//   (fstat, ftruncate, fallocate, mmap, write; for a fault not its own,
//   the handler it replaced or the default action): no mutex, no heap, no
//   stdio. What it reads of a watch is published by the release store of
//   `MappingWatch::begin`.
// - Fork handlers (named.cpp) take the locks of the fork order below before
//   a fork and let them go after it in both processes: a child finds none
//   held by a thread it did not inherit.
// The named objects' words (owner, seal, state) and the futexes are shared
// between processes: atomics, never one of the locks below.
//
// Locks (process-local, qv::Mutex). The fork order, outermost first:
//   ViewMutex() (mappings.cpp: the views) - a view let go under it can end a
//     segment, which takes the next two;
//   the held records' (named.cpp: the named segments this process holds);
//   the watches' (named.cpp: handing watches out and taking them back);
//   the service account's (named.cpp);
//   HandleTableMutex() (handles.cpp: the handle table).
// Each of those but the views' is a leaf, as are all the others: a heap's
// (handles.cpp), the message registry's and each queue's (message.cpp; the
// registry's is let go before a queue's is taken), the thread hooks' and
// the TLS slots' (thread.cpp), the version blocks' (modules.cpp). No lock
// is held while a caller's routine runs (window procedures, thread hooks,
// queue sources).
#pragma once

#include "locks/mutex.h"

#include <win32/windows.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvk {

enum class Kind : uint32_t {
    None = 0, Mutex = 1, Event = 2, Mapping = 3, Thread = 4, Heap = 5, Process = 6,
    Foreign = 7   // an object of another layer (QvCreateObjectHandle)
};

// Process-local object behind one or more handles.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};
using ObjectPtr = std::shared_ptr<Object>;

// A block of memory holding an object's state: named (shared memory visible
// to other processes) or private to this process.
//
// A named object is two files: its data, open for writing to every user the
// object admits, and beside it the creator's record of the object
// (SegHeader), which only the creator can write. Kind, sizes and access rules
// are read from the record alone, so that no admitted user can change them.
// The data's name ends in a random tag the record holds: nobody can make it
// beforehand.
struct SegHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t dataSize;      // bytes of the data
    uint32_t accessKind;    // QV_ACCESS_*
    uint32_t everyoneRights;
    uint32_t flags;         // kSeg* below
    uint32_t reserved;
    uint64_t dataTag;       // names the data file (segmentnames.h)
};
constexpr uint32_t kSegMagic = 0x51564B33;   // "QVK3"
constexpr uint32_t kSegManualReset = 1;      // an event that stays set

// A mapping of a named object's data that this process watches: another
// user who may write the data may shrink its file, and a touch past the end
// would raise SIGBUS (named.cpp).
struct MappingWatch;
MappingWatch* WatchMapping(void* base, size_t length, int fd, uint64_t fileSize, const std::string& name);
void UnwatchMapping(MappingWatch* watch);
// Whether the mapping was cut off from the object (its file could not be
// grown back): this process then works on memory of its own.
bool MappingCutOff(const MappingWatch* watch);

struct Segment {
    Segment() = default;
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    int fd = -1;           // the data
    int metaFd = -1;       // named: the record; every holder keeps a shared flock on it
    void* base = nullptr;  // the data, when mapped at open
    size_t size = 0;
    std::string shmName;   // the data's name; empty for a private segment
    std::string metaName;  // the record's name
    std::string name;      // the object's name, for what is logged
    MappingWatch* watch = nullptr;   // of `base`
    unsigned forkGeneration = 0;
    uint64_t id = 0;       // tells objects apart within the process (the data's inode)
    SegHeader header{};    // as its creator wrote it
    bool cutOff() const { return watch && MappingCutOff(watch); }
};

// What a named segment holds when it is made.
struct SegmentSpec {
    Kind kind;
    uint64_t dataSize;
    uint32_t flags;
    bool mapData;   // map the data at `Segment::base` (else only its file is held)
};

// Opens or creates the segment of a named object. `create`: make it when
// missing; `existed` tells whether it was there, and then its size and flags
// are its creator's, not `spec`'s. Returns a Win32 error code (0 on success).
DWORD OpenNamedSegment(const char* name, const SegmentSpec& spec, bool create,
                       const SECURITY_ATTRIBUTES* sa, DWORD desiredAccess, Segment& seg,
                       bool& existed);
DWORD MakePrivateSegment(size_t size, Segment& seg);
unsigned ForkGeneration();

// The process-local locks of the handle table and of the views, for the
// layer's fork handlers (named.cpp): the views' outermost, the handle
// table's innermost of the fork order above.
qv::Mutex& HandleTableMutex();
qv::Mutex& ViewMutex();

// Shared records.
// A mutex's levels of recursion are the owner's own (sync.cpp), kept where
// no other process can write them.
struct MutexRec {
    std::atomic<uint32_t> owner;      // thread id of the owner, 0 when free
    std::atomic<uint32_t> abandoned;  // the last owner ended while holding it
    // Threads about to sleep on `owner` or sleeping on it: a release wakes
    // only when there are any, which spares the uncontended release its
    // system call. A waiter that died leaves it too high, which only costs
    // wake-ups.
    std::atomic<uint32_t> sleepers;
    // A waiter that other takers passed over too often: while it names a
    // thread, only that thread takes the free mutex (sync.cpp).
    std::atomic<uint32_t> heir;
};
struct EventRec {
    std::atomic<uint32_t> state;   // 1 signalled
};
constexpr size_t kSyncRecordSize = 64;

struct SyncObject : Object {
    explicit SyncObject(Kind k) : Object(k) {}
    ~SyncObject() override;
    Segment seg;
    bool manual = false;   // events: from the creator's record, never from the data
    // A named mutex's creator: the seal word of the record, mapped for
    // writing (sync.cpp); null elsewhere.
    std::atomic<uint32_t>* seal = nullptr;
    void* sealPage = nullptr;
    void* record() const { return seg.base; }
};

struct MappingObject : Object {
    MappingObject() : Object(Kind::Mapping) {}
    Segment seg;        // the data is mapped by views, on demand
    uint64_t dataSize = 0;
};

struct ThreadObject : Object {
    ThreadObject() : Object(Kind::Thread) {}
    std::atomic<uint32_t> done{0};
    std::atomic<uint32_t> exitCode{STILL_ACTIVE};
    std::atomic<uint32_t> alert{0};           // bumped to interrupt the thread's waits
    std::atomic<uint32_t> terminateRequested{0};
    std::atomic<uint32_t> terminateCode{0};
    std::atomic<uint32_t> tid{0};
    bool layerThread = false;
};
using ThreadPtr = std::shared_ptr<ThreadObject>;

// Another process, held through a pidfd (process.cpp).
struct ProcessObject : Object {
    ProcessObject() : Object(Kind::Process) {}
    ~ProcessObject() override;
    int pidfd = -1;
    uint32_t pid = 0;
    uint64_t startTime = 0;   // /proc/PID/stat field 22, read when opened
};
// Whether the process has ended (its pidfd is readable).
bool ProcessEnded(const ProcessObject& p);
// A wait on one process alone: poll(2) on its pidfd, no poll period.
DWORD WaitProcess(ProcessObject& p, DWORD milliseconds);

// Handle table.
HANDLE AddHandle(ObjectPtr obj, DWORD access);
// The object behind a handle (pseudo-handles included), or null with
// ERROR_INVALID_HANDLE set.
ObjectPtr LookupHandle(HANDLE h, DWORD* access = nullptr);
inline const HANDLE kPseudoProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
inline const HANDLE kPseudoThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Per-thread facts.
uint32_t CurrentTid();
ThreadPtr CurrentThreadObject();
// Ends the calling thread when somebody asked for it (TerminateThread).
void CheckTerminate();
[[noreturn]] void EndThread(DWORD code);

// Futexes.
struct WaitWord {
    std::atomic<uint32_t>* word;
    uint32_t expected;
};
// Sleeps until one word differs from its expected value, somebody wakes it,
// or the absolute CLOCK_MONOTONIC deadline (ns, 0 = none) passes.
// Returns false with an error set when the kernel cannot wait.
bool FutexWaitAny(const std::vector<WaitWord>& words, uint64_t deadlineNs);
void FutexWakeAll(std::atomic<uint32_t>* word);
uint64_t MonotonicNs();

// Whether a thread (by kernel thread id) still runs on the machine.
bool ThreadAlive(uint32_t tid);

// Queue facts the waits need (message.cpp).
struct Queue;
std::shared_ptr<Queue> CurrentQueue(bool create);
// Input of the mask available? Also the next timer due (ns) or 0.
bool QueueHasInput(Queue& q, DWORD mask, uint64_t& nextTimerNs);
std::atomic<uint32_t>* QueueSeqWord(Queue& q);
// Counts the threads waiting on QueueSeqWord; a waiter adds itself before
// the kernel compares the word.
std::atomic<uint32_t>* QueueSleepersWord(Queue& q);
void ProcessSentMessages();

// The wait core: objects (may be empty), optional queue with wake mask.
DWORD WaitCore(const std::vector<ObjectPtr>& objects, DWORD milliseconds, Queue* queue,
               DWORD wakeMask);

// Thread hooks (thread.cpp) and the message layer's thread end (message.cpp).
void NotifyThread(DWORD reason);
void QueueThreadEnded(uint32_t tid);

std::string Lower(const char* s);

}  // namespace qvk
