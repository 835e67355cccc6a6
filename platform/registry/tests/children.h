// Forked children of the registry's tests, for work that needs a process
// of its own: another writer of the hive, or a case that would hang its
// process when the fault it looks for comes back.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qvtest {

// A child that runs `body` and exits with its answer.
inline pid_t Spawn(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// The child's exit code, or 100 + the signal that ended it. A child that
// has not ended within two minutes is killed and answers -1: the bound
// only keeps a fault from hanging the run.
inline int Reap(pid_t pid) {
    for (int i = 0; i < 12000; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace qvtest
