// The deflate compressor and the gzip member writer: one fixed set of tuning
// parameters (lazy matching over a 32 KiB window).
#pragma once

#include <cstdint>
#include <span>

#include "archive/unpack_stream.h"

// Reads state.src_fd to its end and writes one gzip member to state.dst_fd:
// no name, no time, OS 3. Returns the compressed bytes written, or -1 after
// reporting "read error" (the member is then incomplete). A failed write
// ends the process.
std::int64_t gzip_compress_stream(unpack_stream_state& state);

// The most symbols an alphabet of the compressor has, and the longest code.
inline constexpr unsigned MAX_HUFFMAN_SYMBOLS = 288;
inline constexpr unsigned MAX_HUFFMAN_BITS = 15;

// Huffman code lengths of at most max_bits (up to MAX_HUFFMAN_BITS) for
// the frequencies of up to MAX_HUFFMAN_SYMBOLS symbols, into length (as
// long as frequency). With two or more symbols in use the codes fill the
// code space exactly; fewer get two codes of one bit.
void huffman_code_lengths(std::span<const std::uint32_t> frequency, unsigned max_bits,
                          std::span<std::uint8_t> length);
