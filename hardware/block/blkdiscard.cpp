// blkdiscard: discard the sectors of a block device.

#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/numbers.h"

// Works out a byte range on a block device and passes it to the kernel in a single discard
// request, plain or secure. Without a length, the range runs from the offset to the end of the
// device, whose size is asked for after opening it.
KORVANE_COMMAND("blkdiscard", blkdiscard_entry, usr_bin, drop,
                "[-o OFS] [-l LEN] [-s] DEVICE\n"
                "\n"
                "Discard sectors on DEVICE\n"
                "\n"
                "\t-o OFS\tByte offset into device\n"
                "\t-l LEN\tNumber of bytes to discard (default: to the end)\n"
                "\t-s\tPerform a secure discard\n"
                "\tSizes may end in k, M, G (powers of 1024) or kB, MB, GB (of 1000)");

namespace {

constexpr const char* BLKDISCARD_OPTIONS = "^o:l:s\0=1";
enum : std::uint32_t { OPT_SECURE = option_bit(BLKDISCARD_OPTIONS, 's') };

std::uint64_t bytes_or_die(const char* text) {
    // Enters the suffix table BLOCK_COUNT_DECIMAL_ROWS rows in, so the rows before that are not
    // accepted.
    return text_to_u64_or_die(text, 0, UINT64_MAX, block_count_suffixes + BLOCK_COUNT_DECIMAL_ROWS);
}

} // namespace

int blkdiscard_entry(int, char** argv) {
    const char* offset_text = nullptr;
    const char* length_text = nullptr;
    const std::uint32_t options =
        parse_options(argv, BLKDISCARD_OPTIONS, &offset_text, &length_text);
    const char* device = argv[optind];
    const std::uint64_t offset = offset_text ? bytes_or_die(offset_text) : 0;
    std::uint64_t length = length_text ? bytes_or_die(length_text) : 0;

    // On a block device O_EXCL makes the open fail while the device is in use, for example
    // mounted.
    const unique_fd fd = open_path_or_die(device, O_RDWR | O_EXCL);
    // Tests the text, not the number, so an explicit "-l 0" is not taken for the default. With a
    // size of 1048576 and an offset of 4096, the default is 1044480.
    if (!length_text) {
        std::uint64_t size = 0;
        ioctl_or_die_named(fd.get(), BLKGETSIZE64, &size, "BLKGETSIZE64");
        // An offset past the end asks for nothing, which the kernel refuses,
        // rather than for a length that wrapped around.
        length = size > offset ? size - offset : 0;
    }
    std::uint64_t range[2] = {offset, length};
    const bool secure = options & OPT_SECURE;
    if (ioctl(fd.get(), secure ? BLKSECDISCARD : BLKDISCARD, range) != 0)
        fatal_errno("%s: %s failed", device, secure ? "BLKSECDISCARD" : "BLKDISCARD");
    return 0;
}
