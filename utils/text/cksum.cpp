// cksum: print the POSIX CRC and the byte count of files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"

KORVANE_COMMAND("cksum", cksum_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Calculate the CRC32 checksums of FILEs");

namespace {

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr unsigned BITS_PER_BYTE = 8;

// Prints the line of one input; label is null for standard input read for
// want of operands. False after reporting a failure.
bool print_checksum(const char* path, const char* label) {
    const int fd = open_input_path_or_warn(path);
    if (fd < 0)
        return false;
    const std::uint32_t* table = fill_crc32_table(nullptr, true);
    static std::uint8_t buffer[READ_SIZE];
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    bool read_whole = true;
    for (;;) {
        const ssize_t got = read_retry(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno("can't read '%s'", path);
            read_whole = false;
            break;
        }
        length += static_cast<std::uint64_t>(got);
        crc = crc32_update_msb_first(crc, {buffer, static_cast<std::size_t>(got)}, table);
    }
    if (fd != STDIN_FILENO)
        close(fd);
    if (!read_whole)
        return false;

    // The length goes in too, low byte first, in as few bytes as hold it.
    for (std::uint64_t rest = length; rest != 0; rest >>= BITS_PER_BYTE) {
        const std::uint8_t byte = static_cast<std::uint8_t>(rest);
        crc = crc32_update_msb_first(crc, {&byte, 1}, table);
    }
    const unsigned long long shown_length = length;
    if (label)
        std::printf("%u %llu %s\n", ~crc, shown_length, label);
    else
        std::printf("%u %llu\n", ~crc, shown_length);
    return true;
}

} // namespace

int cksum_entry(int, char** argv) {
    bool all_read = true;
    if (!argv[1])
        all_read = print_checksum("-", nullptr);
    for (char** operand = argv + 1; *operand; ++operand)
        all_read &= print_checksum(*operand, *operand);
    exit_after_flushing_stdout(all_read ? EXIT_SUCCESS : EXIT_FAILURE);
}
