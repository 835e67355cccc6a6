// The registry calls of the suite, kept in SQLite hive files (one per hive).
// Calls return a Win32 error number (ERROR_SUCCESS on success).
//
// Hives: machine.db (HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT) and user.db
// (HKEY_CURRENT_USER) in $QUORVIX_REGISTRY_DIR; without it
// /var/lib/quorvix/registry/machine.db and
// ${XDG_CONFIG_HOME:-$HOME/.config}/quorvix/user.db. A hive file is made by
// the first write; a hive the process may not write reads as usual and
// every change fails with ERROR_ACCESS_DENIED.
//
// Names compare without regard to ASCII letter case and keep the case they
// were made with. Enumeration runs in creation order. A key or value name
// longer than QV_REG_MAX_KEY_NAME / QV_REG_MAX_VALUE_NAME gives
// ERROR_INVALID_PARAMETER. When an enumerated name does not fit, the call
// gives ERROR_MORE_DATA and sets the character count to the size needed,
// end zero included. A handle whose key was deleted gives ERROR_KEY_DELETED.
#pragma once

#include <win32/errors.h>
#include <win32/export.h>
#include <win32/kernel.h>   // SECURITY_ATTRIBUTES
#include <win32/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// An open key: an opaque value issued from the layer's handle table.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// Predefined roots; a close call leaves them open.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Access rights of a key handle.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000u
#endif

// Options of RegCreateKeyExA and its dispositions.
#define REG_OPTION_RESERVED 0u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Longest names the registry accepts (characters, without the end zero).
#define QV_REG_MAX_KEY_NAME 255u
#define QV_REG_MAX_VALUE_NAME 16383u

QV_EXPORT LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                             REGSAM samDesired, PHKEY phkResult);
QV_EXPORT LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                               LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
QV_EXPORT LONG RegCloseKey(HKEY hKey);
QV_EXPORT LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
QV_EXPORT LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved,
                              DWORD dwType, const BYTE* lpData, DWORD cbData);
QV_EXPORT LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName,
                             LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                             LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
QV_EXPORT LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                             LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
QV_EXPORT LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass,
                                LPDWORD lpReserved, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                                LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor,
                                PFILETIME lpftLastWriteTime);
QV_EXPORT LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
QV_EXPORT LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// The older short forms.
QV_EXPORT LONG RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
QV_EXPORT LONG RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
QV_EXPORT LONG RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType,
                            LPCSTR lpData, DWORD cbData);
QV_EXPORT LONG RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData,
                              PLONG lpcbData);
QV_EXPORT LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);
QV_EXPORT LONG RegFlushKey(HKEY hKey);

// Not in Win32: the read-only mark of a key. While set, no caller (root
// included) may set or delete the key's values, create or delete its direct
// subkeys, or delete the key (ERROR_ACCESS_DENIED); the values of its
// subkeys stay writable. Roots cannot be marked. The tool sets and clears it.
QV_EXPORT LONG QvRegSetKeyReadOnly(HKEY hKey, LPCSTR lpSubKey, BOOL readOnly);
QV_EXPORT LONG QvRegIsKeyReadOnly(HKEY hKey, LPCSTR lpSubKey, BOOL* readOnly);

// Not in Win32: the private mark of a machine-hive key. A private key and
// everything below it live in machine-private.db beside the machine hive,
// a file of the hive's owner that no one else may read (mode 0600); the
// machine hive keeps only the key's name and mark. Any process that may
// not use that file gets ERROR_ACCESS_DENIED on opening a private key or
// anything below it (enumerating its parent still lists its name), as
// does everyone when the file is missing, of another owner or readable by
// others. Marking moves the key's values and subkeys, and clearing moves
// them back; a process killed meanwhile leaves the key whole on one side.
// Keys below a private key are private too (setting the mark again does
// nothing, clearing it gives ERROR_INVALID_PARAMETER). The SNMP service's
// ValidCommunities and TrapConfiguration keys are private from their
// creation on. Roots and keys of the user hive (a file of its user alone)
// cannot be marked: ERROR_INVALID_PARAMETER. Private keys are read and
// written outside a thread's transaction on the machine hive.
QV_EXPORT LONG QvRegSetKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL isPrivate);
QV_EXPORT LONG QvRegIsKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL* isPrivate);

// Not in Win32: a transaction of the calling thread on the hive that hKey
// (any open key or root) lies in. Until it ends, every registry call of this
// thread on that hive runs inside it; calls of other threads and processes
// do not.
// - A write transaction (`write` TRUE) waits, bounded, for other writers,
//   then holds the hive's write lock: others still read the state before
//   it. Its changes appear to others all at once when it commits; a
//   rollback, the end of its thread, or the death of its process leaves
//   none of them. A refused call inside it leaves the transaction as it was.
// - A read transaction sees one snapshot of the hive throughout; a change
//   inside it gives ERROR_ACCESS_DENIED.
// One transaction per thread: a second begin gives ERROR_ALREADY_EXISTS. A
// write transaction on a hive the process may not write gives
// ERROR_ACCESS_DENIED; a read transaction on a hive without a file sees
// every key empty.
QV_EXPORT LONG QvRegBeginTransaction(HKEY hKey, BOOL write);
// Commits (or with `commit` FALSE rolls back) the calling thread's
// transaction; hKey must lie in its hive (ERROR_INVALID_PARAMETER). Without
// one: ERROR_INVALID_FUNCTION. A commit that fails rolls back and answers
// the error.
QV_EXPORT LONG QvRegEndTransaction(HKEY hKey, BOOL commit);

#ifdef __cplusplus
}
#endif
