// mke2fs and mkfs.ext2: write an empty ext2 file system (revision 1, sparse
// superblocks, indexed directories, typed directory entries) with a root
// directory and lost+found, and no journal.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "core/command.h"
#include "hardware/filesystems/image_writes.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/uuid.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/wire/byte_order.h"

// Formats a device or image as ext2 in two phases: everything is computed and checked in memory,
// then written. The entry function turns options and target size into settings, plan_layout turns
// those into one ext2_layout, and describe_groups derives the descriptors from it; a dry run ends
// once the layout is printed. The writers work out block positions again from the same layout
// through group_start, group_overhead and first_bitmap_block, so a change to what a group contains
// has to go through those helpers. Directories are written last, into an inode table that the
// group writer has just zeroed.
KORVANE_COMMAND("mke2fs", mke2fs_entry, sbin, drop,
                "[-Fn] [-b BLK_SIZE] [-i INODE_RATIO] [-I INODE_SIZE] [-m RESERVED%] "
                "[-L LABEL] BLOCKDEV [KBYTES]\n"
                "\n"
                "Make an ext2 filesystem\n"
                "\n"
                "\t-b BLK_SIZE\tBlock size, bytes (1024, 2048, 4096 or 8192)\n"
                "\t-F\t\tForce: allow a target that is not a block device\n"
                "\t-i RATIO\tMax number of files is filesystem_size / RATIO\n"
                "\t-I BYTES\tInode size (min 128)\n"
                "\t-L LBL\t\tVolume label\n"
                "\t-m PERCENT\tPercent of blocks to reserve for admin\n"
                "\t-n\t\tDry run: print the layout, write nothing\n"
                "\tKBYTES\t\tSize of the filesystem in 1024-byte units\n"
                "\n"
                "Other options are accepted and ignored; no journal is made");

// Shares the entry function with mke2fs but carries its own copy of the help text, so a change to
// the options touches both.
KORVANE_COMMAND("mkfs.ext2", mke2fs_entry, sbin, drop,
                "[-Fn] [-b BLK_SIZE] [-i INODE_RATIO] [-I INODE_SIZE] [-m RESERVED%] "
                "[-L LABEL] BLOCKDEV [KBYTES]\n"
                "\n"
                "Make an ext2 filesystem\n"
                "\n"
                "\t-b BLK_SIZE\tBlock size, bytes (1024, 2048, 4096 or 8192)\n"
                "\t-F\t\tForce: allow a target that is not a block device\n"
                "\t-i RATIO\tMax number of files is filesystem_size / RATIO\n"
                "\t-I BYTES\tInode size (min 128)\n"
                "\t-L LBL\t\tVolume label\n"
                "\t-m PERCENT\tPercent of blocks to reserve for admin\n"
                "\t-n\t\tDry run: print the layout, write nothing\n"
                "\tKBYTES\t\tSize of the filesystem in 1024-byte units\n"
                "\n"
                "Other options are accepted and ignored; no journal is made");

