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
// were made with. Enumeration runs in creation order. Limits: a key name of
// QV_REG_MAX_KEY_NAME characters, a value name of QV_REG_MAX_VALUE_NAME, a
// key at most QV_REG_MAX_DEPTH levels below its root, value data of at most
// QV_REG_MAX_VALUE_SIZE bytes; beyond them a call gives
// ERROR_INVALID_PARAMETER and changes nothing. When an enumerated name does
// not fit, the call gives ERROR_MORE_DATA and sets the character count to
// the size needed, end zero included. A handle whose key was deleted gives
// ERROR_KEY_DELETED.
//
// A full disk: the hive's write-ahead log is copied into the hive file
// once it holds half a reserve of pages the file has yet to grow by, and
// beside each hive file lies a reserve file
// (FILE-reserve, QV_REG_DELETE_RESERVE bytes) that the hive keeps while it
// takes writes. A change that is not a delete is refused with
// ERROR_CANTWRITE when the reserve cannot be made. A delete (of a value or
// a key) that finds the disk full gives the reserve up and tries again, so
// a full hive can always be made smaller; the next other change makes the
// reserve again. Inside a thread's transaction a delete gets no second
// try: it gives the reserve up before it runs when the disk has less room
// left than the reserve.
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
// Deepest key: a root's subkeys lie at depth 1.
#define QV_REG_MAX_DEPTH 512u
// Largest value data, in bytes (64 MiB).
#define QV_REG_MAX_VALUE_SIZE 0x4000000u
// Size of the reserve file beside each hive that deletes may use up.
#define QV_REG_DELETE_RESERVE 0x40000u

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
// cannot be marked: ERROR_INVALID_PARAMETER. Inside a thread's
// transaction on the machine hive, private keys are read and written in a
// transaction of machine-private.db of the same kind that ends with it
// (committed just before it; should the machine hive's commit then fail,
// new values of keys that were private before stay). While another thread
// of the process holds a write transaction begun on a private key, a call
// inside a machine-hive write transaction that needs machine-private.db (a
// private key, or setting or clearing the mark) gives
// ERROR_REGISTRY_IO_FAILED at once and changes nothing; it may be made
// again once that transaction ends.
QV_EXPORT LONG QvRegSetKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL isPrivate);
QV_EXPORT LONG QvRegIsKeyPrivate(HKEY hKey, LPCSTR lpSubKey, BOOL* isPrivate);

// Not in Win32: the path of the file that holds the key (the hive file, or
// for a private key machine-private.db), for error texts. *lpcchPath holds
// the buffer's size; it receives the length without the end zero, or, with
// ERROR_MORE_DATA, the size needed with it.
QV_EXPORT LONG QvRegGetHiveFile(HKEY hKey, LPSTR lpPath, LPDWORD lpcchPath);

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
