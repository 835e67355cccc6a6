// Kernel objects, waits, threads, thread-local storage, critical sections,
// errors and their texts, heaps, time and process facts.
//
// Handles (HANDLE) are small numbers issued from a process-wide table of
// libqvkernel.so, never addresses; they are valid only in the process that
// holds them. Named objects (mutexes, events, page-file mappings) are shared
// between processes of the machine through POSIX shared memory. Names are
// case-sensitive, may start with "Global\\" or "Local\\" (both mean the same
// one namespace here) and live in the set chosen by the environment variable
// QUORVIX_OBJECT_NAMESPACE (default: none), so that independent sets of
// processes (tests run side by side) never meet. A name that does not fit
// (longer than MAX_PATH - 1 characters, or too long once combined with the
// namespace) fails with ERROR_FILENAME_EXCED_RANGE.
//
// A named object lives while some process holds a handle to it. When every
// holder has ended (a crash included), the object counts as gone: the next
// Create makes it anew (no ERROR_ALREADY_EXISTS) and an Open fails with
// ERROR_FILE_NOT_FOUND. A process that ends normally removes the objects it
// was the last holder of, as if it had closed its handles; those of a
// killed process go with the next Create or Open of their name. A stale
// object of another user that this user may not remove keeps its name
// taken: Create fails with ERROR_ACCESS_DENIED.
//
// Users an object admits may write its state (the data of a mapping, the
// words of a mutex or event) from their processes. Kind, size, an event's
// reset mode and the access rules stay with the creator, where no other user
// can write them. Whatever such a writer puts into a mutex or an event costs
// at most a wait: a mutex whose owner word names no thread that took it
// reads as abandoned, any non-zero word of an event as set. Create, Open and
// the last close wait a bounded time (seconds) for the machine-wide lock
// that orders them, then fail with ERROR_TIMEOUT.
#pragma once

#include <stdarg.h>
#include <win32/types.h>
#include <win32/export.h>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define WINBASEAPI

typedef BOOL* PBOOL;

// ---- Access rights ---------------------------------------------------------

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u

#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define THREAD_ALL_ACCESS 0x001FFFFFu

#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define SEC_COMMIT 0x08000000u

// ---- Security --------------------------------------------------------------
//
// A security descriptor of this layer says who may open a named object:
//  - as initialised by InitializeSecurityDescriptor (and when no descriptor
//    is given): the creating user only (mode 0600);
//  - after QvSetEveryoneAccess: every local user, with the given rights of
//    the object's kind and no more (mode 0666; changing the object's
//    security or owner stays with its owner: an Open asking for WRITE_DAC,
//    WRITE_OWNER or DELETE by anybody else fails with ERROR_ACCESS_DENIED);
//  - after QvSetServiceAccess: the creating user and the account the SNMP
//    service runs under (mode 0600 plus an access-list entry for that
//    account). The account is QUORVIX_SERVICE_ACCOUNT (a user name or a
//    numeric uid) when set, else QvSetServiceAccount's, else root;
//  - after QvSetGroupAccess: the creating user and the members of one group,
//    with the given rights of the object's kind and no more (mode 0660, the
//    file's group that group; changing the group needs root or membership).
// File modes do not stop root.

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH ((DWORD)sizeof(SECURITY_DESCRIPTOR))

#define QV_ACCESS_OWNER 0u
#define QV_ACCESS_EVERYONE 1u
#define QV_ACCESS_OWNER_AND_SERVICE 2u
#define QV_ACCESS_GROUP 3u

typedef struct _SECURITY_DESCRIPTOR {
    DWORD Revision;   // SECURITY_DESCRIPTOR_REVISION once initialised
    DWORD QvAccess;   // QV_ACCESS_*
    DWORD QvRights;   // rights granted with QV_ACCESS_EVERYONE and QV_ACCESS_GROUP
    DWORD QvGroup;    // the group id with QV_ACCESS_GROUP
} SECURITY_DESCRIPTOR;
typedef void* PSECURITY_DESCRIPTOR;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

QV_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
QV_API BOOL QvSetEveryoneAccess(PSECURITY_DESCRIPTOR sd, DWORD rights);
QV_API BOOL QvSetServiceAccess(PSECURITY_DESCRIPTOR sd);
// `group` is a group name or a numeric gid; FALSE with ERROR_INVALID_NAME
// when there is no such group.
QV_API BOOL QvSetGroupAccess(PSECURITY_DESCRIPTOR sd, LPCSTR group, DWORD rights);
// Sets the service account for this process (a user name or a numeric uid);
// QUORVIX_SERVICE_ACCOUNT wins when set. NULL goes back to the default.
QV_API BOOL QvSetServiceAccount(LPCSTR account);

