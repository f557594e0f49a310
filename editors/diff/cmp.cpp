// cmp: compare two files byte by byte.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("cmp", cmp_entry, usr_bin, drop,
                "[-l | -s] FILE1 [FILE2 [SKIP1 [SKIP2]]]\n"
                "\n"
                "Compare FILE1 with FILE2 (or stdin), skipping SKIP1 and SKIP2 bytes\n"
                "at their starts\n"
                "\n"
                "\t-l\tWrite the position and the octal values of every differing byte\n"
                "\t-s\tQuiet: write nothing, only set the exit status");

namespace {

constexpr const char* CMP_OPTIONS = "^sl\0-1:?4:l--s:s--l";

enum : unsigned {
    OPT_SILENT = option_bit(CMP_OPTIONS, 's'),
    OPT_LIST = option_bit(CMP_OPTIONS, 'l'),
};

constexpr std::uint8_t CMP_TROUBLE = 2;
constexpr std::size_t BLOCK_SIZE = 64 * 1024;

// One of the two inputs, read in blocks.
struct cmp_input {
    const char* name;
    int fd;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(BLOCK_SIZE);
    std::size_t start = 0;
    std::size_t end = 0;
    bool at_end = false;

    // Refills when everything has been used; false at the end of the file.
    // A read error is fatal.
    bool fill() {
        if (start < end)
            return true;
        if (at_end)
            return false;
        const ssize_t got = read_retry(fd, buffer.data(), buffer.size());
        if (got < 0)
            fatal_error("%s: I/O error", name);
        start = 0;
        end = static_cast<std::size_t>(got);
        at_end = got == 0;
        return got > 0;
    }

    // Throws count bytes away; reading past the end is harmless.
    void skip(std::uint64_t count) {
        while (count > 0 && fill()) {
            const std::size_t used = static_cast<std::size_t>(
                std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end - start)));
            start += used;
            count -= used;
        }
    }
};

struct cmp_state {
    unsigned options = 0;
    std::uint64_t position = 0; // bytes compared
    std::uint64_t line = 1;
    int status = EXIT_SUCCESS;
};

void report_end_of_file(const cmp_state& state, const cmp_input& shorter) {
    if (state.options & OPT_SILENT)
        return;
    std::fflush(stdout);
    check_stdout_error_or_die();
    std::fprintf(stderr, "cmp: EOF on %s\n", shorter.name);
}

// Compares the next stretch that both inputs hold; false when the
// comparison is over.
bool compare_stretch(cmp_state& state, cmp_input& first, cmp_input& second) {
    const bool first_has = first.fill();
    const bool second_has = second.fill();
    if (!first_has || !second_has) {
        if (first_has != second_has) {
            state.status = EXIT_FAILURE;
            report_end_of_file(state, first_has ? second : first);
        }
        return false;
    }
    const std::size_t length = std::min(first.end - first.start, second.end - second.start);
    const unsigned char* a = first.buffer.data() + first.start;
    const unsigned char* b = second.buffer.data() + second.start;
    std::size_t same = 0;
    if (std::memcmp(a, b, length) == 0)
        same = length;
    else
        while (a[same] == b[same])
            ++same;
    if (!(state.options & OPT_LIST))
        state.line += std::count(a, a + same, '\n');
    state.position += same;
    first.start += same;
    second.start += same;
    if (same == length)
        return true;

    state.status = EXIT_FAILURE;
    ++state.position;
    if (state.options & OPT_SILENT)
        return false;
    if (!(state.options & OPT_LIST)) {
        std::printf("%s %s differ: char %" PRIu64 ", line %" PRIu64 "\n", first.name, second.name,
                    state.position, state.line);
        return false;
    }
    std::printf("%" PRIu64 " %3o %3o\n", state.position, a[same], b[same]);
    ++first.start;
    ++second.start;
    return true;
}

std::uint64_t skip_count(const char* text) {
    return text ? text_to_u64_or_die(text, 0, INT64_MAX) : 0;
}

} // namespace

int cmp_entry(int, char** argv) {
    fatal_exit_code = CMP_TROUBLE;
    cmp_state state;
    state.options = parse_options(argv, CMP_OPTIONS);
    if (state.options & OPT_SILENT)
        message_destination = 0;
    argv += optind;
    const char* first_name = argv[0];
    const char* second_name = argv[1] ? argv[1] : "-";
    const std::uint64_t first_skip = skip_count(argv[1] ? argv[2] : nullptr);
    const std::uint64_t second_skip = skip_count(argv[1] && argv[2] ? argv[3] : nullptr);

    const input_fd first_owner(open_input_file_or_die(first_name));
    const int first_fd = first_owner.get();
    const input_fd second_owner(open_input_file_or_die(second_name));
    const int second_fd = second_owner.get();
    if (first_fd == second_fd)
        return EXIT_SUCCESS;

    cmp_input first{first_name, first_fd};
    cmp_input second{second_name, second_fd};
    first.skip(first_skip);
    second.skip(second_skip);
    while (compare_stretch(state, first, second))
        continue;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fatal_error_text("write error");
    return state.status;
}
