// mkfs.minix: write an empty minix filesystem, with a root directory and,
// when bad blocks are known, a file that holds them.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "hardware/filesystems/image_writes.h"
#include "hardware/filesystems/minix_format.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

// Builds a whole minix filesystem in memory and then writes it to the device or image in one pass.
// The entry function picks the format flavour and size, then fills one mkfs_minix_state that the
// helpers share: layout first, then the two bitmaps, then bad zones, then the root directory and
// the bad-block file. That order matters, since bitmap positions depend on the layout and good
// zones can be handed out only after the bad ones are recorded. Directory and indirect blocks are
// queued rather than written, so running out of zones or inodes ends the run before
// write_filesystem touches the disk.
KORVANE_COMMAND("mkfs.minix", mkfs_minix_entry, sbin, drop,
                "[-c | -l FILE] [-nXX] [-iXX] [-v] BLOCKDEV [KBYTES]\n"
                "\n"
                "Make a minix filesystem\n"
                "\n"
                "\t-c\t\tCheck device for bad blocks\n"
                "\t-n [14|30]\tMaximum length of filenames\n"
                "\t-i INODES\tNumber of inodes for the filesystem\n"
                "\t-l FILE\t\tRead bad blocks list from FILE\n"
                "\t-v\t\tMake version 2 filesystem");

