#include "lib/wire/byte_writer.h"

#include <gtest/gtest.h>
#include <vector>

#include "lib/wire/byte_reader.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes written(const byte_writer& out) {
    return bytes(out.data().begin(), out.data().end());
}

struct sample_header {
    be16 kind;
    be24 length;
    le32 serial;
};
static_assert(sizeof(sample_header) == 9);

TEST(ByteWriter, WritesEveryWidthInBothOrders) {
    byte_writer out;
    out.u8(0x01);
    out.be16(0x0203);
    out.be24(0x040506);
    out.le24(0x090807);
    out.be32(0x0a0b0c0d);
    out.le16(0x0f0e);
    out.le32(0x13121110);
    EXPECT_EQ(written(out),
              (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    byte_writer wide;
    wide.be64(0x0102030405060708);
    wide.le64(0x0102030405060708);
    EXPECT_EQ(written(wide), (bytes{1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(ByteWriter, NestedLengthsCountTheirOwnParts) {
    // A record with a two-byte length holding a message with a three-byte
    // length, and a netlink-style length that counts its own header.
    byte_writer out;
    out.u8(22);
    const auto record = out.begin_length(2, std::endian::big);
    out.u8(1);
    const auto message = out.begin_length(3, std::endian::big);
    out.bytes(std::string_view("abcd"));
    EXPECT_TRUE(out.end_length(message));
    EXPECT_TRUE(out.end_length(record));
    EXPECT_EQ(written(out), (bytes{22, 0, 8, 1, 0, 0, 4, 'a', 'b', 'c', 'd'}));

    byte_writer netlink;
    const auto total =
        netlink.begin_length(4, std::endian::little, byte_writer::length_start::AT_FIELD);
    netlink.le16(0x10);
    netlink.bytes(std::string_view("x"));
    netlink.align(4);
    EXPECT_TRUE(netlink.end_length(total));
    EXPECT_EQ(written(netlink), (bytes{8, 0, 0, 0, 0x10, 0, 'x', 0}));
    EXPECT_TRUE(out.ok() && netlink.ok());
}

TEST(ByteWriter, ALengthItsFieldCannotHoldFailsTheWriter) {
    byte_writer out;
    const auto length = out.begin_length(1, std::endian::big);
    out.zeros(255);
    byte_writer exact = out;
    EXPECT_TRUE(exact.end_length(length));
    EXPECT_EQ(exact.data()[0], 255);
    out.u8(0);
    EXPECT_FALSE(out.end_length(length));
    EXPECT_FALSE(out.ok());
    out.u8(0);
    EXPECT_FALSE(out.ok()); // and stays failed

    byte_writer other;
    EXPECT_FALSE(other.end_length(length)); // a field of another, longer, writer
    EXPECT_FALSE(other.ok());
    byte_writer too_wide;
    too_wide.begin_length(9, std::endian::big);
    EXPECT_FALSE(too_wide.ok());
}

TEST(ByteWriter, WhatItWritesTheReaderReadsBack) {
    sample_header header{};
    header.kind = 0x1603;
    header.serial = 0xfeedface;
    byte_writer out;
    const auto length = out.begin_length(2, std::endian::little);
    out.record(header);
    out.be64(0x0102030405060708);
    out.end_length(length);
    ASSERT_TRUE(out.ok());

    byte_reader in(out.data());
    byte_reader part = in.sub(in.le16());
    const auto copy = part.record<sample_header>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->kind.get(), 0x1603);
    EXPECT_EQ(copy->length.get(), 0u);
    EXPECT_EQ(copy->serial.get(), 0xfeedfaceu);
    EXPECT_EQ(part.be64(), 0x0102030405060708u);
    EXPECT_TRUE(part.at_end() && in.at_end());
}

} // namespace
