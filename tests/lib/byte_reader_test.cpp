/*
 * Checks the fixed-order load and store helpers, the fixed-order field types and the
 * bounds-checked reader against one ten-byte array, so the expected values can be read off by eye.
 * The field types are first tried as struct members, and the same struct is later copied whole out
 * of the array. Each reader test builds fresh readers, because a failed read leaves a reader
 * failed for good.
 */
#include "lib/byte_reader.h"

#include <array>
#include <gtest/gtest.h>

namespace {

struct sample_header {
    be32 magic;
    le16 version;
    std::uint8_t flags[2];
};
// 4 + 2 + 2 bytes with no padding, so the struct has the layout of eight bytes of raw input.
static_assert(sizeof(sample_header) == 8);

constexpr std::array<std::uint8_t, 10> SAMPLE = {0xde, 0xad, 0xbe, 0xef, 0x02,
                                                 0x01, 0x7f, 0x80, 0x11, 0x22};

TEST(ByteOrder, LoadsAndStoresBothOrders) {
    EXPECT_EQ(load_be32(SAMPLE.data()), 0xdeadbeefu);
    EXPECT_EQ(load_le32(SAMPLE.data()), 0xefbeaddeu);
    EXPECT_EQ(load_be64(SAMPLE.data()), 0xdeadbeef02017f80ull);
    std::uint8_t out[8] = {};
    store_le<std::uint64_t>(out, 0x0102030405060708ull);
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(out[7], 0x01);
    store_be<std::uint16_t>(out, 0xabcd);
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
}

TEST(ByteOrder, FieldsKeepTheirOrder) {
    sample_header header{};
    header.magic = 0x01020304;
    header.version = 0x0506;
    EXPECT_EQ(header.magic.bytes[0], 0x01);
    EXPECT_EQ(header.version.bytes[0], 0x06);
    EXPECT_EQ(header.magic.get(), 0x01020304u);
    EXPECT_EQ(static_cast<std::uint16_t>(header.version), 0x0506);
}

TEST(ByteReader, ReadsFieldsInOrder) {
    byte_reader reader(SAMPLE);
    EXPECT_EQ(reader.be32(), 0xdeadbeefu);
    EXPECT_EQ(reader.le16(), 0x0102);
    EXPECT_EQ(reader.u8(), 0x7f);
    EXPECT_EQ(reader.bytes(2).size(), 2u);
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_TRUE(reader.ok());
}

TEST(ByteReader, AReadPastTheEndFailsAndStaysFailed) {
    byte_reader reader(SAMPLE);
    ASSERT_TRUE(reader.skip(8));
    EXPECT_EQ(reader.be32(), 0u); // only two bytes are left
    EXPECT_FALSE(reader.ok());
    // The failed read consumed nothing, so the offset stays at 8, yet remaining() below reports 0
    // instead of 2.
    EXPECT_EQ(reader.offset(), 8u);
    EXPECT_EQ(reader.u8(), 0u); // although one byte would fit now
    EXPECT_TRUE(reader.bytes(1).empty());
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, LengthsFromOutsideCannotWrap) {
    byte_reader reader(SAMPLE);
    reader.skip(4);
    // 4 + SIZE_MAX wraps round to 3, which would pass a check that adds before it compares.
    EXPECT_FALSE(reader.skip(SIZE_MAX));
    byte_reader other(SAMPLE);
    // Offset 10 is the end of the data and a valid position; 11 is the first one refused.
    EXPECT_FALSE(other.seek(11));
    EXPECT_TRUE(byte_reader(SAMPLE).seek(10));
}

TEST(ByteReader, RecordsAreCopiedWhole) {
    byte_reader reader(SAMPLE);
    const auto header = reader.record<sample_header>();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->magic.get(), 0xdeadbeefu);
    EXPECT_EQ(header->version.get(), 0x0102);
    EXPECT_EQ(header->flags[1], 0x80);
    EXPECT_FALSE(reader.record<sample_header>()); // two bytes left
}

} // namespace