namespace {

constexpr const char* MKE2FS_OPTIONS = "cl:b:+f:i:+I:+J:G:N:m:+o:g:L:M:O:r:E:T:U:jnqvFS";
enum : std::uint32_t {
    OPT_BLOCK_SIZE = option_bit(MKE2FS_OPTIONS, 'b'),
    OPT_BYTES_PER_INODE = option_bit(MKE2FS_OPTIONS, 'i'),
    OPT_INODE_SIZE = option_bit(MKE2FS_OPTIONS, 'I'),
    OPT_DRY_RUN = option_bit(MKE2FS_OPTIONS, 'n'),
    OPT_FORCE = option_bit(MKE2FS_OPTIONS, 'F'),
};

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t LARGE_VOLUME = 512 * MIB;
constexpr std::uint64_t SMALL_VOLUME = 3 * MIB;
// Bytes of volume for each inode: a smaller figure gives more inodes.
constexpr unsigned LARGE_BYTES_PER_INODE = 16384;
constexpr unsigned MEDIUM_BYTES_PER_INODE = 4096;
constexpr unsigned SMALL_BYTES_PER_INODE = 8192;
constexpr unsigned SMALLEST_BLOCK = 1024;
constexpr unsigned LARGE_VOLUME_BLOCK = 4096;
constexpr unsigned LARGEST_BLOCK = 65536;
// A group's free block count is a 16-bit field, and checkers take no more
// than this many blocks for a group; from 8192-byte blocks on, a bitmap
// block could map more.
constexpr std::uint32_t GROUP_BLOCK_LIMIT = 65528;
constexpr unsigned SMALL_INODE = 128;
constexpr unsigned LARGE_INODE = 256;
constexpr unsigned EXTRA_INODE_SIZE = 28;
constexpr unsigned DEFAULT_RESERVED_PERCENT = 5;
constexpr unsigned LARGEST_RESERVED_PERCENT = 50;
constexpr std::uint64_t FEWEST_BLOCKS = 60;
// One more than RESERVED_INODES. Together with the minimum for a group, even a volume of one group
// gets at least 16 inodes.
constexpr unsigned FEWEST_INODES = 12;
constexpr unsigned FEWEST_INODES_PER_GROUP = 16;
// A group's inode count and free inode count are 16-bit fields.
constexpr std::uint32_t GROUP_INODE_LIMIT = 65536;
// A short last group must hold its own metadata plus this many blocks, or plan_layout drops it.
constexpr unsigned LAST_GROUP_SLACK = 50;
constexpr unsigned DESCRIPTOR_SIZE = 32;
constexpr unsigned SUPERBLOCK_OFFSET = 1024;
constexpr unsigned SUPERBLOCK_SIZE = 1024;
constexpr unsigned BITS_PER_BYTE = 8;
constexpr unsigned LOG_BLOCK_BASE = 10;
constexpr unsigned LOST_FOUND_BYTES = 16384;
// An ext2 inode has 12 direct block pointers. fill_directory_inode fills only direct ones, so
// lost+found may not grow past this.
constexpr unsigned LOST_FOUND_MOST_BLOCKS = 12;
constexpr unsigned SECTOR = 512;

constexpr std::uint32_t ROOT_INODE = 2;
constexpr std::uint32_t LOST_FOUND_INODE = 11;
constexpr std::uint32_t FIRST_INODE = 11;
// Covers inodes 1 to 11: the ten that ext2 sets aside and lost+found, which takes the first
// ordinary number.
constexpr std::uint32_t RESERVED_INODES = 11;
constexpr std::uint16_t DIRECTORY_MODE = 040755;
constexpr std::uint8_t DIRECTORY_TYPE = 2;
// The root is linked by its own "." and ".." and by the ".." of lost+found.
constexpr std::uint16_t ROOT_LINKS = 3;
// One link is the name in the root directory, the other the directory's own ".".
constexpr std::uint16_t LOST_FOUND_LINKS = 2;

constexpr std::uint16_t EXT2_MAGIC = 0xEF53;
constexpr std::uint16_t STATE_CLEAN = 1;
constexpr std::uint16_t ERRORS_CONTINUE = 1;
constexpr std::uint32_t CHECK_INTERVAL = 15552000; // 180 days
constexpr std::uint32_t DYNAMIC_REVISION = 1;
constexpr std::uint32_t COMPAT_DIRECTORY_INDEX = 0x20;
constexpr std::uint32_t INCOMPAT_FILE_TYPE = 0x02;
constexpr std::uint32_t RO_COMPAT_SPARSE_SUPER = 0x01;
constexpr std::uint8_t HASH_HALF_MD4 = 1;
constexpr std::uint32_t FLAG_UNSIGNED_HASH = 2;
constexpr unsigned MOUNT_COUNT_BASE = 20;
constexpr unsigned MOUNT_COUNT_SPREAD = 20;
// Leaves at least one zero byte at the end of the 16-byte volume name field.
constexpr std::size_t LABEL_LIMIT = 15;

// The on-disk superblock, copied out byte for byte. make_superblock starts from a zeroed struct,
// so a field it does not set is written as zero.
struct ext2_superblock {
    le32 inodes_count;
    le32 blocks_count;
    le32 reserved_blocks_count;
    le32 free_blocks_count;
    le32 free_inodes_count;
    le32 first_data_block;
    le32 log_block_size;
    le32 log_fragment_size;
    le32 blocks_per_group;
    le32 fragments_per_group;
    le32 inodes_per_group;
    le32 mount_time;
    le32 write_time;
    le16 mount_count;
    le16 max_mount_count;
    le16 magic;
    le16 state;
    le16 errors;
    le16 minor_revision;
    le32 last_check;
    le32 check_interval;
    le32 creator_os;
    le32 revision;
    le16 default_reserved_uid;
    le16 default_reserved_gid;
    le32 first_inode;
    le16 inode_size;
    le16 block_group_number;
    le32 compatible_features;
    le32 incompatible_features;
    le32 read_only_features;
    std::uint8_t uuid[16];
    char volume_name[16];
    std::uint8_t unused[100];
    std::uint8_t hash_seed[16];
    std::uint8_t default_hash_version;
    std::uint8_t unused_2[11];
    le32 creation_time;
    std::uint8_t unused_3[80];
    le16 min_extra_inode_size;
    le16 want_extra_inode_size;
    le32 flags;
    std::uint8_t unused_4[668];
};
static_assert(sizeof(ext2_superblock) == SUPERBLOCK_SIZE);
// The size check alone would miss two errors in the unused gaps that cancel out; these offsets pin
// the fields that follow the gaps.
static_assert(offsetof(ext2_superblock, hash_seed) == 236);
static_assert(offsetof(ext2_superblock, creation_time) == 264);
static_assert(offsetof(ext2_superblock, flags) == 352);

// One descriptor per group. The three block numbers count from the start of the file system, not
// of the group.
struct ext2_group_descriptor {
    le32 block_bitmap;
    le32 inode_bitmap;
    le32 inode_table;
    le16 free_blocks;
    le16 free_inodes;
    le16 directories;
    std::uint8_t unused[14];
};
static_assert(sizeof(ext2_group_descriptor) == DESCRIPTOR_SIZE);

// The 128-byte base inode. With a larger inode size the table still steps by the full size, and
// the bytes after this struct stay zero.
struct ext2_inode {
    le16 mode;
    le16 uid;
    le32 size;
    le32 access_time;
    le32 change_time;
    le32 modification_time;
    le32 deletion_time;
    le16 gid;
    le16 links;
    // Counted in 512-byte units whatever the block size.
    le32 sectors;
    le32 flags;
    le32 os_specific;
    le32 blocks[15];
    std::uint8_t unused[28];
};
static_assert(sizeof(ext2_inode) == SMALL_INODE);

// The name follows directly, without a terminator. record_length spans head, name and padding, and
// so leads to the next entry.
struct ext2_entry_head {
    le32 inode;
    le16 record_length;
    std::uint8_t name_length;
    std::uint8_t file_type;
};
static_assert(sizeof(ext2_entry_head) == 8);

struct mke2fs_settings {
    unsigned block_size = SMALLEST_BLOCK;
    unsigned inode_size = SMALL_INODE;
    unsigned bytes_per_inode = LARGE_BYTES_PER_INODE;
    unsigned reserved_percent = DEFAULT_RESERVED_PERCENT;
    const char* label = "";
};

// The single source of every block position. A group consists of an optional superblock copy with
// the descriptor table, the block bitmap, the inode bitmap, the inode table and then data. All
// counts are in blocks unless the name says otherwise.
struct ext2_layout {
    unsigned block_size = 0;
    unsigned log = 0; // log2(block size) - 10
    std::uint32_t first_data_block = 0;
    std::uint32_t blocks = 0;
    // Blocks at the end of the target that belong to no group, because the last group was too
    // small to keep.
    std::uint32_t unused_blocks = 0;
    std::uint32_t blocks_per_group = 0;
    std::uint32_t descriptors_per_block = 0;
    std::uint32_t groups = 0;
    std::uint32_t descriptor_blocks = 0;
    std::uint32_t inodes_per_group = 0;
    std::uint32_t inode_table_blocks = 0;
    unsigned inode_size = 0;
    std::uint32_t lost_found_blocks = 0;
};

// Adding the remainder test instead of divisor - 1 cannot overflow before the division: 10 by 4
// gives 2 + 1 = 3.
std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0);
}

