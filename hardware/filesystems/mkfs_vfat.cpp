// mkfs.vfat and mkdosfs: write an empty FAT32 file system with two FATs,
// six reserved sectors (the boot sector, the information sector and their
// backups) and the root directory in cluster 2.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

#include "core/command.h"
#include "hardware/filesystems/image_writes.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/fat_format.h"

// Plans a complete FAT32 layout in memory and then writes it, so an unusable size ends the command
// before the target changes. One fat32_layout record carries the plan: mkdosfs_entry fills in the
// sector size and total, choose_geometry adds geometry, media and a starting cluster size, and
// size_fats settles the FAT and cluster counts. The order matters, because each step reads what
// earlier ones stored. write_filesystem turns the finished record into bytes and leaves the data
// area past the root directory's cluster as it was.
KORVANE_COMMAND("mkdosfs", mkdosfs_entry, sbin, drop,
                "[-v] [-n LABEL] FILE [KBYTES]\n"
                "\n"
                "Make a FAT32 filesystem\n"
                "\n"
                "\t-v\tVerbose: print the chosen layout\n"
                "\t-n LBL\tVolume label (at most 11 characters)\n"
                "\tKBYTES\tSize of the filesystem in 1024-byte units\n"
                "\n"
                "-A -b -c -C -f -F -h -I -i -l -m -r -R -s -S are accepted and ignored");

// Both names run the same entry point, which does not look at the name it was called by, so they
// behave alike.
KORVANE_COMMAND("mkfs.vfat", mkdosfs_entry, sbin, drop,
                "[-v] [-n LABEL] FILE [KBYTES]\n"
                "\n"
                "Make a FAT32 filesystem\n"
                "\n"
                "\t-v\tVerbose: print the chosen layout\n"
                "\t-n LBL\tVolume label (at most 11 characters)\n"
                "\tKBYTES\tSize of the filesystem in 1024-byte units\n"
                "\n"
                "-A -b -c -C -f -F -h -I -i -l -m -r -R -s -S are accepted and ignored");

