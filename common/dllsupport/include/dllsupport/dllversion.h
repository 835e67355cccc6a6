// The version export of a library.
#pragma once

#include <win32/windows.h>

typedef LONG HRESULT;

// The standard version record (20 bytes) and its 24-byte form.
typedef struct _DLLVERSIONINFO {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
} DLLVERSIONINFO;

typedef struct _QV_DLLVERSIONINFO_EX {
    DLLVERSIONINFO info;
    DWORD dwExtra;
} QV_DLLVERSIONINFO_EX;

#define DLLVER_PLATFORM_WINDOWS 1
#define DLLVER_PLATFORM_NT 2

// 0, or 1 for a record size other than 20 or 24 (the record is then left
// alone). Each library lists it in its own version script and writes
// QV_DLL_VERSION_EXPORT() once so that the linker takes it in.
QV_API HRESULT DllGetVersion(DLLVERSIONINFO* record);

// Supplied by each module.
void GetVersionValues(DWORD* major, DWORD* minor, DWORD* build, BOOL* windowsFlag, BOOL* ntFlag,
                      DWORD* extra);

#define QV_DLL_VERSION_EXPORT() \
    __attribute__((used)) static HRESULT (*const QvKeepDllGetVersion_)(DLLVERSIONINFO*) = &DllGetVersion;
