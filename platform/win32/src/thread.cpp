// Threads, thread-local storage, critical sections and the thread
// notifications that libraries' entry dispatches hear.
#include <execinfo.h>
#include "objects.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvk {

namespace {

// Per-thread record of the kernel thread id, the fork generation that id was read in, and the
// thread's ThreadObject. Its destructor runs when the thread ends. It reports the thread's end
// only if the tid was read in the current fork generation, so a forked child never reports its
// parent's tid. For objects without layerThread, it sets exit code 0 unless a code was already
// stored, then publishes done and wakes its waiters.
struct ThreadState {
    uint32_t tid = 0;
    // Starts out unequal to any generation below ~0u, so the first Refresh on a thread reads the
    // tid.
    unsigned generation = ~0u;
    ThreadPtr self;
    ~ThreadState() {
        if (tid && generation == ForkGeneration()) QueueThreadEnded(tid);
        if (self && !self->layerThread) {
            uint32_t still = STILL_ACTIVE;
            // The exchange succeeds only while the code is still STILL_ACTIVE, so a code stored by
            // EndThread or TerminateThread is kept.
            self->exitCode.compare_exchange_strong(still, 0);
            // The release store pairs with the acquire load in GetExitCodeThread, so a reader that
            // sees done also sees the final exitCode.
            self->done.store(1, std::memory_order_release);
            FutexWakeAll(&self->done);
        }
    }
};

thread_local ThreadState t_state;

// Rereads the tid only when the fork generation changes. In a forked child the surviving thread
// has a new tid, so a self object that names another tid is dropped and CurrentThreadObject makes
// a fresh one.
void Refresh() {
    unsigned gen = ForkGeneration();
    if (t_state.generation != gen) {
        // First call on this thread, or the first in a forked child.
        t_state.generation = gen;
        t_state.tid = static_cast<uint32_t>(syscall(SYS_gettid));
        if (t_state.self && t_state.self->tid.load() != t_state.tid) t_state.self.reset();
    }
}

}  // namespace

uint32_t CurrentTid() {
    Refresh();
    return t_state.tid;
}

// Creates the thread's object lazily for a thread that has none, such as one not started through
// Trampoline. Later calls return the same shared object.
ThreadPtr CurrentThreadObject() {
    Refresh();
    if (!t_state.self) {
        auto t = std::make_shared<ThreadObject>();
        t->tid.store(t_state.tid);
        t_state.self = t;
    }
    assert(t_state.self->tid.load() == t_state.tid);   // a thread's object names the thread
    return t_state.self;
}

// A termination request takes effect only when the target thread itself reaches this check. The
// acquire load pairs with TerminateThread's release store, so terminateCode is visible here.
void CheckTerminate() {
    if (t_state.self && t_state.self->terminateRequested.load(std::memory_order_acquire))
        EndThread(t_state.self->terminateCode.load());
}

// pthread_exit loads the unwinder on first use. A thread that first ends
// while a library is being unloaded would wait for the loader's lock for
// ever, so the unwinder is loaded with this layer.
__attribute__((constructor)) void LoadUnwinderEarly() {
    void* frame[1];
    // One frame is enough to trigger the load; the result is discarded.
    backtrace(frame, 1);
}

void EndThread(DWORD code) {
    ThreadPtr self = CurrentThreadObject();
    self->exitCode.store(code);
    // pthread_exit does not return, so the reference is dropped explicitly first.
    self.reset();
    pthread_exit(nullptr);
}

// ---- Notifications --------------------------------------------------------

namespace {

// One registered callback, together with the cookie that QvRemoveThreadNotify matches.
struct Notify {
    DWORD cookie;
    QV_THREAD_NOTIFY fn;
    void* context;
};

qv::Mutex g_notifyMutex;
std::vector<Notify>& Notifies() REQUIRES(g_notifyMutex) {
    // The vector is allocated and never destroyed, so it stays usable during process exit after
    // static destructors have run.
    static auto* v = new std::vector<Notify>;
    return *v;
}
// Starts at 1, so 0 stays free as the failure result of QvAddThreadNotify.
DWORD g_nextCookie GUARDED_BY(g_notifyMutex) = 1;

}  // namespace

// Copies the list under the lock and calls the callbacks without it. A callback can therefore add
// or remove registrations without deadlocking. An entry removed during the loop may still be
// called this once. Callbacks run on the thread that is attaching or detaching.
void NotifyThread(DWORD reason) {
    std::vector<Notify> copy;
    {
        qv::MutexLock lock(g_notifyMutex);
        copy = Notifies();
    }
    for (const auto& n : copy) n.fn(n.context, reason);
}

}  // namespace qvk

using namespace qvk;

