// The LZMA decoder: the range-coded Lempel-Ziv model behind ".lzma" files,
// and the core that the xz decoder runs for each LZMA2 chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/unpack_stream.h"

// The engine for ".lzma" files: a 13-byte header (properties, dictionary
// size, uncompressed size or all ones), then the range-coded data. There is
// no signature. Returns the bytes written, or -1 after reporting "bad lzma
// header" or "corrupted data"; input that ends inside the data is fatal
// "unexpected EOF".
std::int64_t unpack_lzma_stream(unpack_stream_state& state);
// A ZIP member of method 14: ZIP's own 9-byte prefix (version, properties
// length, properties byte, dictionary size) in place of the ".lzma" header,
// and the size the archive's entry gives. Results as above.
std::int64_t unpack_zip_lzma_member(unpack_stream_state& state, std::uint64_t uncompressed_size);

// The sliding window, which is also the output buffer: it grows on demand up
// to its limit, then wraps; every byte is handed to the sink before it is
// overwritten, and the rest at flush.
struct lzma_window {
    // Receives each run of output; false stops the decoding.
    using sink_fn = bool (*)(void* context, const std::uint8_t* data, std::size_t length);

    std::vector<std::uint8_t> buffer;
    std::size_t limit = 0;
    std::size_t position = 0;
    std::size_t flushed = 0;
    // Bytes produced since the last reset: a distance beyond them is corrupt.
    std::uint64_t filled = 0;
    bool failed = false;
    sink_fn sink = nullptr;
    void* context = nullptr;
};

// Sets the window's largest size (which allocates nothing yet) and forgets
// what it holds.
void lzma_window_reset(lzma_window& window, std::size_t limit);
// Hands the bytes not yet delivered to the sink; false when it failed.
bool lzma_window_flush(lzma_window& window);
// Appends plain bytes (an uncompressed LZMA2 chunk).
bool lzma_window_append(lzma_window& window, const std::uint8_t* data, std::size_t length);

// The range decoder's input: a span, and what to do when it runs out.
struct lzma_input {
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    // Supplies more bytes (next/end set anew); false when there are none, in
    // which case next/end point at zeros so that decoding ends safely.
    bool (*refill)(lzma_input& input) = nullptr;
    bool exhausted = false;
};

struct lzma_properties {
    unsigned literal_context_bits = 0;
    unsigned literal_position_bits = 0;
    unsigned position_bits = 0;
};

// Splits a properties byte; false for a value of 225 or more.
bool lzma_split_properties(unsigned byte, lzma_properties& properties);

// Probabilities, state and the last distances.
struct lzma_decoder {
    lzma_properties properties;
    std::vector<std::uint16_t> probabilities;
    unsigned state = 0;
    std::uint32_t rep[4] = {0, 0, 0, 0};
    // A match longer than the space it was decoded into: copied first next time.
    std::uint32_t pending_length = 0;
    std::uint32_t range = 0;
    std::uint32_t code = 0;
};

enum class lzma_result { LIMIT_REACHED, END_MARKER, CORRUPT };

// Takes new properties and starts the model, the state and the distances over.
void lzma_decoder_reset(lzma_decoder& decoder, const lzma_properties& properties);
// Starts the range decoder on its first five bytes; false when the first is
// not zero (or the input ran out).
bool lzma_range_start(lzma_decoder& decoder, lzma_input& input);
// Decodes into the window until `count` more bytes have been produced, the end
// marker is met, or the data is found corrupt (also when the sink fails).
lzma_result lzma_decode(lzma_decoder& decoder, lzma_window& window, lzma_input& input,
                        std::uint64_t count);
// Takes the range decoder's last pending byte; true when it ended cleanly
// (its code is zero).
bool lzma_range_finish(lzma_decoder& decoder, lzma_input& input);
