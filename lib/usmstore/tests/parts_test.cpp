// The store's parts on their own: orderings, value classes, key names,
// typed value access and the record conversions.
#include "request.h"
#include "tables.h"
#include "usmtest.h"
#include "values.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace usm;
using namespace usmtest;

// Wraps the string's own bytes as a view, with the size cut to 32 bits; the view points into the
// string, so it is only good while that string lives and is unchanged.
OctetView V(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())}; }

// The table pins the ordering: a shorter string sorts first whatever its bytes ("zz" before
// "aaa"), equal lengths compare bytes as unsigned ("\x7f" before "\x80"), equal strings are not
// less, and an empty operand gives false on either side.
TEST(UsmOrder, OctetStringLess) {
    struct Case {
        std::string a, b;
        bool less;
    };
    const Case cases[] = {
        {"ab", "abc", true},       {"abc", "ab", false},  {"abd", "abc", false}, {"abc", "abd", true},
        {"\x7f", "\x80", true},    {"\x80", "\x7f", false}, {"bob", "bob", false}, {"zz", "aaa", true},
        {"", "a", false},          {"a", "", false},
    };
    // The failure message prints both operands so a broken row can be told apart from the others.
    for (const Case& c : cases) EXPECT_EQ(OctetStringLess(V(c.a), V(c.b)), c.less) << c.a << " < " << c.b;
}

TEST(UsmOrder, EngineKeyLess) {
    // The 16-byte address has bytes that compare below 10, so k10 before k6 only holds because
    // length is compared before bytes.
    uint8_t a10[] = {10, 0, 0, 10}, a2[] = {10, 0, 0, 2}, v6[16] = {};
    EngineKeyView k161{{a2, 4}, 161}, k1161{{a2, 4}, 1161}, kMax{{a2, 4}, 0xFFFFFFFFu}, k10{{a10, 4}, 161},
        k6{{v6, 16}, 161};
    EXPECT_TRUE(EngineKeyLess(k161, k1161));
    EXPECT_FALSE(EngineKeyLess(k1161, k161));
    EXPECT_TRUE(EngineKeyLess(k1161, kMax));
    EXPECT_TRUE(EngineKeyLess(k161, k10));
    EXPECT_TRUE(EngineKeyLess(kMax, k10));
    EXPECT_TRUE(EngineKeyLess(k10, k6));
    EXPECT_FALSE(EngineKeyLess(k161, k161));
}

// A user key name ends at the first NUL, so a leading NUL yields "", and a backslash or tab
// becomes % plus two hex digits. An engine key name is dotted address, colon, port printed as
// signed, so 0xFFFFFFFF shows as -1.
TEST(UsmKeyNames, UserAndEngineKeyNames) {
    EXPECT_EQ(UserKeyName(V("bob")), "bob");
    EXPECT_EQ(UserKeyName(V(std::string("bob\0x", 5))), "bob");
    EXPECT_EQ(UserKeyName(V("a\\b")), "a%5Cb");
    EXPECT_EQ(UserKeyName(V("t\tab")), "t%09ab");
    EXPECT_EQ(UserKeyName(V(std::string("\0bob", 4))), "");
    uint8_t ip[] = {192, 168, 1, 20};
    EXPECT_EQ(FormatEngineKeyName({ip, 4}, 161), "192.168.1.20:161");
    EXPECT_EQ(FormatEngineKeyName({ip, 4}, 0xFFFFFFFFu), "192.168.1.20:-1");
}

// Assign with a null pointer and a nonzero length is refused; Free reports true only when there
// was a value to free, so a second Free is false.
TEST(UsmValues, AssignAndLists) {
    OctetString s;
    EXPECT_FALSE(s.Assign(nullptr, 3));
    EXPECT_TRUE(s.Assign(V("abc")));
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_FALSE(s.Assign(nullptr, 1));   // refused: the old value stays
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_TRUE(s.Free());
    EXPECT_TRUE(s.Empty());
    EXPECT_FALSE(s.Free());

    // Append returns the new count, skips empty text by returning 0 without adding, and keeps
    // append order from Head.
    TextList list;
    EXPECT_EQ(list.Append("a"), 1u);
    EXPECT_EQ(list.Append(""), 0u);
    EXPECT_EQ(list.Append("b"), 2u);
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Head()->next->text, "b");
}

