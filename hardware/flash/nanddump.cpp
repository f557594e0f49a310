// nanddump and nandwrite: copy the pages of a raw NAND flash (MTD) device
// out to a file or in from one, stepping over its bad erase blocks.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

// Copies whole pages between a flash device and a file, checking for bad blocks at the first page
// and whenever the address reaches a new erase block. The command name picks the direction:
// nanddump fills a dump_job and hands it to dump, while nandwrite runs its own loop. Both open the
// device through open_flash and rely on parse_start for a page-aligned address and on
// next_good_block to step past bad blocks. Nothing here erases flash, so blocks must be erased
// before nandwrite is used.
KORVANE_COMMAND("nanddump", nanddump_entry, usr_sbin, drop,
                "[-no] [--bb padbad|skipbad] [-s ADDR] [-l LEN] [-f FILE] MTD_DEVICE\n"
                "\n"
                "Dump a NAND flash device\n"
                "\n"
                "\t-n\t\tRead without error correction\n"
                "\t-o\t\tDump the out-of-band data after each page too\n"
                "\t-s ADDR\t\tStart at this page-aligned address\n"
                "\t-l LEN\t\tDump this many bytes (default: to the end)\n"
                "\t-f FILE\t\tWrite to FILE, not standard output\n"
                "\t--bb=METHOD\tskipbad: leave bad blocks out (default);\n"
                "\t\t\tpadbad: write 0xFF bytes in their place");
KORVANE_COMMAND("nandwrite", nanddump_entry, usr_sbin, drop,
                "[-np] [-s ADDR] MTD_DEVICE [FILE]\n"
                "\n"
                "Write FILE (default: standard input) to a NAND flash device, skipping\n"
                "bad blocks\n"
                "\n"
                "\t-p\tPad a short last page with zero bytes\n"
                "\t-n\tWrite without error correction\n"
                "\t-s ADDR\tStart at this page-aligned address");

