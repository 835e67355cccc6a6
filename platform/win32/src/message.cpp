// Thread message queues, window classes, hidden windows and timers.
#include "objects.h"
#include "uniquefd.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>

namespace qvk {

// Shared between the sending thread and the target thread. The target writes result, then stores
// done = 1 and wakes futex waiters. The sender reads result only after an acquire load sees done.
// When the target thread ends, QueueThreadEnded sets done without a result, so result stays 0.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    std::atomic<uint32_t> done{0};
};

// Times are monotonic nanoseconds, and dueNs is absolute. hwnd is null for thread timers. proc may
// be null; when set, it travels in the WM_TIMER lParam.
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    uint64_t periodNs;
    TIMERPROC proc;
    uint64_t dueNs;
};

// A descriptor the queue's thread reads itself (QvAddQueueSource).
struct QueueSource {
    int fd;
    QVQUEUESOURCEPROC proc;
    void* context;
};

// One per thread, for a given tid and fork generation. m guards every field except seq and
// seqSleepers, which are futex words. seq changes on every change made through Changed, so a
// waiter can sleep until anything happens.
struct Queue {
    uint32_t tid = 0;
    // The fork generation at creation; CurrentQueue discards a cached queue whose generation no
    // longer matches.
    unsigned generation = 0;
    std::mutex m;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    // Set when the owning thread ends. From then on, Post, SendMessageA and QvAddQueueSource
    // refuse this queue.
    bool ended = false;
    // Counter behind the ids SetTimer gives thread timers.
    UINT_PTR nextTimerId = 1;
    std::atomic<uint32_t> seq{0};
    // Threads in a futex wait on seq: a change with none wakes no one.
    std::atomic<uint32_t> seqSleepers{0};
    // Descriptor for outside event loops, made on first request.
    UniqueFd epollFd, eventFd, timerFd;
    // Tracks whether eventFd's counter is nonzero, so SignalPending makes a system call only on a
    // transition.
    bool eventSignalled = false;
    uint64_t timerArmedNs = 0;   // what timerFd was last set to (0: disarmed)
    std::vector<QueueSource> sources;   // in epollFd's set too

    // Called with m held after every change.
    void Changed();

    // Keeps the descriptor readable exactly while a message waits.
    void SignalPending() {
        // A pending quit counts as a waiting message. Writing 1 makes the eventfd readable. A read
        // returns the whole counter and resets it to zero, which makes it unreadable again.
        bool pending = !posted.empty() || !sent.empty() || quit;
        if (pending && !eventSignalled) {
            uint64_t one = 1;
            if (write(eventFd.get(), &one, sizeof one) == sizeof one) eventSignalled = true;
        } else if (!pending && eventSignalled) {
            uint64_t v;
            if (read(eventFd.get(), &v, sizeof v) == sizeof v) eventSignalled = false;
        }
    }
};

// The queue whose thread is taking what its own sources posted: its
// descriptor is brought up to date once at the end, not at every change
// (a reply posted and taken at once would cost two system calls for none).
thread_local Queue* t_quietQueue = nullptr;

// Wakes futex sleepers on seq only when some are counted. Once an outside descriptor exists, it
// also refreshes eventFd and re-arms timerFd to the earliest due time. For example, timers due at
// 5 s and 3 s arm 3 s; if 3 s is already armed, no call is made. A next of 0 (no timers) disarms.
void Queue::Changed() {
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (seqSleepers.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&seq);
    if (!epollFd) return;
    if (t_quietQueue != this) SignalPending();
    uint64_t next = 0;
    for (const auto& t : timers)
        if (!next || t.dueNs < next) next = t.dueNs;
    if (next == timerArmedNs) return;
    timerArmedNs = next;
    itimerspec its{};
    if (next) {
        its.it_value.tv_sec = static_cast<time_t>(next / 1000000000ull);
        its.it_value.tv_nsec = static_cast<long>(next % 1000000000ull);
        // A due time of exactly zero would make an all-zero itimerspec, which disarms a timerfd.
        // One nanosecond keeps it armed, and since that time has passed, it fires at once.
        if (!its.it_value.tv_sec && !its.it_value.tv_nsec) its.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd.get(), TFD_TIMER_ABSTIME, &its, nullptr);
}

