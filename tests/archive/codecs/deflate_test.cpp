// The compressor's Huffman code lengths: however skewed the frequencies,
// no code is longer than allowed and the codes fill the code space
// exactly, as a decoder demands.

#include "archive/codecs/deflate.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The code space the lengths take, in units of its smallest share.
std::uint64_t code_space(const std::vector<std::uint8_t>& length, unsigned max_bits) {
    std::uint64_t space = 0;
    for (const std::uint8_t bits : length) {
        EXPECT_LE(bits, max_bits);
        if (bits != 0)
            space += std::uint64_t{1} << (max_bits - bits);
    }
    return space;
}

// Frequencies in the Fibonacci series make the deepest trees: a code for
// each symbol one bit longer than the last, far beyond the limit.
std::vector<std::uint32_t> fibonacci_frequencies(unsigned count, unsigned leading_ones) {
    std::vector<std::uint32_t> frequency(leading_ones, 1);
    std::uint32_t a = 1, b = 1;
    while (frequency.size() < count) {
        frequency.push_back(a);
        const std::uint32_t next = a + b;
        a = b;
        b = next;
    }
    return frequency;
}

TEST(HuffmanCodeLengths, SkewedFrequenciesStillFillTheCodeSpaceExactly) {
    for (const unsigned max_bits : {7u, 15u}) {
        for (unsigned count = 2; count <= 40; ++count) {
            for (unsigned ones = 0; ones <= 3; ++ones) {
                const auto frequency = fibonacci_frequencies(count, ones);
                std::vector<std::uint8_t> length(frequency.size());
                huffman_code_lengths(frequency, max_bits, length);
                if (frequency.size() > (1u << max_bits))
                    continue;
                EXPECT_EQ(code_space(length, max_bits), std::uint64_t{1} << max_bits)
                    << "symbols " << frequency.size() << ", limit " << max_bits;
            }
        }
    }
}

TEST(HuffmanCodeLengths, OneOrNoSymbolGetsTwoCodesOfOneBit) {
    std::vector<std::uint32_t> frequency(10, 0);
    std::vector<std::uint8_t> length(10);
    huffman_code_lengths(frequency, 15, length);
    EXPECT_EQ(length[0], 1);
    EXPECT_EQ(length[1], 1);
    frequency[5] = 9;
    huffman_code_lengths(frequency, 15, length);
    EXPECT_EQ(length[5], 1);
    EXPECT_EQ(length[0], 1);
    EXPECT_EQ(length[1], 0);
}

} // namespace