namespace {

// The letters that take a value must keep the order of the pointers given to parse_options: n is
// the eighth such letter and `label` the eighth pointer.
constexpr const char* MKDOSFS_OPTIONS = "^Ab:cCf:F:h:Ii:l:m:n:r:R:s:S:v\0-1";
enum : std::uint32_t {
    OPT_VERBOSE = option_bit(MKDOSFS_OPTIONS, 'v'),
};

constexpr unsigned DEFAULT_SECTOR = 512;
// Must stay twice BACKUP_BOOT_SECTOR: write_filesystem writes the same three sectors at 0 and
// again at 3, and the first FAT follows at sector 6.
constexpr unsigned RESERVED_SECTORS = 6;
constexpr unsigned BACKUP_BOOT_SECTOR = 3;
constexpr unsigned FAT_COUNT = 2;
constexpr unsigned ROOT_CLUSTER = 2;
constexpr unsigned FAT_ENTRY = 4;
constexpr std::uint64_t FEWEST_SECTORS = 9;
constexpr std::uint64_t MOST_SECTORS = UINT32_MAX;
constexpr std::uint64_t SMALL_TOTAL_LIMIT = 65535;
constexpr std::int64_t MOST_COUNTED_CLUSTERS = 0x80FFFFFF;
constexpr std::int64_t MOST_CLUSTERS = 0x0FFFFFF0;
// Doubling from 1, 8, 16 or 32 lands exactly on this power of two, so size_fats can test for it
// with equality.
constexpr unsigned LARGEST_CLUSTER = 128;

constexpr std::uint8_t MEDIA_DISK = 0xF8;
constexpr unsigned DISK_HEADS = 255;
constexpr unsigned DISK_SECTORS_PER_TRACK = 63;
constexpr unsigned FLOPPY_HEADS = 2;
constexpr unsigned FLOPPY_TRACKS = 160; // 80 cylinders of two sides
constexpr unsigned FLOPPY_FEWEST_SECTORS_PER_TRACK = 9;
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t GIB = KIB * KIB * KIB;

struct floppy_kind {
    std::uint64_t sectors;
    std::uint8_t media;
};
// The floppies a plain image of the same size is taken for.
constexpr floppy_kind FLOPPIES[] = {
    {720, 0xFD}, {1440, 0xF9}, {2400, 0xF9}, {2880, 0xF0}, {5760, 0xF0}};

struct cluster_size_step {
    std::uint64_t below_bytes;
    unsigned sectors;
};
// The first limit above the volume's size wins, so the limits must rise and the last must catch
// what is left. A 1 GiB volume is past 0x10400000 bytes (260 MiB) but below 8 GiB, so it gets 8
// sectors, or 4 KiB with 512-byte sectors.
constexpr cluster_size_step DISK_CLUSTERS[] = {
    {0x10400000, 1}, {8 * GIB, 8}, {16 * GIB, 16}, {UINT64_MAX, 32}};

// A short jump over 0x58 bytes, counted from its own end at 2, lands on offset 90, where the boot
// code starts; the third byte is a nop.
constexpr std::uint8_t JUMP[] = {0xEB, 0x58, 0x90};
constexpr char SYSTEM_NAME[] = "mkdosfs";
constexpr std::uint8_t EXTENDED_SIGNATURE = 0x29;
constexpr char FAT32_TYPE[] = "FAT32   ";
constexpr std::uint16_t BOOT_SIGNATURE = 0xAA55;
constexpr std::uint32_t INFO_LEAD_SIGNATURE = 0x41615252;
constexpr std::uint32_t INFO_SIGNATURE = 0x61417272;
constexpr std::uint32_t FAT_MEDIA_ENTRY = 0x0FFFFF00;
constexpr std::uint32_t FAT_RESERVED_ENTRY = 0xFFFFFFFF;
constexpr std::uint32_t FAT_END_OF_CHAIN = 0x0FFFFFF8;
constexpr std::uint8_t ATTRIBUTE_VOLUME_LABEL = 0x08;
constexpr std::size_t LABEL_SIZE = 11;

// A BIOS that starts the volume runs this: it prints the text that follows
// it (at 0x7C77 once the sector is loaded at 0x7C00) through the teletype
// service, waits for a key and asks the BIOS to boot from elsewhere.
constexpr std::uint8_t BOOT_CODE[] = {
    0x0E,             // push cs
    0x1F,             // pop ds
    0xBE, 0x77, 0x7C, // mov si, text
    0xAC,             // next: lodsb
    0x22, 0xC0,       // and al, al
    0x74, 0x0B,       // jz wait
    0x56,             // push si
    0xB4, 0x0E,       // mov ah, 0Eh (teletype output)
    0xBB, 0x07, 0x00, // mov bx, 0007h (page 0, colour 7)
    0xCD, 0x10,       // int 10h
    0x5E,             // pop si
    0xEB, 0xF0,       // jmp next
    0x32, 0xE4,       // wait: xor ah, ah
    0xCD, 0x16,       // int 16h (read a key)
    0xCD, 0x19,       // int 19h (boot)
    0xEB, 0xFE,       // jmp $
};
// With 90 bytes of fields and 29 of code the text starts at 119, or 0x77, which is the address
// `mov si` loads. If the code changes length, that operand must change too.
static_assert(sizeof BOOT_CODE == 29);
constexpr char BOOT_TEXT[] = "This is not a bootable disk\r\n";

// The boot code and the signature lie in the rest of the boot sector.
constexpr std::size_t BOOT_SIGNATURE_AT = 420;
// BOOT_SIGNATURE_AT counts from `rest`, so 90 + 420 puts the signature at byte 510.
static_assert(offsetof(fat_boot_sector, rest) == 90);

struct fat32_info_sector {
    le32 lead_signature;
    std::uint8_t unused[480];
    le32 signature;
    le32 free_clusters;
    le32 next_free;
    std::uint8_t unused_2[14];
    le16 boot_signature;
};
// The record fills a 512-byte sector exactly. On a device with larger sectors it sits at the start
// of its sector and zeros follow.
static_assert(sizeof(fat32_info_sector) == DEFAULT_SECTOR);

// The sector counts are in units of sector_size, not of a fixed 512 bytes. The defaults describe a
// disk; choose_geometry replaces them for a floppy.
struct fat32_layout {
    unsigned sector_size = DEFAULT_SECTOR;
    std::uint64_t total_sectors = 0;
    unsigned heads = DISK_HEADS;
    unsigned sectors_per_track = DISK_SECTORS_PER_TRACK;
    std::uint8_t media = MEDIA_DISK;
    bool floppy = false;
    unsigned sectors_per_cluster = 1;
    std::uint32_t clusters = 0;
    std::uint32_t fat_sectors = 0;
    std::uint32_t volume_id = 0;
    // Zero filled, with no terminator when all 11 bytes are used. A zero first byte means that no
    // label was given.
    char label[LABEL_SIZE] = {};
};

// Needs total_sectors to be set. 2880 sectors over 160 tracks give 18 per track, while 720 would
// give 4 and is raised to 9.
void take_floppy_geometry(fat32_layout& layout, std::uint8_t media) {
    layout.floppy = true;
    layout.media = media;
    layout.heads = FLOPPY_HEADS;
    layout.sectors_per_track = static_cast<unsigned>(std::max<std::uint64_t>(
        layout.total_sectors / FLOPPY_TRACKS, FLOPPY_FEWEST_SECTORS_PER_TRACK));
}

// Unlike a plain image, a floppy drive gets a media byte for any size: one that is not in the
// table falls back to 0xF0.
std::uint8_t media_of_floppy_drive(std::uint64_t sectors) {
    constexpr std::uint64_t FLOPPY_12M = 2400;
    if (sectors >= FLOPPY_12M)
        return sectors == FLOPPY_12M ? 0xF9 : 0xF0;
    for (const floppy_kind& kind : FLOPPIES) {
        if (kind.sectors == sectors)
            return kind.media;
    }
    return 0xF0;
}

// Heads, sectors per track and media: the drive's own geometry, a floppy
// drive's format, or a plain image taken for a floppy of its size or a disk.
void choose_geometry(int fd, fat32_layout& layout) {
    hd_geometry geometry{};
    floppy_struct floppy{};
    // An answer with zero heads or sectors is no usable geometry and falls through to the next
    // test. A drive accepted here keeps the disk media byte and disk cluster sizes, even if its
    // size matches a floppy.
    if (ioctl(fd, HDIO_GETGEO, &geometry) == 0 && geometry.heads && geometry.sectors) {
        layout.heads = geometry.heads;
        layout.sectors_per_track = geometry.sectors;
    } else if (ioctl(fd, FDGETPRM, &floppy) == 0) {
        // The drive's format overrides the total worked out from the size, so the caller must test
        // its limits after this call.
        layout.total_sectors = floppy.size;
        take_floppy_geometry(layout, media_of_floppy_drive(floppy.size));
    } else {
        for (const floppy_kind& kind : FLOPPIES) {
            if (kind.sectors == layout.total_sectors)
                take_floppy_geometry(layout, kind.media);
        }
    }
    // Floppies keep the default of one sector per cluster.
    if (layout.floppy)
        return;
    const std::uint64_t bytes = layout.total_sectors * layout.sector_size;
    for (const cluster_size_step& step : DISK_CLUSTERS) {
        if (bytes < step.below_bytes) {
            layout.sectors_per_cluster = step.sectors;
            break;
        }
    }
}

// The FAT size and the cluster size, grown together until the FAT maps
// every cluster and the cluster count fits FAT32.
void size_fats(fat32_layout& layout) {
    // Signed arithmetic lets a volume smaller than its own overhead give a count below 1, which is
    // caught, instead of wrapping to a huge one.
    const auto total = static_cast<std::int64_t>(layout.total_sectors);
    const std::int64_t entries_per_sector = layout.sector_size / FAT_ENTRY;
    std::int64_t fat = 1;
    std::int64_t cluster = layout.sectors_per_cluster;
    for (;;) {
        const std::int64_t clusters = (total - RESERVED_SECTORS - FAT_COUNT * fat) / cluster;
        if (clusters < 1)
            fatal_error_text("the image is too small for FAT32");
        if (clusters <= MOST_COUNTED_CLUSTERS) {
            // Rounds (clusters + 2) / entries up, since entries 0 and 1 of a FAT stand for no
            // cluster. With 128 entries per sector, 2010 clusters need 2139 / 128 = 16 sectors.
            const std::int64_t needed = (clusters + entries_per_sector + 1) / entries_per_sector;
            if (needed > fat) {
                // Adds about half the shortfall, because a larger FAT leaves fewer clusters to
                // map; the `| 1` makes each round advance. For 2048 sectors and one-sector
                // clusters the FAT goes 1, 8, 13, 14, 15, 16 and ends with 2010 clusters.
                fat += ((needed - fat) / 2) | 1;
                continue;
            }
            if (clusters <= MOST_CLUSTERS) {
                layout.clusters = static_cast<std::uint32_t>(clusters);
                layout.fat_sectors = static_cast<std::uint32_t>(fat);
                layout.sectors_per_cluster = static_cast<unsigned>(cluster);
                return;
            }
        }
        if (cluster == LARGEST_CLUSTER)
            fatal_error_text("can't make FAT32 with >128 sectors/cluster");
        // Twice the cluster size needs about half the FAT. The loop above can enlarge the FAT but
        // not shrink it, so it restarts from a lower value, kept at 1 or more.
        fat = (fat >> 1) | 1;
        cluster *= 2;
    }
}

// Block devices report their own logical sector size; everything else uses 512. A target that is
// neither a block device nor a regular file must come with a size on the command line.
unsigned sector_size_of(int fd, const struct stat& info, const char* size_text) {
    if (S_ISBLK(info.st_mode)) {
        int size = 0;
        ioctl_or_die_named(fd, BLKSSZGET, &size, "BLKSSZGET");
        const auto sector = static_cast<unsigned>(size);
        if (sector > DEFAULT_SECTOR)
            report_info("for this device sector size is %u", sector);
        return sector;
    }
    if (!S_ISREG(info.st_mode) && !size_text)
        fatal_error_text("image size must be specified");
    return DEFAULT_SECTOR;
}

// The precision in `%.11s` is needed because a full label has no terminator.
void print_layout(const fat32_layout& layout, const char* device) {
    std::fprintf(stderr,
                 "Device '%s':\nheads:%u, sectors/track:%u, bytes/sector:%u\n"
                 "media descriptor:%02x\ntotal sectors:%lu, clusters:%u, sectors/cluster:%u\n"
                 "FATs:2, sectors/FAT:%u\nvolumeID:%08x, label:'%.11s'\n",
                 device, layout.heads, layout.sectors_per_track, layout.sector_size, layout.media,
                 static_cast<unsigned long>(layout.total_sectors), layout.clusters,
                 layout.sectors_per_cluster, layout.fat_sectors, layout.volume_id, layout.label);
}

// The record starts zeroed, so fields not set here read as zero.
fat_boot_sector make_boot_sector(const fat32_layout& layout) {
    fat_boot_sector boot{};
    std::memcpy(boot.jump, JUMP, sizeof JUMP);
    std::memcpy(boot.system, SYSTEM_NAME, sizeof SYSTEM_NAME - 1);
    boot.sector_size = static_cast<std::uint16_t>(layout.sector_size);
    boot.sectors_per_cluster = static_cast<std::uint8_t>(layout.sectors_per_cluster);
    boot.reserved_sectors = RESERVED_SECTORS;
    boot.fats = FAT_COUNT;
    // A larger total does not fit 16 bits, so this field stays zero and readers take the 32-bit
    // one, which is filled in either way.
    if (layout.total_sectors <= SMALL_TOTAL_LIMIT)
        boot.total_sectors_16 = static_cast<std::uint16_t>(layout.total_sectors);
    boot.media = layout.media;
    boot.sectors_per_track = static_cast<std::uint16_t>(layout.sectors_per_track);
    boot.heads = static_cast<std::uint16_t>(layout.heads);
    boot.total_sectors_32 = static_cast<std::uint32_t>(layout.total_sectors);
    fat32_extension& fat32 = boot.fat32;
    fat32.fat_size = layout.fat_sectors;
    fat32.root_cluster = ROOT_CLUSTER;
    fat32.info_sector = 1;
    fat32.backup_sector = BACKUP_BOOT_SECTOR;
    fat32.signature = EXTENDED_SIGNATURE;
    le32::store(fat32.serial, layout.volume_id);
    std::memcpy(fat32.label, layout.label, LABEL_SIZE);
    std::memcpy(fat32.type, FAT32_TYPE, sizeof fat32.type);
    std::memcpy(boot.rest, BOOT_CODE, sizeof BOOT_CODE);
    // The terminating zero is copied too: the boot code's print loop stops on it.
    std::memcpy(boot.rest + sizeof BOOT_CODE, BOOT_TEXT, sizeof BOOT_TEXT);
    le16::store(boot.rest + BOOT_SIGNATURE_AT, BOOT_SIGNATURE);
    return boot;
}

// The boot sector, the information sector and an empty sector, each a
// whole sector long.
std::vector<std::uint8_t> make_reserved_sectors(const fat32_layout& layout) {
    // Sized in device sectors, so the information sector begins at sector_size, not at 512. The
    // vector's zeros supply the third sector and any padding.
    std::vector<std::uint8_t> sectors(std::size_t{BACKUP_BOOT_SECTOR} * layout.sector_size);
    const fat_boot_sector boot = make_boot_sector(layout);
    std::memcpy(sectors.data(), &boot, sizeof boot);
    fat32_info_sector info{};
    info.lead_signature = INFO_LEAD_SIGNATURE;
    info.signature = INFO_SIGNATURE;
    // The root directory already occupies one cluster.
    info.free_clusters = layout.clusters - 1;
    info.next_free = ROOT_CLUSTER;
    info.boot_signature = BOOT_SIGNATURE;
    std::memcpy(sectors.data() + layout.sector_size, &info, sizeof info);
    return sectors;
}

void write_filesystem(int fd, const fat32_layout& layout) {
    const std::uint64_t sector = layout.sector_size;
    const std::vector<std::uint8_t> reserved = make_reserved_sectors(layout);
    write_at_or_die(fd, 0, reserved);
    write_at_or_die(fd, BACKUP_BOOT_SECTOR * sector, reserved);

    std::vector<std::uint8_t> first(sector);
    // Entry 0 carries the media byte, giving 0x0FFFFFF8 for a disk. Entry 2 ends the root
    // directory's chain after its single cluster.
    const std::uint32_t entries[] = {FAT_MEDIA_ENTRY | layout.media, FAT_RESERVED_ENTRY,
                                     FAT_END_OF_CHAIN};
    for (std::size_t i = 0; i < std::size(entries); ++i)
        le32::store(first.data() + i * FAT_ENTRY, entries[i]);
    for (unsigned copy = 0; copy < FAT_COUNT; ++copy) {
        // Widened to 64 bits before multiplying. With 16-sector FATs the copies start at sectors 6
        // and 22.
        const std::uint64_t start =
            (RESERVED_SECTORS + std::uint64_t{copy} * layout.fat_sectors) * sector;
        write_at_or_die(fd, start, first);
        // Clears old entries so that the remaining clusters read as free. size_fats yields at
        // least one sector, so the subtraction cannot wrap; a one-sector FAT gives a length of
        // zero.
        zero_range_or_die(fd, start + sector, (layout.fat_sectors - 1) * sector);
    }

    // The whole cluster is written, since a zero first name byte marks the end of a directory and
    // stale data would show up as entries.
    std::vector<std::uint8_t> root(sector * layout.sectors_per_cluster);
    if (layout.label[0]) {
        fat_directory_entry label{};
        std::memcpy(label.name, layout.label, LABEL_SIZE);
        label.attributes = ATTRIBUTE_VOLUME_LABEL;
        std::memcpy(root.data(), &label, sizeof label);
    }
    // Cluster 2 is the first of the data area, directly after the second FAT: sector 6 + 2 * 16 =
    // 38 with 16-sector FATs.
    write_at_or_die(fd, (RESERVED_SECTORS + std::uint64_t{FAT_COUNT} * layout.fat_sectors) * sector,
                    root);
}

} // namespace

