// unzip: list or extract the members of a ZIP archive.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "archive/codecs/bunzip2.h"
#include "archive/codecs/inflate.h"
#include "archive/codecs/lzma.h"
#include "archive/codecs/xz.h"
#include "archive/member_filters.h"
#include "archive/unpack_stream.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/make_directory.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/unicode.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"

// Lists, prints or extracts ZIP members, all through one walk that hands each member to
// process_member. On a seekable archive the walk follows the central directory; otherwise, or when
// no directory is found, it reads local headers front to back. The archive descriptor's position
// is shared state: after a member is handled in the front-to-back walk, it must stand just past
// the compressed data, so every branch that declines a member skips its bytes. unzip_run carries
// options, totals and the queue of deferred links, which is worked off after the last member.
// Damaged structure ends the program, while a wrong length only marks the run as failed.
KORVANE_COMMAND("unzip", unzip_entry, usr_bin, drop,
                "[-lnopqjv] [-d DIR] FILE[.zip] [FILE]... [-x FILE]...\n"
                "\n"
                "Extract FILEs (or all members) from a ZIP archive\n"
                "\n"
                "\t-l\tList contents (with -v: verbose list)\n"
                "\t-n\tNever overwrite files (default: ask)\n"
                "\t-o\tOverwrite without asking\n"
                "\t-p\tPrint to stdout\n"
                "\t-q\tQuiet (twice: no listing headers and footers either)\n"
                "\t-j\tJunk paths: extract under the base name only\n"
                "\t-v\tVerbose list\n"
                "\t-x\tThe FILEs after it are excluded\n"
                "\t-d DIR\tExtract into DIR (made when missing)\n"
                "FILE - reads the archive from standard input (as with -n)");

