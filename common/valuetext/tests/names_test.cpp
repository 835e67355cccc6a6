// The display rule with MIB names from loaded modules.
#include "valuetext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mibkit.h>
#include <testsupport/testsupport.h>

using valuetext::BindingLine;
using valuetext::MibNameForm;

namespace {

// Reads the library's text for its last error into a zeroed buffer, for use in failure messages.
std::string LastMibError() {
    char text[512] = {};
    MbkGetErrorText(MbkGetLastError(), text, sizeof text);
    return text;
}

class MibNames : public testing::Test {
protected:
    // Runs after system_ and mibPath_ are constructed, so the module is loaded with the test's MIB
    // path in place. A failed load stops the test with the library's message.
    void SetUp() override {
        ASSERT_TRUE(MbkLoadModule("RFC1213-MIB")) << LastMibError();
    }
    // Unloads so the next test starts without this module.
    void TearDown() override { MbkUnloadModule("RFC1213-MIB"); }

    // Keeps each vector until the fixture ends, since the returned OID only points into it.
    smiOID Oid(std::vector<uint32_t> ids) {
        store_.push_back(std::move(ids));
        return smiOID{static_cast<smiUINT32>(store_.back().size()),
                      store_.back().empty() ? nullptr : store_.back().data()};
    }
    smiVALUE OidValue(std::vector<uint32_t> ids) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OID;
        v.value.oid = Oid(std::move(ids));
        return v;
    }

private:
    qvtest::IsolatedSystem system_;
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    std::vector<std::vector<uint32_t>> store_;
};

TEST_F(MibNames, LongestKnownPrefixNamesTheOid) {
    // Under the default rule, the longest prefix RFC1213-MIB names leads, as with ifDescr at
    // length 10 followed by .3. An OID outside the module stays dotted with prefix length 0.
    struct Case { std::vector<uint32_t> oid; const char* want; uint32_t prefix; } cases[] = {
        {{1, 3, 6, 1, 2, 1, 1, 1, 0}, "sysDescr.0", 8},
        {{1, 3, 6, 1, 2, 1, 1, 1}, "sysDescr", 8},
        {{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 3}, "ifDescr.3", 10},
        {{1, 3, 6, 1, 2, 1, 1, 99, 4294967295u}, "system.99.4294967295", 7},
        {{7, 1, 2}, "7.1.2", 0},
        {{}, "", 0},
    };
    for (const auto& c : cases) {
        uint32_t prefix = 99;
        EXPECT_EQ(MibNameForm(Oid(c.oid), {}, &prefix), c.want);
        EXPECT_EQ(prefix, c.prefix) << c.want;
    }
}

// The room for a name is the rule's, whatever room an earlier lookup had:
// a name that does not fit is unreadable (and still ends the search).
TEST_F(MibNames, NameRoomFollowsEachRule) {
    // Rooms 8 and 0 leave sysDescr unreadable, so the name is empty and the text is ".0", yet the
    // prefix is still 8; rooms 9 and up read it. Sizes alternate to check that a smaller room is
    // honoured after a larger one.
    struct Case { uint32_t room; const char* want; } cases[] = {
        {2000, "sysDescr.0"}, {8, ".0"}, {9, "sysDescr.0"}, {0, ".0"}, {500, "sysDescr.0"},
    };
    const std::vector<uint32_t> sysDescr0{1, 3, 6, 1, 2, 1, 1, 1, 0};
    for (const auto& c : cases) {
        uint32_t prefix = 0;
        EXPECT_EQ(MibNameForm(Oid(sysDescr0), {1, c.room}, &prefix), c.want) << c.room;
        EXPECT_EQ(prefix, 8u) << c.room;
    }
}

TEST_F(MibNames, LinesAndOidValues) {
    smiOID upTime = Oid({1, 3, 6, 1, 2, 1, 1, 3, 0});
    smiVALUE ticks{};
    ticks.syntax = SNMP_SYNTAX_TIMETICKS;
    ticks.value.uNumber = 8640000;
    // 0x1F puts the dotted and name forms side by side, with nothing between them.
    EXPECT_EQ(*BindingLine(upTime, ticks, 0x1F),
              "1.3.6.1.2.1.1.3.0sysUpTime.0 **** (timeticks) 1 day 00h:00m:00s.00th");
    EXPECT_EQ(*BindingLine(upTime, ticks, 0x1E),
              "sysUpTime.0 **** (timeticks) 1 day 00h:00m:00s.00th");

    smiVALUE objectId = OidValue({1, 3, 6, 1, 2, 1, 1, 2, 0});
    // Under the default style, OID values are named as well.
    EXPECT_EQ(valuetext::ValueText(objectId).value(), "sysObjectID.0");
    // The listener shows OID values and names as plain numbers.
    EXPECT_EQ(valuetext::ValueText(objectId, valuetext::ListenerStyle()).value(),
              "1.3.6.1.2.1.1.2.0");
    EXPECT_EQ(*BindingLine(upTime, objectId, 0x1F, valuetext::ListenerStyle()),
              "1.3.6.1.2.1.1.3.0 **** (oid) 1.3.6.1.2.1.1.2.0");
    // The browser names both the binding's OID and the OID value.
    EXPECT_EQ(*BindingLine(upTime, objectId, 0x1E, valuetext::BrowserStyle()),
              "sysUpTime.0 **** (oid) sysObjectID.0");
}

TEST_F(MibNames, NullOidValueAndASecondModule) {
    // RFC1213-MIB knows no node for 0.0.
    smiVALUE nullOid = OidValue({0, 0});
    // With only RFC1213-MIB loaded, 0.0 keeps its marker and dotted form.
    EXPECT_EQ(valuetext::ValueText(nullOid).value(), "(null-oid) 0.0");

    ASSERT_TRUE(MbkLoadModule("QUORVIX-QVBEEP-MIB")) << LastMibError();
    // SNMPv2-SMI, imported by the second module, names it zeroDotZero.
    std::string text = valuetext::ValueText(nullOid).value();
    smiVALUE freq = OidValue({1, 3, 6, 1, 4, 1, 32473, 99, 1, 9, 1, 2, 50});
    std::string freqText = valuetext::ValueText(freq).value();
    // Both texts were taken before this unload, so the expectations below do not depend on the
    // second module staying loaded.
    MbkUnloadModule("QUORVIX-QVBEEP-MIB");
    EXPECT_EQ(text, "(null-oid) zeroDotZero");
    EXPECT_EQ(freqText, "speakerFreqDescr.50");
}

}  // namespace