namespace {

// Post refuses a new message with ERROR_NOT_ENOUGH_QUOTA once this many wait in posted.
constexpr size_t kMaxPosted = 10000;

// windows counts the live windows of the class; UnregisterClassA refuses while it is above zero.
struct WindowClass {
    std::string name;
    WNDPROC proc;
    HINSTANCE instance;
    ATOM atom;
    int windows = 0;
};

// value is the number the HWND carries. proc starts as the class procedure and can be replaced
// through SetWindowLongPtrA. queue is weak, so a window does not keep its thread's queue alive.
struct Window {
    uint32_t value;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc;
    uint32_t tid;
    std::weak_ptr<Queue> queue;
    LONG_PTR userData = 0;
};

// r.m guards all four tables, the counters, and the userData and proc fields of windows. Window
// numbers run 0x10000, 0x10002 and so on. Atoms and registered message numbers both start at
// 0xC000.
struct Registry {
    std::mutex m;
    std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
    std::map<std::string, std::shared_ptr<WindowClass>> classes;   // by lower-case name
    std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
    std::map<std::string, UINT> messages;
    uint32_t nextWindow = 0x00010000;
    ATOM nextAtom = 0xC000;
    UINT nextMessage = 0xC000;
};

Registry& reg() {
    static auto* r = new Registry;
    return *r;
}

// Cache of this thread's queue; CurrentQueue checks its tid and generation before trusting it.
thread_local std::shared_ptr<Queue> t_queue;

std::shared_ptr<Queue> QueueOfThread(uint32_t tid) {
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.queues.find(tid);
    return it == r.queues.end() ? nullptr : it->second;
}

// Handles are 32-bit window numbers; zero and wider values are refused before the registry lock is
// taken.
std::shared_ptr<Window> WindowOf(HWND h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v > 0xFFFFFFFFu) return nullptr;
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.windows.find(static_cast<uint32_t>(v));
    return it == r.windows.end() ? nullptr : it->second;
}

// Fails if the queue's thread has ended or the queue already holds kMaxPosted messages. Otherwise
// it appends in FIFO order with the current tick count and calls Changed to wake waiters.
bool Post(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> lock(q->m);
    if (q->ended) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    if (q->posted.size() >= kMaxPosted) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    MSG m{};
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = w;
    m.lParam = l;
    m.time = GetTickCount();
    q->posted.push_back(m);
    q->Changed();
    return true;
}

// A filter of -1 selects only thread messages (null hwnd), a null filter selects any window, and
// any other filter needs an exact match. With lo and hi both 0 every message passes; otherwise the
// range is inclusive, so lo 0x100 and hi 0x108 accept both ends.
bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// Yields 0 when the window is gone or has no procedure.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    auto win = WindowOf(hwnd);
    if (!win || !win->proc) return 0;
    return win->proc(hwnd, message, w, l);
}

}  // namespace

// With create false, returns null unless this thread already has a queue for the current fork
// generation. Otherwise it makes a new queue, registers it under the tid and caches it.
std::shared_ptr<Queue> CurrentQueue(bool create) {
    uint32_t tid = CurrentTid();
    unsigned gen = ForkGeneration();
    if (t_queue && t_queue->tid == tid && t_queue->generation == gen) return t_queue;
    if (!create) return nullptr;
    auto q = std::make_shared<Queue>();
    q->tid = tid;
    q->generation = gen;
    {
        Registry& r = reg();
        std::lock_guard<std::mutex> lock(r.m);
        // The parent's threads do not exist in the child, so all their queues are dropped before
        // the child's first one is added.
        if (t_queue && t_queue->generation != gen) r.queues.clear();   // forked child
        r.queues[tid] = q;
    }
    t_queue = q;
    return q;
}

// mask decides which kinds count. A due timer returns true at once. When it returns false,
// nextTimerNs holds the earliest future due time, or 0 if there is none or QS_TIMER was not asked
// for, so the caller can bound its wait.
bool QueueHasInput(Queue& q, DWORD mask, uint64_t& nextTimerNs) {
    std::lock_guard<std::mutex> lock(q.m);
    nextTimerNs = 0;
    if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!q.posted.empty() || q.quit)) return true;
    if ((mask & QS_SENDMESSAGE) && !q.sent.empty()) return true;
    if (mask & QS_TIMER) {
        uint64_t now = MonotonicNs();
        for (const auto& t : q.timers) {
            if (t.dueNs <= now) return true;
            if (!nextTimerNs || t.dueNs < nextTimerNs) nextTimerNs = t.dueNs;
        }
    }
    return false;
}

