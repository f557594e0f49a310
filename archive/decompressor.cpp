// Decompressor selection and the decompressing child.

#include "archive/decompressor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/codecs/bunzip2.h"
#include "archive/codecs/inflate.h"
#include "archive/codecs/lzma.h"
#include "archive/codecs/xz.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"

namespace {

// Picks a decoder by a file's first bytes or by its ".lzma" ending, then runs it either in a
// forked child or in this process. Detection hands over an unpack_stream_state whose magic and
// signature_skipped record the bytes already taken from the descriptor. Each user of that state
// must account for those bytes: tell the engine, seek back, or put them in front of the data. The
// forked path leaves a child that reap_decompressor_children can collect later.
constexpr std::size_t SHORT_SIGNATURE = 2;
constexpr std::uint8_t XZ_FIRST = 0xFD;
constexpr std::uint8_t XZ_SECOND = 0x37;
constexpr unsigned char XZ_REST[] = {'z', 'X', 'Z', 0};

struct known_signature {
    std::uint8_t first;
    std::uint8_t second;
    unpack_engine_fn engine;
};

// Formats told by two bytes alone. The xz format is missing here because its first two bytes must
// be confirmed by the four of XZ_REST.
constexpr known_signature SIGNATURES[] = {
    {0x1F, 0x8B, unpack_gzip_stream},
    {'B', 'Z', unpack_bzip2_stream},
};

unpack_engine_fn engine_for(const unpack_stream_state& state) {
    for (const known_signature& known : SIGNATURES) {
        if (state.magic[0] == known.first && state.magic[1] == known.second)
            return known.engine;
    }
    return nullptr;
}

void read_signature_or_die(int fd, unsigned char* into, std::size_t length) {
    if (read_all(fd, into, length) != static_cast<ssize_t>(length))
        fatal_error_text("short read");
}

} // namespace

std::unique_ptr<unpack_stream_state> detect_compression_by_magic(int fd, bool must_be_compressed) {
    auto state = std::make_unique<unpack_stream_state>();
    state->src_fd = fd;
    read_signature_or_die(fd, state->magic.data(), SHORT_SIGNATURE);
    state->signature_skipped = SHORT_SIGNATURE;
    // When the four bytes after FD 37 differ, engine stays null, but signature_skipped already
    // covers them too, so open_decompressed seeks back over everything that was read.
    if (state->magic[0] == XZ_FIRST && state->magic[1] == XZ_SECOND) {
        read_signature_or_die(fd, state->magic.data() + SHORT_SIGNATURE, sizeof XZ_REST);
        state->signature_skipped = STREAM_MAGIC_SIZE;
        if (std::memcmp(state->magic.data() + SHORT_SIGNATURE, XZ_REST, sizeof XZ_REST) == 0)
            state->engine = unpack_xz_stream;
    } else {
        state->engine = engine_for(*state);
    }
    if (!state->engine && must_be_compressed)
        fatal_error_text("no gzip/bzip2/xz magic");
    return state;
}

std::unique_ptr<unpack_stream_state> detect_compression_by_name(const char* name,
                                                                bool must_be_compressed) {
    const int fd = open(name, O_RDONLY);
    if (fd < 0)
        return nullptr;
    // LZMA data has no signature: only the name tells it.
    const std::string_view ending(".lzma");
    const std::string_view path(name);
    if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) {
        auto state = std::make_unique<unpack_stream_state>();
        state->src_fd = fd;
        state->engine = unpack_lzma_stream;
        return state;
    }
    return detect_compression_by_magic(fd, must_be_compressed);
}

void fork_decompressor(int source, bool signature_consumed, unpack_engine_fn engine) {
    pipe_ends pipe = pipe_or_die();
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t child = fork_or_die();
    if (child == 0) {
        // With its own copy of the read end open, the child would get no write error after the
        // parent stops reading.
        pipe.read.reset();
        unpack_stream_state state;
        unpack_stream_state_clear(state);
        state.signature_skipped = signature_consumed ? SHORT_SIGNATURE : 0;
        state.src_fd = source;
        state.dst_fd = pipe.write.get();
        const std::int64_t result = engine(state);
        // _exit leaves out the exit handlers and stdio flushing inherited from the parent.
        _exit(result < 0 ? EXIT_FAILURE : EXIT_SUCCESS);
    }
    // The reader sees end of file once no write end is open, so the parent must drop its copy.
    pipe.write.reset();
    // The parent's source number now gives decoded data. The child is untouched by this, since its
    // descriptor table still has the original file there.
    dup2_or_die(pipe.read.get(), source);
}

int start_decompressor_by_magic(int fd, bool must_be_compressed) {
    const auto state = detect_compression_by_magic(fd, must_be_compressed);
    if (!state->engine)
        return 1;
    fork_decompressor(fd, true, state->engine);
    return 0;
}

void start_lzma_decompressor(int fd) {
    fork_decompressor(fd, true, unpack_lzma_stream);
}

int open_decompressed(const char* name, bool must_be_compressed) {
    const auto state = detect_compression_by_name(name, must_be_compressed);
    if (!state)
        return -1;
    // The child is told that the signature is gone. For plain data the offset moves back instead,
    // by 2 or 6 bytes, so the caller starts at byte 0.
    if (state->engine)
        fork_decompressor(state->src_fd, true, state->engine);
    else
        lseek_or_die(state->src_fd, -state->signature_skipped, SEEK_CUR);
    return state->src_fd;
}

std::optional<std::string> read_whole_file_decompressed(const char* name, std::size_t* size,
                                                        unpack_buffers* buffers) {
    const std::size_t limit = size ? *size : DEFAULT_READ_LIMIT;
    const auto state = detect_compression_by_name(name, false);
    if (!state) {
        report_errno("read error from '%s'", name);
        return std::nullopt;
    }
    const unique_fd file(state->src_fd);
    std::optional<std::string> data;
    // Cleared so that a failure below can be told apart: a nonzero errno is reported with its
    // system message, while zero means the engine refused the data.
    errno = 0;
    if (state->engine) {
        state->mem_output_limit = limit;
        state->buffers = buffers;
        if (state->engine(*state) >= 0)
            data = std::move(state->mem_output_buffer);
    } else {
        // Plain data: the signature bytes are already off the descriptor, so they become the start
        // of the string that the rest is appended to.
        std::size_t wanted = limit;
        data = read_fd_appending(file.get(), &wanted,
                                 std::string(reinterpret_cast<const char*>(state->magic.data()),
                                             static_cast<std::size_t>(state->signature_skipped)));
    }
    if (!data) {
        if (errno != 0)
            report_errno("read error from '%s'", name);
        else
            report_error("read error from '%s'", name);
        return std::nullopt;
    }
    if (size)
        *size = data->size();
    return data;
}

bool reap_decompressor_children(bool wait_first) {
    bool failed = false;
    int status = 0;
    // A child killed by a signal counts as failed, just like one with a nonzero exit code.
    const auto note = [&] {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
    };
    if (wait_first && waitpid_retry(-1, &status, 0) > 0)
        note();
    // Stops at 0 (children still running) as well as at -1 (no children left), so this loop does
    // not block.
    while (waitpid_retry(-1, &status, WNOHANG) > 0)
        note();
    return failed;
}
