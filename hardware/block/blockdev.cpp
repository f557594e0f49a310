// blockdev: query and set the parameters of a block device.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

// Looks the option name up in a packed list and uses its index to pick an ioctl request and a set
// of flags. The flags say whether an operand comes before the device, how to read the result and
// whether to print it. Every request goes through the same call, with one 8-byte cell as its
// argument.
KORVANE_COMMAND("blockdev", blockdev_entry, sbin, drop,
                "OPTION BLOCKDEV\n"
                "\n"
                "\t--setro\t\tSet read-only\n"
                "\t--setrw\t\tSet read-write\n"
                "\t--getro\t\tGet read-only\n"
                "\t--getss\t\tGet sector size\n"
                "\t--getbsz\tGet block size\n"
                "\t--setbsz BYTES\tSet block size\n"
                "\t--getsz\t\tGet device size in 512-byte sectors\n"
                "\t--getsize\tGet device size in sectors\n"
                "\t--getsize64\tGet device size in bytes\n"
                "\t--flushbufs\tFlush buffers\n"
                "\t--rereadpt\tReread partition table");

namespace {

// How a command's value travels, and what it does with it.
enum : std::uint8_t {
    VALUE_NONE = 0,
    VALUE_INT = 1,
    VALUE_ULONG = 2,
    VALUE_U64 = 3,
    // The low two bits are a number, not separate flags: VALUE_INT and VALUE_ULONG combined would
    // read as VALUE_U64.
    VALUE_KIND_MASK = 0x03,
    TAKES_OPERAND = 0x04,
    SETS_QUIETLY = 0x08,
    IN_SECTORS = 0x10,
};

constexpr unsigned SECTOR_SHIFT = 9;

// Names, requests and flags are matched by position, so a new command goes at the same place in
// all three. The assertion below compares only the two arrays, not this list.
constexpr const char* BLOCKDEV_COMMANDS = "setro\0setrw\0getro\0getss\0getbsz\0setbsz\0getsz\0"
                                          "getsize\0getsize64\0flushbufs\0rereadpt\0";
constexpr unsigned long BLOCKDEV_REQUESTS[] = {
    BLKROSET,     BLKROSET,   BLKROGET,     BLKSSZGET, BLKBSZGET, BLKBSZSET,
    BLKGETSIZE64, BLKGETSIZE, BLKGETSIZE64, BLKFLSBUF, BLKRRPART,
};
constexpr std::uint8_t BLOCKDEV_FLAGS[] = {
    VALUE_INT | SETS_QUIETLY,
    VALUE_INT | SETS_QUIETLY,
    VALUE_INT,
    VALUE_INT,
    VALUE_INT,
    VALUE_INT | TAKES_OPERAND | SETS_QUIETLY,
    VALUE_U64 | IN_SECTORS,
    VALUE_ULONG,
    VALUE_U64,
    SETS_QUIETLY,
    SETS_QUIETLY,
};
static_assert(std::size(BLOCKDEV_REQUESTS) == std::size(BLOCKDEV_FLAGS));
// Must stay the index of "setro" in the list: it and "setrw" share a request and differ only in
// the 1 or 0 passed.
constexpr int SETRO = 0;

} // namespace

int blockdev_entry(int, char** argv) {
    const char* name = argv[1];
    if (!name || std::strncmp(name, "--", 2) != 0 || !argv[2])
        show_usage_and_exit();
    const int index = packed_list_index(BLOCKDEV_COMMANDS, name + 2);
    if (index < 0)
        show_usage_and_exit();
    const std::uint8_t flags = BLOCKDEV_FLAGS[index];
    char** rest = argv + 2;
    // One 8-byte cell carries the value both ways; an int sits at its start.
    std::uint64_t cell = 0;
    int int_value = index == SETRO ? 1 : 0;
    // For "--setbsz 4096 DEVICE" this consumes 4096 and leaves rest at the device. The check of
    // argv[2] above ensures there is an operand to read.
    if (flags & TAKES_OPERAND)
        int_value = text_to_nonnegative_int_or_die(*rest++);
    // Copied as bytes because the kernel reads an int at the cell's address; assigning the number
    // to the cell would put it in the wrong half on a big-endian machine.
    std::memcpy(&cell, &int_value, sizeof int_value);
    const char* device = rest[0];
    if (!device || rest[1])
        show_usage_and_exit();
    const unique_fd fd = open_path_or_die(device, O_RDONLY);
    if (ioctl(fd.get(), BLOCKDEV_REQUESTS[index], &cell) != 0)
        fatal_errno("%s", device);
    if (flags & SETS_QUIETLY)
        return 0;
    switch (flags & VALUE_KIND_MASK) {
    case VALUE_INT: {
        int result;
        std::memcpy(&result, &cell, sizeof result);
        std::printf("%lld\n", static_cast<long long>(result));
        break;
    }
    case VALUE_ULONG: {
        unsigned long result;
        std::memcpy(&result, &cell, sizeof result);
        std::printf("%llu\n", static_cast<unsigned long long>(result));
        break;
    }
    // Only VALUE_U64 gets here, as the entries without a value return quietly above. For --getsz,
    // 1048576 bytes become 2048 sectors.
    default:
        std::printf("%llu\n", static_cast<unsigned long long>(
                                  flags & IN_SECTORS ? cell >> SECTOR_SHIFT : cell));
        break;
    }
    return 0;
}
