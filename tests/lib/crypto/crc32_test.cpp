#include "lib/crypto/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32, CheckValuesOfBothOrders) {
    init_crc32_lookup_table();
    ASSERT_NE(crc32_lookup_table, nullptr);
    const auto check = bytes_of("123456789");
    EXPECT_EQ(~crc32_update_lsb_first(0xFFFFFFFF, check, crc32_lookup_table), 0xCBF43926u);
    // The MSB-first order with the same inversions is the CRC-32/BZIP2 check.
    const std::uint32_t* msb = fill_crc32_table(nullptr, true);
    EXPECT_EQ(~crc32_update_msb_first(0xFFFFFFFF, check, msb), 0xFC891918u);
    // The catalogue's MPEG-2 (no final inversion) and POSIX (no initial one)
    // checks of the same polynomial.
    EXPECT_EQ(crc32_update_msb_first(0xFFFFFFFF, check, msb), 0x0376E6E7u);
    EXPECT_EQ(~crc32_update_msb_first(0, check, msb), 0x765E7680u);
}

TEST(Crc32, TableEntries) {
    std::uint32_t msb[CRC32_TABLE_ENTRIES], reflected[CRC32_TABLE_ENTRIES];
    EXPECT_EQ(fill_crc32_table(msb, true), msb);
    EXPECT_EQ(fill_crc32_table(reflected, false), reflected);
    EXPECT_EQ(msb[0], 0u);
    EXPECT_EQ(msb[1], 0x04C11DB7u);
    EXPECT_EQ(reflected[128], 0xEDB88320u);
    EXPECT_EQ(reflected[1], 0x77073096u);
}

// A caller's own table takes the byte loop; the built-in one the sliced
// loop. Both must agree for every length and starting value.
TEST(Crc32, SlicedLoopMatchesTheByteLoop) {
    std::uint32_t own_msb[CRC32_TABLE_ENTRIES], own_reflected[CRC32_TABLE_ENTRIES];
    fill_crc32_table(own_msb, true);
    fill_crc32_table(own_reflected, false);
    std::vector<std::uint8_t> data(300);
    std::uint32_t x = 7;
    for (auto& byte : data) {
        x = x * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t offset : {0, 1, 3}) {
        for (std::size_t length = 0; length + offset <= data.size(); length += 13) {
            const std::span<const std::uint8_t> piece(data.data() + offset, length);
            for (std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                EXPECT_EQ(crc32_update_lsb_first(start, piece, new_crc32_table_lsb_first()),
                          crc32_update_lsb_first(start, piece, own_reflected));
                EXPECT_EQ(crc32_update_msb_first(start, piece, fill_crc32_table(nullptr, true)),
                          crc32_update_msb_first(start, piece, own_msb));
            }
        }
    }
}

} // namespace
