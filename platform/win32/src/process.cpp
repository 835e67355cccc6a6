// Process handles on pidfds, thread priorities as nice values, objects of
// other layers in the handle table, and the memory status.
#include "objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace qvk {

namespace {

// Field 22 of /proc/PID/stat, or 0 when it cannot be read. The command name
// may hold blanks and ")", so the fields count from the last ")".
uint64_t ReadStartTime(uint32_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p) return 0;
    // After ")": field 3 (state) ... field 22 is the 20th.
    for (int field = 3; field <= 22 && p; ++field) p = strchr(p + 1, ' ');
    // Each pass moves p to the next blank, the first onto the blank right after ")", so after the
    // twentieth pass p sits on the blank before field 22 and strtoull reads that field; a line
    // with fewer fields leaves p null and gives 0.
    return p ? strtoull(p + 1, nullptr, 10) : 0;
}

// Sends sig through the pidfd rather than by pid. Signal 0 only tests that the process can still
// be signalled. Returns 0, or -1 with errno set.
long PidfdSignal(int pidfd, int sig) {
    return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u);
}

// Resolves a handle to a process object, requiring at least one bit of `need` in the handle's
// access; need 0 skips the access check. Each failure sets the last error and returns null.
std::shared_ptr<ProcessObject> ProcessOf(HANDLE h, DWORD need) {
    DWORD access = 0;
    ObjectPtr o = LookupHandle(h, &access);
    if (!o || o->kind != Kind::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (need && !(access & need)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::static_pointer_cast<ProcessObject>(o);
}

// Wraps a caller's object for the handle table; destroy, once set, runs on the object when the
// last reference to this wrapper goes.
struct ForeignObject : Object {
    ForeignObject() : Object(Kind::Foreign) {}
    ~ForeignObject() override {
        if (destroy) destroy(object);
    }
    void* object = nullptr;
    const void* tag = nullptr;
    void (*destroy)(void*) = nullptr;
};

}  // namespace

ProcessObject::~ProcessObject() {
    if (pidfd >= 0) close(pidfd);
}

bool ProcessEnded(const ProcessObject& p) {
    pollfd pfd{p.pidfd, POLLIN, 0};
    // A pidfd turns readable when its process ends, so a zero-timeout poll answers without
    // blocking; a poll error also reads as not ended.
    return poll(&pfd, 1, 0) > 0;
}

DWORD WaitProcess(ProcessObject& p, DWORD milliseconds) {
    // Slices, so that a TerminateThread on the waiting thread is heard.
    constexpr int kSliceMs = 50;
    // 0 stands for no deadline. With milliseconds 0 the deadline is now, so the first pass polls
    // once with slice 0.
    const uint64_t deadline =
        milliseconds == INFINITE ? 0 : MonotonicNs() + uint64_t{milliseconds} * 1000000ull;
    for (;;) {
        CheckTerminate();
        int slice = kSliceMs;
        // With 3.2 ms left the slice rounds up to 4 ms, so the poll ends at or past the deadline
        // and the next pass makes a last zero-length poll; more than 50 ms left keeps the slice at
        // 50.
        if (deadline) {
            uint64_t now = MonotonicNs();
            if (now >= deadline) slice = 0;
            else if (deadline - now < uint64_t{kSliceMs} * 1000000ull)
                slice = static_cast<int>((deadline - now + 999999) / 1000000);
        }
        pollfd pfd{p.pidfd, POLLIN, 0};
        int r = poll(&pfd, 1, slice);
        if (r > 0) return WAIT_OBJECT_0;
        // EINTR only starts another pass; any other poll error fails the wait.
        if (r < 0 && errno != EINTR) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // A timeout is reported only after a zero-length poll, so an end that came just at the
        // deadline is still seen.
        if (r == 0 && slice == 0) return WAIT_TIMEOUT;
    }
}

}  // namespace qvk

using namespace qvk;