namespace {

constexpr std::uint32_t LOCAL_HEADER_MAGIC = 0x04034B50;
constexpr std::uint32_t CENTRAL_ENTRY_MAGIC = 0x02014B50;
constexpr std::uint32_t DATA_DESCRIPTOR_MAGIC = 0x08074B50;
constexpr std::uint32_t END_RECORD_MAGIC = 0x06054B50;
// Counted without the magic, which read_magic has consumed by then: a CRC and two sizes of four
// bytes each.
constexpr std::size_t DATA_DESCRIPTOR_SIZE = 12;
constexpr std::size_t END_RECORD_SCAN = 65536;
// Checked before a name is allocated and read; the header field itself could ask for up to 65535
// bytes.
constexpr std::size_t NAME_MAX_LENGTH = 4095;
constexpr std::uint32_t SYMLINK_MAX_LENGTH = 4095;

constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
constexpr unsigned DEFLATE_LEVEL_SHIFT = 1;
constexpr unsigned DEFLATE_LEVEL_MASK = 3;
constexpr unsigned HOST_UNIX = 3;
constexpr unsigned UNIX_MODE_SHIFT = 16;
constexpr mode_t DEFAULT_DIRECTORY_MODE = 0777;
constexpr mode_t DEFAULT_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t COPY_CHUNK = 64 * 1024;

enum zip_method : std::uint16_t {
    METHOD_STORED = 0,
    METHOD_DEFLATED = 8,
    METHOD_BZIP2 = 12,
    METHOD_LZMA = 14,
    METHOD_XZ = 95,
};

// The records of the archive, each after its four-byte magic.
struct zip_local_header {
    le16 version_needed;
    le16 flags;
    le16 method;
    le16 time;
    le16 date;
    le32 crc32;
    le32 compressed_size;
    le32 uncompressed_size;
    le16 name_length;
    le16 extra_length;
};
// Records are read straight into these structs, so padding would shift the fields and leave the
// archive at the wrong position. Seven 2-byte and three 4-byte fields make 26.
static_assert(sizeof(zip_local_header) == 26);

// The central entry repeats the local header's fields after its creator's
// version and system.
struct zip_central_entry {
    std::uint8_t made_by_version;
    std::uint8_t made_by_host;
    zip_local_header local;
    le16 comment_length;
    le16 first_disk;
    le16 internal_attributes;
    le32 external_attributes;
    le32 local_offset;
};
static_assert(sizeof(zip_central_entry) == 42);

// The end record with its magic, up to its comment's length, which is not
// needed (an archive cut just before it still gives its directory).
struct zip_end_record {
    le32 magic;
    le16 disk;
    le16 directory_disk;
    le16 entries_on_disk;
    le16 entries;
    le32 directory_size;
    le32 directory_offset;
};
static_assert(sizeof(zip_end_record) == 20);

enum class overwrite_policy { ASK, NEVER, ALWAYS };

// One member as the rest of the program sees it. The numbers come from the local header, with CRC,
// sizes and modes replaced from the central entry where that applies; the name is filled in later
// by read_member_name.
struct zip_member {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    // The default has no file type bits, so S_ISLNK is false unless a Unix central entry supplies
    // a mode. Members of a front-to-back walk are therefore not extracted as links.
    mode_t file_mode = DEFAULT_FILE_MODE;
    mode_t directory_mode = DEFAULT_DIRECTORY_MODE;
    std::string name;
};

struct unzip_run {
    name_pattern_list include;
    name_pattern_list exclude;
    int verbosity = 0;
    // 0 prints everything, 1 drops the "Archive:" and progress lines, and 2 or more also drops the
    // listing's header and footer. Both -q and -p add one.
    int quietness = 0;
    bool listing = false;
    bool junk_paths = false;
    overwrite_policy policy = overwrite_policy::ASK;
    // Tells an explicit -n or -o from the default, which open_archive may change when the archive
    // is standard input.
    bool policy_given = false;
    bool to_stdout = false;
    const char* directory = nullptr;
    const char* archive_name = nullptr;
    unique_fd archive;
    // Set once by open_archive. It selects the kind of walk and decides whether an engine may read
    // the archive directly.
    bool seekable = false;
    std::uint32_t members = 0;
    std::uint64_t total_uncompressed = 0;
    std::uint64_t total_compressed = 0;
    // The deferred-link queue of the extraction.
    std::unique_ptr<archive_reader> links = archive_reader_new();
    // Remembers a problem that did not stop the run, so that the remaining members are still
    // handled and the exit status reports it.
    bool failed = false;
};

// ---- Reading the archive. -------------------------------------------------

// A record of the archive at its position, read whole.
template <typename Record>
Record read_record(const unzip_run& run) {
    Record record;
    read_exact_or_die(run.archive.get(), &record, sizeof record);
    return record;
}

std::uint32_t read_magic(const unzip_run& run) {
    return read_record<le32>(run);
}

void seek_to(const unzip_run& run, std::uint64_t position) {
    lseek_or_die(run.archive.get(), static_cast<off_t>(position), SEEK_SET);
}

void skip_zip_bytes(const unzip_run& run, std::uint64_t count) {
    // Seeking beyond the end of a file succeeds, so a truncated archive shows up at the next read
    // rather than here. On a pipe lseek fails and the bytes are read and discarded instead.
    if (count == 0 || lseek(run.archive.get(), static_cast<off_t>(count), SEEK_CUR) != -1)
        return;
    copy_fd_exact_or_die(run.archive.get(), -1, static_cast<std::int64_t>(count));
}

zip_member read_local_header(const unzip_run& run) {
    const auto header = read_record<zip_local_header>(run);
    zip_member member;
    member.flags = header.flags;
    member.method = header.method;
    member.time = header.time;
    member.date = header.date;
    member.crc32 = header.crc32;
    member.compressed_size = header.compressed_size;
    member.uncompressed_size = header.uncompressed_size;
    member.name_length = header.name_length;
    member.extra_length = header.extra_length;
    return member;
}

// The central directory's offset from the last end record in the archive's
// last 64 KiB whose directory lies before it; none when there is no such
// record or the archive cannot seek.
std::optional<std::uint64_t> find_central_directory(const unzip_run& run) {
    const int fd = run.archive.get();
    const off_t end = lseek(fd, 0, SEEK_END);
    // An empty file has nothing to scan; its position is still 0 for the front-to-back walk.
    if (end <= 0)
        return std::nullopt;
    // For an archive of 70000 bytes this gives length 65536 and start 4464, so index i in the tail
    // is file offset 4464 + i. A smaller archive is taken whole, with start 0.
    const std::uint64_t length = std::min<std::uint64_t>(END_RECORD_SCAN, end);
    const std::uint64_t start = static_cast<std::uint64_t>(end) - length;
    std::string tail(length, '\0');
    lseek_or_die(fd, static_cast<off_t>(start), SEEK_SET);
    read_exact_or_die(fd, tail.data(), tail.size());
    std::optional<std::uint64_t> found;
    const byte_reader bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
    // Tries every byte offset, because a comment of unknown length may follow the record. The loop
    // ends when fewer than 20 bytes remain.
    for (std::size_t i = 0;; ++i) {
        const auto record = bytes.at(i).record<zip_end_record>();
        if (!record)
            break;
        if (record->magic != END_RECORD_MAGIC)
            continue;
        const std::uint32_t directory = record->directory_offset;
        // The magic may also occur by chance in data or in a comment, so the directory must begin
        // before the record itself. Later matches overwrite earlier ones, leaving the last
        // plausible record.
        if (directory < start + i)
            found = directory;
    }
    // When nothing was found the caller reads from the first local header, which needs the
    // position back at the start.
    lseek_or_die(fd, 0, SEEK_SET);
    return found;
}

// The next member of the central directory with its local header read;
// none at the end record.
std::optional<zip_member> next_central_member(unzip_run& run, std::uint64_t& next_entry) {
    // Handling the previous member left the archive somewhere in the member data, so the walk
    // returns to the directory by its own offset.
    seek_to(run, next_entry);
    const std::uint32_t magic = read_magic(run);
    if (magic == END_RECORD_MAGIC)
        return std::nullopt;
    if (magic != CENTRAL_ENTRY_MAGIC)
        fatal_error("invalid zip magic %08X", magic);
    const auto entry = read_record<zip_central_entry>(run);
    // Steps over the entry using the central record's lengths. For a name of 8 bytes with no extra
    // field or comment that is 4 + 42 + 8 = 54 bytes.
    next_entry += sizeof(le32) + sizeof entry + entry.local.name_length + entry.local.extra_length +
                  entry.comment_length;

    // The local header is read as well because its name and extra lengths may differ from the
    // central ones, and they determine where the data starts.
    seek_to(run, static_cast<std::uint64_t>(entry.local_offset) + sizeof(le32));
    zip_member member = read_local_header(run);
    // With this flag the writer did not know CRC and sizes when it wrote the local header; they
    // follow the data, and the central entry has them too.
    if (member.flags & FLAG_DATA_DESCRIPTOR) {
        member.crc32 = entry.local.crc32;
        member.compressed_size = entry.local.compressed_size;
        member.uncompressed_size = entry.local.uncompressed_size;
    }
    if (entry.made_by_host == HOST_UNIX) {
        // The upper half holds the Unix st_mode: 0x81A40000 >> 16 is 0100644, a regular file with
        // mode 644. Type bits are kept here for the link test and masked off when something is
        // created.
        member.file_mode = member.directory_mode = entry.external_attributes >> UNIX_MODE_SHIFT;
    }
    return member;
}

// The next local header of an archive read front to back; none at the
// central directory.
std::optional<zip_member> next_streamed_member(unzip_run& run) {
    for (;;) {
        const std::uint32_t magic = read_magic(run);
        switch (magic) {
        case CENTRAL_ENTRY_MAGIC:
        case END_RECORD_MAGIC: return std::nullopt;
        // Here continue restarts the outer loop to read the next magic, whereas the break below
        // leaves only the switch.
        case DATA_DESCRIPTOR_MAGIC: skip_zip_bytes(run, DATA_DESCRIPTOR_SIZE); continue;
        case LOCAL_HEADER_MAGIC: break;
        default: fatal_error("invalid zip magic %08X", magic);
        }
        zip_member member = read_local_header(run);
        // The sizes would come after the data, so a front-to-back reader could not tell where that
        // data ends.
        if (member.flags & FLAG_DATA_DESCRIPTOR)
            fatal_error("zip flag %s is not supported", "8 (streaming)");
        return member;
    }
}

// Expects the archive right behind the local header and leaves it at the first byte of member
// data. It has to run before anything skips or unpacks that data.
void read_member_name(unzip_run& run, zip_member& member) {
    if (member.flags & FLAG_ENCRYPTED)
        fatal_error("zip flag %s is not supported", "1 (encryption)");
    if (member.name_length > NAME_MAX_LENGTH)
        fatal_error_text("bad archive");
    std::string name(member.name_length, '\0');
    read_exact_or_die(run.archive.get(), name.data(), name.size());
    skip_zip_bytes(run, member.extra_length);
    // The cleaned name is what patterns are matched against, what listings show and what paths are
    // built from.
    member.name = strip_unsafe_prefix(name);
}

// ---- Listing. -------------------------------------------------------------

unsigned ratio_percent(std::uint64_t uncompressed, std::uint64_t compressed) {
    // Avoids a division by zero and an unsigned wrap when a member grew. Otherwise the result is
    // the share saved, rounded down: 1000 bytes packed into 250 give 75.
    if (uncompressed == 0 || compressed > uncompressed)
        return 0;
    return static_cast<unsigned>((uncompressed - compressed) * 100 / uncompressed);
}

std::string date_text(const zip_member& member) {
    constexpr unsigned FIRST_YEAR = 1980;
    // The date packs years since 1980, month and day into 7, 4 and 5 bits: 0x5A21 is year 45,
    // month 1, day 1, printed as 01-01-2025. A time of 0x6B60 gives 13:27; its low five bits, the
    // seconds, are not shown.
    return format_alloc_or_die("%02u-%02u-%04u %02u:%02u", (member.date >> 5) & 0xF,
                               member.date & 0x1F, FIRST_YEAR + (member.date >> 9),
                               member.time >> 11, (member.time >> 5) & 0x3F);
}

// All three forms are at least six characters wide, which keeps the verbose columns aligned. Bits
// 1 and 2 of the flags choose the deflate letter, so flags of 2 give index 1 and "Defl:X".
std::string method_text(const zip_member& member) {
    if (member.method == METHOD_STORED)
        return "Stored";
    if (member.method == METHOD_DEFLATED)
        return std::string("Defl:") +
               "NXFS"[(member.flags >> DEFLATE_LEVEL_SHIFT) & DEFLATE_LEVEL_MASK];
    return format_alloc_or_die("%6u", member.method);
}

void print_listing_header(const unzip_run& run) {
    if (run.verbosity > 0)
        std::printf(" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
                    "--------  ------  ------- ---- ---------- ----- --------  ----\n");
    else
        std::printf("  Length      Date    Time    Name\n"
                    "---------  ---------- -----   ----\n");
}

void print_listing_line(const unzip_run& run, const zip_member& member) {
    const std::string name = printable_copy_unicode(nullptr, member.name);
    if (run.verbosity > 0)
        std::printf("%8u  %s%9u%4u%% %s %08x  %s\n", member.uncompressed_size,
                    method_text(member).c_str(), member.compressed_size,
                    ratio_percent(member.uncompressed_size, member.compressed_size),
                    date_text(member).c_str(), member.crc32, name.c_str());
    else
        std::printf("%9u  %s   %s\n", member.uncompressed_size, date_text(member).c_str(),
                    name.c_str());
}

void print_listing_footer(const unzip_run& run) {
    const auto total = static_cast<unsigned long long>(run.total_uncompressed);
    if (run.verbosity > 0)
        std::printf("--------          ------- ----%28s----\n%8llu%17llu%4u%%%28s%u files\n", "",
                    total, static_cast<unsigned long long>(run.total_compressed),
                    ratio_percent(run.total_uncompressed, run.total_compressed), "", run.members);
    else
        std::printf(" --------%21s-------\n%9llu%21s%u files\n", "", total, "", run.members);
}

// ---- Decompressing. -------------------------------------------------------

// Feeds exactly size bytes of the archive into a pipe from a child, so that
// an engine that reads ahead stops at the member's end; the child goes on
// consuming after the engine stops reading, so the archive's position ends
// up past the member.
struct member_feeder {
    unique_fd output;
    pid_t child = -1;
};

member_feeder start_member_feeder(int archive, std::uint64_t size) {
    pipe_ends pipe = pipe_or_die();
    // Pending output is written before the fork, so the child does not begin with a copy of it.
    std::fflush(nullptr);
    const pid_t child = fork_or_die();
    if (child == 0) {
        // With the parent's end as the sole reader, a write fails once the engine's side is
        // closed, instead of blocking on a full pipe.
        pipe.read.reset();
        // The child must outlive the reader: a failed write then returns an error rather than
        // killing the process before the member is consumed.
        std::signal(SIGPIPE, SIG_IGN);
        char buffer[COPY_CHUNK];
        bool writing = true;
        while (size > 0) {
            const ssize_t got =
                read_retry(archive, buffer, std::min<std::uint64_t>(size, sizeof buffer));
            // End of archive with bytes still owed. The exit status is how the parent learns of
            // it.
            if (got <= 0)
                _exit(EXIT_FAILURE);
            size -= static_cast<std::uint64_t>(got);
            // After a failed write the loop goes on reading without writing. Parent and child
            // share one file offset, so this is what moves the parent's archive past the member.
            if (writing && write_all(pipe.write.get(), buffer, got) != got)
                writing = false;
        }
        _exit(EXIT_SUCCESS);
    }
    // Were the parent to keep this end open, the engine would not see end of file after the child
    // exits.
    pipe.write.reset();
    return {std::move(pipe.read), child};
}

// Runs the engine on the member's compressed data; the bytes it delivered,
// negative when it failed.
template <typename Engine>
std::int64_t run_member_engine(unzip_run& run, unpack_stream_state& state, Engine engine,
                               std::uint64_t size, bool bounds_itself) {
    // Reading directly saves a process, but the engine may read beyond the member. That is
    // acceptable only where the caller can seek back, hence the test for seekable.
    if (bounds_itself && run.seekable) {
        state.src_fd = run.archive.get();
        return engine(state);
    }
    member_feeder feeder = start_member_feeder(run.archive.get(), size);
    state.src_fd = feeder.output.get();
    const std::int64_t produced = engine(state);
    // Closed before waiting: a child blocked on a full pipe would otherwise not finish, and the
    // wait would hang.
    feeder.output.reset();
    if (wait_exit_code(feeder.child) != 0)
        fatal_error_text("short read");
    return produced;
}

// Copies the stored data; the bytes copied.
std::int64_t copy_stored(unzip_run& run, int output, std::uint64_t size) {
    copy_fd_exact_or_die(run.archive.get(), output, static_cast<std::int64_t>(size));
    return static_cast<std::int64_t>(size);
}

void unpack_member_data(unzip_run& run, const zip_member& member, int output) {
    const std::uint64_t size = member.compressed_size;
    off_t data_start = -1;
    // Remembers where the data begins, so the position afterwards depends on the recorded size and
    // not on how far an engine read.
    if (run.seekable)
        data_start = lseek(run.archive.get(), 0, SEEK_CUR);
    unpack_stream_state state;
    unpack_stream_state_clear(state);
    state.dst_fd = output;
    state.bytes_in = size;
    std::int64_t produced = 0;
    switch (member.method) {
    case METHOD_STORED: produced = copy_stored(run, output, size); break;
    case METHOD_DEFLATED:
        produced = run_member_engine(run, state, inflate_raw_stream, size, true);
        if (produced < 0)
            fatal_error_text("inflate error");
        // The engine leaves the running CRC uninverted, so it is complemented before the
        // comparison. This check covers deflated members only.
        if (~state.crc32 != member.crc32)
            fatal_error_text("crc error");
        break;
    case METHOD_BZIP2:
        produced = run_member_engine(run, state, unpack_bzip2_stream, size, false);
        break;
    case METHOD_LZMA:
        // A lambda, because this engine also needs the member's uncompressed size;
        // run_member_engine is a template so that it can take a callable with a capture.
        produced = run_member_engine(
            run, state,
            [&member](unpack_stream_state& lzma) {
                return unpack_zip_lzma_member(lzma, member.uncompressed_size);
            },
            size, false);
        break;
    case METHOD_XZ: produced = run_member_engine(run, state, unpack_xz_stream, size, false); break;
    default: fatal_error("unsupported method %u", member.method);
    }
    if (produced < 0)
        fatal_error_text("inflate error");
    // On a pipe there is no start position, and the copy or the feeder has already consumed
    // exactly size bytes.
    if (data_start >= 0)
        lseek_or_die(run.archive.get(), data_start + static_cast<off_t>(size), SEEK_SET);
    // Checked for every method, including stored ones, where produced is the compressed size. The
    // output stays in place and the walk continues.
    if (static_cast<std::uint64_t>(produced) != member.uncompressed_size) {
        report_error_text("bad length");
        run.failed = true;
    }
}

// ---- Extracting. ----------------------------------------------------------

enum class existing { NONE, DIRECTORY, REGULAR, OTHER };

// With follow set, a symbolic link to a directory counts as a directory; without it the link
// itself is examined and reported as OTHER. Errors other than a missing path end the program.
existing look_at(const std::string& path, bool follow) {
    struct stat status;
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        if (errno == ENOENT)
            return existing::NONE;
        fatal_errno("can't stat '%s'", path.c_str());
    }
    if (S_ISDIR(status.st_mode))
        return existing::DIRECTORY;
    return S_ISREG(status.st_mode) ? existing::REGULAR : existing::OTHER;
}

