// The limiter on a clock of the test's own: what it admits, what it holds
// back and reports, and its bound under a flood from many sources.
#include "ratelimit/linelimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace ratelimit {
namespace {

using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// Admits `n` lines from `source` at `at`; the admitted count, and the
// reports in `reports`.
int Offer(LineLimiter& l, const std::string& source, Clock::time_point at, int n, std::vector<std::string>& reports) {
    int admitted = 0;
    std::string report;
    for (int i = 0; i < n; ++i) {
        admitted += l.Admit(source, at, report) ? 1 : 0;
        if (!report.empty())
            reports.push_back(report);
    }
    return admitted;
}

TEST(LineLimiter, BurstThenOneReportOfTheRestInTheNextInterval) {
    LineLimiter l("unknown community", Policy{seconds(10), 3, 2});
    std::vector<std::string> reports;
    EXPECT_EQ(Offer(l, "10.0.0.1", t0, 100, reports), 3);
    EXPECT_EQ(Offer(l, "10.0.0.2", t0 + seconds(1), 2, reports), 2);   // another source has its own burst
    EXPECT_EQ(Offer(l, "10.0.0.1", t0 + seconds(9), 5, reports), 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(Offer(l, "10.0.0.1", t0 + seconds(10), 1, reports), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "102 lines about unknown community from 10.0.0.1 suppressed");
    // Nothing held back in the interval before: no report.
    reports.clear();
    EXPECT_EQ(Offer(l, "10.0.0.1", t0 + seconds(20), 1, reports), 1);
    EXPECT_TRUE(reports.empty());
}

TEST(LineLimiter, SourcesPastTheTableShareOneCount) {
    LineLimiter l("malformed datagram", Policy{seconds(10), 2, 2});
    std::vector<std::string> reports;
    EXPECT_EQ(Offer(l, "a", t0, 1, reports), 1);
    EXPECT_EQ(Offer(l, "b", t0, 1, reports), 1);
    EXPECT_EQ(Offer(l, "c", t0, 1, reports), 1);
    EXPECT_EQ(Offer(l, "d", t0, 5, reports), 1);   // c and d share the others' burst of 2
    // Once a's interval ended, a new source takes its slot and a's held
    // count (none here) would be reported.
    EXPECT_EQ(Offer(l, "e", t0 + seconds(10), 1, reports), 1);
    ASSERT_EQ(reports.size(), 0u);
    EXPECT_EQ(Offer(l, "f", t0 + seconds(11), 1, reports), 1);   // b's slot
    EXPECT_EQ(Offer(l, "g", t0 + seconds(11), 1, reports), 1);   // the others' new interval
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "4 lines about malformed datagram from other sources suppressed");
}

TEST(LineLimiter, AFloodFromManySourcesStaysWithinTheBound) {
    const Policy p;
    LineLimiter l("unknown community", p);
    std::vector<std::string> reports;
    int admitted = 0;
    // 10,000 lines from 500 sources spread over one minute.
    for (int i = 0; i < 10000; ++i)
        admitted += Offer(l, "10.0.0." + std::to_string(i % 500), t0 + std::chrono::milliseconds(i * 6), 1, reports);
    const uint64_t written = uint64_t(admitted) + reports.size();
    EXPECT_LE(written, l.Bound(std::chrono::minutes(1)));
    EXPECT_EQ(l.Bound(std::chrono::minutes(1)), 288u);
    EXPECT_GT(admitted, 0);
}

}  // namespace
}  // namespace ratelimit
