// Where another thread of the test process stands: the fact a test waits on
// to know that a thread reached its wait, instead of sleeping and hoping.
#pragma once

#include <sys/types.h>

namespace qvtest {

// The kernel's id of the calling thread.
pid_t ThreadId();
// The system call thread `tid` of this process is blocked in (its number,
// such as SYS_futex), or -1 while it runs.
long BlockedSystemCall(pid_t tid);
// The call every wait of the kernel layer sleeps in (futex_waitv).
inline constexpr long kLayerWaitSystemCall = 449;

}  // namespace qvtest
