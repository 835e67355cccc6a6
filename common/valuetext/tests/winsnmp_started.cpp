// WinSNMP answers OID texts only while started, as in the programs that use
// the display rule.
#include <gtest/gtest.h>

#include <winsnmp/winsnmp.h>

namespace {

class WinSnmpStarted : public testing::Environment {
public:
    void SetUp() override { ASSERT_NE(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 0u); }
    void TearDown() override { SnmpCleanup(); }
};

testing::Environment* const kStarted = testing::AddGlobalTestEnvironment(new WinSnmpStarted);

}  // namespace
