// Whether another process handles a signal itself: a program that routes
// its exit signals is ready for them once its handlers stand, which its
// SigCgt mask in /proc shows. Sending the signal before would end it by the
// default action instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace qvtest {

inline bool CatchesSignal(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

}  // namespace qvtest
