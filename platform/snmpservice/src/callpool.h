// Runs calls into extension agents on helper threads so that the caller's
// wait is bounded: a call that overruns its deadline is left to finish on
// its own thread, and whatever it uses must be owned by the job.
//
// Threads: the callers of Run and Drain, and the helper threads (Worker),
// which take jobs off the queue. m_ guards the queue and the counts; a Job's
// m guards its end. The two are never held together.
#pragma once

#include <locks/mutex.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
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
    bool Run(std::function<void()> fn, Clock::time_point deadline) EXCLUDES(m_);

    // Waits until no call is running or queued, at most until `deadline`.
    bool Drain(Clock::time_point deadline) EXCLUDES(m_);

private:
    struct Job {
        // Set before the job is queued; after that only the helper thread
        // that took it off the queue touches it.
        std::function<void()> fn;
        qv::Mutex m;
        qv::CondVar cv;
        bool done GUARDED_BY(m) = false;
    };
    void Worker() EXCLUDES(m_);
    // Runs `job` on this helper thread and tells its waiter.
    static void Finish(Job& job) EXCLUDES(job.m);

    qv::Mutex m_;
    qv::CondVar cv_;       // a job queued, or stopping
    qv::CondVar idleCv_;   // nothing queued or running
    std::deque<std::shared_ptr<Job>> queue_ GUARDED_BY(m_);
    std::vector<std::thread> threads_ GUARDED_BY(m_);
    const size_t maxThreads_;
    size_t idle_ GUARDED_BY(m_) = 0;
    size_t busy_ GUARDED_BY(m_) = 0;
    bool stop_ GUARDED_BY(m_) = false;
};

}  // namespace snmpsvc