// Divides the base out until it no longer fits. With base 3, 27 ends at 1 and passes, while 45
// ends at 5 and fails. A value of 1 passes for any base and 0 for none.
bool is_power_of(std::uint32_t value, std::uint32_t base) {
    while (value > 1 && value % base == 0)
        value /= base;
    return value == 1;
}

// The sparse superblock rule: copies live in groups 0, 1 and the powers of 3, 5 and 7, such as 9,
// 25 and 49. It has to agree with the RO_COMPAT_SPARSE_SUPER flag, since readers of the file
// system find the copies and the bitmaps by the same rule.
bool group_has_superblock(std::uint32_t group) {
    return group <= 1 || is_power_of(group, 3) || is_power_of(group, 5) || is_power_of(group, 7);
}

bool is_power_of_two(unsigned value) {
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only if there
    // was a single set bit. Zero needs its own test.
    return value != 0 && (value & (value - 1)) == 0;
}

// Rounds down, and gives 0 for 0 as well as for 1; 4096 gives 12.
unsigned log2_of(unsigned value) {
    unsigned log = 0;
    while (value >>= 1)
        ++log;
    return log;
}

// Block size, inode size and bytes per inode: the defaults for the size,
// then the options, checked.
void choose_sizes(mke2fs_settings& settings, std::uint64_t size, std::uint32_t options,
                  int block_size, int bytes_per_inode, int inode_size) {
    // From 512 MiB up the ratio keeps the 16384 it was initialised with.
    if (size < SMALL_VOLUME)
        settings.bytes_per_inode = SMALL_BYTES_PER_INODE;
    else if (size < LARGE_VOLUME)
        settings.bytes_per_inode = MEDIUM_BYTES_PER_INODE;
    if (options & OPT_BYTES_PER_INODE)
        settings.bytes_per_inode = static_cast<unsigned>(bytes_per_inode);
    if (size >= LARGE_VOLUME) {
        settings.block_size = LARGE_VOLUME_BLOCK;
        // Doubles the block until the block count fits in 32 bits. At 16 TiB, size >> 32 is 4096,
        // so the block becomes 8192 and the count 2^31. A block size given by option replaces this
        // result, which is why mke2fs_entry checks the count again.
        while (settings.block_size <= (size >> 32))
            settings.block_size *= 2;
        settings.inode_size = LARGE_INODE;
    }
    if (options & OPT_BLOCK_SIZE)
        settings.block_size = static_cast<unsigned>(block_size);
    // Checked after the option has been applied, because the shift, the divisions and the bitmap
    // sizes further on rely on a power of two of at least 1024.
    if (!is_power_of_two(settings.block_size) || settings.block_size < SMALLEST_BLOCK ||
        settings.block_size > LARGEST_BLOCK)
        fatal_error("blocksize %u is bad", settings.block_size);
    if (options & OPT_INODE_SIZE) {
        const auto wanted = static_cast<unsigned>(inode_size);
        // A power of two no larger than the block means that a block holds a whole number of
        // inodes and none straddles two blocks. A rejected value leaves the default in place.
        if (!is_power_of_two(wanted) || wanted < SMALL_INODE || wanted > settings.block_size)
            report_error("-%c is bad", 'I');
        else
            settings.inode_size = wanted;
    }
    // Allows at most one inode per block. It also stops a ratio of zero before plan_layout divides
    // by it.
    if (settings.block_size > settings.bytes_per_inode)
        fatal_error("-%c is bad", 'i');
}

