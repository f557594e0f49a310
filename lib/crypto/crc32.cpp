// CRC-32 in both bit orders. The built-in tables are computed at compile
// time, each with seven further slices so that eight bytes go in one step.

#include "lib/crypto/crc32.h"

#include <array>

#include "lib/wire/byte_order.h"

namespace {

// Computes CRC-32 by table lookup, for either bit order. The compiler builds eight slices per
// order, and slice 0 alone is the classic 256-entry table that callers receive. The update loops
// recognise a built-in table by its address and then use all eight slices; for another table, even
// one with equal contents, they go byte by byte.
constexpr std::uint32_t POLYNOMIAL_MSB_FIRST = 0x04C11DB7;
constexpr std::uint32_t POLYNOMIAL_REFLECTED = 0xEDB88320;
constexpr int SLICES = 8;

using crc_slices = std::array<std::array<std::uint32_t, CRC32_TABLE_ENTRIES>, SLICES>;

// Divides one byte by the polynomial, bit by bit. MSB-first index 1 becomes 0x01000000, is shifted
// seven times to 0x80000000, and the eighth step leaves 0x04C11DB7.
constexpr std::uint32_t table_entry(std::uint32_t index, bool msb_first) {
    std::uint32_t value = msb_first ? index << 24 : index;
    for (int bit = 0; bit < 8; ++bit) {
        if (msb_first)
            value = (value & 0x80000000u) ? (value << 1) ^ POLYNOMIAL_MSB_FIRST : value << 1;
        else
            value = (value & 1) ? (value >> 1) ^ POLYNOMIAL_REFLECTED : value >> 1;
    }
    return value;
}

// Slice k maps a byte to its CRC after k further zero bytes.
constexpr crc_slices make_slices(bool msb_first) {
    crc_slices slices{};
    for (std::uint32_t i = 0; i < CRC32_TABLE_ENTRIES; ++i)
        slices[0][i] = table_entry(i, msb_first);
    // Each slice needs the one before it and the finished slice 0, hence the order.
    for (int k = 1; k < SLICES; ++k) {
        for (std::uint32_t i = 0; i < CRC32_TABLE_ENTRIES; ++i) {
            const std::uint32_t previous = slices[k - 1][i];
            // This is the ordinary byte update with a zero data byte, applied to the previous
            // slice's entry.
            slices[k][i] = msb_first ? (previous << 8) ^ slices[0][previous >> 24]
                                     : (previous >> 8) ^ slices[0][previous & 0xFF];
        }
    }
    return slices;
}

constexpr crc_slices SLICES_MSB_FIRST = make_slices(true);
constexpr crc_slices SLICES_REFLECTED = make_slices(false);

} // namespace

// Null until init_crc32_lookup_table has run, so that call must come before any lookup through it.
constinit const std::uint32_t* crc32_lookup_table = nullptr;

const std::uint32_t* fill_crc32_table(std::uint32_t* table, bool msb_first) {
    const crc_slices& built_in = msb_first ? SLICES_MSB_FIRST : SLICES_REFLECTED;
    if (!table)
        return built_in[0].data();
    // Only slice 0 is copied, so a caller's own table always takes the bytewise loop.
    for (std::uint32_t i = 0; i < CRC32_TABLE_ENTRIES; ++i)
        table[i] = built_in[0][i];
    return table;
}

const std::uint32_t* new_crc32_table_lsb_first() {
    return fill_crc32_table(nullptr, false);
}

void init_crc32_lookup_table() {
    crc32_lookup_table = new_crc32_table_lsb_first();
}

std::uint32_t crc32_update_msb_first(std::uint32_t crc, std::span<const std::uint8_t> data,
                                     const std::uint32_t* table) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    if (table == SLICES_MSB_FIRST[0].data()) {
        const crc_slices& t = SLICES_MSB_FIRST;
        for (; left >= 8; left -= 8, p += 8) {
            // The running value overlaps the first four of the eight bytes only, so the second
            // word is loaded unchanged.
            const std::uint32_t high = load_be32(p) ^ crc, low = load_be32(p + 4);
            // The first byte still has seven bytes after it and so uses slice 7; the last has none
            // and uses slice 0.
            crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^
                  t[4][high & 0xFF] ^ t[3][low >> 24] ^ t[2][(low >> 16) & 0xFF] ^
                  t[1][(low >> 8) & 0xFF] ^ t[0][low & 0xFF];
        }
    }
    // Handles the last 0 to 7 bytes, or all of them for a foreign table: 20 bytes take two wide
    // steps and four of these.
    for (; left > 0; --left)
        crc = (crc << 8) ^ table[(crc >> 24) ^ *p++];
    return crc;
}

std::uint32_t crc32_update_lsb_first(std::uint32_t crc, std::span<const std::uint8_t> data,
                                     const std::uint32_t* table) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    if (table == SLICES_REFLECTED[0].data()) {
        const crc_slices& t = SLICES_REFLECTED;
        for (; left >= 8; left -= 8, p += 8) {
            // Little-endian loading puts the first byte lowest, where the reflected order consumes
            // it first.
            const std::uint32_t low = load_le32(p) ^ crc, high = load_le32(p + 4);
            crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
                  t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
                  t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        }
    }
    for (; left > 0; --left)
        crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xFF];
    return crc;
}
