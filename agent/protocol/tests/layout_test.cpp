// The records as bytes: each field must land where the other side of the
// window looks for it.
#include <windowcodec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Reads a little-endian word from raw bytes, independent of the structs.
uint32_t WordAt(const void* record, size_t offset) {
    // Byte 0 is the lowest, so bytes 14 54 31 13 read as 0x13315414 on any host, and an
    // expectation never depends on host byte order.
    const uint8_t* b = static_cast<const uint8_t*>(record) + offset;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Returns a pointer into the record, not a copy, so EXPECT_STREQ reads until the first zero byte
// inside the record.
const char* TextAt(const void* record, size_t offset) {
    return static_cast<const char*>(record) + offset;
}

// Reads one raw byte at the offset; used for terminators and padding that no word check covers.
uint8_t ByteAt(const void* record, size_t offset) {
    return static_cast<const uint8_t*>(record)[offset];
}

// Filling with 0xAB first means any byte InitCommandWindow leaves unwritten shows up as nonzero.
// The first 32 bytes are the eight header words, and every byte from 32 to 4095 must come out
// zero.
TEST(ProtocolLayout, FreshWindowHasHeaderAndZeroPayload) {
    auto window = std::make_unique<CommandWindow>();
    std::memset(window.get(), 0xAB, sizeof *window);
    InitCommandWindow(*window);
    // The second word equals the 4096 bytes the payload loop below walks.
    const uint32_t expected[8] = {0x13315414, 4096, 1, 0xFFFFFFFF, 0, 0, 0, 0};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(WordAt(window.get(), i * 4), expected[i]) << i;
    // ASSERT stops at the first nonzero byte instead of reporting thousands of failures.
    for (size_t i = 32; i < 4096; ++i) ASSERT_EQ(ByteAt(window.get(), i), 0) << i;
    EXPECT_TRUE(IsValidHeader(window->header));
}

// A zero-filled window must be refused. Then the lowest bit of each of the first three header
// words is flipped in turn, so each of those words must be checked.
TEST(ProtocolLayout, HeaderCheckRefusesForeignWindows) {
    auto window = std::make_unique<CommandWindow>();
    std::memset(window.get(), 0, sizeof *window);  // made by a client before any server
    EXPECT_FALSE(IsValidHeader(window->header));
    for (size_t word = 0; word < 3; ++word) {
        // Re-initialised on every pass because the previous pass left one word corrupted.
        InitCommandWindow(*window);
        reinterpret_cast<uint8_t*>(window.get())[word * 4] ^= 1;
        EXPECT_FALSE(IsValidHeader(window->header)) << "word " << word;
    }
}

// Each field gets its own pattern, so a field at the wrong offset reads a neighbour's value rather
// than its own.
TEST(ProtocolLayout, ConnectAgentRequestFields) {
    ConnectAgentRequest r{};
    r.window = 0x11111111;
    r.message = 0x22222222;
    r.callbackToken = 0x33333333;
    // SetPrivateEventName also sets eventNameLength, which is why the word at 12 reads 59, the
    // length of the text at 16.
    SetPrivateEventName(r, PrivateEventName(7, 0x2c, 0x1a4));
    r.processHandle = 0xFFFFFFFF;
    r.processId = 0x1a4;
    r.threadHandle = 0xFFFFFFFE;
    r.threadId = 0x2c;
    // Both texts overflow their fields on purpose. clientName keeps 126 characters at 312..437
    // with its terminator at 438, and exePath keeps 259 at 439..697 with its terminator at 698.
    // Byte 699 stays zero ahead of the word at 700.
    SetText(r.clientName, std::string(200, 'n'));
    SetText(r.exePath, std::string(300, 'p'));
    r.agent = 0x44444444;
    r.serverWord = 0x55555555;

    EXPECT_EQ(WordAt(&r, 0), 0x11111111u);
    EXPECT_EQ(WordAt(&r, 4), 0x22222222u);
    EXPECT_EQ(WordAt(&r, 8), 0x33333333u);
    EXPECT_EQ(WordAt(&r, 12), 59u);
    EXPECT_STREQ(TextAt(&r, 16), "QUORVIX_VENDRA_CW_RESPONSE_EVENT_00000007_0000002c_000001a4");
    EXPECT_EQ(WordAt(&r, 288), 0xFFFFFFFFu);
    EXPECT_EQ(WordAt(&r, 292), 0x1a4u);
    EXPECT_EQ(WordAt(&r, 296), 0xFFFFFFFEu);
    EXPECT_EQ(WordAt(&r, 300), 0x2cu);
    // These two words are not set here and stay zero from the value-initialised record.
    EXPECT_EQ(WordAt(&r, 304), 0u);
    EXPECT_EQ(WordAt(&r, 308), 0u);
    EXPECT_EQ(std::string(TextAt(&r, 312)), std::string(126, 'n'));
    EXPECT_EQ(ByteAt(&r, 438), 0);
    EXPECT_EQ(std::string(TextAt(&r, 439)), std::string(259, 'p'));
    EXPECT_EQ(ByteAt(&r, 698), 0);
    EXPECT_EQ(ByteAt(&r, 699), 0);
    EXPECT_EQ(WordAt(&r, 700), 0x44444444u);
    EXPECT_EQ(WordAt(&r, 704), 0x55555555u);
}

// The nested OID carries a length word, then a pointer word that stays zero, then the ids. 128 ids
// fill 24..535 exactly, so the value starts at 536 with syntax, length, a zero pointer word and
// the octets from 548.
TEST(ProtocolLayout, GetDataRequestNestsOidAndValue) {
    auto r = std::make_unique<GetDataRequest>();
    std::memset(r.get(), 0, sizeof *r);
    r->agent = 0xA1;
    r->subtree = 0xA2;
    r->data = 0xA3;
    r->wantOid = 1;
    uint32_t ids[128];
    for (uint32_t i = 0; i < 128; ++i) ids[i] = 1000 + i;
    // 128 ids is the whole capacity, because the value's syntax word follows immediately at 24 +
    // 128 * 4 = 536.
    ASSERT_EQ(PackReplyOid(smiOID{128, ids}, r->instanceOid), RC_SUCCESS);
    uint8_t octets[3] = {0xDE, 0xAD, 0xBF};
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_OCTETS;
    v.value.string = {3, octets};
    ASSERT_EQ(PackValue(v, r->value), RC_SUCCESS);

    EXPECT_EQ(WordAt(r.get(), 0), 0xA1u);
    EXPECT_EQ(WordAt(r.get(), 4), 0xA2u);
    EXPECT_EQ(WordAt(r.get(), 8), 0xA3u);
    EXPECT_EQ(WordAt(r.get(), 12), 1u);
    EXPECT_EQ(WordAt(r.get(), 16), 128u);  // length
    EXPECT_EQ(WordAt(r.get(), 20), 0u);    // pointer word
    EXPECT_EQ(WordAt(r.get(), 24), 1000u);
    EXPECT_EQ(WordAt(r.get(), 24 + 127 * 4), 1127u);
    EXPECT_EQ(WordAt(r.get(), 536), uint32_t{SNMP_SYNTAX_OCTETS});
    EXPECT_EQ(WordAt(r.get(), 540), 3u);
    EXPECT_EQ(WordAt(r.get(), 544), 0u);  // pointer word
    EXPECT_EQ(ByteAt(r.get(), 548), 0xDE);
    EXPECT_EQ(ByteAt(r.get(), 550), 0xBF);
    // The byte after the three octets stays zero.
    EXPECT_EQ(ByteAt(r.get(), 551), 0);
}

// Unlike the reply OID, the info OID has no pointer word. Its length sits at 24 and its ids at
// 28..539, so 4 + 128 * 4 = 516 bytes; the second OID at 540 takes another 516, giving 1056.
TEST(ProtocolLayout, InfoRecordsFields) {
    auto t = std::make_unique<TableEntryInstanceInfo>();
    std::memset(t.get(), 0, sizeof *t);
    t->size = sizeof *t;
    t->instance = 0xB1;
    t->creator = 0xB2;
    t->creationTime = 0xB3;
    t->options = 8;
    t->columnCount = 5;
    uint32_t entry[] = {1, 3, 6, 1, 4, 1, 32473, 1, 2, 1};
    uint32_t instance[] = {7, 9};
    FillInfoOid(smiOID{10, entry}, t->entryOid);
    FillInfoOid(smiOID{2, instance}, t->instanceOid);
    EXPECT_EQ(WordAt(t.get(), 0), 1056u);
    EXPECT_EQ(WordAt(t.get(), 4), 0xB1u);
    EXPECT_EQ(WordAt(t.get(), 8), 0xB2u);
    EXPECT_EQ(WordAt(t.get(), 12), 0xB3u);
    EXPECT_EQ(WordAt(t.get(), 16), 8u);
    EXPECT_EQ(WordAt(t.get(), 20), 5u);
    EXPECT_EQ(WordAt(t.get(), 24), 10u);
    EXPECT_EQ(WordAt(t.get(), 28), 1u);
    EXPECT_EQ(WordAt(t.get(), 28 + 6 * 4), 32473u);
    EXPECT_EQ(WordAt(t.get(), 540), 2u);
    EXPECT_EQ(WordAt(t.get(), 544), 7u);
    EXPECT_EQ(WordAt(t.get(), 548), 9u);

    // clientName spans 36..162 (127 bytes) and exePath 163..422 (260 bytes), which leaves the
    // one-byte spare as the last of 424.
    ClientInformation c{};
    c.size = sizeof c;
    c.client = 0xC1;
    c.clientId = 2;
    c.registrationTime = 0xC7;
    c.flags = 0xC8;
    SetText(c.clientName, "walker");
    SetText(c.exePath, "/opt/walker");
    c.spare = 0x5A;
    EXPECT_EQ(WordAt(&c, 0), 424u);
    EXPECT_EQ(WordAt(&c, 4), 0xC1u);
    EXPECT_EQ(WordAt(&c, 8), 2u);
    EXPECT_EQ(WordAt(&c, 28), 0xC7u);
    EXPECT_EQ(WordAt(&c, 32), 0xC8u);
    EXPECT_STREQ(TextAt(&c, 36), "walker");
    EXPECT_STREQ(TextAt(&c, 163), "/opt/walker");
    EXPECT_EQ(ByteAt(&c, 423), 0x5A);

    // email starts at 344 and keeps 79 of the 100 characters, so the field is 80 bytes; reserved2
    // then fills 424..427 of the 428.
    VendorInfo v{};
    v.size = sizeof v;
    v.buildNumber = 90;
    v.reserved1 = 0xD1;
    v.enterpriseNumber = 32473;
    SetText(v.vendorOid, "1.3.6.1.4.1.32473");
    SetText(v.email, std::string(100, 'e'));
    v.reserved2 = 0xD2;
    EXPECT_EQ(WordAt(&v, 0), 428u);
    EXPECT_EQ(WordAt(&v, 12), 90u);
    EXPECT_EQ(WordAt(&v, 96), 0xD1u);
    EXPECT_EQ(WordAt(&v, 100), 32473u);
    EXPECT_STREQ(TextAt(&v, 184), "1.3.6.1.4.1.32473");
    EXPECT_EQ(std::string(TextAt(&v, 344)), std::string(79, 'e'));
    EXPECT_EQ(WordAt(&v, 424), 0xD2u);
}

TEST(ProtocolLayout, CallbackRecordWords) {
    // The eight words land in declaration order; the seventh, EVT_CREATE_ENTRY, reads as 0x8000.
    CallbackRecord r{1, 2, 3, 4, 5, 6, EVT_CREATE_ENTRY, 8};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(WordAt(&r, i * 4), i == 6 ? 0x8000u : i + 1) << i;
}

// Command 12 and every unknown command (0, 22, 31, 33, 0xFFFFFFFF) report size 0. Command 1's 708
// matches the last word of ConnectAgentRequest at 704..707.
TEST(ProtocolLayout, EachCommandCarriesItsRecord) {
    const struct {
        uint32_t command;
        uint32_t size;
    } cases[] = {
        {1, 708},   {2, 4},     {3, 528},   {4, 8},     {5, 1060},  {6, 16},   {7, 532},
        {8, 1956},  {9, 1432},  {10, 20},   {11, 20},   {12, 0},    {13, 20},  {14, 20},
        {15, 24},   {16, 436},  {17, 436},  {18, 1068}, {19, 140},  {20, 532}, {21, 536},
        {32, 32},   {0, 0},     {22, 0},    {31, 0},    {33, 0},    {0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandRecordSize(c.command), c.size) << "command " << c.command;
        // Strictly less: no record may take the whole payload.
        EXPECT_LT(CommandRecordSize(c.command), CW_PAYLOAD_SIZE);
    }
}

}  // namespace