// The blocks a group spends on metadata: superblock and descriptor table if it has a copy, two
// bitmaps, and the inode table. With one descriptor block and a table of 256 blocks, that is 260
// with a copy and 258 without.
std::uint32_t group_overhead(const ext2_layout& layout, std::uint32_t group) {
    const std::uint32_t copy = group_has_superblock(group) ? layout.descriptor_blocks + 1 : 0;
    return copy + 2 + layout.inode_table_blocks;
}

// Places the inodes and groups over the blocks; a tiny last group is given
// up, and the layout worked out again without it.
ext2_layout plan_layout(const mke2fs_settings& settings, std::uint64_t blocks) {
    ext2_layout layout;
    layout.block_size = settings.block_size;
    layout.log = log2_of(settings.block_size) - LOG_BLOCK_BASE;
    layout.inode_size = settings.inode_size;
    // The superblock sits at byte 1024. That is block 1 when blocks are 1024 bytes, and inside
    // block 0 when they are larger.
    layout.first_data_block = settings.block_size == SMALLEST_BLOCK ? 1 : 0;
    // One bitmap block maps the whole group: 1024-byte blocks give 8192 blocks. At 8192 bytes the
    // 65536 bits are cut to 65528, and make_bitmaps marks the rest as used.
    layout.blocks_per_group = std::min(settings.block_size * BITS_PER_BYTE, GROUP_BLOCK_LIMIT);
    layout.descriptors_per_block = settings.block_size / DESCRIPTOR_SIZE;
    // Large blocks still give lost+found one block.
    layout.lost_found_blocks = std::clamp<std::uint32_t>(LOST_FOUND_BYTES / settings.block_size, 1,
                                                         LOST_FOUND_MOST_BLOCKS);
    const std::uint32_t inodes_per_block = settings.block_size / settings.inode_size;
    // The inode bitmap is also a single block. One table block's worth of inodes is held back from
    // the 16-bit limit because the count is rounded up to whole table blocks below.
    const std::uint32_t most_per_group =
        std::min(layout.blocks_per_group, GROUP_INODE_LIMIT - inodes_per_block);
    const std::uint64_t total = blocks;
    // Takes two passes at most: once the short last group is dropped, the remainder is zero. With
    // 1024-byte blocks, 16386 blocks make three groups whose last has one block; the second pass
    // has 16385 blocks in two full groups and leaves one unused.
    for (;;) {
        layout.blocks = static_cast<std::uint32_t>(blocks);
        const std::uint64_t inodes = std::max<std::uint64_t>(
            settings.block_size * blocks / settings.bytes_per_inode, FEWEST_INODES);
        // Blocks before first_data_block belong to no group.
        const std::uint64_t spread = blocks - layout.first_data_block;
        layout.groups =
            static_cast<std::uint32_t>(divide_rounding_up(spread, layout.blocks_per_group));
        layout.descriptor_blocks = static_cast<std::uint32_t>(
            divide_rounding_up(layout.groups, layout.descriptors_per_block));
        std::uint64_t per_group = divide_rounding_up(inodes, layout.groups);
        per_group = std::clamp<std::uint64_t>(per_group, FEWEST_INODES_PER_GROUP, most_per_group);
        const std::uint64_t table =
            divide_rounding_up(per_group * settings.inode_size, settings.block_size);
        // Uses up the last table block, then keeps a multiple of 8 so that the count ends on a
        // byte of the bitmap. For 128-byte inodes in 1024-byte blocks, 2001 inodes need 251 table
        // blocks, which hold 2008.
        layout.inodes_per_group =
            static_cast<std::uint32_t>(table * settings.block_size / settings.inode_size) & ~7U;
        // Worked out again because the mask can lower the count when a block holds fewer than 8
        // inodes: 17 inodes of 1024 bytes in 1024-byte blocks become 16, and so 16 blocks.
        layout.inode_table_blocks = static_cast<std::uint32_t>(
            std::uint64_t{layout.inodes_per_group} * settings.inode_size / settings.block_size);
        const std::uint32_t last = static_cast<std::uint32_t>(spread % layout.blocks_per_group);
        if (last == 0 || last >= group_overhead(layout, layout.groups - 1) + LAST_GROUP_SLACK)
            break;
        // Giving up the only group would leave no file system at all.
        if (layout.groups == 1)
            fatal_error_text("filesystem too small for a block group");
        blocks -= last;
    }
    layout.unused_blocks = static_cast<std::uint32_t>(total - blocks);
    // The superblock keeps the total inode count in 32 bits, and later code multiplies these two
    // in 32 bits.
    if (std::uint64_t{layout.inodes_per_group} * layout.groups > UINT32_MAX)
        fatal_error("-%c is bad", 'i');
    return layout;
}

