// The basic Win32 data types with their 32-bit Windows sizes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixed-width types give these names their 32-bit Windows sizes on a 64-bit Linux build, where
// long is 64 bits: DWORD, LONG and ULONG stay 32 bits here.
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
// BOOL is a 32-bit integer, so any non-zero value counts as true, and a test against TRUE misses a
// result of, say, 2.
typedef int32_t BOOL;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t QWORD;
typedef float FLOAT;
typedef void VOID;

typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef char* PSTR;
typedef const char* PCSTR;

// The message parameters and the _PTR types are pointer-sized, so they can carry an address or a
// handle on both 32- and 64-bit builds.
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;

// Kernel objects are opaque handles issued from the layer's tables.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;

// -1 widened through intptr_t sets every bit of the pointer, so it differs from NULL; calls that
// fail with it must be checked against this value.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

// Each part is cut to its width before the shift: MAKEWORD(0x34, 0x12) is 0x1234, MAKEWORD(0x1FF,
// 0) is 0x00FF, and MAKELONG(0x5678, 0x1234) is 0x12345678.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
// The DWORD_PTR cast lets a pointer or a signed value be split: HIWORD(0x12345678) is 0x1234,
// LOWORD of it is 0x5678, and LOBYTE(0x1234) is 0x34.
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xff))

typedef UINT* PUINT;
typedef LONG* LPLONG;
