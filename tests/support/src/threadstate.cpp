#include "testsupport/threadstate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qvtest {

pid_t ThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

long BlockedSystemCall(pid_t tid) {
    // "running", or the number of the call and its arguments.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

}  // namespace qvtest