// With 1024-byte blocks, group 3 starts at 1 + 3 * 8192 = 24577.
std::uint32_t group_start(const ext2_layout& layout, std::uint32_t group) {
    return layout.first_data_block + group * layout.blocks_per_group;
}

// Only the last group can be short. An 8 MiB volume of 1024-byte blocks has one group of 8192 - 1
// = 8191 blocks, as block 0 lies outside it.
std::uint32_t group_size(const ext2_layout& layout, std::uint32_t group) {
    return std::min(layout.blocks - group_start(layout, group), layout.blocks_per_group);
}

// Group 0 also holds the root directory's block and those of lost+found, so the bitmap and the
// free count must both come from here.
std::uint32_t group_used_blocks(const ext2_layout& layout, std::uint32_t group) {
    const std::uint32_t directories = group == 0 ? 1 + layout.lost_found_blocks : 0;
    return group_overhead(layout, group) + directories;
}

// Takes the bitmaps and table back off the overhead, which leaves the superblock copy, if there is
// one. For the 8 MiB volume with 256 table blocks: 1 + 260 - 2 - 256 = 3.
std::uint32_t first_bitmap_block(const ext2_layout& layout, std::uint32_t group) {
    return group_start(layout, group) + group_overhead(layout, group) - 2 -
           layout.inode_table_blocks;
}

// The first block after group 0's inode table, 3 + 2 + 256 = 261 in the same example; lost+found
// follows at 262.
std::uint32_t root_directory_block(const ext2_layout& layout) {
    return first_bitmap_block(layout, 0) + 2 + layout.inode_table_blocks;
}

// The descriptors of every group; a group whose own blocks do not fit in it
// (an inode table too large for its group) is fatal.
std::vector<ext2_group_descriptor> describe_groups(const ext2_layout& layout) {
    std::vector<ext2_group_descriptor> groups(layout.groups);
    for (std::uint32_t g = 0; g < layout.groups; ++g) {
        const std::uint32_t used = group_used_blocks(layout, g);
        // Tested before the unsigned subtraction below, which would otherwise wrap. It runs for
        // the dry run too, and before anything is written.
        if (used > group_size(layout, g))
            fatal_error_text("filesystem too small for a block group");
        ext2_group_descriptor& descriptor = groups[g] = {};
        const std::uint32_t bitmap = first_bitmap_block(layout, g);
        descriptor.block_bitmap = bitmap;
        descriptor.inode_bitmap = bitmap + 1;
        descriptor.inode_table = bitmap + 2;
        descriptor.free_blocks = static_cast<std::uint16_t>(group_size(layout, g) - used);
        descriptor.free_inodes =
            static_cast<std::uint16_t>(layout.inodes_per_group - (g == 0 ? RESERVED_INODES : 0));
        // The root and lost+found.
        descriptor.directories = g == 0 ? 2 : 0;
    }
    return groups;
}

void print_layout(const ext2_layout& layout, const mke2fs_settings& settings) {
    if (layout.unused_blocks)
        std::printf("warning: %u blocks unused\n\n", layout.unused_blocks);
    const unsigned log = layout.log;
    // ext2 fragments are the same size as blocks here, so the block figures are printed twice. The
    // maximum is what the allotted descriptor blocks can describe: 32 descriptors * 8192 blocks *
    // 1 block = 262144.
    std::printf(
        "Filesystem label=%s\nOS type: Linux\nBlock size=%u (log=%u)\n"
        "Fragment size=%u (log=%u)\n%u inodes, %u blocks\n"
        "%u blocks (%u%%) reserved for the super user\nFirst data block=%u\n"
        "Maximum filesystem blocks=%u\n%u block groups\n"
        "%u blocks per group, %u fragments per group\n%u inodes per group",
        settings.label, layout.block_size, log, layout.block_size, log,
        layout.inodes_per_group * layout.groups, layout.blocks,
        static_cast<unsigned>(std::uint64_t{layout.blocks} * settings.reserved_percent / 100),
        settings.reserved_percent, layout.first_data_block,
        layout.descriptors_per_block * layout.blocks_per_group * layout.descriptor_blocks,
        layout.groups, layout.blocks_per_group, layout.blocks_per_group, layout.inodes_per_group);
    std::printf("\nSuperblock backups stored on blocks:\n\t");
    const char* separator = "";
    // Starts at 1 because group 0 holds the primary superblock, not a backup.
    for (std::uint32_t g = 1; g < layout.groups; ++g) {
        if (group_has_superblock(g)) {
            std::printf("%s%u", separator, group_start(layout, g));
            separator = ", ";
        }
    }
    std::printf("\n");
}