// Futex words for waits outside this file. A waiter must raise the sleeper count around its wait,
// as SendMessageA does, because Changed skips the wake while it is zero.
std::atomic<uint32_t>* QueueSeqWord(Queue& q) { return &q.seq; }
std::atomic<uint32_t>* QueueSleepersWord(Queue& q) { return &q.seqSleepers; }

// Runs waiting sent messages on the calling thread, one at a time. Each is popped under q->m but
// run outside it, so the procedure may post or send. Messages sent meanwhile are also run before
// this returns. A thread without a queue has nothing to run.
void ProcessSentMessages() {
    auto q = CurrentQueue(false);
    if (!q) return;
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            std::lock_guard<std::mutex> lock(q->m);
            if (q->sent.empty()) return;
            s = q->sent.front();
            q->sent.pop_front();
            q->Changed();
        }
        s->result = CallProc(s->hwnd, s->message, s->wParam, s->lParam);
        // This release store pairs with the sender's acquire load, so result is visible before
        // done.
        s->done.store(1, std::memory_order_release);
        FutexWakeAll(&s->done);
    }
}

// Removes the thread's queue and windows from the registry without sending them WM_DESTROY. It
// then marks the queue ended and frees every blocked sender, whose result stays 0. The registry
// lock and the queue lock are taken one after the other, never nested.
void QueueThreadEnded(uint32_t tid) {
    std::shared_ptr<Queue> q;
    std::vector<std::shared_ptr<Window>> gone;
    {
        Registry& r = reg();
        std::lock_guard<std::mutex> lock(r.m);
        auto it = r.queues.find(tid);
        if (it != r.queues.end()) {
            q = it->second;
            r.queues.erase(it);
        }
        // A thread's windows end with it.
        for (auto w = r.windows.begin(); w != r.windows.end();) {
            if (w->second->tid == tid) {
                w->second->cls->windows--;
                w = r.windows.erase(w);
            } else {
                ++w;
            }
        }
    }
    if (!q) return;
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard<std::mutex> lock(q->m);
        q->ended = true;
        // Senders are taken out under the lock but woken after it is released.
        pending.swap(q->sent);
        q->Changed();
    }
    for (auto& s : pending) {
        s->done.store(1, std::memory_order_release);
        FutexWakeAll(&s->done);
    }
}

}  // namespace qvk

using namespace qvk;

namespace {

// Takes the next posted message, quit or due timer.
bool TakeQueued(Queue& q, LPMSG msg, HWND filter, UINT lo, UINT hi, bool remove) {
    // Order of choice: the first matching posted message in FIFO order, then a quit, then the
    // first due timer whose message matches. With remove false the queue is left untouched.
    std::lock_guard<std::mutex> lock(q.m);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (Matches(*it, filter, lo, hi)) {
            *msg = *it;
            if (remove) {
                q.posted.erase(it);
                q.Changed();
            }
            return true;
        }
    }
    // The window filter is not applied to WM_QUIT; only the range is checked.
    if (q.quit && (lo == 0 && hi == 0 ? true : (WM_QUIT >= lo && WM_QUIT <= hi))) {
        MSG m{};
        m.message = WM_QUIT;
        m.wParam = static_cast<WPARAM>(q.quitCode);
        m.time = GetTickCount();
        *msg = m;
        if (remove) {
            q.quit = false;
            q.Changed();
        }
        return true;
    }
    uint64_t now = MonotonicNs();
    for (auto& t : q.timers) {
        if (t.dueNs > now) continue;
        MSG m{};
        m.hwnd = t.hwnd;
        m.message = WM_TIMER;
        m.wParam = t.id;
        // The timer procedure rides in lParam, so DispatchMessageA can call it directly.
        m.lParam = reinterpret_cast<LPARAM>(t.proc);
        m.time = GetTickCount();
        if (!Matches(m, filter, lo, hi)) continue;
        *msg = m;
        if (remove) {
            // The next due time counts from when the timer was taken, not from its old due time,
            // so missed periods are not made up. For example, with a period of 100 ms, a timer due
            // at 1.00 s and taken at 1.35 s is next due at 1.45 s.
            t.dueNs = now + t.periodNs;
            q.Changed();
        }
        return true;
    }
    return false;
}