void make_parents(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // A bare name needs no parent, and for "/x" the parent is the root. "a/b/c" leads to "a/b"
    // being made.
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string parent = path.substr(0, slash);
    make_directory_tree(parent.c_str(), -1, MAKE_DIRECTORY_PARENTS);
}

void extract_directory(unzip_run& run, const zip_member& member, const std::string& path) {
    const existing found = look_at(path, true);
    if (found == existing::DIRECTORY)
        return;
    if (found != existing::NONE)
        fatal_error("'%s' exists but is not a %s", path.c_str(), "directory");
    if (run.quietness == 0)
        std::printf("   creating: %s\n", printable_copy_unicode(nullptr, path).c_str());
    make_directory_tree(path.c_str(), static_cast<int>(member.directory_mode & PERMISSION_BITS),
                        MAKE_DIRECTORY_PARENTS | MAKE_DIRECTORY_MODE_FAILURE_OK);
}

std::string ask_line(const char* prompt_format, const std::string& name) {
    // The prompt is used as a printf format, so callers must pass a literal; a prompt without %s
    // ignores the name.
    std::printf(prompt_format, name.c_str());
    std::fflush(stdout);
    auto line = read_line_from_fd(STDIN_FILENO);
    if (!line)
        fatal_error_text("can't read standard input");
    return std::move(*line);
}

