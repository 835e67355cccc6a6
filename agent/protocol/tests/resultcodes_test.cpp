/*
 * Pins the result-code text table in three ways: each listed code maps to its exact text, the
 * table has exactly these entries, and every other code gets a null pointer. The first two checks
 * together leave no room for an extra entry or a duplicate code, since all thirty expected codes
 * must be found and the table holds thirty entries.
 */
#include <resultcodetext.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Texts are compared byte for byte; 324 is absent on purpose.
const std::map<uint32_t, std::string> kExpected = {
    {0, "No error"},
    {300, "Thread local storage failure"},
    {301, "Module is not initialized"},
    {302, "Memory allocation failure"},
    {303, "Agent is already connected"},
    {304, "Agent is already disconnected"},
    {305, "Failed while trying to connect the agent"},
    {306, "Failed while trying to disconnect the agent"},
    {307, "Server failed to initialize the client descriptor"},
    {308, "One of the function parameters has caused an exception"},
    {309, "Bad agent handle specified"},
    {310, "Bad OID specified"},
    {311, "Bad subtree handle specified"},
    {312, "Bad subtree object"},
    {313, "Bad data object"},
    {314, "Bad data handle"},
    {315, "Bad syntax"},
    {316, "Bad table entry handle"},
    {317, "Bad table entry object"},
    {318, "Bad table entry instance handle"},
    {319, "Duplicate table entry instance"},
    {320, "Bad table entry index"},
    {321, "Table entry creation failed"},
    {322, "Data too large"},
    {323, "Data pointer is NULL (no data)"},
    {325, "Index out of range"},
    {326, "Bad client handle"},
    {397, "Bad internal communciation command"},
    {398, "Not yet implemented"},
    {399, "Definition of this function is pending"},
};

TEST(ProtocolResultCodes, EveryCodeHasItsText) {
    for (const auto& [code, text] : kExpected) {
        const char* got = ResultCodeText(code);
        // ASSERT stops this code's checks before constructing a string from a null pointer.
        ASSERT_NE(got, nullptr) << code;
        EXPECT_EQ(std::string(got), text) << code;
    }
}

TEST(ProtocolResultCodes, TableHoldsNothingElse) {
    EXPECT_EQ(ResultCodeTable().size(), kExpected.size());
    for (const ResultCodeEntry& e : ResultCodeTable()) EXPECT_TRUE(kExpected.count(e.code)) << e.code;
}

// 65836 is 0x1012C, whose low 16 bits are 0x012C = 300. It must still get null, because the lookup
// itself does not mask.
TEST(ProtocolResultCodes, CodesWithoutText) {
    // Library-only codes, the gap at 324, the unused rest of the range, and
    // a code whose low 16 bits are 300 (the caller masks, not the table).
    for (uint32_t code : {1u, 2u, 5u, 14u, 77u, 291u, 292u, 298u, 299u, 324u, 327u, 396u, 400u,
                          65836u, 0xFFFFFFFFu})
        EXPECT_EQ(ResultCodeText(code), nullptr) << code;
}

}  // namespace
