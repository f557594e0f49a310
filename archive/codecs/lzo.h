// LZO1X: the fast compressor (one and two probes of a 14-bit or 15-bit
// hash) and the bounds-checked decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The decompressor's results.
enum lzo_result : int {
    LZO_OK = 0,
    LZO_INPUT_OVERRUN = -4,
    LZO_OUTPUT_OVERRUN = -5,
    LZO_LOOKBEHIND_OVERRUN = -6,
    LZO_END_MISSING = -7,
    LZO_INPUT_LEFT_OVER = -8,
};

// Work memory: one position for each slot of the hash, modulo 65536 (no
// match reaches that far back), so that the table stays in the fastest cache.
using lzo_work_memory = std::vector<std::uint16_t>;

// The room that compressing `length` bytes may need at worst.
constexpr std::size_t lzo1x_room(std::size_t length) {
    return length + length / 16 + 67;
}

// Compress length bytes of source into destination, which has room for
// lzo1x_room(length) bytes; destination_length is set to the bytes
// written. Return 0.
int lzo1x_compress_d14(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destination_length, lzo_work_memory& work);
int lzo1x_compress_d15(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destination_length, lzo_work_memory& work);

// Decodes source into destination, whose room *destination_length gives and
// which it sets to the bytes produced. Every read, write and back-reference
// is checked first.
int lzo1x_decode_checked(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                         std::size_t* destination_length);
