// What a named mutex of win32/kernel.h is doing right now, read from its
// shared record: for tests that must know a thread reached the mutex's wait
// instead of sleeping and hoping. Test-only; not part of the layer.
#pragma once

#include <win32/windows.h>

namespace qvktest {

// Sets `count` to the threads of any process that wait for the mutex named
// `name` (as CreateMutexA names it, in the environment's object namespace)
// or are about to; one that died waiting leaves the count too high. False
// when no mutex of that name exists.
bool MutexWaiters(const char* name, DWORD& count);

}  // namespace qvktest