namespace {

constexpr const char* MKFS_MINIX_OPTIONS = "ci:l:n:+v";
enum : std::uint32_t {
    OPT_CHECK = option_bit(MKFS_MINIX_OPTIONS, 'c'),
    OPT_INODES = option_bit(MKFS_MINIX_OPTIONS, 'i'),
    OPT_BAD_LIST = option_bit(MKFS_MINIX_OPTIONS, 'l'),
    OPT_NAME_LENGTH = option_bit(MKFS_MINIX_OPTIONS, 'n'),
    OPT_VERSION2 = option_bit(MKFS_MINIX_OPTIONS, 'v'),
};

constexpr std::uint64_t MIN_BLOCKS = 10;
// Version 1 keeps its block count in a 16-bit superblock field, version 2 in a 32-bit one; these
// caps keep the casts in write_filesystem lossless.
constexpr std::uint64_t VERSION1_MAX_BLOCKS = 65535;
constexpr std::uint64_t VERSION2_MAX_BLOCKS = UINT32_MAX;
constexpr unsigned INODES_PER_BLOCK_FACTOR = 3; // one inode for every 3 blocks by default
constexpr unsigned MAX_ZONE_MAP_ROUNDS = 999;
// Counts only zones handed out by take_good_zone, that is the root directory block and the
// indirect blocks; the 511th request ends the run.
constexpr unsigned MAX_ALLOCATED_GOOD_ZONES = 510;
constexpr unsigned CHECK_RUN_BLOCKS = 16;
constexpr std::time_t CHECK_PROGRESS_SECONDS = 5;
constexpr std::size_t BOOT_SECTOR_BYTES = 512;
constexpr std::uint16_t ROOT_MODE = 040755;
// A regular file with no permission bits.
constexpr std::uint16_t BAD_BLOCKS_MODE = 0100000;

// Everything known about the filesystem being built. Block numbers count from the start of the
// device in units of MINIX_BLOCK_SIZE, and a zone is one block.
struct mkfs_minix_state {
    const minix_flavour* flavour = nullptr;
    // Borrowed from the unique_fd in the entry function, which closes it.
    int fd = -1;
    std::uint64_t blocks = 0;
    std::uint64_t inodes = 0;
    std::uint64_t imap_blocks = 0;
    std::uint64_t zmap_blocks = 0;
    std::uint64_t inode_blocks = 0;
    std::uint64_t first_zone = 0;
    std::vector<std::uint8_t> inode_map;
    std::vector<std::uint8_t> zone_map;
    std::vector<minix_inode> inode_table;
    // Sorted and without duplicates, because zone_is_bad and mark_bad_zone search it by bisection.
    std::vector<std::uint32_t> bad_zones; // ascending
    // 0 means that no zone has been handed out yet; block 0 lies before the data area, so it can't
    // be mistaken for a real one.
    std::uint32_t last_allocated = 0;
    unsigned allocated = 0;
    // The zones of the root directory and the bad-block file, written with
    // the tables once nothing can fail any more.
    std::vector<std::uint32_t> zones_to_write;
    // Holds one block for each entry of zones_to_write, in the same order: the contents of entry i
    // start at i * MINIX_BLOCK_SIZE.
    std::vector<std::uint8_t> zone_contents;
};

// Bit 0 of the zone map stands for no zone, so the first data zone has bit 1. The zone must not
// lie below first_zone, or the unsigned subtraction wraps.
std::uint64_t zone_bit(const mkfs_minix_state& state, std::uint64_t zone) {
    return zone - state.first_zone + 1;
}

bool zone_is_bad(const mkfs_minix_state& state, std::uint64_t zone) {
    return std::binary_search(state.bad_zones.begin(), state.bad_zones.end(), zone);
}

// Settles the sizes of all areas ahead of the data zones. For example, with 1440 blocks, 32 inodes
// and 8192 bits to a block and maps starting at block 2: 480 inodes fill 15 blocks and need 1 map
// block; the first round puts first_zone at 18 and asks for 1 zone map block, the second puts it
// at 19 and asks for 1 again, which ends the loop.
void compute_layout(mkfs_minix_state& state, const char* inode_text) {
    const minix_flavour& flavour = *state.flavour;
    const unsigned per_block = flavour.inodes_per_block();
    // An inode count of 0 asks for the default; none at all would leave
    // no place for the root directory.
    std::uint64_t inodes = inode_text ? text_to_u64_or_die(inode_text) : 0;
    if (inodes == 0)
        inodes = state.blocks / INODES_PER_BLOCK_FACTOR;
    inodes = std::min<std::uint64_t>(inodes, MINIX_MAX_INODES);
    // Rounds up to fill the last inode block, so 100 inodes become 128 at 32 per block. Rounding
    // can pass the maximum, hence the second cap.
    inodes =
        std::min<std::uint64_t>((inodes + per_block - 1) / per_block * per_block, MINIX_MAX_INODES);
    state.inodes = inodes;
    // Rounds up while counting the unused bit 0: with 8192 bits to a block, 8191 inodes fit in one
    // map block but 8192 need two.
    state.imap_blocks = (inodes + MINIX_BITS_PER_BLOCK) >> MINIX_BITMAP_SHIFT;
    state.inode_blocks = (inodes + per_block - 1) / per_block;
    std::uint64_t zmap = 0;
    // The zone map's size depends on the number of data zones, which in turn shrinks as the map
    // grows, so the loop repeats until the size agrees with itself. At the break, first_zone
    // already matches the final size.
    for (unsigned round = 0;; ++round) {
        // Some sizes never settle. With 8192 bits to a block, a one-block map that leaves 8192
        // data zones asks for two blocks, while a two-block map then leaves 8191 and asks for one.
        // Another inode count shifts the boundary.
        if (round == MAX_ZONE_MAP_ROUNDS)
            fatal_error("incompatible size/inode count, try different -i N");
        state.first_zone = MINIX_FIRST_MAP_BLOCK + state.imap_blocks + zmap + state.inode_blocks;
        // When the tables alone use up the device, the count stays at 0 instead of wrapping;
        // take_good_zone later finds no zone and ends the run.
        const std::uint64_t data =
            state.blocks > state.first_zone ? state.blocks - state.first_zone : 0;
        const std::uint64_t next = (data + MINIX_BITS_PER_BLOCK) >> MINIX_BITMAP_SHIFT;
        if (next == zmap)
            break;
        zmap = next;
    }
    state.zmap_blocks = zmap;
    // The superblock keeps the first data zone, and so the map sizes, in
    // 16 bits.
    if (state.first_zone > UINT16_MAX)
        fatal_error("too many blocks for a minix filesystem");
}

// Starts with every bit set and clears those that name a real zone or inode. Bit 0 and the padding
// after the last valid bit thus stay marked as used, and nothing can be allocated there.
void prepare_maps(mkfs_minix_state& state) {
    state.inode_map.assign(state.imap_blocks * MINIX_BLOCK_SIZE, 0xFF);
    state.zone_map.assign(state.zmap_blocks * MINIX_BLOCK_SIZE, 0xFF);
    for (std::uint64_t zone = state.first_zone; zone < state.blocks; ++zone)
        minix_clear_bit(state.zone_map, zone_bit(state, zone));
    for (std::uint64_t inode = 1; inode <= state.inodes; ++inode)
        minix_clear_bit(state.inode_map, inode);
    state.inode_table.assign(state.inode_blocks * state.flavour->inodes_per_block(), minix_inode{});
}

void print_layout(const mkfs_minix_state& state) {
    std::printf("%lu inodes\n%lu blocks\nFirstdatazone=%lu (%lu)\nZonesize=%u\nMaxsize=%lu\n",
                static_cast<unsigned long>(state.inodes), static_cast<unsigned long>(state.blocks),
                static_cast<unsigned long>(state.first_zone),
                static_cast<unsigned long>(state.first_zone), unsigned(MINIX_BLOCK_SIZE),
                static_cast<unsigned long>(state.flavour->max_size));
}

// Records one bad zone; a block outside the data area cannot be kept out
// of use, and a repeated one is the same zone.
void mark_bad_zone(mkfs_minix_state& state, std::uint64_t block) {
    if (block < state.first_zone || block >= state.blocks)
        fatal_error("bad block %llu is outside the data zones %llu..%llu",
                    static_cast<unsigned long long>(block),
                    static_cast<unsigned long long>(state.first_zone),
                    static_cast<unsigned long long>(state.blocks - 1));
    const auto at = std::lower_bound(state.bad_zones.begin(), state.bad_zones.end(), block);
    if (at != state.bad_zones.end() && *at == block)
        return;
    // Inserting at the lower bound keeps the list sorted. The cast loses nothing, as the block is
    // below state.blocks, which fits 32 bits.
    state.bad_zones.insert(at, static_cast<std::uint32_t>(block));
    minix_set_bit(state.zone_map, zone_bit(state, block));
}

// Takes block numbers separated by any white space. The total printed counts distinct zones, since
// repeats are dropped.
void read_bad_block_list(mkfs_minix_state& state, const char* path) {
    unique_stream list = open_stream_read_or_die(path);
    char word[32];
    while (std::fscanf(list.get(), "%31s", word) == 1)
        mark_bad_zone(state, text_to_u64_or_die(word));
    std::printf("%d bad block(s)\n", int(state.bad_zones.size()));
}

// Reads the device in runs of 16 blocks and narrows a failure down to one block. If a run at block
// 32 yields 5 whole blocks, block 37 is marked bad and the next run starts at 38.
void check_blocks(mkfs_minix_state& state) {
    std::vector<std::uint8_t> buffer(CHECK_RUN_BLOCKS * MINIX_BLOCK_SIZE);
    std::time_t next_report = std::time(nullptr) + CHECK_PROGRESS_SECONDS;
    std::uint64_t block = 0;
    while (block < state.blocks) {
        if (std::time(nullptr) >= next_report) {
            std::printf("%d ...", int(block));
            std::fflush(stdout);
            next_report = std::time(nullptr) + CHECK_PROGRESS_SECONDS;
        }
        const std::uint64_t run = std::min<std::uint64_t>(CHECK_RUN_BLOCKS, state.blocks - block);
        // The text is appended to the message if the seek fails; it must be put back to a plain
        // newline afterwards, or later messages would end with it.
        message_line_end = ": seek failed in check_blocks\n";
        lseek_or_die(state.fd, static_cast<off_t>(block * MINIX_BLOCK_SIZE), SEEK_SET);
        message_line_end = "\n";
        const ssize_t got = read_all(state.fd, buffer.data(), run * MINIX_BLOCK_SIZE);
        // A read error counts as no good blocks, and a partly read block is not counted as good.
        const std::uint64_t good = got < 0 ? 0 : std::uint64_t(got) / MINIX_BLOCK_SIZE;
        if (good == run) {
            block += run;
            continue;
        }
        std::fprintf(stderr, "Short read at block %u\n", unsigned(block + good));
        block += good;
        // The superblock, maps and inode table have fixed places, so a bad block among them can't
        // be worked around.
        if (block < state.first_zone)
            fatal_error("bad blocks before data-area: cannot make fs");
        mark_bad_zone(state, block);
        ++block;
    }
    std::printf("%d bad block(s)\n", int(state.bad_zones.size()));
}

// Hands out zones in ascending order, stepping over bad ones, and marks each as used. It never
// goes back, so a zone recorded as bad after it was handed out would go unnoticed.
std::uint32_t take_good_zone(mkfs_minix_state& state) {
    if (++state.allocated > MAX_ALLOCATED_GOOD_ZONES)
        fatal_error("too many bad blocks");
    std::uint64_t zone = state.last_allocated ? state.last_allocated + 1 : state.first_zone;
    while (zone < state.blocks && zone_is_bad(state, zone))
        ++zone;
    if (zone >= state.blocks)
        fatal_error("not enough good blocks");
    minix_set_bit(state.zone_map, zone_bit(state, zone));
    return state.last_allocated = static_cast<std::uint32_t>(zone);
}

// A failure's message ends with what was being written.
void write_at(const mkfs_minix_state& state, std::uint64_t offset, const void* data,
              std::size_t length, const char* failure) {
    message_line_end = failure;
    write_at_or_die(state.fd, offset, {static_cast<const std::uint8_t*>(data), length});
    message_line_end = "\n";
}

// Only queues the block; write_filesystem puts it on the device.
void write_zone(mkfs_minix_state& state, std::uint32_t zone, const std::uint8_t* block) {
    state.zones_to_write.push_back(zone);
    state.zone_contents.insert(state.zone_contents.end(), block, block + MINIX_BLOCK_SIZE);
}

// Must run after the bad zones are known, since they decide whether there is a third entry,
// .badblocks.
void make_root_directory(mkfs_minix_state& state) {
    const minix_flavour& flavour = *state.flavour;
    const unsigned entries = state.bad_zones.empty() ? 2 : 3;
    std::uint8_t block[MINIX_BLOCK_SIZE] = {};
    const char* names[] = {".", "..", ".badblocks"};
    const std::uint16_t numbers[] = {MINIX_ROOT_INODE, MINIX_ROOT_INODE, MINIX_BAD_BLOCKS_INODE};
    for (unsigned i = 0; i < entries; ++i) {
        std::uint8_t* entry = block + i * flavour.entry_size();
        // An entry is a 16-bit little-endian inode number followed by the name; the zeroed block
        // supplies the padding.
        store_le(entry, numbers[i]);
        std::memcpy(entry + 2, names[i], std::strlen(names[i]));
    }
    // Inode numbers start at 1, so inode n sits at index n - 1 of the table, while its bit in the
    // inode map is n itself.
    minix_inode& root = state.inode_table[MINIX_ROOT_INODE - 1];
    root.mode = ROOT_MODE;
    // Both "." and ".." refer to the root itself.
    root.nlinks = 2;
    root.uid = static_cast<std::uint16_t>(getuid());
    root.gid = static_cast<std::uint16_t>(getgid());
    root.size = entries * flavour.entry_size();
    root.zone[0] = take_good_zone(state);
    minix_set_bit(state.inode_map, MINIX_ROOT_INODE);
    write_zone(state, root.zone[0], block);
}

// Fills an indirect block (and, one level down, the blocks it names) with
// the bad zones from `next`; returns the zone of the block written.
std::uint32_t write_indirect(mkfs_minix_state& state, std::size_t& next, unsigned depth) {
    const minix_flavour& flavour = *state.flavour;
    std::uint8_t block[MINIX_BLOCK_SIZE] = {};
    // The block's own zone is taken before those of its children, so the parent has the lower
    // number although it is queued after them.
    const std::uint32_t zone = take_good_zone(state);
    for (unsigned i = 0; i < flavour.zones_per_block() && next < state.bad_zones.size(); ++i) {
        // `next` is shared by reference through the recursion, so each child block carries on
        // where the one before stopped. Entries left over once the list runs out stay 0.
        const std::uint32_t entry =
            depth == 1 ? state.bad_zones[next++] : write_indirect(state, next, depth - 1);
        minix_set_indirect_zone(flavour, block, i, entry);
    }
    write_zone(state, zone, block);
    return zone;
}

// Makes the bad zones the data of a file, which keeps them from being used for anything else.
// Their contents are never written; only the indirect blocks that list them take good zones.
void make_bad_blocks_file(mkfs_minix_state& state) {
    if (state.bad_zones.empty())
        return;
    const std::uint64_t per_block = state.flavour->zones_per_block();
    if (state.bad_zones.size() > MINIX_DIRECT_ZONES + per_block + per_block * per_block)
        fatal_error("too many bad blocks");
    minix_inode& file = state.inode_table[MINIX_BAD_BLOCKS_INODE - 1];
    file.mode = BAD_BLOCKS_MODE;
    file.nlinks = 1;
    file.uid = static_cast<std::uint16_t>(getuid());
    file.gid = static_cast<std::uint16_t>(getgid());
    file.size = static_cast<std::uint32_t>(state.bad_zones.size() * MINIX_BLOCK_SIZE);
    std::size_t next = 0;
    for (unsigned i = 0; i < MINIX_DIRECT_ZONES && next < state.bad_zones.size(); ++i)
        file.zone[i] = state.bad_zones[next++];
    // Depth 1 fills the single indirect slot and depth 2 the double one, each only if zones
    // remain. With 7 direct slots, 10 bad zones leave 3 for the single indirect block and the
    // double slot stays 0.
    for (unsigned depth = 1; depth <= 2 && next < state.bad_zones.size(); ++depth)
        file.zone[MINIX_DIRECT_ZONES + depth - 1] = write_indirect(state, next, depth);
    minix_set_bit(state.inode_map, MINIX_BAD_BLOCKS_INODE);
}

// Writes the areas in disk order: boot sector, superblock, inode map, zone map, inode table, then
// the queued zones at their own block numbers.
void write_filesystem(mkfs_minix_state& state) {
    const minix_flavour& flavour = *state.flavour;
    std::uint8_t block[MINIX_BLOCK_SIZE] = {};
    write_at(state, 0, block, BOOT_SECTOR_BYTES, ": can't clear boot sector\n");

    minix_superblock super{};
    super.ninodes = static_cast<std::uint16_t>(state.inodes);
    if (flavour.version == 1)
        super.nzones = static_cast<std::uint16_t>(state.blocks);
    else
        super.zones = static_cast<std::uint32_t>(state.blocks);
    super.imap_blocks = static_cast<std::uint16_t>(state.imap_blocks);
    super.zmap_blocks = static_cast<std::uint16_t>(state.zmap_blocks);
    super.firstdatazone = static_cast<std::uint16_t>(state.first_zone);
    super.max_size = flavour.max_size;
    super.magic = flavour.magic;
    super.state = MINIX_STATE_VALID;
    // The block is still all zeros here, so the rest of the superblock's block is cleared as well.
    std::memcpy(block, &super, sizeof super);
    write_at(state, MINIX_SUPERBLOCK_OFFSET, block, MINIX_BLOCK_SIZE, ": can't write superblock\n");

    std::uint64_t offset = MINIX_FIRST_MAP_BLOCK * MINIX_BLOCK_SIZE;
    write_at(state, offset, state.inode_map.data(), state.inode_map.size(),
             ": can't write inode map\n");
    offset += state.inode_map.size();
    write_at(state, offset, state.zone_map.data(), state.zone_map.size(),
             ": can't write zone map\n");
    offset += state.zone_map.size();
    std::vector<std::uint8_t> table(state.inode_blocks * MINIX_BLOCK_SIZE);
    minix_encode_inodes(flavour, state.inode_table, table);
    write_at(state, offset, table.data(), table.size(), ": can't write inodes\n");
    for (std::size_t i = 0; i < state.zones_to_write.size(); ++i)
        write_at(state, std::uint64_t(state.zones_to_write[i]) * MINIX_BLOCK_SIZE,
                 state.zone_contents.data() + i * MINIX_BLOCK_SIZE, MINIX_BLOCK_SIZE,
                 ": can't write a zone\n");
}

} // namespace

