// sum: print the 16-bit BSD or System V checksum and the block count of files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"

KORVANE_COMMAND("sum", sum_entry, usr_bin, drop,
                "[-rs] [FILE]...\n"
                "\n"
                "Checksum and count the blocks in a file\n"
                "\n"
                "\t-r\tUse BSD sum algorithm (1K blocks)\n"
                "\t-s\tUse System V sum algorithm (512byte blocks)");

namespace {

constexpr const char* SUM_OPTIONS = "sr";

enum : unsigned {
    OPT_SYSTEM_V = option_bit(SUM_OPTIONS, 's'),
    OPT_BSD = option_bit(SUM_OPTIONS, 'r'),
};

enum class sum_kind : std::uint8_t { BSD, SYSTEM_V };

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr std::uint64_t BSD_BLOCK = 1024;
constexpr std::uint64_t SYSTEM_V_BLOCK = 512;

// Sums one file and prints its line; name is NULL when none is shown.
// Returns false after reporting a failure.
bool sum_one_file(const char* path, sum_kind kind, const char* name) {
    const int fd = open_input_path_or_warn(path);
    if (fd < 0)
        return false;
    static std::uint8_t buffer[READ_SIZE];
    std::uint32_t bsd = 0;
    std::uint32_t system_v = 0;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = read_retry(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno_text(path);
            if (fd != STDIN_FILENO)
                close(fd);
            return false;
        }
        total += static_cast<std::uint64_t>(got);
        if (kind == sum_kind::BSD) {
            for (ssize_t i = 0; i < got; ++i)
                bsd = (((bsd >> 1) + ((bsd & 1) << 15)) + buffer[i]) & 0xFFFF;
        } else {
            for (ssize_t i = 0; i < got; ++i)
                system_v += buffer[i];
        }
    }
    if (fd != STDIN_FILENO && close(fd) != 0) {
        report_errno_text(path);
        return false;
    }
    if (kind == sum_kind::BSD) {
        const unsigned long long blocks = (total + BSD_BLOCK - 1) / BSD_BLOCK;
        // An unnamed line keeps the blank before its empty name.
        std::printf("%05u %5llu %s\n", static_cast<unsigned>(bsd), blocks, name ? name : "");
    } else {
        const std::uint32_t folded = (system_v & 0xFFFF) + (system_v >> 16);
        const std::uint32_t checksum = (folded & 0xFFFF) + (folded >> 16);
        std::printf("%u %llu %s\n", static_cast<unsigned>(checksum),
                    static_cast<unsigned long long>((total + SYSTEM_V_BLOCK - 1) / SYSTEM_V_BLOCK),
                    name);
    }
    return true;
}

} // namespace

int sum_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, SUM_OPTIONS);
    const sum_kind kind =
        (options & OPT_SYSTEM_V) && !(options & OPT_BSD) ? sum_kind::SYSTEM_V : sum_kind::BSD;
    const int operands = argc - optind;
    if (operands == 0)
        return sum_one_file("-", kind, kind == sum_kind::SYSTEM_V ? "-" : nullptr) ? EXIT_SUCCESS
                                                                                   : EXIT_FAILURE;
    const bool show_names = operands > 1 || kind == sum_kind::SYSTEM_V;
    bool all_good = true;
    for (int i = optind; i < argc; ++i)
        all_good &= sum_one_file(argv[i], kind, show_names ? argv[i] : nullptr);
    return all_good ? EXIT_SUCCESS : EXIT_FAILURE;
}
