// The deflate compressor and the gzip member writer: one fixed set of tuning
// parameters (lazy matching over a 32 KiB window).
#pragma once

#include <cstdint>

#include "archive/unpack_stream.h"

// Reads state.src_fd to its end and writes one gzip member to state.dst_fd:
// no name, no time, OS 3. Returns the compressed bytes written, or -1 after
// reporting "read error" (the member is then incomplete). A failed write
// ends the process.
std::int64_t gzip_compress_stream(unpack_stream_state& state);
