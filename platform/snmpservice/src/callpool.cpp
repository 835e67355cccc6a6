#include "callpool.h"

namespace snmpsvc {

CallPool::CallPool(size_t maxThreads) : maxThreads_(maxThreads ? maxThreads : 1) {}

CallPool::~CallPool() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

bool CallPool::Run(std::function<void()> fn, Clock::time_point deadline) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(m_);
        queue_.push_back(job);
        if (idle_ < queue_.size() && threads_.size() < maxThreads_)
            threads_.emplace_back([this] { Worker(); });
    }
    cv_.notify_one();
    {
        std::unique_lock<std::mutex> lock(job->m);
        if (job->cv.wait_until(lock, deadline, [&] { return job->done; }))
            return true;
    }
    // A call that never started is withdrawn rather than run late.
    std::lock_guard<std::mutex> lock(m_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == job) {
            queue_.erase(it);
            break;
        }
    }
    return false;
}

bool CallPool::Drain(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_);
    return idleCv_.wait_until(lock, deadline, [&] { return queue_.empty() && busy_ == 0; });
}

void CallPool::Worker() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty())
            return;   // stopping with nothing left to run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        job->fn();
        job->fn = nullptr;   // what the call owned goes now, not with the waiter
        {
            std::lock_guard<std::mutex> jl(job->m);
            job->done = true;
        }
        job->cv.notify_all();
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0)
            idleCv_.notify_all();
    }
}

}  // namespace snmpsvc
