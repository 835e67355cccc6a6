// Handle table, last error and its texts, local memory, heaps, tick count.
#include "objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cassert>
#include <deque>
#include <new>
#include <time.h>
#include <unordered_set>

namespace qvk {

namespace {

// One entry of the handle table. obj is empty while the slot is free, access is the rights given
// to AddHandle and handed back by LookupHandle, and generation counts the closes of this slot;
// only its low 8 bits go into a handle value.
struct Slot {
    ObjectPtr obj;
    DWORD access = 0;
    uint32_t generation = 0;
};

// Handle value: bits 2..23 the slot number + 1, bits 24..31 a generation, so
// that a closed handle stays invalid for a while after its slot is reused.
constexpr uint32_t kIndexBits = 22;
// Encode asserts index < kMaxSlots, so the stored field index + 1 runs from 1 to 2^22 - 2, and the
// field value 0 stays free for Decode to reject.
constexpr uint32_t kMaxSlots = (1u << kIndexBits) - 2;

// slots only grows. A closed slot's number is queued on freeList, and AddHandle takes numbers from
// its front.
struct Table {
    qv::Mutex m;
    std::vector<Slot> slots GUARDED_BY(m);
    std::deque<uint32_t> freeList GUARDED_BY(m);   // oldest freed first; their slots hold no object
};

// The function-local static is created once, on first use from any thread.
Table& table() {
    static Table* t = new Table;   // lives to the very end of the process
    return *t;
}

// A generation above 255 wraps: index 5 with generation 3 gives (3 << 24) | (6 << 2) = 0x03000018.
// After 256 closes of one slot, an old value of that slot matches again.
uint32_t Encode(uint32_t index, uint32_t gen) {
    assert(index < kMaxSlots);
    return ((gen & 0xFFu) << 24) | ((index + 1) << 2);
}

// Rejects NULL, values wider than 32 bits, values that are not a multiple of 4, and an index field
// of 0, so INVALID_HANDLE_VALUE fails here. The slot's existence and generation are left to the
// caller, which checks them under the table lock.
bool Decode(HANDLE h, uint32_t& index, uint32_t& gen) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v > 0xFFFFFFFFu || (v & 3) != 0) return false;
    uint32_t raw = static_cast<uint32_t>(v);
    uint32_t idx = (raw >> 2) & ((1u << kIndexBits) - 1);
    if (idx == 0) return false;
    index = idx - 1;
    gen = raw >> 24;
    return true;
}

}  // namespace

// AddHandle, LookupHandle and CloseHandle take this lock themselves.
qv::Mutex& HandleTableMutex() { return table().m; }

// A freed slot is reused only when more than 64 are queued, or when the table has reached
// kMaxSlots. Otherwise the table grows, so a closed handle keeps naming an empty slot for a while.
// With 10 freed slots the next handle gets a new slot; the 65th freed slot lets the oldest one be
// taken. The value carries the slot's current generation, which CloseHandle has already raised.
HANDLE AddHandle(ObjectPtr obj, DWORD access) {
    Table& t = table();
    qv::MutexLock lock(t.m);
    uint32_t index;
    if (t.freeList.size() > 64 || (t.slots.size() >= kMaxSlots && !t.freeList.empty())) {
        index = t.freeList.front();
        t.freeList.pop_front();
    } else if (t.slots.size() < kMaxSlots) {
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
    } else {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    Slot& s = t.slots[index];
    // Slots on the free list were emptied by CloseHandle.
    assert(!s.obj);
    s.obj = std::move(obj);
    s.access = access;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Encode(index, s.generation)));
}

