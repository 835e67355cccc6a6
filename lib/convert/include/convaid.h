// libconvaid: numbers to text in any radix, checked decimal text back to
// numbers, IPv4 and octet texts to bytes, double truncation, and the copy of
// a registry tree below "Software\\Quorvix\\".
//
// Every function answers TRUE (1) or FALSE (0) unless noted. Pointers are not
// checked for null: callers pass valid buffers and outputs.
#pragma once

#include <win32/export.h>
#include <win32/types.h>
#include <registry/winreg.h>
#include <winsnmp/types.h>

// 64-bit numbers cross this interface as {high word, low word}.
typedef smiCNTR64 CONVAID_WORDS64;

// Version record taken by DllGetVersion: 20 bytes, or 24 / 32 with the
// extra words after the platform field.
typedef struct {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
} CONVAID_VERSIONINFO;

// Flags and result bits of CopyRegistryFolder.
#define COPYFOLDER_COPY_TREE 0x1u
#define COPYFOLDER_CLEAR_DESTINATION 0x2u

#define COPYFOLDER_RESULT_COPIED 0x1u
#define COPYFOLDER_RESULT_CLEARED 0x2u
#define COPYFOLDER_RESULT_INCOMPLETE 0x10u
#define COPYFOLDER_RESULT_VALUE_FAILED 0x100u
#define COPYFOLDER_RESULT_KEY_FAILED 0x200u
#define COPYFOLDER_RESULT_OUTSIDE 0x400u

// Number to text in radix 2..32, upper-case digits, no prefix. A text longer
// than bufferLength - 1 is cut and still answers TRUE.
QV_API BOOL Uint32ToString(DWORD value, INT radix, LPSTR buffer, INT bufferLength);
// Signed: only radix 10 writes a minus sign; other radixes write the
// two's-complement bit pattern.
QV_API BOOL Int64ToString(const CONVAID_WORDS64* value, INT radix, LPSTR buffer, INT bufferLength);
QV_API BOOL Uint64ToString(const CONVAID_WORDS64* value, INT radix, LPSTR buffer, INT bufferLength);

// Decimal text: leading blanks, digits, at most one trailing blank. The
// number wraps modulo 2^32 / 2^64. The 64-bit forms answer FALSE for a
// result of 0.
QV_API BOOL StringToUint32(LPCSTR text, DWORD* value);
QV_API BOOL StringToInt64(LPCSTR text, CONVAID_WORDS64* value);
QV_API BOOL StringToUint64(LPCSTR text, CONVAID_WORDS64* value);

// Dotted quad to an address in network byte order. A text that passes the
// form check always stores the parse result; 0xFFFFFFFF answers FALSE.
QV_API BOOL StringToIpAddr(LPCSTR text, DWORD* address);

// Separated numbers ("1.3.6.1", "10:20", "0x0a 0x0b") to bytes. The
// separators of `text` are replaced by blanks in place.
QV_API BOOL StringToOctets(LPSTR text, BYTE* destination, INT capacity, INT* length);

// Truncation toward zero; NaN, infinities and values outside the signed
// 64-bit range give INT64_MIN.
QV_API LONGLONG TruncDouble(double value);

// Copies sourceRoot\sourcePath into destinationRoot\destinationPath, which
// must lie below "Software\\Quorvix\\" (any letter case). `result` (may be
// null) receives the COPYFOLDER_RESULT_* bits. A copy between trees that
// overlap on the same root is refused with FALSE and COPYFOLDER_RESULT_INCOMPLETE; a missing
// source creates nothing. When memory runs out the copy stops where it
// stands: FALSE and only COPYFOLDER_RESULT_INCOMPLETE; what it copied stays
// (each value whole, as in the source), and the same call made again
// completes the copy. The other functions need no memory.
QV_API BOOL CopyRegistryFolder(HKEY destinationRoot, LPCSTR destinationPath,
                               HKEY sourceRoot, LPCSTR sourcePath,
                               DWORD flags, DWORD* result);

// Fills a CONVAID_VERSIONINFO of 20, 24 or 32 bytes; answers 0, or 1 for any
// other size (nothing written).
QV_API LONG DllGetVersion(CONVAID_VERSIONINFO* info);