int mkfs_minix_entry(int, char** argv) {
    const char* inode_text = nullptr;
    const char* bad_list = nullptr;
    int name_length = 30;
    // The output pointers follow the order of the options that take a value: i, l, n.
    const std::uint32_t options =
        parse_options(argv, MKFS_MINIX_OPTIONS, &inode_text, &bad_list, &name_length);
    argv += optind;
    if ((options & OPT_NAME_LENGTH) && name_length != 14 && name_length != 30)
        show_usage_and_exit();
    if (!argv[0])
        show_usage_and_exit();

    mkfs_minix_state state;
    state.flavour = &minix_flavour_of(options & OPT_VERSION2 ? 2 : 1, unsigned(name_length));
    // Checked before the device is opened for writing.
    if (mount_entry_for_path(argv[0], false))
        fatal_error("can't format mounted filesystem");
    unique_fd device = open_path_or_die(argv[0], O_RDWR);
    state.fd = device.get();

    // A refused run leaves the image as it was: it grows only for the
    // surface check, which reads it, or once everything is settled.
    state.blocks =
        volume_size_or_die(state.fd, argv[1], MINIX_BLOCK_SIZE, false) / MINIX_BLOCK_SIZE;
    if (state.blocks < MIN_BLOCKS)
        fatal_error("must have at least %u blocks", unsigned(MIN_BLOCKS));
    // A larger device is not refused; the filesystem covers only its first blocks, up to the
    // version's limit.
    state.blocks = std::min(state.blocks, state.flavour->version == 1 ? VERSION1_MAX_BLOCKS
                                                                      : VERSION2_MAX_BLOCKS);

    compute_layout(state, options & OPT_INODES ? inode_text : nullptr);
    prepare_maps(state);
    print_layout(state);
    // With both options given, -c wins and the list file is not read.
    if (options & OPT_CHECK) {
        volume_size_or_die(state.fd, argv[1], MINIX_BLOCK_SIZE, true);
        check_blocks(state);
    } else if (options & OPT_BAD_LIST)
        read_bad_block_list(state, bad_list);
    make_root_directory(state);
    make_bad_blocks_file(state);
    if (argv[1])
        volume_size_or_die(state.fd, argv[1], MINIX_BLOCK_SIZE, true);
    write_filesystem(state);
    return EXIT_SUCCESS;
}