QV_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
    (void)inherit;
    if (processId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u));
    if (fd < 0) {
        // ESRCH and EINVAL map to a bad parameter; anything else, such as running out of
        // descriptors, to missing resources.
        SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER
                                                       : ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    auto obj = std::make_shared<ProcessObject>();
    // The object owns the pidfd from here; its destructor closes it.
    obj->pidfd = fd;
    obj->pid = processId;
    obj->startTime = ReadStartTime(processId);
    // The id is the pidfd's process only while that process has not been
    // reaped (a zombie still holds it); signal 0 through the pidfd proves
    // it, so the start time read before belongs to this process.
    if (PidfdSignal(fd, 0) != 0 && errno == ESRCH) obj->startTime = 0;
    return AddHandle(obj, access);
}

QV_API BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    // The pseudo-handle ends this process at once through _exit: no atexit handlers or stdio
    // flushes run.
    if (process == kPseudoProcess) _exit(static_cast<int>(exitCode));
    auto p = ProcessOf(process, PROCESS_TERMINATE);
    if (!p) return FALSE;
    // SIGKILL is only sent; the call returns without waiting for the process to end.
    if (PidfdSignal(p->pidfd, SIGKILL) != 0) {
        SetLastError(errno == EPERM || errno == ESRCH ? ERROR_ACCESS_DENIED
                                                      : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

QV_API DWORD GetProcessId(HANDLE process) {
    // The pseudo-handle needs no table entry; any other handle must be a process but needs no
    // access right.
    if (process == kPseudoProcess) return static_cast<DWORD>(getpid());
    auto p = ProcessOf(process, 0);
    return p ? p->pid : 0;
}

QV_API BOOL QvGetProcessStartTime(HANDLE process, ULONGLONG* startTime) {
    if (!startTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process == kPseudoProcess) {
        *startTime = ReadStartTime(static_cast<uint32_t>(getpid()));
        return TRUE;
    }
    auto p = ProcessOf(process, 0);
    if (!p) return FALSE;
    *startTime = p->startTime;
    return TRUE;
}

// ---- Thread priorities --------------------------------------------------------

namespace {

bool ThreadIdOf(HANDLE thread, uint32_t& tid) {
    // The pseudo-handle names the calling thread; a thread handle gives the kernel thread id
    // stored in its object.
    if (thread == kPseudoThread) {
        tid = CurrentTid();
        return true;
    }
    ObjectPtr o = LookupHandle(thread);
    if (!o || o->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    tid = static_cast<ThreadObject&>(*o).tid.load();
    return true;
}

bool NiceOf(id_t id, int& nice) {
    // getpriority can return -1 as a real nice value, so errno is cleared first and only -1 with
    // errno set counts as an error.
    errno = 0;
    nice = getpriority(PRIO_PROCESS, id);
    return !(nice == -1 && errno != 0);
}

}  // namespace

QV_API BOOL SetThreadPriority(HANDLE thread, int priority) {
    uint32_t tid;
    if (!ThreadIdOf(thread, tid)) return FALSE;
    int base;
    // The process's nice value is the base that the relative levels are offsets from.
    if (!NiceOf(static_cast<id_t>(getpid()), base)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int nice;
    // Nice runs opposite to priority: with base 0, THREAD_PRIORITY_HIGHEST (2) gives nice -2 and
    // THREAD_PRIORITY_LOWEST (-2) gives 2; IDLE and TIME_CRITICAL take the ends of the range
    // whatever the base.
    switch (priority) {
    case THREAD_PRIORITY_IDLE: nice = 19; break;
    case THREAD_PRIORITY_TIME_CRITICAL: nice = -20; break;
    default:
        if (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        nice = base - priority;
    }
    // Clamped to the nice range -20..19: base 18 with LOWEST gives 20, set as 19.
    nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
    // On Linux, setting the nice value of a kernel thread id changes only that thread; lowering
    // nice may need privilege, reported as access denied.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED
                                                       : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

QV_API int GetThreadPriority(HANDLE thread) {
    uint32_t tid;
    int base, nice;
    if (!ThreadIdOf(thread, tid)) return THREAD_PRIORITY_ERROR_RETURN;
    if (!NiceOf(static_cast<id_t>(getpid()), base) || !NiceOf(static_cast<id_t>(tid), nice)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    // Inverse of SetThreadPriority: an extreme nice the process itself does not have reads as IDLE
    // or TIME_CRITICAL; otherwise the offset from base is clamped to -2..2, so base 0 with nice 5
    // reads as -2.
    if (nice == 19 && base != 19) return THREAD_PRIORITY_IDLE;
    if (nice == -20 && base != -20) return THREAD_PRIORITY_TIME_CRITICAL;
    int d = base - nice;
    return d < -2 ? -2 : d > 2 ? 2 : d;
}

// ---- Objects of other layers ------------------------------------------------------

QV_API HANDLE QvCreateObjectHandle(void* object, const void* kind, void (*destroy)(void*)) {
    // The kind pointer is the tag that lookups compare by address; it and the object must both be
    // non-null.
    if (!object || !kind) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ForeignObject>();
    obj->object = object;
    obj->tag = kind;
    // The handle carries no access rights.
    HANDLE h = AddHandle(obj, 0);
    if (h) obj->destroy = destroy;   // a failed handle leaves the object with the caller
    return h;
}

QV_API void* QvObjectFromHandle(HANDLE handle, const void* kind) {
    ObjectPtr o = LookupHandle(handle);
    // Only a foreign object with the very same kind pointer matches; other handles and other kinds
    // fail as invalid handles.
    if (!o || o->kind != Kind::Foreign || static_cast<ForeignObject&>(*o).tag != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The pointer is returned without a reference of its own: it stays usable only while some
    // handle keeps the wrapper alive.
    return static_cast<ForeignObject&>(*o).object;
}

// ---- Memory status ----------------------------------------------------------------

namespace {

// "Name:   123 kB" lines of a /proc file, in bytes; 0 when missing.
uint64_t KilobyteField(const std::string& text, const char* name) {
    size_t at = 0;
    size_t len = strlen(name);
    while ((at = text.find(name, at)) != std::string::npos) {
        // A match counts only at the start of a line and right before ":", so a longer name that
        // contains it is skipped; strtoull skips the blanks, and "MemTotal:   16384 kB" gives
        // 16777216.
        if ((at == 0 || text[at - 1] == '\n') && text.compare(at + len, 1, ":") == 0)
            return strtoull(text.c_str() + at + len + 1, nullptr, 10) * 1024ull;
        // Step past a rejected match and search on.
        at += len;
    }
    return 0;
}

std::string Slurp(const char* path) {
    std::string out;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

}  // namespace

QV_API void GlobalMemoryStatus(LPMEMORYSTATUS status) {
    if (!status) return;
    std::string mem = Slurp("/proc/meminfo");
    std::string self = Slurp("/proc/self/status");
    MEMORYSTATUS s{};
    s.dwLength = sizeof(MEMORYSTATUS);
    s.dwTotalPhys = KilobyteField(mem, "MemTotal");
    s.dwAvailPhys = KilobyteField(mem, "MemAvailable");
    // The page file counts physical memory plus swap.
    s.dwTotalPageFile = s.dwTotalPhys + KilobyteField(mem, "SwapTotal");
    s.dwAvailPageFile = s.dwAvailPhys + KilobyteField(mem, "SwapFree");
    // Virtual space is taken as 2^47 bytes less one page; the process's VmSize is subtracted from
    // it, floored at 0.
    s.dwTotalVirtual = (SIZE_T{1} << 47) - 4096;
    SIZE_T used = KilobyteField(self, "VmSize");
    s.dwAvailVirtual = used < s.dwTotalVirtual ? s.dwTotalVirtual - used : 0;
    // Load is the percentage of physical memory in use: 16 GiB total with 4 GiB available gives
    // 100 - 25 = 75; an unread total leaves it 0.
    if (s.dwTotalPhys)
        s.dwMemoryLoad = static_cast<DWORD>(100 - s.dwAvailPhys * 100 / s.dwTotalPhys);
    *status = s;
}