ext2_superblock make_superblock(const ext2_layout& layout, const mke2fs_settings& settings,
                                const std::vector<ext2_group_descriptor>& groups) {
    ext2_superblock sb{};
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // Summed from the descriptors, so the superblock total cannot disagree with the counts of the
    // groups.
    std::uint32_t free_blocks = 0;
    for (const ext2_group_descriptor& group : groups)
        free_blocks += group.free_blocks;
    const std::uint32_t inodes = layout.inodes_per_group * layout.groups;
    sb.inodes_count = inodes;
    sb.blocks_count = layout.blocks;
    // The product is formed in 64 bits, since blocks times percent can exceed 32.
    sb.reserved_blocks_count =
        static_cast<std::uint32_t>(std::uint64_t{layout.blocks} * settings.reserved_percent / 100);
    sb.free_blocks_count = free_blocks;
    // Matches the descriptors, where only group 0 gives up its reserved inodes.
    sb.free_inodes_count = inodes - RESERVED_INODES;
    sb.first_data_block = layout.first_data_block;
    sb.log_block_size = layout.log;
    sb.log_fragment_size = layout.log;
    sb.blocks_per_group = layout.blocks_per_group;
    sb.fragments_per_group = layout.blocks_per_group;
    sb.inodes_per_group = layout.inodes_per_group;
    sb.write_time = now;
    sb.last_check = now;
    sb.creation_time = now;
    sb.magic = EXT2_MAGIC;
    sb.state = STATE_CLEAN;
    sb.errors = ERRORS_CONTINUE;
    sb.check_interval = CHECK_INTERVAL;
    sb.revision = DYNAMIC_REVISION;
    sb.first_inode = FIRST_INODE;
    sb.inode_size = static_cast<std::uint16_t>(layout.inode_size);
    sb.compatible_features = COMPAT_DIRECTORY_INDEX;
    sb.incompatible_features = INCOMPAT_FILE_TYPE;
    sb.read_only_features = RO_COMPAT_SPARSE_SUPER;
    make_random_uuid_bytes(sb.uuid);
    // Borrows the last UUID byte as a random number, so the UUID must be made first. The result
    // lies between 20 and 39; a byte of 255 gives 15 + 20 = 35.
    sb.max_mount_count =
        static_cast<std::uint16_t>(sb.uuid[15] % MOUNT_COUNT_SPREAD + MOUNT_COUNT_BASE);
    std::memcpy(sb.volume_name, settings.label, strnlen(settings.label, LABEL_LIMIT));
    make_random_uuid_bytes(sb.hash_seed);
    sb.default_hash_version = HASH_HALF_MD4;
    sb.flags = FLAG_UNSIGNED_HASH;
    // Inodes of 128 bytes have no room after the base struct for extra fields.
    if (layout.inode_size != SMALL_INODE) {
        sb.min_extra_inode_size = EXTRA_INODE_SIZE;
        sb.want_extra_inode_size = EXTRA_INODE_SIZE;
    }
    return sb;
}

std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& buffer) {
    return {buffer.data(), buffer.size()};
}

// Sets the half-open range from..to, lowest bit of each byte first: bit 13 is bit 5 of byte 1. An
// empty range changes nothing.
void set_bits(std::vector<std::uint8_t>& bitmap, std::size_t from, std::size_t to) {
    for (std::size_t bit = from; bit < to; ++bit)
        bitmap[bit / BITS_PER_BYTE] |= static_cast<std::uint8_t>(1U << (bit % BITS_PER_BYTE));
}

// The block and inode bitmaps of a group, side by side as they are written.
std::vector<std::uint8_t> make_bitmaps(const ext2_layout& layout, std::uint32_t group) {
    const std::size_t bits = std::size_t{layout.block_size} * BITS_PER_BYTE;
    std::vector<std::uint8_t> bitmaps(2 * std::size_t{layout.block_size});
    std::vector<std::uint8_t> blocks(layout.block_size), inodes(layout.block_size);
    // Bits count from the group's first block. Those past the end of the group are set so that
    // nothing is allocated there: the 8 MiB volume has bits 0 to 272 set for its 273 used blocks,
    // and bit 8191 because the group has only 8191.
    set_bits(blocks, 0, group_used_blocks(layout, group));
    set_bits(blocks, group_size(layout, group), bits);
    // Bit 0 stands for the group's first inode, which in group 0 is inode 1. Bits beyond
    // inodes_per_group have no table slot and are set too.
    set_bits(inodes, 0, group == 0 ? RESERVED_INODES : 0);
    set_bits(inodes, layout.inodes_per_group, bits);
    std::copy(blocks.begin(), blocks.end(), bitmaps.begin());
    std::copy(inodes.begin(), inodes.end(), bitmaps.begin() + layout.block_size);
    return bitmaps;
}

