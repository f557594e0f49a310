// dd: copy a file in blocks, converting, skipping and counting on the way.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/signals.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

// Collects the name=value operands in one dd_state, then does all copying on descriptors 0 and 1,
// onto which any named files are moved. The byte offsets are computed once every operand is read,
// and opening, truncating, skipping and seeking then run in that order before the copy loop. The
// loop converts each input block and writes it directly, or regroups it into output blocks of
// another size. Counters in the state feed the final report and those asked for by SIGUSR1, whose
// handler only sets a flag that the loops check.
KORVANE_COMMAND("dd", dd_entry, bin, drop,
                "[if=FILE] [of=FILE] [ibs=N obs=N/bs=N] [count=N] [skip=N] [seek=N]\n"
                "\t[conv=notrunc|sync|noerror|fsync|swab] [iflag=skip_bytes|fullblock]\n"
                "\t[oflag=seek_bytes|append] [status=noxfer|none]\n"
                "\n"
                "Copy a file with converting and formatting\n"
                "\n"
                "\tif=FILE\tRead from FILE instead of standard input\n"
                "\tof=FILE\tWrite to FILE instead of standard output\n"
                "\tbs=N\tRead and write N bytes at a time\n"
                "\tibs=N\tRead N bytes at a time (default 512)\n"
                "\tobs=N\tWrite N bytes at a time (default 512)\n"
                "\tcount=N\tCopy only N input blocks\n"
                "\tskip=N\tSkip N input blocks\n"
                "\tseek=N\tSkip N output blocks\n"
                "\tconv=notrunc\tDon't truncate the output file\n"
                "\tconv=sync\tPad short input blocks with zeros to ibs\n"
                "\tconv=noerror\tGo on after read errors\n"
                "\tconv=fsync\tSync the output to disk at the end\n"
                "\tconv=swab\tSwap every pair of bytes\n"
                "\tiflag=skip_bytes\tskip=N counts bytes\n"
                "\tiflag=fullblock\tRead full blocks\n"
                "\toflag=seek_bytes\tseek=N counts bytes\n"
                "\toflag=append\tOpen the output file in append mode\n"
                "\tstatus=noxfer\tSuppress the rate output\n"
                "\tstatus=none\tSuppress all output\n"
                "\n"
                "N may be suffixed by c (1), w (2), b (512), kB (1000), k (1024), MB, M, GB, G.\n"
                "SIGUSR1 prints the statistics so far.");

namespace {

enum : std::uint32_t {
    DD_NOTRUNC = 1 << 0,
    DD_SYNC = 1 << 1,
    DD_NOERROR = 1 << 2,
    DD_FSYNC = 1 << 3,
    DD_SWAB = 1 << 4,
    DD_SKIP_BYTES = 1 << 5,
    DD_FULLBLOCK = 1 << 6,
    DD_SEEK_BYTES = 1 << 7,
    DD_APPEND = 1 << 8,
    // No operand sets this; dd_entry does when the two block sizes differ, and it routes the data
    // through the second buffer.
    DD_SEPARATE_OUTPUT = 1 << 9,
    // Tells count=0, which copies nothing, from a missing count, which copies until the input
    // ends.
    DD_COUNT_GIVEN = 1 << 10,
    DD_STATUS_NONE = 1 << 11,
    DD_STATUS_NOXFER = 1 << 12,
};

constexpr std::uint64_t DEFAULT_BLOCK = 512;
// A block size is later cast to off_t to step over a bad block, so it must stay within the signed
// range.
constexpr std::uint64_t LARGEST_BLOCK = INT64_MAX;
constexpr std::uint64_t LARGEST_OFFSET = INT64_MAX;
constexpr double MICROSECONDS = 1e6;

// The flag must not be zero, since apply_words takes zero to mean that no word matched.
struct flag_word {
    const char* word;
    std::uint32_t flag;
};

constexpr std::array CONV_WORDS = {flag_word{"notrunc", DD_NOTRUNC}, flag_word{"sync", DD_SYNC},
                                   flag_word{"noerror", DD_NOERROR}, flag_word{"fsync", DD_FSYNC},
                                   flag_word{"swab", DD_SWAB}};
constexpr std::array IFLAG_WORDS = {flag_word{"skip_bytes", DD_SKIP_BYTES},
                                    flag_word{"fullblock", DD_FULLBLOCK}};
constexpr std::array OFLAG_WORDS = {flag_word{"seek_bytes", DD_SEEK_BYTES},
                                    flag_word{"append", DD_APPEND}};
constexpr std::array STATUS_WORDS = {flag_word{"none", DD_STATUS_NONE},
                                     flag_word{"noxfer", DD_STATUS_NOXFER}};

// Set by SIGUSR1; the copy prints the statistics when it sees it, also
// while a read or write waits, since the handler interrupts them.
volatile std::sig_atomic_t statistics_wanted = 0;

// Printing with stdio is not allowed inside a signal handler, so the report is left to the loops.
void want_statistics(int) {
    statistics_wanted = 1;
}

// A record counts as full only when its length equals the block size of its side; all others count
// as partial. The text and path pointers refer to argv or to literals, so nothing here owns them.
struct dd_state {
    std::uint64_t full_in = 0;
    std::uint64_t partial_in = 0;
    std::uint64_t full_out = 0;
    std::uint64_t partial_out = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t start_time = 0;
    std::uint32_t flags = 0;
    // Zero is even, so the first block passes the check in swap_byte_pairs.
    std::size_t previous_swab_length = 0;