// The thread pseudo handle resolves to the calling thread with full access, without the table. Any
// other value must name a live slot whose low 8 generation bits match. The shared pointer returned
// keeps the object alive even if another thread closes the handle meanwhile. Only failure sets the
// last error.
ObjectPtr LookupHandle(HANDLE h, DWORD* access) {
    if (h == kPseudoThread) {
        if (access) *access = THREAD_ALL_ACCESS;
        return CurrentThreadObject();
    }
    uint32_t index, gen;
    if (Decode(h, index, gen)) {
        Table& t = table();
        qv::MutexLock lock(t.m);
        if (index < t.slots.size() && t.slots[index].obj &&
            (t.slots[index].generation & 0xFFu) == gen) {
            if (access) *access = t.slots[index].access;
            return t.slots[index].obj;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Lowercases ASCII A to Z only; other bytes, including non-ASCII ones, pass unchanged, and NULL
// gives an empty string.
std::string Lower(const char* s) {
    std::string r(s ? s : "");
    for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return r;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, and unlike CLOCK_BOOTTIME it does not
// count time spent suspended.
uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace qvk

using namespace qvk;

namespace {
// Each thread has its own value, starting at 0.
thread_local DWORD t_lastError = 0;
}

QV_API DWORD GetLastError(void) { return t_lastError; }
QV_API void SetLastError(DWORD code) { t_lastError = code; }

// Closing a pseudo handle does nothing and succeeds. Raising the generation makes the old value
// fail from now on, so closing the same value twice gives ERROR_INVALID_HANDLE the second time.
// The table lock is released at the end of the inner block, while victim lives until the function
// returns, so the object is destroyed here, if this was its last reference, without the lock held.
QV_API BOOL CloseHandle(HANDLE h) {
    if (h == kPseudoProcess || h == kPseudoThread) return TRUE;
    uint32_t index, gen;
    ObjectPtr victim;   // released outside the table lock
    if (Decode(h, index, gen)) {
        Table& t = table();
        qv::MutexLock lock(t.m);
        if (index < t.slots.size() && t.slots[index].obj &&
            (t.slots[index].generation & 0xFFu) == gen) {
            victim = std::move(t.slots[index].obj);
            t.slots[index].obj.reset();
            t.slots[index].generation++;
            t.freeList.push_back(index);
            assert(t.freeList.size() <= t.slots.size());
        }
    }
    if (!victim) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// ---- Error texts ----------------------------------------------------------

namespace {

// One entry of the table that FindText searches.
struct ErrorText {
    DWORD code;
    const char* text;
};

// Our own wording for every code the layers set.
const ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The named object or file does not exist."},
    {ERROR_PATH_NOT_FOUND, "The path does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files or objects are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available for this operation."},
    {ERROR_INVALID_ACCESS, "The access code is not valid."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more entries."},
    {ERROR_BAD_LENGTH, "The length given is not valid."},
    {ERROR_WRITE_FAULT, "Writing failed."},
    {ERROR_READ_FAULT, "Reading failed."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not working."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is not valid."},
    {ERROR_DISK_FULL, "Not enough space is left on the device."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not available on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a call is too small."},
    {ERROR_INVALID_NAME, "The name is not valid."},
    {ERROR_MOD_NOT_FOUND, "The module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The procedure could not be found."},
    {ERROR_BAD_PATHNAME, "The path is not valid."},
    {ERROR_ALREADY_EXISTS, "The object already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The name is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "The caller does not own the mutex."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_MR_MID_NOT_FOUND, "No text is known for this message number."},
    {ERROR_INVALID_ADDRESS, "The address is not valid."},
    {ERROR_ABANDONED_WAIT_0, "The wait ended because the owner of a mutex ended."},
    {ERROR_NOACCESS, "The memory location cannot be accessed."},
    {ERROR_INVALID_FLAGS, "The flags are not valid."},
    {ERROR_BADDB, "The configuration database is corrupt."},
    {ERROR_BADKEY, "The configuration key is not valid."},
    {ERROR_CANTOPEN, "The configuration key could not be opened."},
    {ERROR_CANTREAD, "The configuration key could not be read."},
    {ERROR_CANTWRITE, "The configuration key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The structure of a registry file is corrupt."},
    {ERROR_REGISTRY_IO_FAILED, "A registry operation failed to read or write its file."},
    {ERROR_KEY_DELETED, "The registry key has been marked for deletion."},
    {ERROR_INVALID_WINDOW_HANDLE, "The window handle is not valid."},
    {ERROR_CANNOT_FIND_WND_CLASS, "The window class could not be found."},
    {ERROR_WINDOW_OF_OTHER_THREAD, "The window belongs to another thread."},
    {ERROR_CLASS_ALREADY_EXISTS, "The class already exists."},
    {ERROR_CLASS_DOES_NOT_EXIST, "The class does not exist."},
    {ERROR_CLASS_HAS_WINDOWS, "The class still has open windows."},
    {ERROR_INVALID_THREAD_ID, "The thread id is not valid."},
    {ERROR_NO_SYSTEM_RESOURCES, "Not enough system resources are left for this operation."},
    {ERROR_TIMEOUT, "The operation returned because its time-out ran out."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The file has no resource of this type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The file has no resource of this name."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is left for this operation."},
};

// Linear search; the first entry with the code wins, and an unknown code gives NULL.
const char* FindText(DWORD code) {
    for (const auto& t : kTexts)
        if (t.code == code) return t.text;
    return nullptr;
}

}  // namespace

// FROM_STRING is checked first, so it wins when both source flags are set. languageId and
// arguments are ignored, so a string source is copied without expanding inserts. System texts get
// "\r\n" appended. Of the width bits, only the full mask value acts, dropping every CR and LF;
// other widths leave the text as it is.
QV_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                            LPSTR buffer, DWORD size, va_list* arguments) {
    (void)languageId;
    (void)arguments;
    std::string text;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<const char*>(source);
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const char* t = FindText(messageId);
        if (!t) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        text = std::string(t) + "\r\n";
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        // No line breaks in the output.
        std::string flat;
        for (char c : text)
            if (c != '\r' && c != '\n') flat += c;
        text = flat;
    }
    // Here buffer is really a char** that receives a LocalAlloc block, to be released with
    // LocalFree, and size is only a minimum block size. "Access is denied.\r\n" is 19 characters,
    // so with size 0 a 20-byte block is made and 19 is returned.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        size_t n = std::max<size_t>(text.size() + 1, size);
        char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, n));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(block, text.c_str(), text.size() + 1);
        *reinterpret_cast<char**>(buffer) = block;
        return static_cast<DWORD>(text.size());
    }
    // size must count the terminator: the 19-character text needs at least 20, and size 19 fails
    // without writing anything. The result is the length without the terminator.
    if (!buffer || size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// ---- Local memory and heaps --------------------------------------------------

QV_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // A request for 0 bytes asks for 1, so success always yields a distinct pointer. Flags other
    // than LMEM_ZEROINIT are ignored. The HLOCAL is the memory address itself, not an entry of the
    // handle table.
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Always answers NULL; free ignores a NULL pointer.
QV_API HLOCAL LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}

namespace {

// A heap is an object of the handle table. blocks records the raw address of every live block, so
// the destructor frees whatever was never passed to HeapFree. That destructor runs when the last
// reference goes, which can be after HeapDestroy if another thread still holds the heap from
// HeapOf.
struct HeapObject : Object {
    HeapObject() : Object(Kind::Heap) {}
    ~HeapObject() override {
        for (void* p : blocks) free(p);
    }
    qv::Mutex m;
    std::unordered_set<void*> blocks GUARDED_BY(m);
    size_t maximum = 0;   // set before the heap has a handle, then only read
    size_t used GUARDED_BY(m) = 0;   // the sizes of `blocks`
};

// Put in front of every block, it stores the requested size for HeapSize and the heap's byte
// count; pad makes the header two words, so the caller's pointer is offset from malloc's by twice
// the word size.
struct BlockHead {
    size_t size;
    size_t pad;
};

// Rejects unknown handles and handles of any other kind with ERROR_INVALID_HANDLE.
std::shared_ptr<HeapObject> HeapOf(HANDLE h) {
    auto o = LookupHandle(h);
    if (!o || o->kind != Kind::Heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<HeapObject>(o);
}

// Created on first call and never closed; HeapDestroy refuses this handle.
HANDLE ProcessHeap() {
    static HANDLE h = AddHandle(std::make_shared<HeapObject>(), 0);
    return h;
}

}  // namespace

// A maximum of 0 means no limit. initialSize is only checked against the maximum and reserves
// nothing; options are ignored.
QV_API HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize) {
    (void)options;
    if (maximumSize && initialSize > maximumSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto heap = std::make_shared<HeapObject>();
    heap->maximum = maximumSize;
    return AddHandle(heap, 0);
}

QV_API BOOL HeapDestroy(HANDLE heap) {
    if (heap == ProcessHeap()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!HeapOf(heap)) return FALSE;
    return CloseHandle(heap);
}

QV_API HANDLE GetProcessHeap(void) { return ProcessHeap(); }

QV_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    auto h = HeapOf(heap);
    if (!h) return nullptr;
    qv::MutexLock lock(h->m);
    // The limit counts requested bytes, not headers: with a maximum of 100 and 60 in use, a
    // request for 50 fails because 110 > 100.
    if (h->maximum && h->used + bytes > h->maximum) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // HEAP_ZERO_MEMORY clears header and block alike; other flags have no effect.
    void* raw = (flags & HEAP_ZERO_MEMORY) ? calloc(1, sizeof(BlockHead) + bytes)
                                           : malloc(sizeof(BlockHead) + bytes);
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    static_cast<BlockHead*>(raw)->size = bytes;
    h->blocks.insert(raw);
    h->used += bytes;
    return static_cast<BlockHead*>(raw) + 1;
}

// A NULL block succeeds without looking at the heap. The header is read only after the address is
// found in this heap's set, so a pointer from another heap or from malloc fails with
// ERROR_INVALID_PARAMETER.
QV_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
    (void)flags;
    if (!memory) return TRUE;
    auto h = HeapOf(heap);
    if (!h) return FALSE;
    qv::MutexLock lock(h->m);
    void* raw = static_cast<BlockHead*>(memory) - 1;
    auto it = h->blocks.find(raw);
    if (it == h->blocks.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    assert(h->used >= static_cast<BlockHead*>(raw)->size);
    h->used -= static_cast<BlockHead*>(raw)->size;
    h->blocks.erase(it);
    free(raw);
    return TRUE;
}

// Failure answers (SIZE_T)-1; success answers the size that was requested, not the size malloc
// gave.
QV_API SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory) {
    (void)flags;
    auto h = HeapOf(heap);
    if (!h) return static_cast<SIZE_T>(-1);
    qv::MutexLock lock(h->m);
    void* raw = const_cast<BlockHead*>(static_cast<const BlockHead*>(memory) - 1);
    if (!memory || !h->blocks.count(raw)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return static_cast<BlockHead*>(raw)->size;
}

// Always makes a new block, copies the smaller of the two sizes and frees the old one; on any
// failure the old block stays valid. Both blocks count toward the maximum at once: under a maximum
// of 100, growing a 60-byte block to 70 fails because 60 + 70 > 100. With HEAP_ZERO_MEMORY the
// bytes past the old size are zero.
QV_API LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes) {
    if (!memory) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SIZE_T old = HeapSize(heap, 0, memory);
    if (old == static_cast<SIZE_T>(-1)) return nullptr;
    void* fresh = HeapAlloc(heap, flags, bytes);
    if (!fresh) return nullptr;
    memcpy(fresh, memory, std::min(old, bytes));
    HeapFree(heap, 0, memory);
    return fresh;
}

// ---- Time ---------------------------------------------------------------------

QV_API ULONGLONG GetTickCount64(void) {
    // CLOCK_BOOTTIME counts milliseconds since boot, including time spent suspended.
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ull;
}

// Cut to 32 bits, the count wraps after 2^32 ms, about 49.7 days; intervals should be taken as
// unsigned differences.
QV_API DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }
