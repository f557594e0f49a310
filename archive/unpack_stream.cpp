// The decompression engines' shared state and output routine.

#include "archive/unpack_stream.h"

#include <cerrno>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"

namespace {

// Delivers decoded bytes either to dst_fd or into mem_output_buffer, with a non-zero
// mem_output_limit selecting memory, and checks two-byte signatures for the engines. The state
// passed in carries everything between calls, so these routines keep nothing of their own.
constexpr std::int8_t TWO_BYTE_SIGNATURE = 2;

std::int64_t append_to_memory(unpack_stream_state& state, const void* data, std::size_t length) {
    if (state.mem_output_size + length > state.mem_output_limit) {
        // Swapping with a temporary string gives the memory back, which clear() need not do.
        // Output collected by earlier calls is lost too.
        std::string().swap(state.mem_output_buffer);
        state.mem_output_size = 0;
        report_error("buffer %llu too small",
                     static_cast<unsigned long long>(state.mem_output_limit));
        return -1;
    }
    state.mem_output_buffer.append(static_cast<const char*>(data), length);
    state.mem_output_size += length;
    return length;
}

} // namespace

std::int64_t unpack_output_write(unpack_stream_state& state, const void* data, std::size_t length) {
    if (state.mem_output_limit != 0)
        return append_to_memory(state, data, length);
    // A short write may set no error code, so an old errno must not be reported as its cause.
    errno = 0;
    if (write_all(state.dst_fd, data, length) != static_cast<ssize_t>(length)) {
        report_errno_text("write");
        return -1;
    }
    return length;
}

void unpack_output_write_or_die(unpack_stream_state& state, const void* data, std::size_t length) {
    if (unpack_output_write(state, data, length) != static_cast<std::int64_t>(length))
        fatal_exit();
}

int check_stream_signature(unpack_stream_state& state, std::uint16_t magic) {
    if (state.signature_skipped != 0)
        return 0;
    be16 signature;
    // A source that ends within the two bytes fails with the same message as a wrong signature.
    if (read_all(state.src_fd, &signature, sizeof signature) != TWO_BYTE_SIGNATURE ||
        signature != magic) {
        report_error_text("invalid magic");
        return -1;
    }
    state.signature_skipped = TWO_BYTE_SIGNATURE;
    return 0;
}

void unpack_stream_state_clear(unpack_stream_state& state) {
    state = unpack_stream_state{};
}
