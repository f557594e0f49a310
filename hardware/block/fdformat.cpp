// fdformat: low-level format a floppy disk.

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/fd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Asks the drive for its geometry, formats every track on each side through ioctls, then reads the
// disk back cylinder by cylinder unless told not to. Verification relies on formatting leaving the
// file offset at the start, because it reads straight on from there with no seek.
KORVANE_COMMAND("fdformat", fdformat_entry, usr_sbin, drop,
                "[-n] DEVICE\n"
                "\n"
                "Format floppy disk\n"
                "\n"
                "\t-n\tDon't verify after format");

namespace {

constexpr const char* FDFORMAT_OPTIONS = "^n\0=1";
enum : std::uint32_t { OPT_NO_VERIFY = option_bit(FDFORMAT_OPTIONS, 'n') };

constexpr unsigned SECTOR_BYTES = 512;
// What the controller fills a freshly formatted sector with.
constexpr unsigned char FORMAT_FILLER = 0xF6;

void show_track(unsigned track) {
    // Three digits, then three backspaces, so the next number overwrites this one. The flush is
    // needed since no newline is printed.
    std::printf("%3u\b\b\b", track);
    std::fflush(stdout);
}

void format_tracks(int fd, const floppy_struct& geometry) {
    std::fputs("Formatting... ", stdout);
    // FDFMTBEG and FDFMTEND bracket the FDFMTTRK calls, each of which formats one track on one
    // side.
    ioctl_or_die_named(fd, FDFMTBEG, nullptr, "FDFMTBEG");
    for (unsigned track = 0; track < geometry.track; ++track) {
        show_track(track);
        for (unsigned head = 0; head < geometry.head; ++head) {
            format_descr descriptor{0, head, track};
            ioctl_or_die_named(fd, FDFMTTRK, &descriptor, "FDFMTTRK");
        }
    }
    ioctl_or_die_named(fd, FDFMTEND, nullptr, "FDFMTEND");
    std::puts("Done");
}

// False when a cylinder did not read back as formatted; the rest is still
// verified.
bool verify_tracks(int fd, const floppy_struct& geometry) {
    std::fputs("Verifying... ", stdout);
    // One read covers a track on all sides: 18 sectors, 2 heads and 512 bytes make 18432.
    const std::size_t cylinder_bytes =
        static_cast<std::size_t>(geometry.sect) * geometry.head * SECTOR_BYTES;
    std::string buffer(cylinder_bytes, '\0');
    bool all_good = true;
    for (unsigned track = 0; track < geometry.track; ++track) {
        show_track(track);
        const ssize_t got = read(fd, buffer.data(), cylinder_bytes);
        // A failed read is reported with its errno first, then also fails the length test below,
        // which ends the program. Only wrong contents let the loop go on.
        if (got < 0)
            report_errno("read error");
        if (got != static_cast<ssize_t>(cylinder_bytes))
            fatal_error("problem reading cylinder %u, expected %zu, read %zd", track,
                        cylinder_bytes, got);
        // The cast matters where char is signed: the filler must be the same char value that the
        // buffer holds.
        if (buffer.find_first_not_of(static_cast<char>(FORMAT_FILLER)) != std::string::npos) {
            std::printf("bad data in cyl %u\nContinuing... ", track);
            all_good = false;
        }
    }
    std::puts("Done");
    return all_good;
}

} // namespace

int fdformat_entry(int, char** argv) {
    const std::uint32_t options = parse_options(argv, FDFORMAT_OPTIONS);
    const char* device = argv[optind];
    struct stat status;
    stat_or_die(device, &status);
    if (!S_ISBLK(status.st_mode))
        fatal_error("%s: not a block device", device);
    const unique_fd fd = open_path_or_die(device, O_RDWR);

    floppy_struct geometry{};
    ioctl_or_die_named(fd.get(), FDGETPRM, &geometry, "FDGETPRM");
    // size counts 512-byte sectors, so half of it is the capacity in kB: 2880 gives 1440.
    std::printf("%s-sided, %u tracks, %u sec/track. Total capacity %d kB\n",
                geometry.head == 2 ? "Double" : "Single", geometry.track, geometry.sect,
                static_cast<int>(geometry.size / 2));
    format_tracks(fd.get(), geometry);
    if (options & OPT_NO_VERIFY)
        return EXIT_SUCCESS;
    return verify_tracks(fd.get(), geometry) ? EXIT_SUCCESS : EXIT_FAILURE;
}
