// What the partition table editor prints: the type names, the table in its
// cooked and raw forms, the sectors in hexadecimal, the verification, and the
// listing of disks with -l.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hardware/fdisk/fdisk.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"

namespace {

// Pairs the type byte stored in a table entry with the text shown for it.
struct partition_type {
    std::uint8_t code;
    const char* name;
};

// The rows stand in ascending code order because print_type_list prints them as they lie.
// partition_type_name scans from the top, so if a code were listed twice the first row would win.
// TYPE_COUNT follows the array, so a new row needs no other change.
constexpr partition_type PARTITION_TYPES[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x0a, "OS/2 Boot Manager"},
    {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"},
    {0x0e, "Win95 FAT16 (LBA)"},
    {0x0f, "Win95 Ext'd (LBA)"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x1b, "Hidden Win95 FAT32"},
    {0x1c, "Hidden W95 FAT32 (LBA)"},
    {0x1e, "Hidden W95 FAT16 (LBA)"},
    {0x3c, "Part.Magic recovery"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x63, "GNU HURD or SysV"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x8e, "Linux LVM"},
    {0x9f, "BSD/OS"},
    {0xa0, "Thinkpad hibernation"},
    {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"},
    {0xa8, "Darwin UFS"},
    {0xa9, "NetBSD"},
    {0xab, "Darwin boot"},
    {0xaf, "HFS / HFS+"},
    {0xb7, "BSDI fs"},
    {0xb8, "BSDI swap"},
    {0xbe, "Solaris boot"},
    {0xeb, "BeOS fs"},
    {0xee, "EFI GPT"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xf0, "Linux/PA-RISC boot"},
    {0xf2, "DOS secondary"},
    {0xfd, "Linux raid autodetect"},
};
constexpr unsigned TYPE_COUNT = sizeof PARTITION_TYPES / sizeof PARTITION_TYPES[0];

// The second CHS byte is shared: its low six bits hold the sector, at most 63, and its top two
// bits hold bits 8 and 9 of the cylinder.
constexpr unsigned SECTOR_BITS = 0x3F;
constexpr unsigned CYLINDER_HIGH_BITS = 0xC0;
// Ten cylinder bits reach 0 to 1023, so on a disk with more cylinders than this a stored address
// cannot be expected to match the real one, and the comparisons are skipped.
constexpr unsigned CHS_CYLINDER_LIMIT = 1024;
constexpr std::uint64_t MEGABYTE = 1 << 20;
// This is 10,485,760,000 bytes, exactly 10000 units of MEGABYTE. Smaller disks are shown in MB and
// disks from here up in GB.
constexpr std::uint64_t GIGABYTE_SHOWN_FROM = 20480000ull * 512;
constexpr unsigned NAME_COLUMN_MINIMUM = 7;
constexpr unsigned DUMP_COLUMNS = 16;
constexpr const char* SIZE_UNITS = " KMGTPEZY";

// Cylinders and heads count from 0 but sectors from 1, so the first sector of a disk is 0,0,1.
struct chs_address {
    unsigned cylinder, head, sector;
};

// Unpacks the three bytes head, sector, cylinder. The shift by two moves the high bits from places
// 6 and 7 to 8 and 9: bytes FE FF FF give cylinder 255 + 768 = 1023, head 254, sector 63.
chs_address stored_chs(const std::uint8_t* chs) {
    return {chs[2] | (static_cast<unsigned>(chs[1] & CYLINDER_HIGH_BITS) << 2), chs[0],
            chs[1] & SECTOR_BITS};
}

// Turns an absolute sector number into the address the geometry implies. Heads and sectors must
// not be 0, since both are divisors; callers check that first. With 255 heads and 63 sectors,
// sector 2048 is cylinder 0, head 32 (2048 / 63), sector 33 (remainder 32, plus 1).
chs_address computed_chs(const fdisk_state& state, std::uint64_t sector) {
    const std::uint64_t per_cylinder = std::uint64_t{state.heads} * state.sectors;
    return {static_cast<unsigned>(sector / per_cylinder),
            static_cast<unsigned>(sector / state.sectors % state.heads),
            static_cast<unsigned>(sector % state.sectors + 1)};
}

bool same_chs(const chs_address& a, const chs_address& b) {
    return a.cylinder == b.cylinder && a.head == b.head && a.sector == b.sector;
}

bool ends_in_digit(const char* text) {
    const std::size_t length = std::strlen(text);
    // The length test comes first so that an empty name never reads the byte before the string.
    return length && text[length - 1] >= '0' && text[length - 1] <= '9';
}

// Builds the device name of a partition, numbered from 1. A disk name ending in a digit gets a "p"
// to keep the two numbers apart, so /dev/mmcblk0 gives /dev/mmcblk0p1, while /dev/sda gives
// /dev/sda1. A name ending in "disc" has that word replaced by "part". The number is padded to two
// columns, so a one-digit result ends in a space.
std::string partition_name(const char* device, unsigned number) {
    std::string name = device;
    if (ends_in_digit(device))
        name += 'p';
    else if (name.size() >= 4 && name.compare(name.size() - 4, 4, "disc") == 0)
        name.replace(name.size() - 4, 4, "part");
    char digits[16];
    std::snprintf(digits, sizeof digits, "%-2u", number);
    return name + digits;
}

void print_partition_row(const fdisk_state& state, unsigned slot, int width) {
    const std::uint8_t* entry = state.slots[slot].entry;
    const std::uint64_t start = slot_start(state, slot);
    const std::uint32_t size = entry_size(entry);
    // The last sector is inclusive: start 2048 with size 100 ends at 2147. A size of 0 would give
    // the sector before the start, so the start itself is shown instead.
    const std::uint64_t end = size ? start + size - 1 : start;
    char boot[4];
    // Only 0x80 and 0 are regular boot flags. Another value is shown in hexadecimal, which fills
    // the same two columns as the star or the blanks.
    if (entry[ENTRY_BOOT] == ACTIVE_FLAG || entry[ENTRY_BOOT] == 0)
        std::snprintf(boot, sizeof boot, "%s", entry[ENTRY_BOOT] ? "* " : "  ");
    else
        std::snprintf(boot, sizeof boot, "%02x", entry[ENTRY_BOOT]);
    char size_text[8] = {};
    // Size is a 32-bit sector count, so it is widened before the multiplication; 8388608 sectors
    // of 512 bytes already make 4 GiB, which 32 bits cannot hold.
    format_number_5_columns(std::uint64_t{size} * state.sector_size, size_text, SIZE_UNITS);
    char first_chs[40], last_chs[40];
    const chs_address a = stored_chs(entry + ENTRY_START_CHS);
    const chs_address b = stored_chs(entry + ENTRY_END_CHS);
    std::snprintf(first_chs, sizeof first_chs, "%u,%u,%u", a.cylinder, a.head, a.sector);
    std::snprintf(last_chs, sizeof last_chs, "%u,%u,%u", b.cylinder, b.head, b.sector);
    std::printf("%-*s%s %-11s %-11s %10llu %10llu %10u %s %2x %s\n", width,
                partition_name(state.device, slot + 1).c_str(), boot, first_chs, last_chs,
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), size,
                size_text, entry[ENTRY_TYPE], partition_type_name(entry[ENTRY_TYPE]));
}

// Prints a sector sixteen bytes to a row, each row led by its offset. Sector sizes are multiples
// of 16, so the last row ends its own line and the final newline leaves a blank line between
// dumps.
void print_dump_of(const std::uint8_t* sector, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
        if (i % DUMP_COLUMNS == 0)
            std::printf("0x%03X:", i);
        std::printf(" %02X", sector[i]);
        if (i % DUMP_COLUMNS == DUMP_COLUMNS - 1)
            std::printf("\n");
    }
    std::printf("\n");
}