namespace {

constexpr const char* NANDDUMP_OPTIONS = "^ons:f:l:\0=1";
// Lies above the ASCII range, so it cannot clash with an option letter.
constexpr int CODE_BAD_BLOCKS = 128;
constexpr long_option NANDDUMP_LONG_OPTIONS[] = {{"bb", required_argument, CODE_BAD_BLOCKS}};
enum : std::uint32_t {
    OPT_OOB = option_bit(NANDDUMP_OPTIONS, 'o'),
    OPT_RAW = option_bit(NANDDUMP_OPTIONS, 'n'),
    OPT_START = option_bit(NANDDUMP_OPTIONS, 's'),
    OPT_LENGTH = option_bit(NANDDUMP_OPTIONS, 'l'),
};
constexpr const char* NANDWRITE_OPTIONS = "^pns:\0-1:?2";
enum : std::uint32_t {
    OPT_PAD = option_bit(NANDWRITE_OPTIONS, 'p'),
    OPT_WRITE_RAW = option_bit(NANDWRITE_OPTIONS, 'n'),
};
constexpr std::uint8_t ERASED = 0xFF;

// Holds a borrowed descriptor; the unique_fd that open_flash fills must outlive it.
struct flash {
    int fd = -1;
    mtd_info_user info{};
};

// Raw mode is set on the open descriptor, so it covers the later page reads and writes made
// through it.
flash open_flash(const char* path, int flags, bool raw, unique_fd& owner) {
    owner = open_path_or_die(path, flags);
    flash device;
    device.fd = owner.get();
    ioctl_or_die_named(device.fd, MEMGETINFO, &device.info, "MEMGETINFO");
    if (raw)
        ioctl_or_die_named(device.fd, MTDFILEMODE, reinterpret_cast<void*>(MTD_FILE_MODE_RAW),
                           "MTDFILEMODE");
    return device;
}

// Without text the start is 0. Alignment is to pages, not erase blocks: with 2048-byte pages 0x800
// is accepted although it lies inside the first block, and 0x900 is refused.
std::uint64_t parse_start(const flash& device, const char* text) {
    const std::uint64_t start = text ? text_to_u64_or_die(text, 0, UINT64_MAX, nullptr, 0) : 0;
    if (start % device.info.writesize)
        fatal_error("start address is not page aligned");
    return start;
}

// The first good erase block from `block` on, or the device's size; with
// `report`, each bad one is named.
std::uint64_t next_good_block(const flash& device, std::uint64_t block, bool report) {
    while (block < device.info.size) {
        loff_t offset = static_cast<loff_t>(block);
        const int bad = ioctl(device.fd, MEMGETBADBLOCK, &offset);
        if (bad < 0)
            fatal_errno("MEMGETBADBLOCK");
        if (!bad)
            break;
        if (report)
            std::printf("Skipping bad block at 0x%08llx\n", static_cast<unsigned long long>(block));
        block += device.info.erasesize;
    }
    return block < device.info.size ? block : device.info.size;
}

std::uint64_t block_start(const flash& device, std::uint64_t offset) {
    return offset - offset % device.info.erasesize;
}

// `offset` and `end` are device addresses, not counts of bytes written. `end` can move while dump
// runs.
struct dump_job {
    flash device;
    int output = STDOUT_FILENO;
    bool oob = false;
    bool pad_bad = false;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
};

// Writes whole pages from `from` until `to` is reached or passed, each with its out-of-band bytes
// under -o, so that padding has the same shape as dumped pages.
void write_erased(const dump_job& job, std::uint64_t from, std::uint64_t to) {
    const std::vector<std::uint8_t> page(job.device.info.writesize, ERASED);
    const std::vector<std::uint8_t> oob(job.device.info.oobsize, ERASED);
    for (; from < to; from += job.device.info.writesize) {
        write_all_or_die(job.output, page.data(), page.size());
        if (job.oob)
            write_all_or_die(job.output, oob.data(), oob.size());
    }
}

void dump_page(const dump_job& job, std::vector<std::uint8_t>& page,
               std::vector<std::uint8_t>& oob) {
    // Seeks for each page, because the address jumps when a block is skipped.
    lseek_or_die(job.device.fd, static_cast<off_t>(job.offset), SEEK_SET);
    const ssize_t got = read_all(job.device.fd, page.data(), page.size());
    if (got != static_cast<ssize_t>(page.size()))
        fatal_error("short read");
    write_all_or_die(job.output, page.data(), page.size());
    if (!job.oob)
        return;
    // The out-of-band bytes are not part of the normal read and need their own request, addressed
    // by the page they belong to.
    mtd_oob_buf request{};
    request.start = static_cast<std::uint32_t>(job.offset);
    request.length = job.device.info.oobsize;
    request.ptr = oob.data();
    ioctl_or_die_named(job.device.fd, MEMREADOOB, &request, "MEMREADOOB");
    write_all_or_die(job.output, oob.data(), oob.size());
}

void dump(dump_job& job) {
    std::vector<std::uint8_t> page(job.device.info.writesize);
    std::vector<std::uint8_t> oob(job.device.info.oobsize);
    bool first = true;
    while (job.offset < job.end) {
        // Badness belongs to a whole erase block, so one test per block is enough. The first page
        // is tested as well, since -s may start in mid-block.
        if (first || job.offset % job.device.info.erasesize == 0) {
            first = false;
            // Reporting is off because the messages go to standard output, which may be carrying
            // the dump.
            const std::uint64_t good =
                next_good_block(job.device, block_start(job.device, job.offset), false);
            // A good block returns its own start, which is not above the offset, so a start in
            // mid-block is kept. A larger result means that bad blocks lie in between.
            if (good > job.offset) {
                if (job.pad_bad)
                    write_erased(job, job.offset, good < job.end ? good : job.end);
                else
                    job.end = job.end + (good - job.offset) < job.device.info.size
                                  ? job.end + (good - job.offset)
                                  : job.device.info.size;
                job.offset = good;
                // The loop condition is tested again because the jump may have reached the end.
                continue;
            }
        }
        dump_page(job, page, oob);
        job.offset += job.device.info.writesize;
    }
}

int nanddump(char** argv) {
    const char* start_text = nullptr;
    const char* file = "-";
    const char* length_text = nullptr;
    const char* bad_blocks = "skipbad";
    const std::uint32_t options = parse_options_long(argv, NANDDUMP_OPTIONS, NANDDUMP_LONG_OPTIONS,
                                                     &start_text, &file, &length_text, &bad_blocks);
    dump_job job;
    if (std::strcmp(bad_blocks, "padbad") == 0)
        job.pad_bad = true;
    else if (std::strcmp(bad_blocks, "skipbad") != 0)
        show_usage_and_exit();
    unique_fd device_fd;
    job.device = open_flash(argv[optind], O_RDONLY, options & OPT_RAW, device_fd);
    job.oob = options & OPT_OOB;
    job.offset = parse_start(job.device, (options & OPT_START) ? start_text : nullptr);
    job.end = job.device.info.size;
    if (options & OPT_LENGTH) {
        const std::uint64_t length = text_to_u64_or_die(length_text, 0, UINT64_MAX, nullptr, 0);
        // Testing the length by itself first keeps a huge value from wrapping the sum; if either
        // test fails, the dump runs to the end of the device. A length that is not a multiple of
        // the page size is rounded up, as dump writes whole pages.
        if (length < job.device.info.size && job.offset + length < job.device.info.size)
            job.end = job.offset + length;
    }
    unique_fd output;
    if (std::strcmp(file, "-") != 0) {
        // Opened after the device and the numbers have been accepted, so a mistake in those does
        // not truncate an existing file.
        output = open_path_or_die(file, O_WRONLY | O_CREAT | O_TRUNC);
        job.output = output.get();
    }
    dump(job);
    return EXIT_SUCCESS;
}

// Reads one page of input: the bytes read, 0 at its end. An error part-way
// through a page is fatal too: padding what came would write a cut image.
std::size_t read_input_page(int input, std::vector<std::uint8_t>& page) {
    const ssize_t got = read_all_or_fail(input, page.data(), page.size());
    if (got < 0)
        fatal_errno("read error");
    return static_cast<std::size_t>(got);
}

int nandwrite(char** argv) {
    const char* start_text = nullptr;
    const std::uint32_t options = parse_options(argv, NANDWRITE_OPTIONS, &start_text);
    unique_fd device_fd;
    const flash device = open_flash(argv[optind], O_RDWR, options & OPT_WRITE_RAW, device_fd);
    const char* input_name = argv[optind + 1] ? argv[optind + 1] : "-";
    unique_fd input_owner;
    int input = STDIN_FILENO;
    if (std::strcmp(input_name, "-") != 0) {
        input_owner = open_path_or_die(input_name, O_RDONLY);
        input = input_owner.get();
    }
    std::uint64_t offset = parse_start(device, start_text);
    std::vector<std::uint8_t> page(device.info.writesize);
    bool first = true;
    bool last = false;
    std::size_t got = 0;
    // Input that ends on a page boundary stops at the next read, which returns 0, so no empty page
    // is written.
    while (!last && (got = read_input_page(input, page)) != 0) {
        if (first || offset % device.info.erasesize == 0) {
            // A start inside a bad block moves to the beginning of the next good one. The input
            // page already read is kept and goes there, so skipping loses no data.
            const std::uint64_t good = next_good_block(device, block_start(device, offset), true);
            if (good >= device.info.size)
                fatal_error("not enough space in MTD device");
            if (good > offset)
                offset = good;
            std::printf("Writing at 0x%08llx\n", static_cast<unsigned long long>(offset));
            first = false;
        }
        if (offset >= device.info.size)
            fatal_error("not enough space in MTD device");
        // Input left over at the device's end is no room, whether or not
        // it fills a page; a short page is padded only with -p.
        if (got < page.size()) {
            if (!(options & OPT_PAD))
                fatal_error("input size is not rounded up to page size, use -p to zero pad");
            std::memset(page.data() + got, 0, page.size() - got);
            // A short page means that the input has ended, so the loop stops without another read.
            last = true;
        }
        // Flash is written in whole pages, so a partial write counts as a failure as well.
        if (pwrite(device.fd, page.data(), page.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(page.size()))
            fatal_errno("write error");
        offset += device.info.writesize;
    }
    return EXIT_SUCCESS;
}

} // namespace

int nanddump_entry(int, char** argv) {
    // Index 4 is the first letter after "nand": 'w' in nandwrite, 'd' in nanddump.
    return current_applet_name[4] == 'w' ? nandwrite(argv) : nanddump(argv);
}