    std::uint64_t input_block = DEFAULT_BLOCK;
    std::uint64_t output_block = DEFAULT_BLOCK;
    std::uint64_t count = 0;
    std::uint64_t skip = 0;
    std::uint64_t seek = 0;
    const char* skip_text = "0";
    const char* seek_text = "0";
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    const char* input_name = STANDARD_INPUT_LABEL;
    const char* output_name = "standard output";
};

// Splits value at commas and adds the flag of each word, so repeated operands accumulate. For
// "notrunc,sync" the comma is at 7 and the next word starts at 8. An empty word, as after the
// comma in "sync,", matches nothing and is fatal.
template <std::size_t N>
void apply_words(dd_state& state, const char* name, const char* value,
                 const std::array<flag_word, N>& words) {
    std::string list = value;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        // For the last word comma is npos, and substr cuts the huge length down to what is left.
        const std::string word = list.substr(at, comma - at);
        std::uint32_t flag = 0;
        for (const flag_word& known : words) {
            if (word == known.word)
                flag = known.flag;
        }
        if (!flag)
            fatal_error("invalid argument '%s' to '%s'", word.c_str(), name);
        state.flags |= flag;
        if (comma == std::string::npos)
            return;
        at = comma + 1;
    }
}

// The lower limit of 1 matters: a read of zero bytes returns 0, which the copy loop takes for the
// end of the input.
std::uint64_t parse_block_size(const char* value) {
    return text_to_u64_or_die(value, 1, LARGEST_BLOCK, block_count_suffixes);
}

void parse_operand(dd_state& state, const char* operand) {
    const char* equals = std::strchr(operand, '=');
    if (!equals)
        show_usage_and_exit();
    const std::string_view name(operand, static_cast<std::size_t>(equals - operand));
    const char* value = equals + 1;
    if (name == "bs") {
        // Operands apply from left to right and the later one wins: "bs=1024 obs=512" reads 1024
        // bytes and writes 512, while the reverse order uses 1024 for both.
        state.input_block = state.output_block = parse_block_size(value);
    } else if (name == "ibs") {
        state.input_block = parse_block_size(value);
    } else if (name == "obs") {
        state.output_block = parse_block_size(value);
    } else if (name == "count") {
        state.count = text_to_u64_or_die(value, 0, UINT64_MAX, block_count_suffixes);
        state.flags |= DD_COUNT_GIVEN;
    } else if (name == "skip") {
        // The full 64-bit range is accepted here because the unit is not known yet: ibs or
        // skip_bytes may still follow. block_offset checks the range afterwards.
        state.skip = text_to_u64_or_die(value, 0, UINT64_MAX, block_count_suffixes);
        state.skip_text = value;
    } else if (name == "seek") {
        state.seek = text_to_u64_or_die(value, 0, UINT64_MAX, block_count_suffixes);
        state.seek_text = value;
    } else if (name == "if") {
        state.input_path = value;
    } else if (name == "of") {
        state.output_path = value;
    } else if (name == "conv") {
        apply_words(state, "conv", value, CONV_WORDS);
    } else if (name == "iflag") {
        apply_words(state, "iflag", value, IFLAG_WORDS);
    } else if (name == "oflag") {
        apply_words(state, "oflag", value, OFLAG_WORDS);
    } else if (name == "status") {
        // One word, not a list.
        if (std::strchr(value, ','))
            fatal_error("invalid argument '%s' to '%s'", value, "status");
        apply_words(state, "status", value, STATUS_WORDS);
    } else {
        show_usage_and_exit();
    }
}

