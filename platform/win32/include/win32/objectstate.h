// What a kernel object of win32/kernel.h is doing right now: for tests that
// must know a thread reached a wait instead of sleeping and hoping.
#pragma once

#include "kernel.h"

// Threads of any process that wait for the mutex or are about to (one that
// died waiting leaves the count too high).
QV_API BOOL QvGetMutexWaiters(HANDLE mutex, LPDWORD count);
