// The wrappers behind faultinjection.h and their per-thread countdowns.
#include <testsupport/faultinjection.h>

#include <win32/export.h>
#include <registry/winreg.h>

#include <cstdlib>
#include <new>

namespace qvtest {
namespace {

// One slot per Fault kind, indexed by kMemory or kRegistry. Being thread_local, a fault armed by
// one test thread counts and fails only calls made on that same thread; a t_failAt of 0 means
// disarmed.
thread_local unsigned t_failAt[2] = {0, 0};
thread_local unsigned t_seen[2] = {0, 0};

}  // namespace

// The count restarts at each arming, so n counts from here: ArmFault(kMemory, 3) lets this
// thread's next two allocations through and fails the third.
void ArmFault(Fault f, unsigned n) {
    t_seen[f] = 0;
    t_failAt[f] = n;
}

// Disarming leaves the count readable, so a test can arm with a large n, run its code and learn
// how many wrapped calls it made.
unsigned DisarmFault(Fault f) {
    t_failAt[f] = 0;
    return t_seen[f];
}

// Only the call whose count equals n fails; later calls climb past n and pass again, so each
// arming fails one call. With n = 2, calls 1, 2 and 3 give false, true and false.
bool FailNow(Fault f) {
    if (t_failAt[f] == 0)
        return false;
    return ++t_seen[f] == t_failAt[f];
}

}  // namespace qvtest

using qvtest::FailNow;
using qvtest::kMemory;
using qvtest::kRegistry;

// Visible: the libraries the test binary loads reach some of these names too.
extern "C" {
// With the linker's --wrap option, references to malloc, the listed operator new forms and
// registry functions land on the __wrap_ versions below, and __real_ reaches the original.
void* __real_malloc(size_t);
void* __real__Znwm(size_t);
void* __real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t&);
void* __real__Znam(size_t);
void* __real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t&);
LONG __real_RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
LONG __real_RegQueryValueExA(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LONG __real_RegEnumValueA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
LONG __real_RegQueryInfoKeyA(HKEY, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                             LPDWORD, PFILETIME);

QV_API void* __wrap_malloc(size_t n) {
    return FailNow(kMemory) ? nullptr : __real_malloc(n);
}
// The throwing forms report the injected failure with std::bad_alloc and the nothrow forms with
// nullptr, as each operator would on real exhaustion.
QV_API void* __wrap__Znwm(size_t n) {
    if (FailNow(kMemory))
        throw std::bad_alloc();
    return __real__Znwm(n);
}
QV_API void* __wrap__ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t& tag) {
    return FailNow(kMemory) ? nullptr : __real__ZnwmRKSt9nothrow_t(n, tag);
}
QV_API void* __wrap__Znam(size_t n) {
    if (FailNow(kMemory))
        throw std::bad_alloc();
    return __real__Znam(n);
}
QV_API void* __wrap__ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t& tag) {
    return FailNow(kMemory) ? nullptr : __real__ZnamRKSt9nothrow_t(n, tag);
}
// An injected registry failure returns ERROR_ACCESS_DENIED without calling the real function, so
// no out-parameter is written.
QV_API LONG __wrap_RegOpenKeyExA(HKEY k, LPCSTR sub, DWORD opt, REGSAM sam, PHKEY out) {
    return FailNow(kRegistry) ? ERROR_ACCESS_DENIED : __real_RegOpenKeyExA(k, sub, opt, sam, out);
}
QV_API LONG __wrap_RegQueryValueExA(HKEY k, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                    LPDWORD size) {
    return FailNow(kRegistry) ? ERROR_ACCESS_DENIED : __real_RegQueryValueExA(k, name, reserved, type, data, size);
}
QV_API LONG __wrap_RegEnumValueA(HKEY k, DWORD i, LPSTR name, LPDWORD nameLen, LPDWORD reserved, LPDWORD type,
                                 LPBYTE data, LPDWORD size) {
    return FailNow(kRegistry) ? ERROR_ACCESS_DENIED
                              : __real_RegEnumValueA(k, i, name, nameLen, reserved, type, data, size);
}
QV_API LONG __wrap_RegQueryInfoKeyA(HKEY k, LPSTR cls, LPDWORD clsLen, LPDWORD reserved, LPDWORD subkeys,
                                    LPDWORD longestSubkey, LPDWORD longestClass, LPDWORD values,
                                    LPDWORD longestName, LPDWORD longestValue, LPDWORD security,
                                    PFILETIME written) {
    return FailNow(kRegistry) ? ERROR_ACCESS_DENIED
                              : __real_RegQueryInfoKeyA(k, cls, clsLen, reserved, subkeys, longestSubkey,
                                                        longestClass, values, longestName, longestValue, security,
                                                        written);
}
}