// Calls the procedure of each source, outside the queue's lock (it posts).
// Each reads without blocking: asking the kernel which are readable first
// would cost a call more than the read that finds nothing. False when the
// queue has none.
bool RunSources(Queue& q) {
    // Kept per thread: a copy on every empty look would allocate each time.
    thread_local std::vector<QueueSource> sources;
    {
        std::lock_guard<std::mutex> lock(q.m);
        if (q.sources.empty()) return false;
        // The list is copied so the procedures run without q.m, since they post into this same
        // queue.
        sources.assign(q.sources.begin(), q.sources.end());
    }
    for (const QueueSource& s : sources) s.proc(s.context);
    return true;
}

// Takes the next message for PeekMessageA; sent messages are run first, and
// the thread's sources are read when nothing else waits and the caller
// removes what it finds (a look without taking leaves them to the loop).
bool TakeMessage(LPMSG msg, HWND filter, UINT lo, UINT hi, bool remove) {
    // Sent messages run first. Then one take is tried. Only when removing does it read the sources
    // and try a second take.
    ProcessSentMessages();
    auto q = CurrentQueue(true);
    if (!q) return false;
    if (TakeQueued(*q, msg, filter, lo, hi, remove)) return true;
    if (!remove) return false;
    // While set, the Changed calls made by the source procedures and the second take skip
    // SignalPending. The single SignalPending after them settles eventFd once.
    t_quietQueue = q.get();
    const bool ran = RunSources(*q);
    const bool taken = ran && TakeQueued(*q, msg, filter, lo, hi, remove);
    t_quietQueue = nullptr;
    if (ran) {
        std::lock_guard<std::mutex> lock(q->m);
        q->SignalPending();
    }
    return taken;
}

}  // namespace

// The calling thread gets a queue made on demand. Another thread must already have one, or the
// call fails with ERROR_INVALID_THREAD_ID.
QV_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto q = threadId == CurrentTid() ? CurrentQueue(true) : QueueOfThread(threadId);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return Post(q, nullptr, message, wParam, lParam) ? TRUE : FALSE;
}

// Only the PM_REMOVE bit of remove is looked at.
QV_API BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TakeMessage(msg, window, filterMin, filterMax, remove & PM_REMOVE) ? TRUE : FALSE;
}

// Returns -1 on error, 0 for WM_QUIT and nonzero for any other message. The window is checked
// once, before the loop.
QV_API BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // -1 (thread messages only) and null are accepted without a lookup.
    if (window && window != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) && !WindowOf(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto q = CurrentQueue(true);
    for (;;) {
        if (TakeMessage(msg, window, filterMin, filterMax, true)) return msg->message != WM_QUIT;
        // WAIT_FAILED ends the loop with -1; any other result from the wait goes back to the take.
        if (WaitCore({}, INFINITE, q.get(), QS_ALLINPUT) == WAIT_FAILED) return -1;
    }
}

QV_API BOOL TranslateMessage(const MSG* msg) {
    (void)msg;
    return FALSE;   // no keyboard: nothing to translate
}

// A WM_TIMER with a procedure in lParam calls that procedure with the current tick count and
// bypasses the window procedure. Thread messages (null hwnd) go nowhere and yield 0.
QV_API LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg) return 0;
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    auto win = WindowOf(msg->hwnd);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return win->proc ? win->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

// Quit is a flag, not a posted message. Repeated calls before it is taken yield one WM_QUIT
// carrying the last code. TakeQueued returns it only after any matching posted messages.
QV_API void PostQuitMessage(int exitCode) {
    auto q = CurrentQueue(true);
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->m);
    q->quit = true;
    q->quitCode = exitCode;
    q->Changed();
}

namespace {

// Adds `fd` to the set of `ep` for reading; false (errno set) when the
// kernel refuses.
bool Watch(int ep, int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) == 0;
}

}  // namespace