// Whether the member goes to path, after asking when a file is there;
// path may become another name.
bool may_write(unzip_run& run, std::string& path) {
    for (;;) {
        const existing found = look_at(path, false);
        if (found == existing::NONE)
            return true;
        // Comes before the type test, so with -n an existing directory or link in the way is
        // skipped, whereas the other policies stop with an error.
        if (run.policy == overwrite_policy::NEVER)
            return false;
        if (found != existing::REGULAR)
            fatal_error("'%s' exists but is not a %s", path.c_str(), "regular file");
        if (run.policy == overwrite_policy::ALWAYS)
            return true;
        const std::string answer =
            ask_line("replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", path);
        switch (answer.empty() ? '\0' : answer[0]) {
        case 'y': return true;
        case 'n': return false;
        // The capital letters change the policy for the rest of the run, so later members are
        // decided without a question.
        case 'A': run.policy = overwrite_policy::ALWAYS; return true;
        case 'N': run.policy = overwrite_policy::NEVER; return false;
        // The new name goes through the whole loop again and may lead to another question if it
        // exists too.
        case 'r': path = ask_line("new name: ", ""); continue;
        default:
            std::printf("error: invalid response [%c]\n", answer.empty() ? '\n' : answer[0]);
            continue;
        }
    }
}