// A typed getter asked for the wrong type returns false and leaves its output as it was: d keeps 7
// while the value holds a string.
TEST(UsmValues, TypedAccessors) {
    RegValueBuffer v;
    uint32_t d = 7;
    std::string text = "untouched";
    uint8_t bin[4] = {};
    ASSERT_TRUE(RegistryValueSetString(v, "abc", false));
    EXPECT_EQ(v.Type(), REG_SZ);
    // The stored size counts the terminating NUL: three characters plus one gives 4.
    EXPECT_EQ(v.Size(), 4u);
    EXPECT_FALSE(RegistryValueGetDword(v, d));
    EXPECT_EQ(d, 7u);
    EXPECT_TRUE(RegistryValueGetString(v, text));
    EXPECT_EQ(text, "abc");
    // A null text with the expand flag stores an empty REG_EXPAND_SZ, which still reads back as a
    // string.
    ASSERT_TRUE(RegistryValueSetString(v, nullptr, true));
    EXPECT_EQ(v.Type(), REG_EXPAND_SZ);
    EXPECT_TRUE(RegistryValueGetString(v, text));
    EXPECT_EQ(text, "");

    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(RegistryValueSetBinary(v, bytes, 5));
    EXPECT_FALSE(RegistryValueGetBinary(v, bin, 4));   // one byte shorter than stored
    EXPECT_FALSE(RegistryValueGetString(v, text));
    // Changing the type relabels the stored bytes without touching them; a DWORD read takes the
    // first four bytes little-endian, so 01 02 03 04 (05 ignored) reads as 0x04030201.
    RegistryValueSetType(v, REG_DWORD);
    EXPECT_TRUE(RegistryValueGetDword(v, d));
    EXPECT_EQ(d, 0x04030201u);
    // A DWORD shorter than four bytes counts as absent.
    ASSERT_TRUE(RegistryValueSetBinary(v, bytes, 3));
    RegistryValueSetType(v, REG_DWORD);
    EXPECT_FALSE(RegistryValueGetDword(v, d));
    ASSERT_TRUE(RegistryValueSetDword(v, 0xA1B2C3D4u));
    EXPECT_EQ(v.Type(), REG_DWORD);
    // Release drops the data, so the size falls to 0.
    RegistryValueRelease(v);
    EXPECT_EQ(v.Size(), 0u);
}

// Each case spoils one field of an otherwise valid entry; the call must answer INVALID, write
// nothing into the entry and leave the request naming no user.
TEST(UsmRecord, EntryToRequestRefusesAndLeavesTheRecord) {
    struct Case {
        const char* what;
        void (*spoil)(LcdUsmEntry&);
    };
    const Case cases[] = {
        {"size one short", [](LcdUsmEntry& e) { e.size = sizeof e - 1; }},
        {"size one long", [](LcdUsmEntry& e) { e.size = sizeof e + 1; }},
        {"32-bit size", [](LcdUsmEntry& e) { e.size = 232; }},
        {"input of length 0", [](LcdUsmEntry& e) { e.userName.length = 0; }},
        {"input without pointer", [](LcdUsmEntry& e) { e.userName.data = nullptr; }},
        {"output of size 0", [](LcdUsmEntry& e) { e.securityName.size = 0; }},
        {"output without pointer", [](LcdUsmEntry& e) { e.authProtocol.data = nullptr; }},
        {"empty OID input", [](LcdUsmEntry& e) { e.inMask |= LCDUSM_PRIV_PROTOCOL; }},
    };
    for (const Case& c : cases) {
        Entry in;
        in.user("bob").want(&LcdUsmEntry::securityName, LCDUSM_SECURITY_NAME).want(&LcdUsmEntry::authProtocol,
                                                                                   LCDUSM_AUTH_PROTOCOL);
        c.spoil(in.e);
        // The copy is taken after spoiling, so the memcmp checks only that the call wrote nothing
        // back.
        LcdUsmEntry before = in.e;
        LcdUsmRequest r;
        EXPECT_EQ(EntryToRequest(&in.e, r), LCDUSM_ERR_INVALID) << c.what;
        EXPECT_EQ(std::memcmp(&before, &in.e, sizeof before), 0) << c.what;
        EXPECT_FALSE(r.namesUser()) << c.what;
    }
    LcdUsmRequest r;
    // A null entry pointer is refused the same way.
    EXPECT_EQ(EntryToRequest(nullptr, r), LCDUSM_ERR_INVALID);
}