// Reports the end address of a data partition that the geometry cannot hold.
void check_end_address(const fdisk_state& state, unsigned slot, std::uint64_t last) {
    // Only the end address is tested here, against the geometry and against the last sector worked
    // out from the entry's start and size.
    const chs_address end = stored_chs(state.slots[slot].entry + ENTRY_END_CHS);
    // A CHS address is a 32-bit sector number; an end sector of 0 gives the
    // number before the first, not a 64-bit one.
    const std::uint32_t address =
        (end.cylinder * state.heads + end.head) * state.sectors + end.sector - 1;
    const unsigned number = slot + 1;
    if (address == 0)
        std::printf("Partition %u contains sector 0\n", number);
    // Heads count from 0, so with 255 heads the highest valid one is 254. The message adds 1 to
    // set the head against the count; the cylinder test below does the same.
    if (end.head >= state.heads)
        std::printf("Partition %u: head %u greater than maximum %u\n", number, end.head + 1,
                    state.heads);
    if (end.sector == 0 || end.sector - 1 >= state.sectors)
        std::printf("Partition %u: sector %u greater than maximum %u\n", number, end.sector,
                    state.sectors);
    if (end.cylinder >= state.cylinders)
        std::printf("Partition %u: cylinder %u greater than maximum %u\n", number, end.cylinder + 1,
                    state.cylinders);
    // With 255 heads and 63 sectors, a stored end of 1,0,1 gives address 16065, and the entry's
    // start and size must lead to that same sector. Beyond 1024 cylinders the stored address may
    // not reach the true end, so no comparison is made.
    if (state.cylinders <= CHS_CYLINDER_LIMIT && last != address)
        std::printf("Partition %u: previous sectors %u disagrees with total %llu\n", number,
                    address, static_cast<unsigned long long>(last));
}