// Built once per queue; later calls return the same descriptor. Its epoll set holds eventFd, which
// is readable while a message waits, timerFd, armed to the earliest timer, and any sources added
// later. On failure, the UniqueFds close whatever was made.
QV_API int QvGetMessageQueueFd(void) {
    auto q = CurrentQueue(true);
    if (!q) return -1;
    std::lock_guard<std::mutex> lock(q->m);
    if (q->epollFd) return q->epollFd.get();
    UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    UniqueFd ev(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd tf(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!ep || !ev || !tf || !Watch(ep.get(), ev.get()) || !Watch(ep.get(), tf.get())) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return -1;
    }
    q->epollFd = std::move(ep);
    q->eventFd = std::move(ev);
    q->timerFd = std::move(tf);
    // Brings eventFd and timerFd up to date with the messages and timers already waiting.
    q->Changed();
    return q->epollFd.get();
}

// The source joins the queue of the window's thread, not the caller's. That queue must already
// have its descriptor from QvGetMessageQueueFd. A descriptor already in the set fails with
// ERROR_ALREADY_EXISTS.
QV_API BOOL QvAddQueueSource(HWND window, int fd, QVQUEUESOURCEPROC proc, void* context) {
    auto win = WindowOf(window);
    auto q = win ? win->queue.lock() : nullptr;
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (fd < 0 || !proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(q->m);
    if (!q->epollFd || q->ended) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!Watch(q->epollFd.get(), fd)) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    q->sources.push_back({fd, proc, context});
    return TRUE;
}

// A descriptor is not tied to one queue, so every registered queue is searched. The list is copied
// under the registry lock and each queue is locked on its own. A descriptor found nowhere is left
// alone.
QV_API void QvRemoveQueueSource(int fd) {
    std::vector<std::shared_ptr<Queue>> queues;
    {
        Registry& r = reg();
        std::lock_guard<std::mutex> lock(r.m);
        for (auto& [tid, q] : r.queues) queues.push_back(q);
    }
    for (auto& q : queues) {
        std::lock_guard<std::mutex> lock(q->m);
        // A descriptor closed before it is removed has left the set already
        // (EBADF then): either way it is out of it.
        if (std::erase_if(q->sources, [&](const QueueSource& s) { return s.fd == fd; }))
            (void)epoll_ctl(q->epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

// ---- Classes and windows -------------------------------------------------------

QV_API HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
    (void)instance;
    // No resources exist. The handle is the low 16 bits of name tagged with 0x10000; for example,
    // name 5 gives 0x10005. Cursors use 0x20000 and stock objects 0x30000, so the kinds never
    // collide.
    return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x10000u | (reinterpret_cast<uintptr_t>(name) & 0xFFFFu)));
}

QV_API HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
    (void)instance;
    return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x20000u | (reinterpret_cast<uintptr_t>(name) & 0xFFFFu)));
}

QV_API HGDIOBJ GetStockObject(int object) {
    // Stock object indices 0 to 16 are accepted; anything else yields null.
    if (object < 0 || object > 16) return nullptr;
    return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x30000u | static_cast<unsigned>(object)));
}

namespace {

// Values below 0x10000 are taken as atoms, not string pointers.
bool IsAtom(LPCSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000u; }

// The caller holds r.m. Atoms are found by a linear scan, and names by their lower-case form.
std::shared_ptr<WindowClass> FindClassLocked(Registry& r, LPCSTR name) {
    if (IsAtom(name)) {
        auto atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        for (auto& [k, c] : r.classes)
            if (c->atom == atom) return c;
        return nullptr;
    }
    auto it = r.classes.find(Lower(name));
    return it == r.classes.end() ? nullptr : it->second;
}

}  // namespace

