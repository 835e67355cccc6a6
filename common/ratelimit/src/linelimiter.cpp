#include "ratelimit/linelimiter.h"

#include <algorithm>
#include <cassert>

namespace ratelimit {

LineLimiter::LineLimiter(const char* kind, Policy policy)
    : kind_(kind), policy_{policy.interval, std::max(1u, policy.burst), policy.sources}, slots_(policy.sources) {
    assert(policy_.interval > Clock::duration::zero());   // Bound divides by it
    others_.used = true;
}

uint64_t LineLimiter::Bound(Clock::duration span) const {
    const uint64_t windows = uint64_t(span / policy_.interval) + 2;
    return uint64_t(policy_.sources + 1) * windows * (policy_.burst + 1);
}

void LineLimiter::Restart(Slot& s, Clock::time_point now, std::string& report) const {
    if (s.held) {
        const std::string from = &s == &others_ ? std::string("other sources") : s.source;
        report = std::to_string(s.held) + " lines about " + kind_ + " from " + from + " suppressed";
    }
    s.start = now;
    s.written = 0;
    s.held = 0;
}

// The slot of `source`; a new source takes a free slot or one whose
// interval has ended (its held count goes into `report`), else it shares
// the others' count.
LineLimiter::Slot& LineLimiter::SlotFor(std::string_view source, Clock::time_point now, std::string& report) {
    for (Slot& s : slots_) {
        if (s.used && s.source == source)
            return s;
    }
    auto it = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.used; });
    if (it == slots_.end())
        it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return Ended(s, now); });
    if (it == slots_.end())
        return others_;
    Restart(*it, now, report);
    it->used = true;
    it->source.assign(source);
    return *it;
}

bool LineLimiter::Admit(std::string_view source, Clock::time_point now, std::string& report) {
    report.clear();
    qv::MutexLock lock(mutex_);
    Slot& s = SlotFor(source, now, report);
    if (report.empty() && Ended(s, now))
        Restart(s, now, report);
    assert(s.written <= policy_.burst);   // at most `burst` lines an interval
    if (s.written < policy_.burst) {
        ++s.written;
        return true;
    }
    ++s.held;
    return false;
}

}  // namespace ratelimit