// The byte offset of count blocks; a product past the largest file offset
// is refused before anything is opened, since it would wrap to a small one.
off_t block_offset(std::uint64_t count, std::uint64_t block, const char* name,
                   const char* operand) {
    // Dividing the limit avoids the overflow that a multiplication would cause. With 1024-byte
    // blocks the limit is 9007199254740991; one more would give 2^63, which off_t cannot hold. A
    // count of 3 with 512-byte blocks passes and gives 1536.
    if (block != 0 && count > LARGEST_OFFSET / block)
        fatal_error("invalid argument '%s' to '%s'", operand, name);
    return static_cast<off_t>(count * block);
}

// Reports go to standard error because standard output may carry the copied data.
void print_statistics(const dd_state& state) {
    if (state.flags & DD_STATUS_NONE)
        return;
    std::fprintf(stderr, "%llu+%llu records in\n%llu+%llu records out\n",
                 static_cast<unsigned long long>(state.full_in),
                 static_cast<unsigned long long>(state.partial_in),
                 static_cast<unsigned long long>(state.full_out),
                 static_cast<unsigned long long>(state.partial_out));
    if (!(state.flags & DD_STATUS_NOXFER)) {
        const double seconds =
            static_cast<double>(monotonic_microseconds() - state.start_time) / MICROSECONDS;
        // If the clock has not advanced the rate is shown as 0, which avoids dividing by zero.
        const auto rate = static_cast<std::uint64_t>(
            seconds > 0 ? static_cast<double>(state.bytes_written) / seconds : 0);
        std::fprintf(stderr, "%llu bytes (%sB) copied, %f seconds, %sB/s\n",
                     static_cast<unsigned long long>(state.bytes_written),
                     format_size_human(state.bytes_written, 1, 0).c_str(), seconds,
                     format_size_human(rate, 1, 0).c_str());
    }
    std::fflush(stderr);
}

void print_statistics_if_wanted(const dd_state& state) {
    if (statistics_wanted) {
        // Cleared before printing, so that a signal arriving during the report asks for another
        // one and is not lost.
        statistics_wanted = 0;
        print_statistics(state);
    }
}

// read, repeated when a signal interrupted it; a wanted report is printed
// in between.
ssize_t read_reporting(const dd_state& state, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, length);
        if (got >= 0 || errno != EINTR)
            return got;
        print_statistics_if_wanted(state);
    }
}

// Up to length bytes; with fullblock, until the block is full or the input
// ends. -1 for an error before anything was read.
ssize_t read_block(const dd_state& state, char* buffer, std::size_t length) {
    std::size_t done = 0;
    // The body runs at least once, and without fullblock only once, so a pipe may deliver a short
    // block that counts as a partial record.
    do {
        const ssize_t got = read_reporting(state, buffer + done, length - done);
        // Data read before the error is handed over first; a lasting error then shows up again at
        // the next call, with nothing read.
        if (got < 0)
            return done ? static_cast<ssize_t>(done) : -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    } while ((state.flags & DD_FULLBLOCK) && done < length);
    return static_cast<ssize_t>(done);
}

