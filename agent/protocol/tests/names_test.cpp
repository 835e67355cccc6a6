// Object names, the private event's name, and texts in fixed fields.
#include <windowcodec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Both sides open these objects by name, so the strings must match exactly.
TEST(ProtocolNames, NamedObjects) {
    EXPECT_STREQ(CW_MUTEX_NAME, "QUORVIX_VENDRA_CW_MUTEX");
    EXPECT_STREQ(CW_NOTIFICATION_EVENT_NAME, "QUORVIX_VENDRA_CW_NOTIFICATION_EVENT");
    EXPECT_STREQ(CW_RESPONSE_EVENT_NAME, "QUORVIX_VENDRA_CW_RESPONSE_EVENT");
    EXPECT_STREQ(CW_CALLBACK_RESPONSE_EVENT_NAME, "QUORVIX_VENDRA_CWCB_RESPONSE_EVENT");
    EXPECT_STREQ(CW_WINDOW_NAME, "QUORVIX_VENDRA_COMMAND_WINDOW");
}

// Each number becomes eight zero-padded lowercase hex digits appended with an underscore, in
// argument order. For example, 0 gives 00000000 and 0xABCDEF01 gives abcdef01.
TEST(ProtocolNames, PrivateEventNameOfThreadAndProcess) {
    EXPECT_EQ(PrivateEventName(0x0badf00d, 0x2c, 0x1a4),
              "QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d_0000002c_000001a4");
    EXPECT_EQ(PrivateEventName(0xFFFFFFFF, 0, 0xABCDEF01),
              "QUORVIX_VENDRA_CW_RESPONSE_EVENT_ffffffff_00000000_abcdef01");
}

// Only the exact generated form passes. Uppercase hex, seven or nine digits, a wrong separator, a
// non-hex digit, another prefix, the server's own names, a leading path and the empty string are
// all refused.
TEST(ProtocolNames, OnlyThePrivateFormIsAccepted) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d_0000002c_000001a4", true},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0BADF00D_0000002c_000001a4", false},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d_0000002c_000001a", false},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d_0000002c_000001a40", false},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d-0000002c_000001a4", false},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00g_0000002c_000001a4", false},
        {"QUORVIX_VENDRA_CW_REPLY_EVENTXX_0badf00d_0000002c_000001a4", false},
        {"QUORVIX_VENDRA_CW_RESPONSE_EVENT", false},  // the server's own events
        {"QUORVIX_VENDRA_CW_NOTIFICATION_EVENT", false},
        {"QUORVIX_VENDRA_CWCB_RESPONSE_EVENT", false},
        {"../QUORVIX_VENDRA_CW_RESPONSE_EVENT_0badf00d_0000002c_0001a4", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPrivateEventName(c.name), c.ok) << c.name;
}

// The output starts as "stale" to show that a success overwrites it and a failure clears it.
TEST(ProtocolNames, ServerReadsTheNameItWasSent) {
    const std::string good = PrivateEventName(1, 2, 3);
    ConnectAgentRequest r{};
    SetPrivateEventName(r, good);
    EXPECT_EQ(r.eventNameLength, good.size());
    std::string name = "stale";
    ASSERT_TRUE(ReadPrivateEventName(r, name));
    EXPECT_EQ(name, good);

    ConnectAgentRequest bad = r;
    bad.eventNameLength = 10;  // disagrees with the text
    EXPECT_FALSE(ReadPrivateEventName(bad, name));
    EXPECT_TRUE(name.empty());

    // 272 is the whole field; 271 and the maximum disagree with the 23-character text.
    for (uint32_t length : {271u, 272u, 0xFFFFFFFFu}) {
        bad = r;
        bad.eventNameLength = length;
        EXPECT_FALSE(ReadPrivateEventName(bad, name)) << length;
    }

    // Even a length the field could hold fails when no terminator exists within the field.
    std::memset(bad.eventName, 'a', sizeof bad.eventName);  // no terminator anywhere
    bad.eventNameLength = 271;
    EXPECT_FALSE(ReadPrivateEventName(bad, name));

    // A well-formed field is still refused when its text is not the private form.
    bad = ConnectAgentRequest{};
    SetPrivateEventName(bad, CW_NOTIFICATION_EVENT_NAME);  // another object's name
    EXPECT_FALSE(ReadPrivateEventName(bad, name));
}

// The neighbour is pre-filled with 0xCC to prove SetText writes nothing past its field.
TEST(ProtocolNames, TextFieldsKeepTheirTerminator) {
    ClientInformation c;
    std::memset(&c, 0xCC, sizeof c);
    SetText(c.clientName, std::string(126, 'x'));
    EXPECT_EQ(TextOf(c.clientName), std::string(126, 'x'));
    // The 127-byte field keeps at most 126 characters plus the terminator, so the 127th 'y' is
    // dropped.
    SetText(c.clientName, std::string(127, 'y'));
    EXPECT_EQ(TextOf(c.clientName), std::string(126, 'y'));
    EXPECT_EQ(c.clientName[126], 0);
    // A shorter text zero-fills the rest of the field, including the tail left by the longer text.
    SetText(c.clientName, "ab");
    EXPECT_EQ(TextOf(c.clientName), "ab");
    for (size_t i = 2; i < sizeof c.clientName; ++i) ASSERT_EQ(c.clientName[i], 0) << i;
    EXPECT_EQ(c.exePath[0], static_cast<char>(0xCC));  // the neighbour is untouched

    // A peer that left no terminator: the text ends with the field.
    std::memset(c.exePath, 'z', sizeof c.exePath);
    // Without a terminator, TextOf stops at the field's end rather than reading into the next
    // field.
    EXPECT_EQ(TextOf(c.exePath).size(), sizeof c.exePath);
}

}  // namespace
