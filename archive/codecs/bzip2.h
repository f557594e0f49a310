// The bzip2 compressor: the first run-length step, the Burrows-Wheeler sort
// of each block, move-to-front with zero runs, and up to six Huffman tables
// chosen per group of 50 symbols.
#pragma once

#include <cstdint>

#include "archive/unpack_stream.h"

inline constexpr unsigned BZIP2_MIN_LEVEL = 1;
inline constexpr unsigned BZIP2_MAX_LEVEL = 9;

// Reads state.src_fd to its end and writes one bzip2 stream to
// state.dst_fd, with blocks of level × 100000 bytes, the level being
// state.setting (outside 1 to 9 it counts as 9). Returns the compressed bytes written, or -1 after
// reporting "read error", "write error" or "short write".
std::int64_t bzip2_compress_stream(unpack_stream_state& state);
