// Starting the task-list tests' child process (taskchild.cpp).
#pragma once

#include <testsupport/testsupport.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

inline std::string TaskChildPath() { return BuildDir() + "/tests/taskchild"; }
inline std::string TaskProbePath() { return LibPath("libtaskprobe.so"); }

// A running taskchild; `ready` tells whether it got as far as waiting. The
// destructor ends it by id.
struct TaskChild {
    explicit TaskChild(const std::vector<std::string>& options = {})
        : child(Args(options)), ready(child.waitForOutput("ready ")) {}
    pid_t pid() const { return child.pid(); }
    static std::vector<std::string> Args(const std::vector<std::string>& options) {
        std::vector<std::string> argv{TaskChildPath()};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    Child child;
    bool ready;
};

}  // namespace qvtest