// The link's target is the member's data, hence the demand for a stored member and the length
// limit before allocation.
void extract_link(unzip_run& run, const zip_member& member, const std::string& path) {
    if (member.uncompressed_size > SYMLINK_MAX_LENGTH)
        fatal_error_text("bad archive");
    if (member.method != METHOD_STORED)
        fatal_error_text("compressed symlink is not supported");
    std::string target(member.uncompressed_size, '\0');
    read_exact_or_die(run.archive.get(), target.data(), target.size());
    // The subtraction is unsigned, so min() keeps it from wrapping: sizes of 10 compressed and 12
    // uncompressed skip 0 bytes.
    skip_zip_bytes(run, member.compressed_size -
                            std::min(member.compressed_size, member.uncompressed_size));
    if (look_at(path, false) == existing::REGULAR)
        unlink_or_die(path.c_str());
    // The link may be left in run.links instead of being made now; unzip_entry completes the queue
    // after the walk.
    make_or_defer_link(*run.links, target, path, false);
}

void extract_member(unzip_run& run, const zip_member& member) {
    std::string path = run.junk_paths ? base_name_of(member.name.c_str()) : member.name;
    // Junking paths turns "a/b.txt" into "b.txt", but a directory member has nothing left to
    // create and is dropped through the empty path.
    if (run.junk_paths && member.name.ends_with('/'))
        path.clear();
    if (path.empty()) {
        skip_zip_bytes(run, member.compressed_size);
        return;
    }
    if (path.ends_with('/')) {
        extract_directory(run, member, path);
        skip_zip_bytes(run, member.compressed_size);
        return;
    }
    // Asked before parents are made, so a declined member leaves no new directories. The path may
    // come back changed.
    if (!may_write(run, path)) {
        skip_zip_bytes(run, member.compressed_size);
        return;
    }
    make_parents(path);
    if (run.quietness == 0)
        std::printf("  inflating: %s\n", printable_copy_unicode(nullptr, path).c_str());
    if (S_ISLNK(member.file_mode)) {
        extract_link(run, member, path);
        return;
    }
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, even one that
    // appeared after may_write looked.
    unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY,
                        member.file_mode & PERMISSION_BITS));
    if (!file)
        fatal_errno("can't open '%s'", path.c_str());
    unpack_member_data(run, member, file.get());
    // Some file systems report a failed write only at close, so the result is checked here and not
    // left to the destructor.
    if (!file.close())
        fatal_errno("can't write '%s'", path.c_str());
}