// Writes one output block and counts it; false after reporting an error.
bool write_block(dd_state& state, const char* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(STDOUT_FILENO, buffer + done, length - done);
        if (written < 0 && errno == EINTR) {
            print_statistics_if_wanted(state);
            continue;
        }
        if (written <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the message.
            if (written == 0)
                errno = ENOSPC;
            // The bytes that did go out are counted for the final report, but the broken block
            // adds no record.
            state.bytes_written += done;
            report_errno("error writing '%s'", state.output_name);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    state.bytes_written += length;
    // A short write is resumed above, so this compares the whole block: with obs=512, 512 bytes
    // make a full record and 100 a partial one.
    if (length == state.output_block)
        ++state.full_out;
    else
        ++state.partial_out;
    return true;
}

void open_files(dd_state& state) {
    if (state.input_path) {
        // release gives up ownership, so the descriptor is not closed on return; the rest of the
        // program uses the fixed numbers.
        relocate_fd(open_path_or_die(state.input_path, O_RDONLY).release(), STDIN_FILENO);
        state.input_name = state.input_path;
    }
    if (!state.output_path)
        return;
    int flags = O_WRONLY | O_CREAT;
    // With a seek, O_TRUNC would destroy the output blocks that are to be skipped, so
    // truncate_at_seek cuts the file at the offset instead.
    if (!(state.flags & DD_NOTRUNC) && state.seek == 0)
        flags |= O_TRUNC;
    if (state.flags & DD_APPEND)
        flags |= O_APPEND;
    relocate_fd(open_path_or_die(state.output_path, flags).release(), STDOUT_FILENO);
    state.output_name = state.output_path;
}

// Keeps what lies before the seek offset and drops the rest. Only a file opened through of= is
// cut: its position starts at 0, so this absolute length agrees with the relative seek made later.
void truncate_at_seek(const dd_state& state, off_t seek_offset) {
    if (state.seek == 0 || (state.flags & DD_NOTRUNC) || !state.output_path)
        return;
    if (ftruncate(STDOUT_FILENO, seek_offset) == 0)
        return;
    // fstat may overwrite errno, and the message should tell why ftruncate failed.
    const int saved = errno;
    struct stat status;
    // Devices and pipes cannot be truncated, so a failure there is ignored; for a regular file or
    // a directory it is fatal.
    if (fstat(STDOUT_FILENO, &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        errno = saved;
        fatal_errno("%s", state.output_name);
    }
}

void skip_input(const dd_state& state, off_t skip_offset, char* buffer) {
    // Seeking is tried first and moves from the current position, which an inherited standard
    // input may already have advanced. Input that cannot seek, such as a pipe, is read and thrown
    // away below.
    if (state.skip == 0 || lseek(STDIN_FILENO, skip_offset, SEEK_CUR) >= 0)
        return;
    // With skip_bytes the count is in bytes, so each round reads a single one.
    const std::size_t length = (state.flags & DD_SKIP_BYTES) ? 1 : state.input_block;
    for (std::uint64_t n = 0; n < state.skip; ++n) {
        const ssize_t got = read_block(state, buffer, length);
        if (got < 0)
            fatal_errno("%s", state.input_name);
        if (got == 0)
            return;
    }
}

// An odd length leaves its last byte in place: "abcde" becomes "badce". That is accepted only for
// the last block, as the next call finds the odd length recorded and stops, because the pairs
// would no longer line up.
void swap_byte_pairs(dd_state& state, char* block, std::size_t length) {
    if (state.previous_swab_length & 1)
        fatal_error("can't swab %lu byte buffer",
                    static_cast<unsigned long>(state.previous_swab_length));
    for (std::size_t i = 0; i + 1 < length; i += 2)
        std::swap(block[i], block[i + 1]);
    state.previous_swab_length = length;
}

// The copy loop; false after a write error.
bool copy_blocks(dd_state& state, char* input, char* output) {
    std::size_t output_used = 0;
    // Partial records count towards the limit as well, so count=2 ends after two reads that
    // returned data, however short.
    while (!(state.flags & DD_COUNT_GIVEN) || state.full_in + state.partial_in < state.count) {
        print_statistics_if_wanted(state);
        ssize_t got = read_block(state, input, state.input_block);
        if (got == 0)
            break;
        if (got < 0) {
            if (!(state.flags & DD_NOERROR))
                fatal_errno("%s", state.input_name);
            report_errno("%s", state.input_name);
            // Steps one input block past the failed spot, or the next read could meet the same
            // error again. Input that cannot seek ends the run here.
            lseek_or_die(STDIN_FILENO, static_cast<off_t>(state.input_block), SEEK_CUR);
            // The bad block continues as an empty one: it counts as partial, and with conv=sync it
            // becomes a block of zeros, which keeps later data at its offset.
            got = 0;
        }
        auto length = static_cast<std::size_t>(got);
        if (state.flags & DD_SWAB)
            swap_byte_pairs(state, input, length);
        if (length == state.input_block) {
            ++state.full_in;
        } else {
            ++state.partial_in;
            // Padding follows the swap and the counting, so a last read of 100 bytes with ibs=512
            // is a partial record in, yet gets 412 zeros and goes on as 512 bytes.
            if (state.flags & DD_SYNC) {
                std::memset(input + length, 0, state.input_block - length);
                length = state.input_block;
            }
        }
        if (!(state.flags & DD_SEPARATE_OUTPUT)) {
            // An empty block, left by a read error without conv=sync, is not passed on, since
            // write_block would count it as a partial record.
            if (length > 0 && !write_block(state, input, length))
                return false;
            continue;
        }
        for (std::size_t at = 0; at < length;) {
            // Takes whatever still fits. With ibs=512 and obs=1000 the first block leaves 512
            // bytes waiting, the second adds 488 to complete a write, and its other 24 start the
            // next output block.
            const std::size_t take = std::min(length - at, state.output_block - output_used);
            std::memcpy(output + output_used, input + at, take);
            output_used += take;
            at += take;
            if (output_used == state.output_block) {
                if (!write_block(state, output, output_used))
                    return false;
                output_used = 0;
            }
        }
    }
    // The last partial block is written before the sync, or the sync would
    // leave it out.
    if (output_used > 0 && !write_block(state, output, output_used))
        return false;
    return true;
}

} // namespace

int dd_entry(int, char** argv) {
    dd_state state;
    for (char** operand = argv + 1; *operand; ++operand) {
        if (std::strcmp(*operand, "--") != 0)
            parse_operand(state, *operand);
    }
    // Runs after the operand loop because the factor depends on the final ibs and iflag, wherever
    // they stood on the command line.
    const off_t skip_offset = block_offset(
        state.skip, (state.flags & DD_SKIP_BYTES) ? 1 : state.input_block, "skip", state.skip_text);
    const off_t seek_offset =
        block_offset(state.seek, (state.flags & DD_SEEK_BYTES) ? 1 : state.output_block, "seek",
                     state.seek_text);

    using owned_buffer = std::unique_ptr<char, decltype(&std::free)>;
    const owned_buffer input(static_cast<char*>(alloc_or_die(state.input_block)), &std::free);
    owned_buffer output(nullptr, &std::free);
    // With equal sizes, blocks are written straight from the input buffer and output stays null.
    if (state.input_block != state.output_block) {
        state.flags |= DD_SEPARATE_OUTPUT;
        output.reset(static_cast<char*>(alloc_or_die(state.output_block)));
    }
    // Taken before the files are opened, so the reported time includes opening and skipping.
    state.start_time = monotonic_microseconds();
    open_files(state);
    install_interrupting_handler(SIGUSR1, want_statistics);
    truncate_at_seek(state, seek_offset);
    skip_input(state, skip_offset, input.get());
    // The offset is relative, so an inherited standard output keeps its starting position. Output
    // that cannot seek is fatal here, unlike input, which can be read past.
    if (state.seek && lseek(STDOUT_FILENO, seek_offset, SEEK_CUR) < 0)
        fatal_errno("%s", state.output_name);

    const bool copied = copy_blocks(state, input.get(), output.get());
    // After a write error the sync and the closes are left out, but the statistics are still
    // printed and the status is a failure.
    if (copied) {
        if ((state.flags & DD_FSYNC) && fsync(STDOUT_FILENO) != 0)
            fatal_errno("%s", state.output_name);
        if (close(STDIN_FILENO) != 0)
            fatal_errno("%s", state.input_name);
        // Some file systems report a delayed write error only at close, so the result decides
        // whether the copy succeeded.
        if (close(STDOUT_FILENO) != 0)
            fatal_errno("%s", state.output_name);
    }
    print_statistics(state);
    return copied ? EXIT_SUCCESS : EXIT_FAILURE;
}
