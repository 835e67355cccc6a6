// Runs calls into extension agents on helper threads so that the caller's
// wait is bounded: a call that overruns its deadline is left to finish on
// its own thread, and whatever it uses must be owned by the job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace snmpsvc {

using Clock = std::chrono::steady_clock;

class CallPool {
public:
    explicit CallPool(size_t maxThreads = 64);
    ~CallPool();   // waits for every running call
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Runs `fn` on a helper thread; true when it finished by `deadline`.
    // On false `fn` may still be running or queued, and runs to its end.
    bool Run(std::function<void()> fn, Clock::time_point deadline);

    // Waits until no call is running or queued, at most until `deadline`.
    bool Drain(Clock::time_point deadline);

private:
    struct Job {
        std::function<void()> fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    void Worker();

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idleCv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
    size_t maxThreads_;
    size_t idle_ = 0;
    size_t busy_ = 0;
    bool stop_ = false;
};

}  // namespace snmpsvc
