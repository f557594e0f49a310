// tail: print the end of files, or everything from a given line or byte,
// and optionally follow them as they grow or are replaced.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

// Prints the last part of its inputs, or skips ahead and prints the rest, then may poll them for
// growth. Options become one tail_state, the operands become its file list, and print_file picks a
// way for each file: skip from the front, search backwards from the end, or hold the end of a
// stream in memory. On success the descriptor is left where printing stopped, and follow reads on
// from there. Output goes both through stdio and straight to the descriptor, so stdio is flushed
// before a direct copy. The file list must not grow once printing starts, because last_shown
// points into it.
KORVANE_COMMAND("tail", tail_entry, usr_bin, drop,
                "[OPTIONS] [FILE]...\n"
                "\n"
                "Print last 10 lines of FILEs (or stdin) to stdout.\n"
                "With more than one FILE, precede each with a filename header.\n"
                "\n"
                "\t-f\t\tPrint data as file grows\n"
                "\t-F\t\tSame as -f, but keep retrying\n"
                "\t-s SECONDS\tWait SECONDS between reads with -f\n"
                "\t-n N[bkm]\tPrint last N lines\n"
                "\t-n +N[bkm]\tStart on Nth line and print the rest\n"
                "\t-c [+]N[bkm]\tPrint last N bytes\n"
                "\t-q\t\tNever print headers\n"
                "\t-v\t\tAlways print headers");

