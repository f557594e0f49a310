// The state every decompression engine runs with, and the one routine through
// which the engines deliver their output: to a descriptor, or into memory up
// to a limit.
//
// An engine is called with the state, reads compressed bytes from src_fd,
// checks its own signature unless signature_skipped says it was consumed,
// hands every chunk of output to unpack_output_write, adds what it produced
// to bytes_out, and returns a negative value after reporting a failure and a
// non-negative one on success.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct unpack_stream_state;

using unpack_engine_fn = std::int64_t (*)(unpack_stream_state& state);

inline constexpr std::size_t STREAM_MAGIC_SIZE = 6;

// Buffers that an engine keeps from one stream to the next for a caller that
// decodes many in a row: the module tools read thousands of small files, and
// allocating, zeroing and faulting in a new window for each costs a good
// part of decoding it. Each engine takes the ones it uses and puts them back.
struct unpack_buffers {
    std::unique_ptr<std::uint8_t[]> input;
    std::vector<std::uint8_t> window;
    std::vector<std::uint8_t> chunk;
    std::vector<std::uint16_t> probabilities;
};

struct unpack_stream_state {
    // Signature bytes already read from the source (2, or 6 for xz); zero
    // when the engine reads and checks them itself.
    std::int8_t signature_skipped = 0;
    unpack_engine_fn engine = nullptr;
    int src_fd = 0;
    // The output when mem_output_limit is 0.
    int dst_fd = 0;
    // Non-zero: collect the output in mem_output_buffer, at most this many bytes.
    std::uint64_t mem_output_limit = 0;
    std::uint64_t mem_output_size = 0;
    std::string mem_output_buffer;
    std::uint64_t bytes_out = 0;
    // Compressed bytes the engine may read, where the caller knows them.
    std::uint64_t bytes_in = 0;
    // The running CRC-32 of a raw-deflate run, not yet inverted.
    std::uint32_t crc32 = 0;
    // The routine's own setting, chosen by its caller: a compressor's level.
    std::uint32_t setting = 0;
    // The modification time from a gzip member header.
    std::int64_t stream_mtime = 0;
    std::array<std::uint8_t, STREAM_MAGIC_SIZE> magic{};
    // The caller's buffers, kept between its streams; none by default.
    unpack_buffers* buffers = nullptr;
};

// Delivers length bytes of output; returns length, or -1 after reporting the
// failure. In memory mode an output that would pass the limit releases the
// buffer and is reported as "buffer LIMIT too small"; in descriptor mode a
// failed write is reported as "write" with the system's error text.
std::int64_t unpack_output_write(unpack_stream_state& state, const void* data, std::size_t length);
// The same, ending the program through the fatal exit (with no further
// message) when the output failed.
void unpack_output_write_or_die(unpack_stream_state& state, const void* data, std::size_t length);

// When signature_skipped is 0, reads two bytes from src_fd and compares them
// with magic ("invalid magic" and -1 when they differ), then records them as
// consumed; otherwise succeeds at once. Returns 0 or -1.
int check_stream_signature(unpack_stream_state& state, std::uint16_t magic);

// Resets every field: no engine, no memory output, nothing consumed.
void unpack_stream_state_clear(unpack_stream_state& state);