QV_API DWORD QvAddThreadNotify(QV_THREAD_NOTIFY notify, void* context) {
    if (!notify) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    qv::MutexLock lock(g_notifyMutex);
    DWORD cookie = g_nextCookie++;
    Notifies().push_back({cookie, notify, context});
    return cookie;
}

// Removes the first entry with the given cookie. An unknown cookie fails with
// ERROR_INVALID_PARAMETER, and that includes 0, which is never handed out.
QV_API BOOL QvRemoveThreadNotify(DWORD cookie) {
    qv::MutexLock lock(g_notifyMutex);
    auto& v = Notifies();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->cookie == cookie) {
            v.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// ---- Threads ----------------------------------------------------------------

namespace {

// Lives on CreateThread's stack. ready tells the creator that the new thread has finished copying
// the fields out.
struct StartInfo {
    LPTHREAD_START_ROUTINE proc;
    void* param;
    ThreadPtr obj;
    std::atomic<uint32_t> ready{0};
};

// Signals the thread's handle when the thread ends, however it ends.
struct ThreadEnd {
    ThreadObject* obj;
    ~ThreadEnd() {
        // Order matters: detach callbacks run first, then the end is queued, and only then is done
        // published and waiters woken.
        NotifyThread(DLL_THREAD_DETACH);
        QueueThreadEnded(obj->tid.load());   // before anyone sees the thread as ended
        obj->done.store(1, std::memory_order_release);
        FutexWakeAll(&obj->done);
    }
};

// Copies everything out of si before setting ready, because si lives on the creator's stack and
// disappears once CreateThread returns. Setting t_state.self makes CurrentThreadObject on this
// thread return the handle's object. exitCode is stored before `end` is destroyed, so done is
// published only after the code.
void* Trampoline(void* arg) {
    auto* si = static_cast<StartInfo*>(arg);
    ThreadPtr obj = si->obj;
    LPTHREAD_START_ROUTINE proc = si->proc;
    void* param = si->param;
    obj->tid.store(CurrentTid());
    t_state.self = obj;
    CurrentQueue(true);   // so that messages can be posted as soon as CreateThread returns
    si->ready.store(1, std::memory_order_release);
    FutexWakeAll(&si->ready);   // si belongs to the creator from here on
    ThreadEnd end{obj.get()};
    NotifyThread(DLL_THREAD_ATTACH);
    DWORD rc = proc(param);
    obj->exitCode.store(rc);
    return nullptr;
}

// Resolves a handle to its thread object. A missing handle or one of another kind fails with
// ERROR_INVALID_HANDLE.
std::shared_ptr<ThreadObject> ThreadOf(HANDLE h) {
    ObjectPtr o = LookupHandle(h);
    if (!o || o->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<ThreadObject>(o);
}

}  // namespace

QV_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD threadId) {
    (void)sa;
    // A null start fails with ERROR_INVALID_PARAMETER. CREATE_SUSPENDED with a valid start fails
    // with ERROR_NOT_SUPPORTED. The security attributes are ignored.
    if (!start || (flags & CREATE_SUSPENDED)) {
        SetLastError(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ThreadObject>();
    obj->layerThread = true;
    // The handle exists before the thread does, so a failed pthread_create can simply close it.
    HANDLE h = AddHandle(obj, THREAD_ALL_ACCESS);
    if (!h) return nullptr;
    StartInfo si{start, parameter, obj};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached. Its end is observed through obj->done, not through a join.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // 0 keeps the default stack size, and smaller requests are raised. For example, 4096 becomes
    // 65536 and 1048576 stays 1048576.
    if (stackSize) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, Trampoline, &si);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CloseHandle(h);
        SetLastError(rc == EAGAIN ? ERROR_NO_SYSTEM_RESOURCES : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Loops until ready is set, so si stays alive while the thread reads it and obj->tid is filled
    // in before threadId is written.
    while (si.ready.load(std::memory_order_acquire) == 0)
        FutexWaitAny({{&si.ready, 0}}, 0);
    if (threadId) *threadId = obj->tid.load();
    return h;
}

QV_API void ExitThread(DWORD exitCode) { EndThread(exitCode); }

// When the target is the calling thread, it ends at once. A thread that has already finished
// yields TRUE with no effect. Otherwise the code is stored before the flag is released, and the
// alert counter is bumped and woken. The call returns without waiting for the target to end.
QV_API BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto t = ThreadOf(thread);
    if (!t) return FALSE;
    if (t->tid.load() == CurrentTid()) EndThread(exitCode);
    if (t->done.load()) return TRUE;
    t->terminateCode.store(exitCode);
    t->terminateRequested.store(1, std::memory_order_release);
    t->alert.fetch_add(1, std::memory_order_acq_rel);
    FutexWakeAll(&t->alert);
    return TRUE;
}

QV_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = ThreadOf(thread);
    if (!t) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = t->done.load(std::memory_order_acquire) ? t->exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

QV_API DWORD GetThreadId(HANDLE thread) {
    auto t = ThreadOf(thread);
    return t ? t->tid.load() : 0;
}

// These return fixed pseudo handles, not entries in the handle table.
QV_API HANDLE GetCurrentThread(void) { return kPseudoThread; }
QV_API HANDLE GetCurrentProcess(void) { return kPseudoProcess; }
QV_API DWORD GetCurrentThreadId(void) { return CurrentTid(); }
QV_API DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// ---- Thread-local storage ------------------------------------------------------

namespace {

// Valid indexes run from 0 to kTlsSlots - 1.
constexpr DWORD kTlsSlots = 1088;

qv::Mutex g_tlsMutex;
bool g_tlsUsed[kTlsSlots] GUARDED_BY(g_tlsMutex);
// Atomic, so TlsGetValue and TlsSetValue read it without taking g_tlsMutex. Each TlsAlloc and each
// TlsFree bumps it.
std::atomic<uint32_t> g_tlsGeneration[kTlsSlots];

// A thread's value for one slot. It counts only while its generation matches the slot's current
// one.
struct TlsCell {
    uint32_t generation = 0;
    void* value = nullptr;
};
// A plain array, not a container: libraries read their slots from their
// destructors at process exit, after the main thread's thread-local objects
// with destructors are gone. A trivially destructible array stays readable.
thread_local TlsCell t_tls[kTlsSlots];

bool TlsValid(DWORD index) {
    if (index >= kTlsSlots) return false;
    qv::MutexLock lock(g_tlsMutex);
    return g_tlsUsed[index];
}

}  // namespace

// Returns the lowest free index. Example: a thread sets slot 3 when the slot's generation is 1.
// TlsFree bumps it to 2 and the next TlsAlloc bumps it to 3. The old cell still holds 1, which no
// longer matches, so it reads NULL without touching any thread's cells.
QV_API DWORD TlsAlloc(void) {
    qv::MutexLock lock(g_tlsMutex);
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        if (!g_tlsUsed[i]) {
            g_tlsUsed[i] = true;
            g_tlsGeneration[i].fetch_add(1);   // values of an earlier owner read as NULL
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

QV_API BOOL TlsFree(DWORD index) {
    qv::MutexLock lock(g_tlsMutex);
    if (index >= kTlsSlots || !g_tlsUsed[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_tlsUsed[index] = false;
    g_tlsGeneration[index].fetch_add(1);
    return TRUE;
}

QV_API LPVOID TlsGetValue(DWORD index) {
    if (!TlsValid(index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Success is set explicitly, so a caller can tell a stored NULL from a failed call.
    SetLastError(ERROR_SUCCESS);
    const TlsCell& c = t_tls[index];
    return c.generation == g_tlsGeneration[index].load() ? c.value : nullptr;
}

QV_API BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (!TlsValid(index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Stamps the cell with the slot's current generation, so the value is visible until the slot
    // is freed.
    t_tls[index].generation = g_tlsGeneration[index].load();
    t_tls[index].value = value;
    return TRUE;
}

// ---- Critical sections ------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::QvImpl), "storage too small");

namespace {
// The pthread mutex lives in the CRITICAL_SECTION's own storage, and the static_assert above
// checks that it fits.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION cs) {
    return reinterpret_cast<pthread_mutex_t*>(cs->QvImpl.QvStorage);
}
}  // namespace

QV_API void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    memset(cs, 0, sizeof *cs);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The mutex is recursive, so the owner may enter again. Each enter is matched by
    // RecursionCount.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(cs), &a);
    pthread_mutexattr_destroy(&a);
}

QV_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    (void)spinCount;
    InitializeCriticalSection(cs);
    return TRUE;
}

QV_API void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_lock(MutexOf(cs));
    // OwningThread and RecursionCount are written only while the mutex is held.
    cs->OwningThread = CurrentTid();
    cs->RecursionCount++;
}

QV_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (pthread_mutex_trylock(MutexOf(cs)) != 0) return FALSE;
    cs->OwningThread = CurrentTid();
    cs->RecursionCount++;
    return TRUE;
}

QV_API void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs->OwningThread != CurrentTid()) return;   // not ours: leave it alone
    assert(cs->RecursionCount > 0);   // its owner has entered it
    // The owner is cleared before unlocking, so the next owner's writes cannot race with this one.
    if (--cs->RecursionCount == 0) cs->OwningThread = 0;
    pthread_mutex_unlock(MutexOf(cs));
}

QV_API void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutex_destroy(MutexOf(cs));
    // The structure is zeroed, as after InitializeCriticalSection's memset.
    memset(cs, 0, sizeof *cs);
}