// ---- Handles and waits -----------------------------------------------------

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
#define WAIT_IO_COMPLETION 0x000000C0u
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 0x00000000u
#define STILL_ACTIVE 259u

// Handles are never inherited: bInheritHandle is accepted and has no effect.
QV_API BOOL CloseHandle(HANDLE handle);

// Waits on mutexes, events, threads, processes (signalled when the process
// has ended; a wait on one process alone sees the end at once, a process
// among other objects is looked at every 50 ms). bWaitAll is not supported (fails with
// ERROR_NOT_SUPPORTED). A handle that is not open fails with
// ERROR_INVALID_HANDLE; more than MAXIMUM_WAIT_OBJECTS handles (63 for
// MsgWaitForMultipleObjects) fail with ERROR_INVALID_PARAMETER.
// Waiting on several objects needs futex_waitv (Linux 5.16 or later); without
// it the wait fails with ERROR_NOT_SUPPORTED and a message on stderr.
QV_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
QV_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);
// Also returns WAIT_OBJECT_0 + count while input of the wake mask (QS_*,
// win32/window.h) is available in the calling thread's queue: posted
// messages, due timers, messages sent from other threads. It reports input
// that is there, not only input that came since the last look, so a loop
// that peeks until the queue is empty never misses a message.
QV_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds, DWORD wakeMask);

// ---- Mutexes, events, page-file mappings -----------------------------------
//
// A mutex is owned by a thread and counts recursively. When its owner thread
// or process ends without releasing it, the next wait acquires it with
// WAIT_ABANDONED (+ index). A holder's death is noticed within about 50 ms.

QV_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
QV_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
QV_API BOOL ReleaseMutex(HANDLE mutex);

QV_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState,
                           LPCSTR name);
QV_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
QV_API BOOL SetEvent(HANDLE event);
QV_API BOOL ResetEvent(HANDLE event);

// Only page-file mappings: file must be INVALID_HANDLE_VALUE.
QV_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                 DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
QV_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// The offset must be a multiple of the page size; 0 bytes maps to the end.
QV_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                            SIZE_T bytes);
QV_API BOOL UnmapViewOfFile(LPCVOID address);

// ---- Threads ---------------------------------------------------------------
//
// Thread ids are the kernel's thread ids; GetCurrentProcess() and
// GetCurrentThread() return the pseudo-handles (HANDLE)-1 and (HANDLE)-2.
// A thread handle is signalled when the thread has ended.
//
// TerminateThread: POSIX cannot end one thread of a process safely, so here
// TerminateThread asks the thread to end and returns at once. The thread ends
// at its next wait of this layer (Wait*, MsgWait*, Sleep, GetMessageA,
// SendMessageA), or at once when it is already waiting there: the wait does
// not return; the thread unwinds (destructors run, like ExitThread) and its
// handle is signalled with the given exit code. A thread that never calls
// into such a wait is not stopped. Code that catches every exception
// (catch (...)) on such a thread must rethrow abi::__forced_unwind.
// TerminateThread on the calling thread is ExitThread.

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define CREATE_SUSPENDED 0x00000004u

QV_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD threadId);
QV_API __attribute__((noreturn)) void ExitThread(DWORD exitCode);
QV_API BOOL TerminateThread(HANDLE thread, DWORD exitCode);
QV_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
QV_API DWORD GetThreadId(HANDLE thread);
QV_API HANDLE GetCurrentThread(void);
QV_API HANDLE GetCurrentProcess(void);
QV_API DWORD GetCurrentThreadId(void);
QV_API DWORD GetCurrentProcessId(void);
// Sleep is a wait of this layer: TerminateThread ends a sleeping thread.
QV_API void Sleep(DWORD milliseconds);

// Thread priorities are nice values relative to the process's (the nice of
// the thread whose id is the process id): priority p sets the thread's nice
// to the process's minus p, clamped to the kernel's -20..19; IDLE and
// TIME_CRITICAL go to the ends. Raising it beyond what the user may (a nice
// below the process's without CAP_SYS_NICE) fails with ERROR_ACCESS_DENIED
// and leaves the thread as it was. GetThreadPriority answers the process's
// nice minus the thread's, clamped to -2..2 (IDLE and TIME_CRITICAL for the
// ends), THREAD_PRIORITY_ERROR_RETURN on failure.
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