// Names are compared in lower case, so "Foo" and "FOO" collide. Atoms count up from 0xC000 and are
// never reused by this counter.
QV_API ATOM RegisterClassA(const WNDCLASSA* wc) {
    if (!wc || !wc->lpszClassName || IsAtom(wc->lpszClassName) || !*wc->lpszClassName ||
        !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    std::string key = Lower(wc->lpszClassName);
    if (r.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = wc->lpszClassName;
    c->proc = wc->lpfnWndProc;
    c->instance = wc->hInstance;
    c->atom = r.nextAtom++;
    r.classes[key] = c;
    return c->atom;
}

QV_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance) {
    (void)instance;
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    auto c = FindClassLocked(r, className);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // Erased by the stored name, lowered again, so a class found by its atom is removed too.
    r.classes.erase(Lower(c->name.c_str()));
    return TRUE;
}

// The window is registered and counted before WM_NCCREATE, so the procedure can already use its
// handle. The creation parameters exist only in the CREATESTRUCTA and are not stored.
QV_API HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, LPVOID param) {
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Makes sure the creating thread has a queue for the window to post into.
    auto q = CurrentQueue(true);
    auto win = std::make_shared<Window>();
    {
        Registry& r = reg();
        std::lock_guard<std::mutex> lock(r.m);
        auto c = FindClassLocked(r, className);
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        win->value = r.nextWindow;
        r.nextWindow += 2;
        win->cls = c;
        win->proc = c->proc;
        win->tid = CurrentTid();
        win->queue = q;
        c->windows++;
        r.windows[win->value] = win;
    }
    HWND h = QV_U32_TO_HWND(win->value);
    CREATESTRUCTA cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cx = width;
    cs.cy = height;
    cs.x = x;
    cs.y = y;
    cs.style = static_cast<LONG>(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    // cs lives on this stack and is valid only during the two creation calls.
    LPARAM lp = reinterpret_cast<LPARAM>(&cs);
    // If WM_NCCREATE returns 0 or WM_CREATE returns -1, the window is torn down through
    // DestroyWindow, which also sends WM_DESTROY and WM_NCDESTROY.
    if (!win->proc(h, WM_NCCREATE, 0, lp) || win->proc(h, WM_CREATE, 0, lp) == -1) {
        DestroyWindow(h);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return h;
}

// Only the owning thread may destroy a window. The procedure gets WM_DESTROY and WM_NCDESTROY
// while the handle is still valid. The window's timers are removed before the window leaves the
// registry.
QV_API BOOL DestroyWindow(HWND window) {
    auto win = WindowOf(window);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (win->tid != CurrentTid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    win->proc(window, WM_DESTROY, 0, 0);
    win->proc(window, WM_NCDESTROY, 0, 0);
    if (auto q = win->queue.lock()) {
        std::lock_guard<std::mutex> lock(q->m);
        auto& ts = q->timers;
        for (auto it = ts.begin(); it != ts.end();) it = it->hwnd == window ? ts.erase(it) : it + 1;
        q->Changed();
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    // The count drops only if this call removed the entry, so a window already removed by
    // QueueThreadEnded is not counted twice.
    if (r.windows.erase(win->value)) win->cls->windows--;
    return TRUE;
}

QV_API BOOL IsWindow(HWND window) { return WindowOf(window) ? TRUE : FALSE; }

QV_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    auto win = WindowOf(window);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId) *processId = GetCurrentProcessId();
    return win->tid;
}

// Only GWLP_USERDATA and a non-null GWLP_WNDPROC are accepted. Last error is set to success, so an
// old value of 0 can be told apart from a failure.
QV_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    auto win = WindowOf(window);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    LONG_PTR old = 0;
    if (index == GWLP_USERDATA) {
        old = win->userData;
        win->userData = value;
    } else if (index == GWLP_WNDPROC && value) {
        old = reinterpret_cast<LONG_PTR>(win->proc);
        win->proc = reinterpret_cast<WNDPROC>(value);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return old;
}

QV_API LONG_PTR GetWindowLongPtrA(HWND window, int index) {
    auto win = WindowOf(window);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    if (index == GWLP_USERDATA) return win->userData;
    if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(win->proc);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

// WM_NCCREATE returns TRUE so creation goes on, and WM_CLOSE destroys the window; everything else
// yields 0.
QV_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)wParam;
    (void)lParam;
    switch (message) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(window); return 0;
    default: return 0;
    }
}

QV_API LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wParam,
                               LPARAM lParam) {
    return proc ? proc(window, message, wParam, lParam) : 0;
}

QV_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null window posts a thread message to the caller's own queue.
    if (!window) return PostThreadMessageA(CurrentTid(), message, wParam, lParam);
    auto win = WindowOf(window);
    auto q = win ? win->queue.lock() : nullptr;
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Post(q, window, message, wParam, lParam) ? TRUE : FALSE;
}

