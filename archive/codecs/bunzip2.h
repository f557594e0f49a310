// The bzip2 decoder: block sorting, move-to-front, Huffman and run-length
// steps undone, every block and the whole stream checked by their CRCs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "archive/unpack_stream.h"

// The codes the decoder ends with; the message "bunzip error N" shows them.
enum bunzip_code : int {
    BUNZIP_OK = 0,
    // The end-of-stream marker was reached (or a block failed its CRC).
    BUNZIP_END = -1,
    // Not bzip2 data: a bad header, or a block that is neither block nor end.
    BUNZIP_NOT_BZIP2 = -2,
    BUNZIP_TRUNCATED = -3,
    BUNZIP_OUTPUT_FAILED = -4,
    BUNZIP_CORRUPT = -5,
    // A block with the obsolete randomised bit.
    BUNZIP_RANDOMISED = -7,
};

// The stream engine: reads "BZ" unless state.signature_skipped says it was
// consumed, then one or more concatenated streams from state.src_fd; input
// after the last stream that does not begin with "BZ" is ignored. Returns
// the bytes written, or a negative code after reporting "bunzip error N" or
// "CRC error" (the output of the blocks before the failure has been written).
std::int64_t unpack_bzip2_stream(unpack_stream_state& state);

// Unpacks a stream held in memory that lacks its "BZ" signature (it begins
// with "h" and the level digit) into exactly unpacked_length bytes. Returns
// none when the header is bad; decoding errors after it are not reported,
// and the bytes that decoding did not reach are zero.
std::optional<std::string> bunzip2_from_memory(std::span<const unsigned char> packed,
                                               std::size_t unpacked_length);