namespace {

// The value options c, n and s stand here in the same order as the pointers tail_entry hands to
// parse_options; reordering one side means reordering the other.
constexpr const char* TAIL_OPTIONS = "^fc:n:qs:+vF\0Ff";

enum : unsigned {
    OPT_FOLLOW = option_bit(TAIL_OPTIONS, 'f'),
    OPT_BYTES = option_bit(TAIL_OPTIONS, 'c'),
    OPT_LINES = option_bit(TAIL_OPTIONS, 'n'),
    OPT_QUIET = option_bit(TAIL_OPTIONS, 'q'),
    OPT_SLEEP = option_bit(TAIL_OPTIONS, 's'),
    OPT_VERBOSE = option_bit(TAIL_OPTIONS, 'v'),
    OPT_RETRY = option_bit(TAIL_OPTIONS, 'F'),
};

constexpr std::uint32_t DEFAULT_COUNT = 10;
constexpr std::size_t READ_BLOCK = 64 * 1024;
constexpr std::size_t FOLLOW_BLOCK = 4096;
constexpr const char FIRST_HEADER[] = "==> %s <==\n";
constexpr const char LATER_HEADER[] = "\n==> %s <==\n";

// The name serves for headers and, under -F, for finding the file again. How much has been shown
// is recorded nowhere but in the descriptor's own offset.
struct tail_file {
    const char* name;
    int fd; // -1: not open (only under -F)
};

struct tail_state {
    std::uint32_t count = DEFAULT_COUNT;
    // Changes the meaning of count: the number of the first line or byte to print instead of how
    // many to print from the end.
    bool from_start = false;
    bool bytes = false;
    bool headers = false;
    // Turns to failure on a problem that does not stop the run, so the remaining files are still
    // printed and the exit code tells of it.
    int status = EXIT_SUCCESS;
    std::vector<tail_file> files;
    const tail_file* last_shown = nullptr;
};

// A short fwrite means stdout has failed, and checking at once ends the program instead of letting
// it read on for nothing.
void put_bytes(const char* data, std::size_t length) {
    if (std::fwrite(data, 1, length, stdout) != length)
        check_stdout_error_or_die();
}

void print_header(tail_state& state, const tail_file& file, const char* format) {
    if (std::printf(format, file.name) < 0)
        check_stdout_error_or_die();
    state.last_shown = &file;
}

void note_read_error(tail_state& state) {
    report_errno_text("read error");
    state.status = EXIT_FAILURE;
}

// The offset from which the last count lines of the file's first size bytes
// begin, found by reading backwards from the end; -1 after a read error.
off_t start_of_last_lines(int fd, off_t size, std::uint32_t count) {
    static char block[READ_BLOCK];
    if (count == 0)
        return size;
    std::uint64_t found = 0;
    off_t end = size;
    bool last_byte = true;
    while (end > 0) {
        const off_t start = end > off_t{READ_BLOCK} ? end - off_t{READ_BLOCK} : 0;
        const std::size_t length = static_cast<std::size_t>(end - start);
        // A block that comes back shorter than asked is treated as an error too, since the offsets
        // worked out from it would be wrong.
        if (lseek(fd, start, SEEK_SET) < 0 ||
            read_all(fd, block, length) != static_cast<ssize_t>(length))
            return -1;
        for (std::size_t i = length; i-- > 0;) {
            // The newline that ends the file ends the last line; it starts none.
            if (block[i] == '\n' && !(last_byte && i == length - 1) && ++found == count)
                return start + static_cast<off_t>(i) + 1;
        }
        // The exception for a closing newline holds for the block at the very end; in earlier
        // blocks a newline in the last position separates two lines and must count.
        last_byte = false;
        end = start;
    }
    // The file has no more than count lines, so all of it is wanted.
    return 0;
}

// Copies from the descriptor's offset to its end; false after an error.
bool copy_rest(int fd) {
    // The copy bypasses stdio, so a header still sitting in the buffer would otherwise come out
    // after the data it introduces.
    std::fflush(stdout);
    return copy_fd_data(fd, STDOUT_FILENO, 0) >= 0;
}

// The byte case computes its start directly: 100 bytes with a count of 30 start at 70, and a count
// of 100 or more starts at 0. It copies exactly up to the measured size, while the line case runs
// to the current end and so takes in what was appended meanwhile. Either way a later follow
// resumes right after the copied data.
bool print_end_of_seekable(tail_state& state, int fd, off_t size) {
    if (state.bytes) {
        const off_t start = size > off_t{state.count} ? size - off_t{state.count} : 0;
        // Nothing is to be printed, and print_file has already left the offset at the end, where
        // following should begin.
        if (state.count == 0)
            return true;
        std::fflush(stdout);
        return lseek(fd, start, SEEK_SET) >= 0 &&
               copy_fd_data(fd, STDOUT_FILENO, size - start) >= 0;
    }
    const off_t start = start_of_last_lines(fd, size, state.count);
    if (start < 0) {
        note_read_error(state);
        return false;
    }
    if (lseek(fd, start, SEEK_SET) < 0)
        return false;
    return copy_rest(fd);
}

// Everything after the first count - 1 lines or bytes.
void print_from_start(tail_state& state, int fd) {
    static char block[READ_BLOCK];
    std::uint64_t skip = state.count > 0 ? state.count - 1 : 0;
    for (;;) {
        const ssize_t got = read_all(fd, block, sizeof block);
        if (got < 0)
            return note_read_error(state);
        if (got == 0)
            return;
        std::size_t at = 0;
        while (skip > 0 && at < static_cast<std::size_t>(got)) {
            if (state.bytes) {
                const std::uint64_t take = std::min<std::uint64_t>(skip, got - at);
                at += take;
                skip -= take;
            } else if (block[at++] == '\n')
                --skip;
        }
        put_bytes(block + at, got - at);
    }
}

// The last count lines or bytes of an input that cannot seek. What is held
// is trimmed only when what can go is at least as long as what stays, so the
// work stays linear in the input.
void print_end_of_stream(tail_state& state, int fd) {
    static char block[READ_BLOCK];
    std::string held;
    std::vector<std::size_t> line_ends;
    for (;;) {
        const ssize_t got = read_all(fd, block, sizeof block);
        if (got < 0) {
            note_read_error(state);
            break;
        }
        if (got == 0)
            break;
        // Newline positions are kept relative to held, so the length before the append is the base
        // for this block.
        const std::size_t base = held.size();
        held.append(block, got);
        if (!state.bytes)
            for (ssize_t i = 0; i < got; ++i)
                if (block[i] == '\n')
                    line_ends.push_back(base + i);
        std::size_t drop = 0;
        if (state.bytes)
            drop = held.size() > state.count ? held.size() - state.count : 0;
        else if (line_ends.size() > state.count)
            drop =
                state.count == 0 ? held.size() : line_ends[line_ends.size() - state.count - 1] + 1;
        if (drop == 0 || drop < held.size() - drop)
            continue;
        held.erase(0, drop);
        std::size_t gone = 0;
        while (gone < line_ends.size() && line_ends[gone] < drop)
            ++gone;
        line_ends.erase(line_ends.begin(), line_ends.begin() + gone);
        // The positions that survive have to move along with the text, or later cuts would land in
        // the wrong place.
        for (std::size_t& end : line_ends)
            end -= drop;
    }
    std::size_t start = 0;
    if (state.bytes)
        start = held.size() > state.count ? held.size() - state.count : 0;
    else {
        // Text after the last newline counts as a line of its own. "a\nb\nc" has two newlines but
        // three lines, so a count of 2 uses index 0 and starts at 2.
        const std::uint64_t lines = line_ends.size() + (!held.empty() && held.back() != '\n');
        if (state.count == 0)
            start = held.size();
        else if (lines > state.count)
            start = line_ends[lines - state.count - 1] + 1;
    }
    put_bytes(held.data() + start, held.size() - start);
}

void print_file(tail_state& state, const tail_file& file) {
    if (!state.from_start) {
        // The seek doubles as a test for the kind of input: a positive size allows the backward
        // search, and a failure, as on a pipe, leads to the stream method. A size of 0 proves
        // little, since files under /proc report it and still have contents, so those are rewound
        // and read as a stream.
        const off_t size = lseek(file.fd, 0, SEEK_END);
        if (size > 0) {
            if (!print_end_of_seekable(state, file.fd, size))
                state.status = EXIT_FAILURE;
            return;
        }
        if (size == 0)
            lseek(file.fd, 0, SEEK_SET);
    }
    if (state.from_start)
        print_from_start(state, file.fd);
    else
        print_end_of_stream(state, file.fd);
}

// Under -F: reopens a file whose name now leads elsewhere or that was
// missing, reporting what happened.
void check_name(tail_file& file) {
    struct stat by_name, by_fd;
    if (file.fd >= 0 && fstat(file.fd, &by_fd) == 0 && stat(file.name, &by_name) == 0 &&
        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
        return;
    const bool was_open = file.fd >= 0;
    if (was_open)
        close(file.fd);
    file.fd = open(file.name, O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        // Reported just on the change from open to missing; later rounds find fd at -1 and stay
        // quiet.
        if (was_open)
            report_errno("%s has become inaccessible", file.name);
        return;
    }
    report_error("%s has %s; following end of new file", file.name,
                 was_open ? "been replaced" : "appeared");
}

void show_growth(tail_state& state, tail_file& file) {
    static char block[FOLLOW_BLOCK];
    struct stat record;
    // An offset beyond the size means the file was cut short: at offset 500 with a size of 120,
    // reading would give nothing, so it starts over at 0. An empty file is left alone until it has
    // contents again.
    if (fstat(file.fd, &record) == 0 && S_ISREG(record.st_mode) && record.st_size > 0 &&
        lseek(file.fd, 0, SEEK_CUR) > record.st_size)
        lseek(file.fd, 0, SEEK_SET);
    bool first = true;
    for (;;) {
        const ssize_t got = read_retry(file.fd, block, sizeof block);
        if (got < 0) {
            note_read_error(state);
            return;
        }
        if (got == 0)
            return;
        // The header waits until there is data, so an idle file prints none, and it is left out
        // when the previous output came from the same file.
        if (first && state.headers && state.last_shown != &file)
            print_header(state, file, LATER_HEADER);
        first = false;
        put_bytes(block, got);
    }
}

// Flushes before it sleeps, so what was printed in one round is visible during the wait. The loop
// has no exit of its own; it ends by a fatal stdout error or a signal.
[[noreturn]] void follow(tail_state& state, unsigned interval, bool by_name) {
    for (;;) {
        std::fflush(stdout);
        check_stdout_error_or_die();
        sleep(interval);
        for (tail_file& file : state.files) {
            if (by_name)
                check_name(file);
            if (file.fd >= 0)
                show_growth(state, file);
        }
    }
}

// A leading "-" is skipped and a leading "+" counts from the start.
std::uint32_t tail_parse_count(const char* text, bool& from_start) {
    from_start = *text == '+';
    if (*text == '-' || *text == '+')
        ++text;
    return text_to_u32_or_die(text, 0, UINT32_MAX, block_kilo_mega_suffixes);
}

// An old-style first argument "+N" or "-N" is the count.
void rewrite_old_style_count(int argc, char** argv, std::string& storage) {
    if (argc < 2 || (argv[1][0] != '-' && argv[1][0] != '+') || argv[1][1] < '0' ||
        argv[1][1] > '9')
        return;
    storage = std::string("-n") + argv[1];
    argv[1] = storage.data();
}

void open_files(tail_state& state, int argc, char** argv, bool& follow_wanted, bool retry) {
    if (optind == argc) {
        struct stat record;
        // A pipe on standard input cannot grow again after its end, so following is switched off.
        if (fstat(STDIN_FILENO, &record) == 0 && S_ISFIFO(record.st_mode))
            follow_wanted = false;
        state.files.push_back({STANDARD_INPUT_LABEL, STDIN_FILENO});
        return;
    }
    for (int i = optind; i < argc; ++i) {
        const int fd = open_input_path_or_warn(argv[i]);
        if (fd < 0)
            state.status = EXIT_FAILURE;
        // Under -F a file that cannot be opened stays in the list with fd -1, so that check_name
        // can pick it up when it appears.
        if (fd >= 0 || retry)
            state.files.push_back({fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : argv[i], fd});
    }
    if (state.files.empty())
        fatal_error_text("no files");
}

} // namespace

int tail_entry(int argc, char** argv) {
    std::string old_style;
    rewrite_old_style_count(argc, argv, old_style);
    const char* bytes_text = nullptr;
    const char* lines_text = nullptr;
    int interval = 1;
    const unsigned options = parse_options(argv, TAIL_OPTIONS, &bytes_text, &lines_text, &interval);
    tail_state state;
    state.bytes = options & OPT_BYTES;
    if (const char* count_text = lines_text ? lines_text : bytes_text)
        state.count = tail_parse_count(count_text, state.from_start);

    bool follow_wanted = options & OPT_FOLLOW;
    const bool retry = options & OPT_RETRY;
    open_files(state, argc, argv, follow_wanted, retry);
    // Needs the finished file list. Files kept under -F without being open count as well, so two
    // names give headers even if one is missing.
    state.headers = !(options & OPT_QUIET) && ((options & OPT_VERBOSE) || state.files.size() > 1);
    const char* header = FIRST_HEADER;
    for (const tail_file& file : state.files) {
        if (file.fd < 0)
            continue;
        if (state.headers) {
            print_header(state, file, header);
            header = LATER_HEADER;
        }
        print_file(state, file);
        state.last_shown = &file;
    }
    if (follow_wanted)
        follow(state, static_cast<unsigned>(interval), retry);
    exit_after_flushing_stdout(state.status);
}