// The superblock copy and the descriptor table, from the group's first block.
std::vector<std::uint8_t> make_superblock_copy(const ext2_layout& layout, const ext2_superblock& sb,
                                               const std::vector<ext2_group_descriptor>& groups,
                                               bool primary) {
    std::vector<std::uint8_t> area(std::size_t{layout.block_size} * (1 + layout.descriptor_blocks));
    // Only the primary copy in a larger block sits 1024 bytes in; a backup starts its block, as
    // does the primary with 1024-byte blocks. The zero bytes before the shifted copy are written
    // as well and clear what was at the start of the target.
    const std::size_t at = primary && layout.block_size > SMALLEST_BLOCK ? SUPERBLOCK_OFFSET : 0;
    std::memcpy(area.data() + at, &sb, sizeof sb);
    // The table starts on the block after the superblock; descriptor_blocks was rounded up, so all
    // the descriptors fit.
    std::memcpy(area.data() + layout.block_size, groups.data(), groups.size() * DESCRIPTOR_SIZE);
    return area;
}

void write_group(int fd, const ext2_layout& layout, std::uint32_t group, const ext2_superblock& sb,
                 const std::vector<ext2_group_descriptor>& groups) {
    // Held in 64 bits so that the block numbers multiplied by it below give full byte offsets.
    const std::uint64_t block = layout.block_size;
    if (group_has_superblock(group)) {
        const std::vector<std::uint8_t> copy = make_superblock_copy(layout, sb, groups, group == 0);
        write_at_or_die(fd, group_start(layout, group) * block, bytes_of(copy));
    }
    const std::uint32_t bitmap = first_bitmap_block(layout, group);
    write_at_or_die(fd, bitmap * block, bytes_of(make_bitmaps(layout, group)));
    // Old inodes must not show through in the new table. In group 0 this also has to come before
    // write_directories, whose inodes it would erase.
    zero_range_or_die(fd, (bitmap + 2) * block, layout.inode_table_blocks * block);
}

void fill_directory_inode(ext2_inode& inode, const ext2_layout& layout, std::uint32_t first_block,
                          std::uint32_t blocks, std::uint16_t links, std::uint32_t now) {
    inode.mode = DIRECTORY_MODE;
    inode.size = blocks * layout.block_size;
    inode.access_time = now;
    inode.change_time = now;
    inode.modification_time = now;
    inode.links = links;
    // Twelve blocks of 1024 bytes count as 12 * 2 = 24 sectors.
    inode.sectors = blocks * (layout.block_size / SECTOR);
    for (std::uint32_t i = 0; i < blocks; ++i)
        inode.blocks[i] = first_block + i;
}

// Writes one directory entry and returns the offset of the next. The caller must pass a length
// that covers the 8-byte head and the name, and must make the records of a block add up to exactly
// the block size. Inode 0 marks an unused entry, which gets no file type.
std::size_t put_entry(std::vector<std::uint8_t>& block, std::size_t at, std::uint32_t inode,
                      std::size_t length, const char* name) {
    ext2_entry_head head{};
    head.inode = inode;
    head.record_length = static_cast<std::uint16_t>(length);
    head.name_length = static_cast<std::uint8_t>(std::strlen(name));
    head.file_type = inode ? DIRECTORY_TYPE : 0;
    std::memcpy(block.data() + at, &head, sizeof head);
    std::memcpy(block.data() + at + sizeof head, name, head.name_length);
    return at + length;
}

