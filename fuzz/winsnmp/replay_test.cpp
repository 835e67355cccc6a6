// Replays the fuzz target's seed corpus through its round-trip property, so
// that what the fuzzer found stays found in every ordinary test run.
#include "roundtrip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(WinsnmpFuzzCorpus, EverySeedRoundTrips) {
    const std::filesystem::path corpus = QV_FUZZ_CORPUS;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(snmpber::CheckRoundTrip(bytes.data(), bytes.size()), snmpber::RoundTrip::Broken)
            << entry.path().filename();
        ++seeds;
    }
    EXPECT_GT(seeds, 0u) << corpus;
}

}  // namespace
