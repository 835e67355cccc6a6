// The layer's object model, shared by its parts (never installed): objects
// and the segments that hold their state, the handle table, per-thread facts,
// futex waits and the wait core.
#pragma once

#include <windows.h>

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
struct Segment {
    Segment() = default;
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    int fd = -1;
    void* base = nullptr;
    size_t size = 0;
    std::string shmName;   // empty for a private segment
    unsigned forkGeneration = 0;
};

// Layout at the start of every segment.
struct SegHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t dataSize;      // mappings: bytes of the user's data
    uint32_t accessKind;    // QV_ACCESS_*
    uint32_t everyoneRights;
    uint32_t ownerUid;
    uint32_t reserved;
};
constexpr uint32_t kSegMagic = 0x51564B31;   // "QVK1"
constexpr size_t kRecordOffset = 64;          // object record after the header
constexpr size_t kMappingDataOffset = 4096;   // a mapping's data, page aligned

// Opens or creates the segment of a named object. `create`: make it when
// missing; `existed` tells whether it was there. Returns a Win32 error code
// (0 on success).
DWORD OpenNamedSegment(const char* name, Kind kind, size_t totalSize, uint64_t dataSize,
                       bool create, const SECURITY_ATTRIBUTES* sa, DWORD desiredAccess,
                       Segment& seg, bool& existed);
DWORD MakePrivateSegment(size_t totalSize, Segment& seg);
unsigned ForkGeneration();

// Shared records.
struct MutexRec {
    std::atomic<uint32_t> owner;      // thread id of the owner, 0 when free
    std::atomic<uint32_t> recursion;  // touched by the owner only
    std::atomic<uint32_t> abandoned;  // the last owner ended while holding it
    // Threads about to sleep on `owner` or sleeping on it: a release wakes
    // only when there are any, which spares the uncontended release its
    // system call. A waiter that died leaves it too high, which only costs
    // wake-ups.
    std::atomic<uint32_t> sleepers;
};
struct EventRec {
    std::atomic<uint32_t> state;   // 1 signalled
    uint32_t manual;
};

struct SyncObject : Object {
    explicit SyncObject(Kind k) : Object(k) {}
    Segment seg;
    void* record() const { return static_cast<char*>(seg.base) + kRecordOffset; }
};

struct MappingObject : Object {
    MappingObject() : Object(Kind::Mapping) {}
    Segment seg;        // header only when shared data is mapped on demand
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
