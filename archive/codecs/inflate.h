// The deflate decoder and the gzip stream reader built on it.
#pragma once

#include <cstdint>

#include "archive/unpack_stream.h"

// The gzip engine: checks the 1F 8B signature (unless state.signature_skipped
// says it was consumed), then decodes one or more members from state.src_fd,
// each checked by its CRC-32 and length. Input after the last member that
// does not start a new member is ignored. Stores the last member's MTIME in
// stream_mtime and the decoded total in bytes_out. Returns the bytes
// delivered, or -1 after reporting "corrupted data", "unexpected end of
// file", "crc error" or "incorrect length" (a wrong length still lets the
// following members decode).
std::int64_t unpack_gzip_stream(unpack_stream_state& state);

// Raw deflate data without header or trailer, reading at most
// state.bytes_in compressed bytes. Stores the CRC-32 register (not inverted)
// in crc32 and the decoded size in bytes_out. Returns the bytes delivered, or
// -1 after a diagnostic.
std::int64_t inflate_raw_stream(unpack_stream_state& state);
