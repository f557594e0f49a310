// Reading one inner archive of a Debian package, bounded by its member.

#include "archive/deb_package.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/codecs/bunzip2.h"
#include "archive/codecs/inflate.h"
#include "archive/codecs/lzma.h"
#include "archive/codecs/xz.h"
#include "archive/decompressor.h"
#include "archive/formats/ar_format.h"
#include "archive/formats/tar_header.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"

namespace {

// Finds the control or data member of a package and feeds its tar contents to the caller's inner
// reader. read_deb_part walks the ar headers and picks an engine by the name's ending;
// read_inner_tar then connects a feeder child, a decoder if needed, and the tar reader in this
// process. A child's failure is noticed only after the tar has been read, when its members have
// already gone through the inner reader.
constexpr std::size_t FEED_CHUNK = 64 * 1024;

struct inner_ending {
    std::string_view ending;
    unpack_engine_fn engine;
};

// Endings are compared whole, so the order has no effect. A null engine means that no decoder is
// forked.
constexpr inner_ending INNER_ENDINGS[] = {
    {"", nullptr},
    {".gz", unpack_gzip_stream},
    {".bz2", unpack_bzip2_stream},
    {".lzma", unpack_lzma_stream},
    {".xz", unpack_xz_stream},
};

const char* part_base(deb_part part) {
    return part == deb_part::CONTROL ? "control.tar" : "data.tar";
}

// A child that writes exactly size bytes of the outer archive, those its
// buffer holds first, into a pipe; it reads no further than the member, so
// the outer archive's position is right once it has ended. The reader counts
// the bytes as consumed.
pid_t feed_member(archive_reader& outer, std::int64_t size, unique_fd& output) {
    pipe_ends pipe = pipe_or_die();
    // For a member of 10000 bytes with 6000 buffered, 6000 are sent from the buffer and 4000 read
    // from the descriptor. The minimum stops a buffer that reaches past the member from being sent
    // whole.
    const std::size_t held = static_cast<std::size_t>(std::min<std::int64_t>(
        size, static_cast<std::int64_t>(outer.input_end - outer.input_start)));
    std::fflush(nullptr);
    const pid_t child = fork_or_die();
    if (child == 0) {
        pipe.read.reset();
        // With the signal ignored, a reader that leaves early only makes a write fail. The child
        // then reads on without writing, so the file position it shares with the parent still ends
        // behind the member.
        std::signal(SIGPIPE, SIG_IGN);
        bool writing = write_all(pipe.write.get(), outer.input_buffer.get() + outer.input_start,
                                 held) == static_cast<ssize_t>(held);
        std::int64_t left = size - static_cast<std::int64_t>(held);
        static char chunk[FEED_CHUNK];
        while (left > 0) {
            const ssize_t got =
                read_retry(outer.src_fd, chunk, std::min<std::int64_t>(left, sizeof chunk));
            // The archive ended inside the member; this exit status is what collect_children turns
            // into a failure.
            if (got <= 0)
                _exit(EXIT_FAILURE);
            left -= got;
            if (writing && write_all(pipe.write.get(), chunk, got) != got)
                writing = false;
        }
        _exit(EXIT_SUCCESS);
    }
    pipe.write.reset();
    // The fork gave the child its own copy of the reader, so the parent has to advance its
    // counters itself.
    outer.input_start += held;
    outer.offset += size;
    output = std::move(pipe.read);
    return child;
}

// Waits for every child (the feeder and the decoder); true when all ended well.
bool collect_children() {
    bool all_well = true;
    int status = 0;
    // Waiting for -1 reaps any child of the process, including one the caller might have started.
    while (waitpid_retry(-1, &status, 0) > 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            all_well = false;
    }
    return all_well;
}

void read_inner_tar(archive_reader& outer, const char* path, unpack_engine_fn engine,
                    archive_reader& inner) {
    const std::string member = outer.entry.name.value_or("");
    unique_fd source;
    feed_member(outer, outer.entry.size, source);
    if (engine)
        fork_decompressor(source.get(), false, engine);
    inner.src_fd = source.get();
    inner.offset = 0;
    while (read_tar_header(inner) == 0) {
    }
    // What follows the tar's end is drained so that both children can finish. Closing early could
    // kill a decoder with SIGPIPE, which would count as damage.
    char rest[FEED_CHUNK];
    while (read_retry(source.get(), rest, sizeof rest) > 0) {
    }
    // Closed before the wait, so that a child still writing cannot block on a full pipe.
    source.reset();
    if (!collect_children())
        fatal_error("'%s': member %s is damaged", path, member.c_str());
}

} // namespace

bool read_deb_part(int fd, const char* label, deb_part part, archive_reader& inner,
                   bool missing_ok) {
    const char* path = label;
    auto outer = archive_reader_new();
    outer->src_fd = fd;
    read_ar_magic(*outer);
    const std::string_view base = part_base(part);
    while (read_ar_member_header(*outer)) {
        const std::string_view name = *outer->entry.name;
        if (!name.starts_with(base)) {
            skip_member_data(*outer);
            outer->offset += outer->entry.size;
            continue;
        }
        // "data.tar.xz" leaves ".xz" here.
        const std::string_view ending = name.substr(base.size());
        for (const inner_ending& known : INNER_ENDINGS) {
            if (ending == known.ending) {
                read_inner_tar(*outer, path, known.engine, inner);
                return true;
            }
        }
        fatal_error("'%s': unknown compression of member %.*s", path, static_cast<int>(name.size()),
                    name.data());
    }
    // missing_ok excuses only an absent member; an unknown ending or damaged data stays fatal.
    if (!missing_ok)
        fatal_error("'%s' has no %s member", path, part_base(part));
    return false;
}
