// head: print the first lines or bytes of files, or all but the last ones.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("head", head_entry, usr_bin, drop,
                "[OPTIONS] [FILE]...\n"
                "\n"
                "Print first 10 lines of FILEs (or stdin).\n"
                "With more than one FILE, precede each with a filename header.\n"
                "\n"
                "\t-n N[bkm]\tPrint first N lines\n"
                "\t-n -N[bkm]\tPrint all except N last lines\n"
                "\t-c [-]N[bkm]\tPrint first N bytes\n"
                "\t-q\t\tNever print headers\n"
                "\t-v\t\tAlways print headers");

namespace {

constexpr std::uint64_t DEFAULT_LINES = 10;
constexpr std::uint64_t LARGE_COUNT_WARNING = 268435454;
constexpr std::size_t READ_BLOCK = 64 * 1024;

struct head_settings {
    std::uint64_t count = DEFAULT_LINES;
    bool bytes = false;
    bool all_but_last = false;
};

struct head_input {
    int fd;
    const char* name;
};

// Writes data to standard output; a failure is fatal.
void put_bytes(const char* data, std::size_t length) {
    if (std::fwrite(data, 1, length, stdout) != length)
        check_stdout_error_or_die();
}

// Reads a piece; false at the end, and after reporting a read error.
bool read_piece(const head_input& input, char* buffer, std::size_t& got, bool& failed) {
    const ssize_t length = read_retry(input.fd, buffer, READ_BLOCK);
    if (length < 0) {
        report_errno_text(input.name);
        failed = true;
        return false;
    }
    got = static_cast<std::size_t>(length);
    return length > 0;
}

bool copy_first(const head_settings& settings, const head_input& input) {
    static char buffer[READ_BLOCK];
    std::uint64_t left = settings.count;
    bool failed = false;
    std::size_t got = 0;
    while (left > 0 && read_piece(input, buffer, got, failed)) {
        std::size_t take = got;
        if (settings.bytes)
            take = left < got ? static_cast<std::size_t>(left) : got;
        else {
            for (take = 0; take < got && left > 0;)
                if (buffer[take++] == '\n')
                    --left;
        }
        put_bytes(buffer, take);
        if (settings.bytes)
            left -= take;
    }
    return !failed;
}

// The end of the complete lines of the held text that are followed by at
// least keep more complete lines (0 when there are none).
std::size_t end_of_lines_before(std::uint64_t keep, const std::vector<std::size_t>& line_ends) {
    if (line_ends.size() <= keep)
        return 0;
    return line_ends[line_ends.size() - keep - 1] + 1;
}

// All but the last count bytes or lines. The held text grows with the input
// only, and is written out once what could go is at least as long as what
// must stay, so each byte moves a bounded number of times.
bool copy_all_but_last(const head_settings& settings, const head_input& input) {
    static char buffer[READ_BLOCK];
    std::string held;
    std::vector<std::size_t> line_ends;
    bool failed = false;
    std::size_t got = 0;
    while (read_piece(input, buffer, got, failed)) {
        const std::size_t base = held.size();
        held.append(buffer, got);
        if (!settings.bytes)
            for (std::size_t i = 0; i < got; ++i)
                if (buffer[i] == '\n')
                    line_ends.push_back(base + i);
        std::size_t can_go = 0;
        if (settings.bytes)
            can_go = held.size() > settings.count ? held.size() - settings.count : 0;
        else
            can_go = end_of_lines_before(settings.count, line_ends);
        if (can_go == 0 || can_go < held.size() - can_go)
            continue;
        put_bytes(held.data(), can_go);
        held.erase(0, can_go);
        std::size_t dropped = 0;
        while (dropped < line_ends.size() && line_ends[dropped] < can_go)
            ++dropped;
        line_ends.erase(line_ends.begin(), line_ends.begin() + dropped);
        for (std::size_t& end : line_ends)
            end -= can_go;
    }
    // A last line without a newline is one of the lines kept back.
    std::size_t can_go = held.size();
    if (settings.bytes)
        can_go = held.size() > settings.count ? held.size() - settings.count : 0;
    else if (settings.count > 0) {
        const std::uint64_t lines = line_ends.size() + (!held.empty() && held.back() != '\n');
        can_go = lines <= settings.count ? 0 : line_ends[lines - settings.count - 1] + 1;
    }
    put_bytes(held.data(), can_go);
    return !failed;
}

std::uint64_t parse_count(const char* text, head_settings& settings) {
    if (*text == '-') {
        settings.all_but_last = true;
        ++text;
    }
    return text_to_u64_or_die(text, 0, UINT64_MAX, block_kilo_mega_suffixes);
}

void parse_head_options(int argc, char** argv, head_settings& settings, bool& quiet,
                        bool& verbose) {
    for (int c; (c = getopt(argc, argv, "n:c:qv")) != -1;) {
        switch (c) {
        case 'n':
        case 'c':
            settings.all_but_last = false;
            settings.count = parse_count(optarg, settings);
            settings.bytes = c == 'c';
            break;
        case 'q':
            quiet = true;
            verbose = false;
            break;
        case 'v':
            verbose = true;
            quiet = false;
            break;
        default: show_usage_and_exit();
        }
    }
}

} // namespace

int head_entry(int argc, char** argv) {
    head_settings settings;
    bool quiet = false, verbose = false;
    // An old-style first argument "-N" is a line count.
    std::string old_style;
    if (argc > 1 && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
        old_style = std::string("-n") + (argv[1] + 1);
        argv[1] = old_style.data();
    }
    parse_head_options(argc, argv, settings, quiet, verbose);
    if (settings.all_but_last && settings.count > LARGE_COUNT_WARNING)
        report_error("count is too big: %lu", static_cast<unsigned long>(settings.count));

    const std::span<char* const> files = operands_or_stdin(argv);
    const bool headers = !quiet && (verbose || files.size() > 1);
    bool all_read = true;
    const char* header_format = "==> %s <==\n";
    for (const char* name : files) {
        const command_input opened(name);
        if (!opened) {
            all_read = false;
            continue;
        }
        const head_input input{opened.fd(), opened.label()};
        if (headers) {
            std::printf(header_format, input.name);
            header_format = "\n==> %s <==\n";
        }
        all_read &= settings.all_but_last ? copy_all_but_last(settings, input)
                                          : copy_first(settings, input);
        check_stdout_error_or_die();
    }
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
