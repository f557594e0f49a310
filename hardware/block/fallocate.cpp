// fallocate: reserve disk space for a file.

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

// Parses an offset and a length, opens or creates the file and has posix_fallocate reserve that
// range. Existing contents are kept, and the file grows if the range ends beyond it: offset 1024
// with length 4096 makes it at least 5120 bytes long.
KORVANE_COMMAND("fallocate", fallocate_entry, usr_bin, drop,
                "[-o OFS] -l LEN FILE\n"
                "\n"
                "Preallocate space for FILE\n"
                "\n"
                "\t-o OFS\tOffset of range\n"
                "\t-l LEN\tLength of range\n"
                "\tSizes may end in K, M, G (powers of 1024) or KB, MB, GB (of 1000)");

namespace {

constexpr const char* FALLOCATE_OPTIONS = "^l:o:\0=1";
enum : std::uint32_t { OPT_LENGTH = option_bit(FALLOCATE_OPTIONS, 'l') };

std::uint64_t size_or_die(const char* text) {
    return text_to_u64_or_die(text, 0, UINT64_MAX, binary_and_decimal_size_suffixes);
}

} // namespace

int fallocate_entry(int, char** argv) {
    const char* length_text = nullptr;
    const char* offset_text = "0";
    const std::uint32_t options =
        parse_options(argv, FALLOCATE_OPTIONS, &length_text, &offset_text);
    if (!(options & OPT_LENGTH))
        show_usage_and_exit();
    // Both sizes are parsed before the open, so a malformed number does not leave a new empty
    // file.
    const std::uint64_t offset = size_or_die(offset_text);
    const std::uint64_t length = size_or_die(length_text);
    const char* file = argv[optind];
    const unique_fd fd = open_path_mode_or_die(file, O_RDWR | O_CREAT, DEFAULT_CREATE_MODE);
    if (const int error =
            posix_fallocate(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length))) {
        // posix_fallocate returns its error number and does not set errno, which is where
        // fatal_errno finds the reason.
        errno = error;
        fatal_errno("fallocate '%s'", file);
    }
    return 0;
}
