// Holds back log lines that a peer can cause at will (a datagram with an
// unknown community, a client that misbehaves), so that a flood cannot
// fill the disk through the log, in the form of the kernel's printk rate
// limit: per source, at most `burst` lines in each interval; the lines past
// that are counted, and the count comes out as one line ("N lines about
// KIND from SOURCE suppressed") before the next line admitted for that
// source. At most `sources` sources are followed one by one; lines from any
// further source share one count ("from other sources"), so the bound holds
// for any number of sources.
//
// One limiter per kind of line. Thread-safe (any thread may ask; mutex_ is
// a leaf, with no other lock taken under it); it writes nothing itself.
#pragma once

#include <locks/mutex.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ratelimit {

using Clock = std::chrono::steady_clock;

struct Policy {
    Clock::duration interval = std::chrono::seconds(10);   // more than zero
    unsigned burst = 3;       // at least 1
    size_t sources = 8;
};

class LineLimiter {
public:
    // `kind` names the lines in the report of those held back; it must
    // outlive the limiter (a literal).
    explicit LineLimiter(const char* kind, Policy policy = {});
    LineLimiter(const LineLimiter&) = delete;
    LineLimiter& operator=(const LineLimiter&) = delete;

    // Whether a line from `source` may be written at `now`. When lines were
    // held back before it, `report` receives the line that says how many,
    // to be written first; else it is emptied.
    bool Admit(std::string_view source, Clock::time_point now, std::string& report) EXCLUDES(mutex_);

    // The most lines that Admit lets through in any span of `span`, the
    // reports included: (sources + 1) * (span / interval + 2) * (burst + 1).
    uint64_t Bound(Clock::duration span) const;

private:
    struct Slot {
        std::string source;
        Clock::time_point start{};
        unsigned written = 0;
        uint64_t held = 0;
        bool used = false;
    };
    Slot& SlotFor(std::string_view source, Clock::time_point now, std::string& report) REQUIRES(mutex_);
    void Restart(Slot& s, Clock::time_point now, std::string& report) const REQUIRES(mutex_);
    bool Ended(const Slot& s, Clock::time_point now) const { return now - s.start >= policy_.interval; }

    const char* kind_;
    const Policy policy_;
    qv::Mutex mutex_;
    std::vector<Slot> slots_ GUARDED_BY(mutex_);   // the sources followed one by one
    Slot others_ GUARDED_BY(mutex_);               // every further source
};

}  // namespace ratelimit