// On the owning thread, the procedure is called directly. Otherwise the message is queued on the
// target and the caller waits for done. An ended target fails with ERROR_INVALID_WINDOW_HANDLE.
QV_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto win = WindowOf(window);
    if (!win) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (win->tid == CurrentTid()) return win->proc(window, message, wParam, lParam);
    auto target = win->queue.lock();
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto s = std::make_shared<SentMessage>();
    s->hwnd = window;
    s->message = message;
    s->wParam = wParam;
    s->lParam = lParam;
    {
        std::lock_guard<std::mutex> lock(target->m);
        if (target->ended) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target->sent.push_back(s);
        target->Changed();
    }
    // While waiting for the answer, run what other threads send to this one,
    // so that two threads sending to each other do not block.
    auto own = CurrentQueue(true);
    std::vector<ObjectPtr> none;
    ThreadPtr self = CurrentThreadObject();
    while (!s->done.load(std::memory_order_acquire)) {
        ProcessSentMessages();
        // alert and seq are read before CheckTerminate and before done is checked again. A change
        // after these reads makes the futex wait return at once, so no wake is lost.
        uint32_t alert = self->alert.load();
        uint32_t seq = own->seq.load();
        CheckTerminate();
        if (s->done.load(std::memory_order_acquire)) break;
        {
            std::lock_guard<std::mutex> lock(own->m);
            // Something new was sent to this thread, so it runs it before sleeping.
            if (!own->sent.empty()) continue;
        }
        own->seqSleepers.fetch_add(1, std::memory_order_seq_cst);
        const bool waited = FutexWaitAny({{&s->done, 0}, {&own->seq, seq}, {&self->alert, alert}}, 0);
        own->seqSleepers.fetch_sub(1, std::memory_order_relaxed);
        // If the wait fails, 0 is returned without the answer.
        if (!waited) return 0;
    }
    return s->result;
}

// ---- Timers ---------------------------------------------------------------------

QV_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    // Window timers can be set only by the window's thread. Elapse is clamped to between 10 and
    // 0x7FFFFFFF ms. A timer with the same window and id is reset with its new period, procedure
    // and due time, counted from now. A window timer returns its id, or 1 if the id is 0.
    std::shared_ptr<Queue> q;
    if (window) {
        auto win = WindowOf(window);
        if (!win) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (win->tid != CurrentTid()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        q = win->queue.lock();
    } else {
        q = CurrentQueue(true);
    }
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (elapse < 10) elapse = 10;
    if (elapse > 0x7FFFFFFF) elapse = 0x7FFFFFFF;
    std::lock_guard<std::mutex> lock(q->m);
    if (!window) {
        // Thread timers get an id of the layer's choosing unless an existing one is named.
        bool known = false;
        for (auto& t : q->timers)
            if (!t.hwnd && t.id == id) known = true;
        // For example, a first thread timer asked for with id 0 gets 0x7FFF0001.
        if (!known) id = 0x7FFF0000u + q->nextTimerId++;
    }
    // Milliseconds to nanoseconds; for example, 10 ms gives 10,000,000 ns.
    uint64_t period = static_cast<uint64_t>(elapse) * 1000000ull;
    for (auto& t : q->timers) {
        if (t.hwnd == window && t.id == id) {
            t.periodNs = period;
            t.proc = proc;
            t.dueNs = MonotonicNs() + period;
            q->Changed();
            return window ? (id ? id : 1) : id;
        }
    }
    q->timers.push_back(Timer{window, id, period, proc, MonotonicNs() + period});
    q->Changed();
    return window ? (id ? id : 1) : id;
}

// Matches the exact window and id. For thread timers with no queue yet, it fails with
// ERROR_INVALID_PARAMETER.
QV_API BOOL KillTimer(HWND window, UINT_PTR id) {
    std::shared_ptr<Queue> q;
    if (window) {
        auto win = WindowOf(window);
        q = win ? win->queue.lock() : nullptr;
    } else {
        q = CurrentQueue(false);
    }
    if (!q) {
        SetLastError(window ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(q->m);
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->hwnd == window && it->id == id) {
            q->timers.erase(it);
            q->Changed();
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Case-insensitive: the same text always returns the same number. Numbers run from 0xC000, and
// once 0xFFFF is reached no new ones are given.
QV_API UINT RegisterWindowMessageA(LPCSTR text) {
    if (!text || !*text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.m);
    std::string key = Lower(text);
    auto it = r.messages.find(key);
    if (it != r.messages.end()) return it->second;
    if (r.nextMessage == 0xFFFF) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return 0;
    }
    return r.messages[key] = r.nextMessage++;
}
