// Failing allocations and registry calls on demand, for tests that link the
// code under test as objects of their own (target qv_faultinjection: it adds
// the wrappers and the -Wl,--wrap options). The objects of the test binary
// reach malloc, operator new and new[] (plain and nothrow), RegOpenKeyExA,
// RegQueryValueExA, RegEnumValueA and RegQueryInfoKeyA through the wrappers;
// shared libraries keep the real calls. Only the thread that armed a fault
// sees it: other threads of the test run undisturbed.
#pragma once

namespace qvtest {

enum Fault { kMemory, kRegistry };

// Armed on the calling thread: its nth operation of kind `f` from now
// fails (an allocation answers null or throws std::bad_alloc, a registry
// call answers ERROR_ACCESS_DENIED). 0 disarms.
void ArmFault(Fault f, unsigned n);
// Disarms the kind; how many of its operations the thread made meanwhile.
unsigned DisarmFault(Fault f);
// Called by a wrapper: true when this operation is the one to fail.
bool FailNow(Fault f);

// Runs `call` with the nth operation of kind `f` failing; true when it
// failed one (the call reached n of them).
template <typename F>
bool WithFailure(unsigned n, F&& call, Fault f = kMemory) {
    ArmFault(f, n);
    call();
    return DisarmFault(f) >= n;
}

}  // namespace qvtest
