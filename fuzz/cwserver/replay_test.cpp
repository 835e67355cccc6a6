// Replays the command window fuzz target's corpus against the server, so
// that what the fuzzer found stays found in every ordinary test run.
#include "commandinput.h"
#include "fuzzserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using vsrvtest::Bindings;
using vsrvtest::Cat;
using vsrvtest::kIntegerRW;

TEST(CwFuzzCorpus, EveryInputLeavesTheServerServing) {
    cwfuzz::FuzzServer server;
    ASSERT_TRUE(server.Start());
    cwtest::Skipper skipper;
    ASSERT_TRUE(skipper.ok());
    cwfuzz::CommandInput input(skipper);
    const std::filesystem::path corpus = QV_FUZZ_CORPUS;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        input.Run(bytes.data(), bytes.size());
        ++seeds;
    }
    EXPECT_GT(seeds, 0u) << corpus;

    // A new client registers and the agent answers SNMP.
    ConnectAgentRequest r = skipper.Registration("after");
    uint32_t result = 0;
    EXPECT_TRUE(skipper.RunUntilLetIn(CW_CONNECT_AGENT, &r, sizeof r, &result));
    EXPECT_EQ(result, 1u);
    Bindings get({Cat(kIntegerRW, {0})});
    const auto answer = vsrvtest::Query(SNMP_PDU_GET, get);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, SNMP_ERRORSTATUS_NOERROR);
}

}  // namespace