// ---- The walk. ------------------------------------------------------------

bool is_selected(const unzip_run& run, const std::string& name) {
    // Exclusion wins over inclusion, and an empty include list selects everything else.
    if (!run.exclude.empty() && run.exclude.find_whole(name) != name_pattern_list::NONE)
        return false;
    return run.include.empty() || run.include.find_whole(name) != name_pattern_list::NONE;
}

void process_member(unzip_run& run, zip_member& member) {
    read_member_name(run, member);
    ++run.members;
    if (!is_selected(run, member.name)) {
        skip_zip_bytes(run, member.compressed_size);
        return;
    }
    if (run.listing) {
        print_listing_line(run, member);
        run.total_uncompressed += member.uncompressed_size;
        run.total_compressed += member.compressed_size;
        skip_zip_bytes(run, member.compressed_size);
        return;
    }
    if (run.to_stdout) {
        // Member data is written straight to the descriptor, so buffered text must go out first to
        // keep the order.
        if (std::fflush(stdout) != 0)
            fatal_errno_text("write error");
        unpack_member_data(run, member, STDOUT_FILENO);
        return;
    }
    extract_member(run, member);
}

void walk_members(unzip_run& run) {
    const auto directory = run.seekable ? find_central_directory(run) : std::nullopt;
    if (directory) {
        std::uint64_t next_entry = *directory;
        while (auto member = next_central_member(run, next_entry))
            process_member(run, *member);
        return;
    }
    while (auto member = next_streamed_member(run))
        process_member(run, *member);
}

