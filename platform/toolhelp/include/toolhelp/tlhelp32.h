// Snapshots of the processes, threads and loaded modules of the machine,
// read from /proc when the snapshot is made.
//
// A snapshot is a handle of the kernel layer: close it with CloseHandle.
// The walks (Process32First/Next, Module32First/Next, Thread32First/Next)
// need dwSize set to the record's size (else ERROR_BAD_LENGTH; no record at
// all: ERROR_INVALID_PARAMETER), start again with First, and fail with
// ERROR_NO_MORE_FILES after the last record.
//
// QUORVIX_PROC_ROOT names another folder to read instead of /proc (tests
// build small fake trees); the kernel layer's own calls always use /proc.
//
// What the records say on Linux:
//  - Processes: every process but those that have ended (zombies).
//    szExeFile is the target of /proc/PID/exe in the form the maps file
//    shows paths (a newline as "\012", " (deleted)" after a removed file),
//    or the kernel's command name in square brackets when the link cannot
//    be read (kernel threads, other users' processes). th32ModuleID is the
//    module ID of the executable file (0 when it cannot be looked at).
//    pcPriClassBase: 24 for a real-time scheduling policy, 13 for nice
//    -10 or lower, 4 for nice 10 or higher or SCHED_IDLE, else 9.
//    QvStartTime is the start time (clock ticks after boot).
//  - Modules (of one process, 0 = the caller): one record per file (device
//    and inode) that the process maps with execute permission, the
//    executable and its shared objects, in the order of their first
//    mapping. th32ModuleID is 32 bits made from device and inode, the same
//    in every process. ProccntUsage: the process's mappings of the file.
//    GlblcntUsage: the processes that map it, counted only in a snapshot
//    taken with QV_TH32CS_GLOBALUSAGE (it reads every process's maps),
//    else 0. A process whose maps cannot be read fails the snapshot with
//    ERROR_ACCESS_DENIED; one that does not exist with
//    ERROR_INVALID_PARAMETER.
//  - Threads: of every process, or of the one process named. tpBasePri is
//    the process's base priority; tpDeltaPri the process's nice minus the
//    thread's, clamped to -2..2.
// Entries that vanish or cannot be parsed while the snapshot is read are
// left out.
//
// Threads: none of its own; a snapshot may be walked from any thread. Its
// lists are complete before its handle exists and never change; each
// snapshot's lock guards only its three walk cursors. A leaf: no other lock
// is taken under it.
#pragma once

#include <win32/windows.h>

#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u
#define TH32CS_SNAPALL 0x0000000Fu
#define TH32CS_INHERIT 0x80000000u
// Ours: count GlblcntUsage in a module snapshot.
#define QV_TH32CS_GLOBALUSAGE 0x40000000u

#define MAX_MODULE_NAME32 255
// Linux paths are longer than MAX_PATH.
#define QV_TH32_PATH 4096

#define QUORVIX_PROC_ROOT_ENV "QUORVIX_PROC_ROOT"

typedef struct tagPROCESSENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    ULONGLONG QvStartTime;
    CHAR szExeFile[QV_TH32_PATH];
} PROCESSENTRY32, *LPPROCESSENTRY32;

typedef struct tagMODULEENTRY32 {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE* modBaseAddr;   // start of the first mapping (in that process)
    DWORD modBaseSize;   // from it to the end of the last, capped at 4 GB
    HMODULE hModule;     // NULL: not a handle of this process
    CHAR szModule[MAX_MODULE_NAME32 + 1];
    CHAR szExePath[QV_TH32_PATH];
} MODULEENTRY32, *LPMODULEENTRY32;

typedef struct tagTHREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
} THREADENTRY32, *LPTHREADENTRY32;

// flags: TH32CS_* (SNAPHEAPLIST is accepted and gives nothing). processId
// limits module and thread records to that process (0: modules of the
// caller, threads of every process). INVALID_HANDLE_VALUE on failure.
QV_API HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
QV_API BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
QV_API BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
QV_API BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32 entry);
QV_API BOOL Module32Next(HANDLE snapshot, LPMODULEENTRY32 entry);
QV_API BOOL Thread32First(HANDLE snapshot, LPTHREADENTRY32 entry);
QV_API BOOL Thread32Next(HANDLE snapshot, LPTHREADENTRY32 entry);