// Inputs are taken by pointer and length, and output buffers are passed on with their whole size
// as length.
TEST(UsmRecord, EntryToRequestTakesInputsAndBuffers) {
    Entry in;
    uint8_t empty = 0;
    in.user("bob").engine({127, 0, 0, 1}, 0).want(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY, 24);
    // A context name of length 0 with a valid pointer is accepted, unlike an empty user name; the
    // request keeps the same pointer.
    in.e.contextName = {&empty, 1, 0};
    in.e.inMask |= LCDUSM_CONTEXT_NAME | LCDUSM_TRANSPORT_PORT | LCDUSM_STORAGE_TYPE;
    in.e.storageType = 3;
    // Named in both masks: the whole buffer.
    in.e.outMask |= LCDUSM_USER_NAME;
    LcdUsmRequest r;
    ASSERT_EQ(EntryToRequest(&in.e, r), LCDUSM_ERR_NONE);
    // An engine port of 0 and a flagged but unset transport port both come out as 0xFFFFFFFF.
    EXPECT_EQ(r.enginePort, 0xFFFFFFFFu);
    EXPECT_EQ(r.transportPort, 0xFFFFFFFFu);
    EXPECT_EQ(r.storageType, 3u);
    EXPECT_EQ(r.contextName.data, &empty);
    EXPECT_EQ(r.contextName.length, 0u);
    EXPECT_EQ(r.privKey.length, 24u);
    EXPECT_EQ(r.userName.length, 3u);   // size == length for our buffers
    // A field named in neither mask stays absent from the request.
    EXPECT_FALSE(r.securityName.given());
    EXPECT_EQ(r.status, 0u);
}

// Fields are copied in a fixed walk order; the first buffer too small for its field ends the walk
// with BAD_SESSION.
TEST(UsmRecord, RequestToEntryCopiesInWalkOrderAndStopsAtASmallBuffer) {
    Bytes sec = B("sec"), key(16, 0xAB), ctx = B("ctx");
    Oid oid9 = {1, 3, 6, 1, 6, 3, 10, 1, 2};
    LcdUsmRequest filled;
    filled.securityName = {sec.data(), 3};
    filled.authKey = {key.data(), 16};
    filled.contextName = {ctx.data(), 3};
    filled.privProtocol = {oid9.data(), 9};
    filled.enginePort = 0;

    Entry out;
    out.want(&LcdUsmEntry::securityName, LCDUSM_SECURITY_NAME)
        .want(&LcdUsmEntry::authKey, LCDUSM_AUTH_KEY, 8)
        .want(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME)
        .want(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY);
    uint32_t all = LCDUSM_SECURITY_NAME | LCDUSM_AUTH_KEY | LCDUSM_CONTEXT_NAME | LCDUSM_PRIV_KEY;
    EXPECT_EQ(RequestToEntry(filled, all, &out.e), LCDUSM_ERR_BAD_SESSION);
    // The short buffer's length is set to the bytes it needed with the top bit raised: 0x80000000
    // | 16.
    EXPECT_EQ(out.e.authKey.length, 0x80000010u);
    // outMask is rewritten to just the fields actually copied before the stop.
    EXPECT_EQ(out.e.outMask, LCDUSM_SECURITY_NAME);
    EXPECT_EQ(S(out.out(&LcdUsmEntry::securityName)), "sec");
    EXPECT_EQ(out.e.contextName.length, 0u);   // after the stop: untouched

    Entry fits;
    fits.want(&LcdUsmEntry::privProtocol, LCDUSM_PRIV_PROTOCOL, 9)
        .want(&LcdUsmEntry::privKey, LCDUSM_PRIV_KEY)
        .want(&LcdUsmEntry::contextName, LCDUSM_CONTEXT_NAME);
    fits.e.outMask |= LCDUSM_ENGINE_PORT;
    fits.e.enginePort = 99;
    // 77 marks privKey so the test can see it is not overwritten when the request holds no key.
    fits.e.privKey.length = 77;
    EXPECT_EQ(RequestToEntry(filled, LCDUSM_PRIV_PROTOCOL | LCDUSM_PRIV_KEY | LCDUSM_ENGINE_PORT, &fits.e),
              LCDUSM_ERR_NONE);
    EXPECT_EQ(fits.out(&LcdUsmEntry::privProtocol), oid9);
    // A requested field that the request leaves empty is not copied, and contextName is in a
    // buffer but not in the mask passed, so only privProtocol is reported.
    EXPECT_EQ(fits.e.outMask, LCDUSM_PRIV_PROTOCOL);   // empty privKey, zero port, unfilled context
    EXPECT_EQ(fits.e.privKey.length, 77u);
    // A zero engine port is still written into the entry, replacing 99, while its bit stays clear
    // in outMask.
    EXPECT_EQ(fits.e.enginePort, 0u);
}

}  // namespace