// The root directory and lost+found: their inodes at the start of group 0's
// inode table, and their blocks right after it.
void write_directories(int fd, const ext2_layout& layout) {
    // The 8-byte head plus a name of one or two characters, rounded up to a multiple of 4.
    constexpr std::size_t DOT_RECORD = 12;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint64_t block_size = layout.block_size;
    const std::uint32_t root_block = root_directory_block(layout);
    // Room for inodes 1 to 11; the ones not filled in stay zero.
    std::vector<std::uint8_t> inodes(std::size_t{layout.inode_size} * LOST_FOUND_INODE);
    ext2_inode root{}, lost_found{};
    fill_directory_inode(root, layout, root_block, 1, ROOT_LINKS, now);
    fill_directory_inode(lost_found, layout, root_block + 1, layout.lost_found_blocks,
                         LOST_FOUND_LINKS, now);
    // Inode numbers start at 1, so with 128-byte inodes the root lies at offset 128 and lost+found
    // at 1280.
    std::memcpy(inodes.data() + (ROOT_INODE - 1) * layout.inode_size, &root, sizeof root);
    std::memcpy(inodes.data() + (LOST_FOUND_INODE - 1) * layout.inode_size, &lost_found,
                sizeof lost_found);
    write_at_or_die(fd, (first_bitmap_block(layout, 0) + 2) * block_size, bytes_of(inodes));

    std::vector<std::uint8_t> blocks(block_size * (1 + layout.lost_found_blocks));
    std::size_t at = put_entry(blocks, 0, ROOT_INODE, DOT_RECORD, ".");
    at = put_entry(blocks, at, ROOT_INODE, DOT_RECORD, "..");
    // The last entry of a block stretches to its end: 12 + 12 + 1000 = 1024. The returned offset
    // is then the start of lost+found's first block.
    at = put_entry(blocks, at, LOST_FOUND_INODE, block_size - 2 * DOT_RECORD, "lost+found");
    at = put_entry(blocks, at, LOST_FOUND_INODE, DOT_RECORD, ".");
    at = put_entry(blocks, at, ROOT_INODE, block_size - DOT_RECORD, "..");
    // Each further block of lost+found is one unused record. There are further blocks only when
    // the block size is 8192 or less, so a full-block length fits the 16-bit field.
    for (std::uint32_t i = 1; i < layout.lost_found_blocks; ++i)
        at = put_entry(blocks, at, 0, block_size, "");
    write_at_or_die(fd, root_block * block_size, bytes_of(blocks));
}

void write_filesystem(int fd, const ext2_layout& layout, const mke2fs_settings& settings,
                      const std::vector<ext2_group_descriptor>& groups) {
    const ext2_superblock sb = make_superblock(layout, settings, groups);
    // An older signature before the superblock (a boot sector, a swap or
    // crypto header) must not outlive the format.
    if (layout.first_data_block)
        zero_range_or_die(fd, 0, layout.block_size);
    // All groups carry the same superblock and descriptors, built once before the loop.
    for (std::uint32_t g = 0; g < layout.groups; ++g)
        write_group(fd, layout, g, sb, groups);
    write_directories(fd, layout);
}

} // namespace

int mke2fs_entry(int, char** argv) {
    mke2fs_settings settings;
    int block_size = 0, bytes_per_inode = 0, inode_size = 0;
    int reserved_percent = DEFAULT_RESERVED_PERCENT;
    const char* ignored = nullptr;
    // The pointers follow the value-taking letters of MKE2FS_OPTIONS in order; the accepted but
    // unused ones all store into ignored.
    const std::uint32_t options = parse_options(
        argv, MKE2FS_OPTIONS, &ignored, &block_size, &ignored, &bytes_per_inode, &inode_size,
        &ignored, &ignored, &ignored, &reserved_percent, &ignored, &ignored, &settings.label,
        &ignored, &ignored, &ignored, &ignored, &ignored, &ignored);
    char** operands = argv + optind;
    if (!operands[0])
        show_usage_and_exit();
    const char* device = operands[0];
    const char* size_text = operands[1];

    // Opened without create or truncate flags, so a refusal further down leaves the contents as
    // they were.
    unique_fd target = open_path_or_die(device, O_WRONLY);
    struct stat info {};
    fstat_or_die(target.get(), &info, device);
    if (!S_ISBLK(info.st_mode) && !(options & OPT_FORCE))
        fatal_error("%s: not a block device", device);
    if (mount_entry_for_path(device, false))
        fatal_error_text("can't format mounted filesystem");

    // Everything is checked before the image is extended or written.
    const std::uint64_t size = volume_size_or_die(target.get(), size_text, 1024, false);
    choose_sizes(settings, size, options, block_size, bytes_per_inode, inode_size);
    // Bytes after the last whole block are left out of the file system.
    const std::uint64_t blocks = size / settings.block_size;
    if (blocks > UINT32_MAX)
        fatal_error_text("block count doesn't fit in 32 bits");
    if (blocks < FEWEST_BLOCKS)
        fatal_error_text("need >= 60 blocks");
    if (reserved_percent > static_cast<int>(LARGEST_RESERVED_PERCENT))
        fatal_error("-%c is bad", 'm');
    settings.reserved_percent = static_cast<unsigned>(reserved_percent);
    const ext2_layout layout = plan_layout(settings, blocks);
    const std::vector<ext2_group_descriptor> groups = describe_groups(layout);
    print_layout(layout, settings);
    if (options & OPT_DRY_RUN)
        return EXIT_SUCCESS;
    // Puts the layout on the screen before the writing starts, which can take long.
    std::fflush(stdout);

    // Repeats the size call with its last argument true, now that the checks have passed and a dry
    // run has returned. Without KBYTES there is no size to impose.
    if (size_text)
        volume_size_or_die(target.get(), size_text, 1024, true);
    write_filesystem(target.get(), layout, settings, groups);
    // release gives up ownership, so the descriptor is closed once, and a failure reported at
    // close is fatal instead of being lost in the destructor.
    close_or_die(target.release());
    return EXIT_SUCCESS;
}
