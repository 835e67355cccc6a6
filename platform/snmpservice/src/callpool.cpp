#include "callpool.h"

#include <cassert>

namespace snmpsvc {

CallPool::CallPool(size_t maxThreads) : maxThreads_(maxThreads ? maxThreads : 1) {}

CallPool::~CallPool() {
    {
        qv::MutexLock lock(m_);
        stop_ = true;
    }
    cv_.SignalAll();
    // No Run any more: threads_ stays as it is.
    for (auto& t : threads_)
        t.join();
}

bool CallPool::Run(std::function<void()> fn, Clock::time_point deadline) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
        qv::MutexLock lock(m_);
        queue_.push_back(job);
        if (idle_ < queue_.size() && threads_.size() < maxThreads_)
            threads_.emplace_back([this] { Worker(); });
    }
    cv_.Signal();
    {
        qv::MutexLock lock(job->m);
        bool inTime = true;
        while (!job->done && inTime)
            inTime = job->cv.WaitUntil(job->m, deadline);
        if (job->done)
            return true;
    }
    // A call that never started is withdrawn rather than run late.
    qv::MutexLock lock(m_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == job) {
            queue_.erase(it);
            break;
        }
    }
    return false;
}

bool CallPool::Drain(Clock::time_point deadline) {
    qv::MutexLock lock(m_);
    bool inTime = true;
    while (!(queue_.empty() && busy_ == 0) && inTime)
        inTime = idleCv_.WaitUntil(m_, deadline);
    return queue_.empty() && busy_ == 0;
}

void CallPool::Worker() {
    qv::MutexLock lock(m_);
    for (;;) {
        ++idle_;
        assert(idle_ + busy_ <= threads_.size());   // each helper is one or the other
        while (!stop_ && queue_.empty())
            cv_.Wait(m_);
        --idle_;
        if (queue_.empty())
            return;   // stopping with nothing left to run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        {
            qv::MutexUnlock unlocked(m_);
            Finish(*job);
        }
        --busy_;
        if (queue_.empty() && busy_ == 0)
            idleCv_.SignalAll();
    }
}

void CallPool::Finish(Job& job) {
    job.fn();
    job.fn = nullptr;   // what the call owned goes now, not with the waiter
    {
        qv::MutexLock lock(job.m);
        job.done = true;
    }
    job.cv.SignalAll();
}

}  // namespace snmpsvc
