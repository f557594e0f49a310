#include "lib/wire/byte_reader.h"

#include <array>
#include <gtest/gtest.h>

namespace {

struct sample_header {
    be32 magic;
    le16 version;
    std::uint8_t flags[2];
};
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
    EXPECT_EQ(reader.offset(), 8u);
    EXPECT_EQ(reader.u8(), 0u); // although one byte would fit now
    EXPECT_TRUE(reader.bytes(1).empty());
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, LengthsFromOutsideCannotWrap) {
    byte_reader reader(SAMPLE);
    reader.skip(4);
    EXPECT_FALSE(reader.skip(SIZE_MAX));
    byte_reader other(SAMPLE);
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

TEST(ByteReader, ReadsEveryWidthInBothOrders) {
    byte_reader reader(SAMPLE);
    EXPECT_EQ(reader.be24(), 0xdeadbeu);
    EXPECT_EQ(reader.le24(), 0x0102efu);
    EXPECT_EQ(reader.le32(), 0x2211807fu);
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(byte_reader(SAMPLE).le64(), 0x807f0102efbeaddeull);
    EXPECT_EQ(byte_reader(SAMPLE).le16(), 0xaddeu);
}

TEST(ByteReader, SubReadersEndAtTheirLength) {
    // A length byte and its value, then a second, hostile, length.
    constexpr std::array<std::uint8_t, 7> options = {3, 0xaa, 0xbb, 0xcc, 9, 0x01, 0x02};
    byte_reader reader(options);
    byte_reader first = reader.sub(reader.u8());
    EXPECT_EQ(first.be16(), 0xaabbu);
    EXPECT_EQ(first.u8(), 0xccu);
    EXPECT_TRUE(first.at_end());
    EXPECT_EQ(first.u8(), 0u); // the next option's byte is not inside
    EXPECT_FALSE(first.ok());
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.offset(), 4u);

    byte_reader second = reader.sub(reader.u8()); // 9 bytes, 2 left
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.remaining(), 0u);
    EXPECT_FALSE(reader.ok());

    byte_reader whole(options);
    EXPECT_TRUE(whole.sub(options.size()).skip(options.size()));
    EXPECT_TRUE(whole.at_end());
    EXPECT_TRUE(whole.sub(0).at_end()); // an empty field at the very end
}

TEST(ByteReader, NestedSubReadersCannotPassTheirParent) {
    byte_reader reader(SAMPLE);
    byte_reader outer = reader.sub(6);
    outer.skip(2);
    byte_reader inner = outer.sub(4);
    EXPECT_EQ(inner.be32(), 0xbeef0201u);
    EXPECT_TRUE(outer.at_end());
    byte_reader too_long = byte_reader(SAMPLE).sub(6).sub(7);
    EXPECT_FALSE(too_long.ok());
    byte_reader failed(SAMPLE);
    failed.skip(11);
    EXPECT_FALSE(failed.sub(0).ok()); // a failed reader hands out failed ones
}

TEST(ByteReader, AbsoluteReadsLeaveThePositionAlone) {
    byte_reader reader(SAMPLE);
    reader.skip(6);
    byte_reader back = reader.at(0);
    EXPECT_EQ(back.be32(), 0xdeadbeefu);
    EXPECT_EQ(reader.offset(), 6u);
    EXPECT_EQ(reader.u8(), 0x7fu);
    EXPECT_TRUE(reader.at(SAMPLE.size()).at_end());
    byte_reader beyond = reader.at(SAMPLE.size() + 1);
    EXPECT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.u8(), 0u);
    EXPECT_TRUE(reader.ok()); // a bad absolute offset does not fail the reader
    reader.skip(100);
    EXPECT_FALSE(reader.at(0).ok());
}

} // namespace