void open_archive(unzip_run& run) {
    const char* name = run.archive_name;
    if (std::strcmp(name, "-") == 0) {
        // A duplicate lets run.archive own and close its descriptor without closing standard input
        // itself.
        run.archive.reset(dup(STDIN_FILENO));
        if (!run.archive)
            fatal_errno_text("dup");
        if (!run.policy_given)
            run.policy = overwrite_policy::NEVER;
    } else {
        for (const char* suffix : {"", ".zip", ".ZIP"}) {
            const std::string path = std::string(name) + suffix;
            run.archive.reset(open(path.c_str(), O_RDONLY));
            if (run.archive)
                break;
        }
        if (!run.archive)
            fatal_errno("can't open %s[.zip]", name);
    }
    run.seekable = lseek(run.archive.get(), 0, SEEK_CUR) != -1;
}

void parse_unzip_options(unzip_run& run, int argc, char** argv) {
    bool excluding = false;
    // Zero makes glibc's getopt start afresh, including its reading of the leading '-' in the
    // option string.
    optind = 0;
    int option;
    while ((option = getopt(argc, argv, "-d:lnopqxjv")) != -1) {
        switch (option) {
        // The leading '-' returns plain arguments as option 1 in their original order, which lets
        // -x affect just the names after it. The first one is the archive even when it follows -x.
        case 1:
            if (!run.archive_name)
                run.archive_name = optarg;
            else
                (excluding ? run.exclude : run.include).add(optarg);
            break;
        case 'd': run.directory = optarg; break;
        case 'l': run.listing = true; break;
        case 'v':
            ++run.verbosity;
            run.listing = true;
            break;
        case 'n':
            run.policy = overwrite_policy::NEVER;
            run.policy_given = true;
            break;
        case 'o':
            run.policy = overwrite_policy::ALWAYS;
            run.policy_given = true;
            break;
        case 'p':
            run.to_stdout = true;
            ++run.quietness;
            break;
        case 'q': ++run.quietness; break;
        case 'x': excluding = true; break;
        case 'j': run.junk_paths = true; break;
        default: show_usage_and_exit();
        }
    }
    if (!run.archive_name)
        show_usage_and_exit();
}

} // namespace

int unzip_entry(int argc, char** argv) {
    unzip_run run;
    parse_unzip_options(run, argc, argv);
    // Opened before changing directory, so a relative archive name is resolved where the command
    // was started.
    open_archive(run);
    if (run.directory) {
        // The result is ignored because the directory may already exist; if it is unusable,
        // chdir_or_die stops the run.
        mkdir(run.directory, DEFAULT_DIRECTORY_MODE);
        chdir_or_die(run.directory);
    }
    if (run.quietness == 0)
        std::printf("Archive:  %s\n", printable_copy_unicode(nullptr, run.archive_name).c_str());
    if (run.listing && run.quietness <= 1)
        print_listing_header(run);
    walk_members(run);
    // Runs after the walk, when the queue is complete.
    if (!create_deferred_links(*run.links))
        run.failed = true;
    if (run.listing && run.quietness <= 1)
        print_listing_footer(run);
    return run.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
