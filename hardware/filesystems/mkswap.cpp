// mkswap: write the header of a version-1 swap area.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <unistd.h>

#include "core/command.h"
#include "hardware/filesystems/image_writes.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/uuid.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/text/numbers.h"

// Marks a device or image as swap space by writing three pieces into its first page: a zeroed boot
// area, the header at byte 1024 and the signature in the page's last bytes. mkswap_entry checks
// the size before it extends or writes anything, and the signature is the last piece written, so a
// write that fails earlier leaves no new signature behind. The rest of the area is not touched.
KORVANE_COMMAND("mkswap", mkswap_entry, sbin, drop,
                "[-L LBL] BLOCKDEV [KBYTES]\n"
                "\n"
                "Prepare BLOCKDEV to be used as swap partition\n"
                "\n"
                "\t-L LBL\tLabel (at most 15 characters)\n"
                "\tKBYTES\tSize of the swap area in 1024-byte units");

namespace {

constexpr const char* MKSWAP_OPTIONS = "^L:\0-1";

constexpr std::size_t BOOT_AREA = 1024;
constexpr std::uint32_t SWAP_VERSION = 1;
constexpr std::size_t HEADER_SIZE = 516;
constexpr std::size_t LABEL_LIMIT = 15;
constexpr char SIGNATURE[] = "SWAPSPACE2";
constexpr std::size_t SIGNATURE_SIZE = sizeof SIGNATURE - 1;

// The header's fields in the machine's own byte order, as the kernel reads
// them.
struct swap_header {
    std::uint32_t version;
    std::uint32_t last_page;
    std::uint32_t bad_pages;
    std::uint8_t uuid[UUID_BYTES];
    char volume_name[LABEL_LIMIT + 1];
    std::uint8_t unused[HEADER_SIZE - 44];
};
static_assert(sizeof(swap_header) == HEADER_SIZE);

// The 32 hex digits carry no terminator; the precisions cut them into groups of 8, 4, 4, 4 and 12.
void print_uuid(const std::uint8_t* uuid) {
    char hex[2 * UUID_BYTES];
    bytes_to_hex_lower(hex, uuid, UUID_BYTES);
    std::printf("UUID=%.8s-%.4s-%.4s-%.4s-%.12s\n", hex, hex + 8, hex + 12, hex + 16, hex + 20);
}

} // namespace

int mkswap_entry(int, char** argv) {
    const char* label = "";
    parse_options(argv, MKSWAP_OPTIONS, &label);
    const char* device = argv[optind];
    const char* size_text = argv[optind + 1];

    unique_fd target = open_path_or_die(device, O_WRONLY);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t size = volume_size_or_die(target.get(), size_text, 1024, false);
    // With large pages the smallest image holds no page beside the header.
    if (size < 2 * page)
        fatal_error_text("image is too small");
    if (size_text)
        volume_size_or_die(target.get(), size_text, 1024, true);
    // Page 0 holds the header. With 4096-byte pages, 1 MiB has 256 pages and the last one is
    // number 255, which is usable / page.
    const std::uint64_t usable = size - page;
    std::printf("Setting up swapspace version 1, size = %lu bytes\n",
                static_cast<unsigned long>(usable));

    swap_header header{};
    header.version = SWAP_VERSION;
    // The field holds 32 bits: a larger area is described as far as it
    // reaches rather than by what is left of its page count.
    header.last_page =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(usable / page, UINT32_MAX));
    make_random_uuid_bytes(header.uuid);
    // At most 15 bytes are copied into the zeroed 16, so the name stays terminated.
    std::memcpy(header.volume_name, label, strnlen(label, LABEL_LIMIT));
    const std::uint8_t zeros[BOOT_AREA] = {};
    write_at_or_die(target.get(), 0, zeros);
    write_at_or_die(target.get(), BOOT_AREA,
                    {reinterpret_cast<const std::uint8_t*>(&header), sizeof header});
    print_uuid(header.uuid);
    // The position depends on the running machine's page size: byte 4086 with 4096-byte pages.
    write_at_or_die(target.get(), page - SIGNATURE_SIZE,
                    {reinterpret_cast<const std::uint8_t*>(SIGNATURE), SIGNATURE_SIZE});
    // Delayed write errors surface here, before success is returned.
    if (fsync(target.get()) != 0)
        fatal_errno_text("fsync");
    close_or_die(target.release());
    return EXIT_SUCCESS;
}