int mkdosfs_entry(int, char** argv) {
    const char* ignored = nullptr;
    const char* label = nullptr;
    const std::uint32_t options =
        parse_options(argv, MKDOSFS_OPTIONS, &ignored, &ignored, &ignored, &ignored, &ignored,
                      &ignored, &ignored, &label, &ignored, &ignored, &ignored, &ignored);
    const char* device = argv[optind];
    const char* size_text = argv[optind + 1];

    unique_fd target = open_path_or_die(device, O_RDWR);
    struct stat info {};
    fstat_or_die(target.get(), &info, device);
    fat32_layout layout;
    layout.sector_size = sector_size_of(target.get(), info, size_text);
    // Everything is checked before the image is extended or written.
    const std::uint64_t size = volume_size_or_die(target.get(), size_text, 1024, false);
    // A partial sector at the end is dropped.
    layout.total_sectors = size / layout.sector_size;
    choose_geometry(target.get(), layout);
    if (layout.total_sectors <= FEWEST_SECTORS)
        fatal_error_text("the image is too small for FAT32");
    // The total has a 32-bit field, and FATs sized for more would map
    // clusters that the boot sector does not hold.
    if (layout.total_sectors > MOST_SECTORS)
        fatal_error_text("the image is too big for FAT32");
    size_fats(layout);
    // The volume ID is the low 32 bits of the clock, so volumes made within the same second share
    // it.
    layout.volume_id = static_cast<std::uint32_t>(std::time(nullptr));
    if (label)
        std::memcpy(layout.label, label, strnlen(label, LABEL_SIZE));
    if (options & OPT_VERBOSE)
        print_layout(layout, device);

    // The same call with `true` may now extend the image, as the layout has passed its checks.
    if (size_text)
        volume_size_or_die(target.get(), size_text, 1024, true);
    write_filesystem(target.get(), layout);
    // Ownership is released first so that a failing close is reported and the descriptor is not
    // closed twice.
    close_or_die(target.release());
    return EXIT_SUCCESS;
}