QV_API BOOL SetThreadPriority(HANDLE thread, int priority);
QV_API int GetThreadPriority(HANDLE thread);

// ---- Processes ---------------------------------------------------------------
//
// A process handle holds a pidfd, so it names the process it was opened on
// even after that process ended and its id was given to another. The
// process's start time (clock ticks after boot, /proc/PID/stat field 22) is
// read when the handle is opened; compare it with a snapshot's to be sure
// the handle names the process that was listed.

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

// Any user may open any process; what the handle allows is checked when it
// is used. A process id that names no running process fails with
// ERROR_INVALID_PARAMETER.
QV_API HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// Sends SIGKILL through the handle (needs PROCESS_TERMINATE). The exit code
// of another process cannot be set: it ends as killed by the signal.
// A process that the caller may not signal fails with ERROR_ACCESS_DENIED,
// one that has ended already with ERROR_ACCESS_DENIED too. On
// GetCurrentProcess() the calling process ends with exitCode.
QV_API BOOL TerminateProcess(HANDLE process, UINT exitCode);
QV_API DWORD GetProcessId(HANDLE process);
// Ours: the start time read when the handle was opened.
QV_API BOOL QvGetProcessStartTime(HANDLE process, ULONGLONG* startTime);

// ---- Objects of other layers ---------------------------------------------------
//
// Lets another layer hand out its objects as handles of this table, so that
// CloseHandle closes them. `kind` is any address that identifies the
// layer's kind of object; `destroy` runs when the handle is closed. A
// foreign handle cannot be waited on.
QV_API HANDLE QvCreateObjectHandle(void* object, const void* kind, void (*destroy)(void*));
// The object behind the handle when it is of `kind`, else NULL with
// ERROR_INVALID_HANDLE. The object lives until its handle is closed.
QV_API void* QvObjectFromHandle(HANDLE handle, const void* kind);

// ---- Memory status --------------------------------------------------------------
//
// The natural 64-bit layout (SIZE_T fields, no 4 GB cap), dwLength 56.
// Physical memory from /proc/meminfo (available = MemAvailable), the page
// file is physical memory plus swap, the virtual space is the user half of
// the 47-bit address space less what this process has mapped.

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;   // per cent of physical memory in use
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

// Fills what it can read; unreadable figures stay 0.
QV_API void GlobalMemoryStatus(LPMEMORYSTATUS status);

// ---- Thread-local storage ---------------------------------------------------

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define TLS_MINIMUM_AVAILABLE 64

QV_API DWORD TlsAlloc(void);
QV_API BOOL TlsFree(DWORD index);
QV_API LPVOID TlsGetValue(DWORD index);   // sets ERROR_SUCCESS on success
QV_API BOOL TlsSetValue(DWORD index, LPVOID value);

// ---- Critical sections (recursive, within one process) ---------------------

typedef struct _RTL_CRITICAL_SECTION {
    union {
        void* QvAlign;
        unsigned char QvStorage[64];
    } QvImpl;
    LONG RecursionCount;
    DWORD OwningThread;   // thread id of the owner, 0 when free
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

QV_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
QV_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
QV_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
QV_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
QV_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
QV_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- Errors and their texts -------------------------------------------------

QV_API DWORD GetLastError(void);
QV_API void SetLastError(DWORD code);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// FORMAT_MESSAGE_FROM_SYSTEM knows the texts of the codes in win32/errors.h;
// each text ends with "\r\n". With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is
// a char** that receives a block to free with LocalFree. Inserts (%1 ...)
// are not expanded: FORMAT_MESSAGE_FROM_STRING copies the text as it is.
// An unknown code fails with ERROR_MR_MID_NOT_FOUND.
QV_API DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                            LPSTR buffer, DWORD size, va_list* arguments);

// ---- Memory -----------------------------------------------------------------

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR 0x0040u
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

QV_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
QV_API HLOCAL LocalFree(HLOCAL memory);   // NULL on success

// A private heap keeps every block it hands out; HeapDestroy frees them all.
QV_API HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
QV_API BOOL HeapDestroy(HANDLE heap);
QV_API HANDLE GetProcessHeap(void);
QV_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
QV_API LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID memory, SIZE_T bytes);
QV_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
QV_API SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);

// ---- Time ---------------------------------------------------------------------

// Milliseconds since the machine started (wraps after 49.7 days).
QV_API DWORD GetTickCount(void);
QV_API ULONGLONG GetTickCount64(void);