// Skips an IDE CD or tape drive that was not named.
bool is_skipped_ide_device(const char* device) {
    constexpr const char IDE_PREFIX[] = "/dev/hd";
    if (std::strncmp(device, IDE_PREFIX, sizeof IDE_PREFIX - 1) != 0)
        return false;
    // Adding 5 steps over "/dev/", so /dev/hdc is looked up as /proc/ide/hdc/media.
    const std::string media_path = std::string("/proc/ide/") + (device + 5) + "/media";
    std::size_t limit = 16;
    const auto media = read_file_alloc(media_path.c_str(), &limit);
    // Without a readable media file the test falls back on write access: a device the caller
    // cannot write to is skipped.
    if (!media)
        return access(device, W_OK) != 0;
    return media->compare(0, 5, "cdrom") == 0 || media->compare(0, 4, "tape") == 0;
}

} // namespace

// The result is a string literal, so callers may keep it and must not free it. A code missing from
// the table gives "Unknown", never null.
const char* partition_type_name(std::uint8_t type) {
    for (const partition_type& known : PARTITION_TYPES) {
        if (known.code == type)
            return known.name;
    }
    return "Unknown";
}

// Lists the types in three columns that are read downwards.
void print_type_list() {
    const unsigned rows = (TYPE_COUNT + 2) / 3;
    // The first column takes a third of the entries rounded up, and the other two share the rest.
    // For 49 types that is 17 rows with columns starting at 0, 17 and 33, holding 17, 16 and 16
    // names.
    const unsigned starts[3] = {0, rows, rows + (TYPE_COUNT + 1 - rows) / 2};
    const unsigned ends[3] = {starts[1], starts[2], TYPE_COUNT};
    for (unsigned row = 0; row < rows; ++row) {
        for (unsigned column = 0; column < 3; ++column) {
            const unsigned index = starts[column] + row;
            if (index >= ends[column])
                continue;
            // The newline is printed before the first column rather than after the last, because a
            // short last row may have no third cell to end it.
            std::printf("%c%2x %-22.22s", column ? ' ' : '\n', PARTITION_TYPES[index].code,
                        PARTITION_TYPES[index].name);
        }
    }
    std::printf("\n");
}

void print_disk_header(const fdisk_state& state) {
    const std::uint64_t bytes = state.total * state.sector_size;
    const bool gigabytes = bytes >= GIGABYTE_SHOWN_FROM;
    const std::uint64_t megabytes = bytes / MEGABYTE;
    std::printf("Disk %s: %llu %cB, %llu bytes, %llu sectors\n"
                "%u cylinders, %u heads, %u sectors/track\n"
                "Units: %ss of %u * %u = %u bytes\n\n",
                state.device,
                static_cast<unsigned long long>(gigabytes ? (megabytes + 512) / 1024 : megabytes),
                gigabytes ? 'G' : 'M', static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(state.total), state.cylinders, state.heads,
                state.sectors, state.cylinder_units ? "cylinder" : "sector", state.units_per_sector,
                state.sector_size, state.units_per_sector * state.sector_size);
}

void print_partition_table(const fdisk_state& state) {
    print_disk_header(state);
    // Leaves room for the "p" that partition_name adds after a digit. Replacing "disc" with "part"
    // keeps the length, so it needs no allowance.
    int width = static_cast<int>(std::strlen(state.device)) + (ends_in_digit(state.device) ? 1 : 0);
    if (width < static_cast<int>(NAME_COLUMN_MINIMUM))
        width = NAME_COLUMN_MINIMUM;
    std::printf("%-*s Boot StartCHS    EndCHS        StartLBA     EndLBA    Sectors  Size Id "
                "Type\n",
                width, "Device");
    for (unsigned i = 0; i < state.count; ++i) {
        if (!entry_is_empty(state.slots[i].entry))
            print_partition_row(state, i, width + 3);
    }
    if (first_out_of_order(state) >= 0)
        std::printf("\nPartition table entries are not in disk order\n");
}

