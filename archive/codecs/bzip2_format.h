// The fixed figures of the bzip2 stream that its compressor and decompressor
// share.
#pragma once

#include <cstdint>

// Each level digit allows this many bytes in a block.
inline constexpr unsigned BZIP2_LEVEL_BYTES = 100000;
// The 48-bit marks that open a block and end the stream.
inline constexpr std::uint64_t BZIP2_BLOCK_MAGIC = 0x314159265359;
inline constexpr std::uint64_t BZIP2_END_MAGIC = 0x177245385090;
// The two run symbols, up to 255 moved-to-front bytes and the block end.
inline constexpr unsigned BZIP2_MAX_ALPHABET = 258;
// Huffman tables a block may have, and the symbols that one selector covers.
inline constexpr unsigned BZIP2_MIN_TABLES = 2;
inline constexpr unsigned BZIP2_MAX_TABLES = 6;
inline constexpr unsigned BZIP2_GROUP_SIZE = 50;
