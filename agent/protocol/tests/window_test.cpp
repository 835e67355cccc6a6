// The window's header as the other side reads it, and the record size of
// each command. The records' field offsets are checked where they are
// declared.
#include <windowcodec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Reads a little-endian word from raw bytes, independent of the structs.
uint32_t WordAt(const void* record, size_t offset) {
    const uint8_t* b = static_cast<const uint8_t*>(record) + offset;
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint8_t ByteAt(const void* record, size_t offset) {
    return static_cast<const uint8_t*>(record)[offset];
}

TEST(ProtocolWindow, FreshWindowHasHeaderAndZeroPayload) {
    auto window = std::make_unique<CommandWindow>();
    std::memset(window.get(), 0xAB, sizeof *window);
    InitCommandWindow(*window);
    const uint32_t expected[8] = {0x13315414, 4096, 1, 0xFFFFFFFF, 0, 0, 0, 0};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(WordAt(window.get(), i * 4), expected[i]) << i;
    for (size_t i = 32; i < 4096; ++i) ASSERT_EQ(ByteAt(window.get(), i), 0) << i;
    EXPECT_TRUE(IsValidHeader(window->header));
}

TEST(ProtocolWindow, HeaderCheckRefusesForeignWindows) {
    auto window = std::make_unique<CommandWindow>();
    std::memset(window.get(), 0, sizeof *window);  // made by a client before any server
    EXPECT_FALSE(IsValidHeader(window->header));
    for (size_t word = 0; word < 3; ++word) {
        InitCommandWindow(*window);
        reinterpret_cast<uint8_t*>(window.get())[word * 4] ^= 1;
        EXPECT_FALSE(IsValidHeader(window->header)) << "word " << word;
    }
}

TEST(ProtocolWindow, EachCommandCarriesItsRecord) {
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
        EXPECT_LT(CommandRecordSize(c.command), CW_PAYLOAD_SIZE);
    }
}

}  // namespace