// Shows either the data entries or, with links set, the entries that chain the logical partitions.
// Unlike the cooked table it prints empty entries too, and start values as stored, not made
// absolute by slot_start.
void print_raw_partition_table(const fdisk_state& state, bool links) {
    std::printf("\nDisk %s: %u heads, %u sectors, %u cylinders\n\n", state.device, state.heads,
                state.sectors, state.cylinders);
    std::printf("Nr AF  Hd Sec  Cyl  Hd Sec  Cyl      Start       Size ID\n");
    for (unsigned i = 0; i < state.count; ++i) {
        const std::uint8_t* entry = links ? state.slots[i].link : state.slots[i].entry;
        // A slot has no link entry unless one was set, so such slots drop out of the links view.
        if (!entry)
            continue;
        const chs_address a = stored_chs(entry + ENTRY_START_CHS);
        const chs_address b = stored_chs(entry + ENTRY_END_CHS);
        std::printf("%2u %02x%4u%4u%5u%4u%4u%5u%11u%11u %02x\n", i + 1, entry[ENTRY_BOOT], a.head,
                    a.sector, a.cylinder, b.head, b.sector, b.cylinder, entry_start(entry),
                    entry_size(entry), entry[ENTRY_TYPE]);
        // The check works on a slot's data entry, so it is run only when that entry is the one
        // being shown, and not for an unused type.
        if (entry[ENTRY_TYPE] && entry == state.slots[i].entry)
            check_chs_consistency(state, i);
    }
}

void print_table_sectors(const fdisk_state& state) {
    std::printf("Device: %s\n", state.device);
    print_dump_of(state.first_sector.get(), state.sector_size);
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i)
        print_dump_of(state.slots[i].sector, state.sector_size);
}

// Compares the stored start and end addresses of a primary with those computed from its sector
// numbers. The early return also guards the divisions in computed_chs, which would fail with 0
// heads or sectors.
void check_chs_consistency(const fdisk_state& state, unsigned slot) {
    if (slot >= PRIMARY_COUNT || !state.heads || !state.sectors ||
        state.cylinders > CHS_CYLINDER_LIMIT)
        return;
    const std::uint8_t* entry = state.slots[slot].entry;
    const std::uint64_t start = slot_start(state, slot);
    const std::uint32_t size = entry_size(entry);
    const chs_address places[2][2] = {
        {stored_chs(entry + ENTRY_START_CHS), computed_chs(state, start)},
        {stored_chs(entry + ENTRY_END_CHS), computed_chs(state, start + (size ? size - 1 : 0))},
    };
    for (int end = 0; end < 2; ++end) {
        const chs_address& physical = places[end][0];
        const chs_address& logical = places[end][1];
        if (same_chs(physical, logical))
            continue;
        if (end)
            std::printf("Partition %u has different physical/logical end:\n", slot + 1);
        else
            std::printf("Partition %u has different physical/logical start (non-Linux?):\n",
                        slot + 1);
        std::printf("     phys=(%u,%u,%u) ", physical.cylinder, physical.head, physical.sector);
        std::printf("logical=(%u,%u,%u)\n", logical.cylinder, logical.head, logical.sector);
    }
}

