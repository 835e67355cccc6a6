// Modules (shared libraries), the system version, version resources, and
// the hooks through which a library learns of threads starting and ending.
//
// HMODULE / HINSTANCE are the dynamic loader's handles; NULL names the
// program itself.
#pragma once

#include <win32/types.h>
#include <win32/export.h>
#include <win32/kernel.h>

// void (*)(void): casts to the real function type draw no warning.
typedef void (*FARPROC)(void);

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u

// Library names of the Win32 system map to our layers: "SNMPAPI.DLL" to
// libsnmpapi.so (SNMP utility library), "WSNMP32.DLL" to libwsnmp32.so,
// "KERNEL32.DLL" to this layer (libqvkernel.so); case does not matter and
// the ".DLL" may be left off. A system library with no counterpart here
// ("MGMTAPI.DLL", "USER32.DLL" ...) fails with ERROR_MOD_NOT_FOUND. Any
// other name is given to the dynamic loader as it stands.
QV_API HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags);
QV_API HMODULE LoadLibraryA(LPCSTR fileName);
QV_API BOOL FreeLibrary(HMODULE module);
// Names only: ELF has no ordinals (an ordinal fails with ERROR_PROC_NOT_FOUND).
QV_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
QV_API HMODULE GetModuleHandleA(LPCSTR moduleName);
// The module's full path; a buffer too small gets the path cut to size - 1
// characters, ERROR_INSUFFICIENT_BUFFER and the result size.
QV_API DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// The module that holds the given address (for a library's own handle).
QV_API HMODULE QvModuleFromAddress(const void* address);

// ---- System version ----------------------------------------------------------
//
// GetVersionExA says what this layer is: platform VER_PLATFORM_WIN32_NT (the
// kernel-object model with security is NT's), major, minor and build the
// Linux kernel's release numbers, szCSDVersion "Quorvix Win32 layer on Linux
// <release>". dwOSVersionInfoSize must be 148 (or 156, the extended form).

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA;

QV_API BOOL GetVersionExA(LPOSVERSIONINFOA info);

// ---- Version resources -------------------------------------------------------
//
// Programs and libraries built here carry no version block: GetFileVersion-
// InfoSizeA answers 0 with ERROR_RESOURCE_TYPE_NOT_FOUND. A test can attach a
// block to a file name with QvAttachVersionResource. The block's layout is
// this layer's own; read it with VerQueryValueA only: "\\" gives the
// VS_FIXEDFILEINFO, "\\VarFileInfo\\Translation" the translations (DWORD each:
// language in the low, code page in the high 16 bits), and
// "\\StringFileInfo\\LLLLCCCC\\Name" a text (length in characters with the
// terminator; 0 for an empty text).

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;   // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

typedef struct QV_VERSION_STRING {
    LPCSTR name;    // "FileVersion", "ProductName" ...
    LPCSTR value;
} QV_VERSION_STRING;

QV_API DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle);
QV_API BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data);
QV_API BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length);

// Test hook: from now on fileName (compared after resolving the path) has a
// version block with the fixed part (NULL: zeros), one translation and the
// given texts under it. Replaces a block attached before.
QV_API BOOL QvAttachVersionResource(LPCSTR fileName, const VS_FIXEDFILEINFO* fixed,
                                    WORD language, WORD codePage,
                                    const QV_VERSION_STRING* strings, DWORD count);
QV_API BOOL QvDetachVersionResource(LPCSTR fileName);

// ---- Thread notifications for libraries -----------------------------------
//
// A library's entry dispatch registers here to hear of threads: every thread
// made by CreateThread calls each registered function with DLL_THREAD_ATTACH
// on itself before its start routine, and with DLL_THREAD_DETACH when it
// ends (returned, ExitThread, or TerminateThread). Threads made otherwise are
// not reported.

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef void (*QV_THREAD_NOTIFY)(void* context, DWORD reason);
// Answers a cookie for QvRemoveThreadNotify, 0 on failure.
QV_API DWORD QvAddThreadNotify(QV_THREAD_NOTIFY notify, void* context);
QV_API BOOL QvRemoveThreadNotify(DWORD cookie);