void verify_partition_table(const fdisk_state& state) {
    // Everything below needs a full geometry, both for the limits it tests and for the capacity at
    // the end.
    if (warn_geometry(state))
        return;
    std::array<sector_bounds, MAX_PARTITIONS> bounds{};
    // Starts at 1 for the first sector, which holds the table itself.
    std::int64_t used = 1;
    for (unsigned i = 0; i < state.count; ++i) {
        const std::uint8_t* entry = state.slots[i].entry;
        const std::uint32_t size = entry_size(entry);
        // First above last marks a slot that occupies nothing. The zeroed default would not do,
        // since 0 to 0 reads as one used sector.
        bounds[i] = {1, 0};
        if (size == 0 || is_extended_type(entry[ENTRY_TYPE]))
            continue;
        const std::uint64_t first = slot_start(state, i);
        bounds[i] = {first, first + size - 1};
        check_chs_consistency(state, i);
        // For a primary the table sector number is 0, so the data must start at sector_offset or
        // later. A logical partition must start at least that far behind its own table sector.
        if (first < state.slots[i].offset + state.sector_offset)
            std::printf("Warning: bad start-of-data in partition %u\n", i + 1);
        check_end_address(state, i, bounds[i].last);
        used += size;
        // Looking only at earlier slots reports each overlapping pair once. Two ranges are apart
        // when one begins after the other ends, and marked empty slots are passed over.
        for (unsigned j = 0; j < i; ++j) {
            if (bounds[j].first > bounds[j].last || bounds[j].first > bounds[i].last ||
                bounds[i].first > bounds[j].last)
                continue;
            std::printf("Warning: partition %u overlaps partition %u\n", j + 1, i + 1);
            used += static_cast<std::int64_t>(std::max(bounds[i].first, bounds[j].first)) -
                    static_cast<std::int64_t>(std::min(bounds[i].last, bounds[j].last));
        }
    }
    if (state.extended_index >= 0) {
        const std::uint8_t* extended = state.slots[state.extended_index].entry;
        const std::uint64_t first = entry_start(extended);
        const std::uint64_t last = first + entry_size(extended) - 1;
        // Each logical slot uses one further sector for its own table.
        used += state.count - PRIMARY_COUNT;
        for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
            const std::uint8_t* entry = state.slots[i].entry;
            // A single empty logical slot is not reported: it is what an extended partition with
            // no logical partitions in it looks like.
            if (entry[ENTRY_TYPE] == 0 && !(i == PRIMARY_COUNT && state.count == i + 1))
                std::printf("Warning: partition %u is empty\n", i + 1);
            if (bounds[i].first <= bounds[i].last &&
                (bounds[i].first < first || bounds[i].last > last))
                std::printf("Logical partition %u not entirely in partition %u\n", i + 1,
                            state.extended_index + 1);
        }
    }
    const std::int64_t chs_size =
        static_cast<std::int64_t>(std::uint64_t{state.heads} * state.sectors * state.cylinders);
    if (used > chs_size)
        std::printf("Total allocated sectors %lld greater than CHS size %lld\n",
                    static_cast<long long>(used), static_cast<long long>(chs_size));
    else if (used != chs_size)
        std::printf("%lld unallocated sectors\n", static_cast<long long>(chs_size - used));
}

// Lists a disk in a fresh state that takes only the user's settings from options, so nothing read
// from one disk carries over to the next.
int list_one_disk(const char* device, bool named, const fdisk_state& options) {
    if (!named && is_skipped_ide_device(device))
        return 0;
    fdisk_state state;
    state.device = device;
    state.listing = true;
    state.sector_size = options.sector_size;
    state.sector_size_given = options.sector_size_given;
    state.cylinder_units = options.cylinder_units;
    state.user_cylinders = options.user_cylinders;
    state.user_heads = options.user_heads;
    state.user_sectors = options.user_sectors;
    const int result = read_partition_table(state, read_mode::trying);
    // A disk without a table still gets its header, since its size and geometry are known. It does
    // not count as a failure: the status below asks for a result above 0.
    if (result == -1) {
        print_disk_header(state);
        std::printf("Disk %s doesn't contain a valid partition table\n", device);
    } else if (result == 0) {
        print_partition_table(state);
    } else if (result == 1 && (named || errno == EACCES)) {
        report_errno("can't open '%s'", device);
    }
    return result > 0 && (named || result == 2 || errno == EACCES) ? 1 : 0;
}

// Walks the kernel's partition list and lists each entry that looks like a whole disk. The status
// becomes 1 if a single listing fails, and later successes do not clear it.
int list_all_disks(const fdisk_state& options) {
    const auto table = read_file_alloc("/proc/partitions");
    if (!table)
        return 0;
    int status = 0;
    std::size_t at = 0;
    while (at < table->size()) {
        std::size_t end = table->find('\n', at);
        if (end == std::string::npos)
            end = table->size();
        const std::string line = table->substr(at, end - at);
        at = end + 1;
        unsigned major, minor, blocks;
        char name[128];
        // The heading and the blank line lack three leading numbers and a name, so they fail here.
        // The width of 127 leaves room for the terminator in name.
        if (std::sscanf(line.c_str(), " %u %u %u %127[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        const std::string device = std::string("/dev/") + name;
        const int fd = open(device.c_str(), O_RDONLY);
        // A device that cannot be opened is passed on as if whole, so that list_one_disk decides
        // whether the failure is worth reporting.
        bool whole = fd < 0;
        if (fd >= 0) {
            hd_geometry geometry{};
            // A partition starts behind sector 0 of its disk, so a start of 0 means a whole disk.
            // Where the driver gives no geometry the name decides: sda counts as a disk and sda1
            // as a partition.
            whole =
                ioctl(fd, HDIO_GETGEO, &geometry) == 0 ? geometry.start == 0 : !ends_in_digit(name);
            close(fd);
        }
        if (whole)
            status |= list_one_disk(device.c_str(), false, options);
    }
    return status;
}
