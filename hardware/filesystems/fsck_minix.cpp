// fsck.minix: check a minix filesystem, report what is wrong and, when
// asked, repair it.
//
// The tree is walked with a stack of its own, so that the depth of a tree
// costs memory, not the process stack; each inode's zones are examined and
// each directory is walked only when the inode is first met, so that hard
// links are not taken for shared blocks and a directory linked into itself
// ends the walk like any other.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "core/usage.h"
#include "hardware/filesystems/minix_format.h"
#include "lib/base/applet_state.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"

// Checks a minix filesystem in one walk of the directory tree followed by two passes over the
// bitmaps. The walk counts how often inodes and zones are referred to and offers to mend bad
// references; the passes then compare those counts with the inode map, the link counts and the
// zone map. One fsck_minix_state carries the tables, the counts and the outcome through all steps.
// Inodes and maps are changed in memory and written at the end, whereas indirect and directory
// blocks are written as soon as they are mended. The flags changed and uncorrected decide the
// final writes and the exit status.
KORVANE_COMMAND("fsck.minix", fsck_minix_entry, sbin, drop,
                "[-larvsmf] BLOCKDEV\n"
                "\n"
                "Check MINIX filesystem\n"
                "\n"
                "\t-l\tList all filenames\n"
                "\t-r\tPerform interactive repairs\n"
                "\t-a\tPerform automatic repairs\n"
                "\t-v\tVerbose\n"
                "\t-s\tOutput superblock information\n"
                "\t-m\tShow \"mode not cleared\" warnings\n"
                "\t-f\tForce file system check");

namespace {

constexpr const char* FSCK_MINIX_OPTIONS = "^larvsmf\0=1:ar";
enum : std::uint32_t {
    OPT_LIST = option_bit(FSCK_MINIX_OPTIONS, 'l'),
    OPT_AUTOMATIC = option_bit(FSCK_MINIX_OPTIONS, 'a'),
    OPT_REPAIR = option_bit(FSCK_MINIX_OPTIONS, 'r'),
    OPT_VERBOSE = option_bit(FSCK_MINIX_OPTIONS, 'v'),
    OPT_SUPERBLOCK = option_bit(FSCK_MINIX_OPTIONS, 's'),
    OPT_WARN_MODE = option_bit(FSCK_MINIX_OPTIONS, 'm'),
    OPT_FORCE = option_bit(FSCK_MINIX_OPTIONS, 'f'),
};

// The two statuses below are added up at the end, so changes made and errors left together give 7.
// The value 8 for fatal errors cannot be mistaken for such a sum.
constexpr std::uint8_t FATAL_STATUS = 8;
constexpr int STATUS_CHANGED = 3;
constexpr int STATUS_UNCORRECTED = 4;
// The counters are bytes and stop at this value. Wrapping to 0 would make a much used inode or
// zone look unused.
constexpr std::uint8_t MAX_COUNT = 255;
constexpr unsigned MAX_SHOWN_DEPTH = 32;
// The entry sizes that the root's ".." is looked for at.
constexpr unsigned ENTRY_SIZE_PROBES[] = {16, 32, 64, 128, 256, 512};
constexpr std::uint32_t NO_BLOCK = UINT32_MAX;

using block_buffer = std::uint8_t[MINIX_BLOCK_SIZE];

// A directory being walked: its inode and the offset of its next entry; the
// zone of the block that holds that entry once it was looked up.
struct directory_frame {
    std::uint32_t inode;
    std::uint64_t offset;
    std::uint32_t block_index = NO_BLOCK;
    std::uint32_t zone = 0;
};

// links counts the sightings of an inode after its first, those through "." and ".." included;
// print_statistics takes these out again.
struct file_counts {
    unsigned regular = 0, directories = 0, character_devices = 0, block_devices = 0;
    unsigned links = 0, symlinks = 0, sightings = 0;
};

// Lives on the stack of fsck_minix_entry. applet_state_block points at it during the run, so that
// the exit hook can find the saved terminal settings.
struct fsck_minix_state {
    std::uint32_t options = 0;
    bool repair = false;
    bool automatic = false;
    const char* device = nullptr;
    int fd = -1;
    const minix_flavour* flavour = nullptr;
    unsigned entry_size = 0;
    unsigned name_length = 0;

    block_buffer super_block{};
    minix_superblock super{};
    std::uint32_t inode_total = 0;
    std::uint32_t zone_total = 0;
    std::uint32_t first_zone = 0;
    std::uint64_t table_blocks = 0;
    std::vector<std::uint8_t> inode_map, zone_map;
    std::vector<minix_inode> inodes; // inode n at n - 1
    // inode_count and examined are indexed by the inode number itself and leave element 0 unused,
    // unlike inodes. zone_count is indexed by the absolute zone number, not by the bit in the zone
    // map.
    std::vector<std::uint8_t> inode_count, zone_count, examined;

    std::string path; // the names of the walk joined by "/", at most MAX_SHOWN_DEPTH
    std::vector<std::size_t> path_marks;
    unsigned depth = 0;
    std::vector<directory_frame> walk;
    block_buffer directory_block{};
    // The zone whose content directory_block holds, or NO_BLOCK when the buffer must be read
    // again.
    std::uint32_t cached_zone = NO_BLOCK;

    file_counts counts;
    // Set only after ask has returned true, which needs repair. The tables are therefore written
    // only when the device was opened for writing.
    bool changed = false;
    bool uncorrected = false;
    bool terminal_raw = false;
    termios saved_terminal{};
};

// The flag makes a second call do nothing, and settings that were never saved are not put back.
void restore_terminal(fsck_minix_state& state) {
    if (state.terminal_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &state.saved_terminal);
    state.terminal_raw = false;
}

void restore_terminal_on_exit() {
    if (applet_state_block)
        restore_terminal(*static_cast<fsck_minix_state*>(applet_state_block));
}

const char* current_name(const fsck_minix_state& state) {
    return state.path.empty() ? "/" : state.path.c_str();
}

// A name beyond the limit is counted in depth but not stored, which bounds the path in a very deep
// tree. pop_name tests the same limit after lowering depth: the 33rd push stores nothing, and its
// pop, back to 32, removes nothing.
void push_name(fsck_minix_state& state, std::string_view name) {
    if (state.depth++ >= MAX_SHOWN_DEPTH)
        return;
    state.path_marks.push_back(state.path.size());
    state.path += '/';
    state.path += name;
}

void pop_name(fsck_minix_state& state) {
    if (--state.depth >= MAX_SHOWN_DEPTH)
        return;
    state.path.resize(state.path_marks.back());
    state.path_marks.pop_back();
}

// ---- Questions. ----------------------------------------------------------

bool ask_terminal(fsck_minix_state& state, const char* text, bool default_yes) {
    std::printf(default_yes ? "%s (y/n)? " : "%s (n/y)? ", text);
    std::fflush(stdout);
    bool answer = default_yes;
    for (;;) {
        char c;
        // Enter and the end of input both take the default answer; keys other than y and n are
        // passed over.
        if (read_retry(STDIN_FILENO, &c, 1) != 1 || c == '\n')
            break;
        if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
            answer = c == 'y' || c == 'Y';
            break;
        }
    }
    std::printf("%c\n", answer ? 'y' : 'n');
    // A refused repair leaves the error on the disk, which the superblock flags and the exit
    // status have to show.
    if (!answer)
        state.uncorrected = true;
    return answer;
}

// Whether to mend what was just reported: without repair the answer is no
// and the error stays.
bool ask(fsck_minix_state& state, const char* text, bool default_yes) {
    // This test comes first, so automatic has an effect only together with repair. The newline
    // ends the line that the caller left open for a question.
    if (!state.repair) {
        std::putchar('\n');
        state.uncorrected = true;
        return false;
    }
    if (state.automatic) {
        std::putchar('\n');
        if (!default_yes)
            state.uncorrected = true;
        return default_yes;
    }
    return ask_terminal(state, text, default_yes);
}

// ---- Blocks. ---------------------------------------------------------------

bool pread_block(const fsck_minix_state& state, std::uint64_t block, void* buffer) {
    // A short read counts as a failure, so a block cut off by the end of the device is not taken
    // for a whole one.
    return pread(state.fd, buffer, MINIX_BLOCK_SIZE,
                 static_cast<off_t>(block * MINIX_BLOCK_SIZE)) ==
           static_cast<ssize_t>(MINIX_BLOCK_SIZE);
}

// Zone 0 reads as zeros; an unreadable zone is reported and reads as zeros.
void read_zone(fsck_minix_state& state, std::uint32_t zone, std::uint8_t* buffer) {
    if (zone && pread_block(state, zone, buffer))
        return;
    // Callers see zeros as holes or as free directory entries, so the check can go on past a bad
    // block.
    std::memset(buffer, 0, MINIX_BLOCK_SIZE);
    if (!zone)
        return;
    std::printf("%s: bad block %u in file '%s'\n", "read error", zone, current_name(state));
    state.uncorrected = true;
}

void write_zone(fsck_minix_state& state, std::uint32_t zone, const std::uint8_t* buffer) {
    // The block being written may be the one in directory_block. Forgetting the cached zone makes
    // the walk read it again instead of going on with an old copy.
    state.cached_zone = NO_BLOCK;
    // Only data zones may be written through here; the superblock, the maps and the inode table go
    // through write_at_or_die.
    if (zone < state.first_zone || zone >= state.zone_total) {
        std::printf("Internal error: trying to write bad block\nWrite request ignored\n");
        return;
    }
    if (pwrite(state.fd, buffer, MINIX_BLOCK_SIZE,
               static_cast<off_t>(std::uint64_t(zone) * MINIX_BLOCK_SIZE)) !=
        static_cast<ssize_t>(MINIX_BLOCK_SIZE)) {
        std::printf("%s: bad block %u in file '%s'\n", "write error", zone, current_name(state));
        state.uncorrected = true;
    }
}

// ---- Superblock and tables. ----------------------------------------------

void read_area_or_die(const fsck_minix_state& state, std::uint64_t block,
                      std::vector<std::uint8_t>& area, std::uint64_t blocks,
                      std::uint64_t device_blocks, const char* failure) {
    // Tested before the resize, so that a wrong block count in the superblock cannot ask for more
    // memory than the device has bytes.
    if (block + blocks > device_blocks)
        fatal_error_text(failure);
    area.resize(blocks * MINIX_BLOCK_SIZE);
    if (pread(state.fd, area.data(), area.size(), static_cast<off_t>(block * MINIX_BLOCK_SIZE)) !=
        static_cast<ssize_t>(area.size()))
        fatal_error_text(failure);
}

void read_superblock(fsck_minix_state& state) {
    if (!pread_block(state, MINIX_SUPERBLOCK_OFFSET / MINIX_BLOCK_SIZE, state.super_block))
        fatal_error("can't read superblock");
    // The raw block is kept beside the structure, because write_superblock puts the structure back
    // into it and writes the whole block.
    std::memcpy(&state.super, state.super_block, sizeof state.super);
    const minix_superblock& super = state.super;
    state.flavour = minix_flavour_of_magic(super.magic);
    if (!state.flavour)
        fatal_error("bad magic number in superblock");
    state.entry_size = state.flavour->entry_size();
    state.name_length = state.flavour->name_length;
    if (super.log_zone_size != 0)
        fatal_error("only 1k blocks/zones supported");
    state.inode_total = super.ninodes;
    state.zone_total =
        state.flavour->version == 1 ? std::uint32_t(super.nzones) : std::uint32_t(super.zones);
    state.first_zone = super.firstdatazone;
    // Bit n of the map stands for inode n and bit 0 for none, so the map needs one bit more than
    // there are inodes: a block of 8192 bits serves 8191. Later lookups by inode number rely on
    // this to stay inside the map.
    if (std::uint64_t(super.imap_blocks) * MINIX_BITS_PER_BLOCK <
        std::uint64_t(state.inode_total) + 1)
        fatal_error("bad s_imap_blocks field in superblock");
    // A first zone at or past the end gives no data zones instead of a wrapped difference.
    // add_zone then refuses whatever zone number it meets.
    const std::uint64_t data_zones =
        state.zone_total > state.first_zone ? state.zone_total - state.first_zone : 0;
    if (std::uint64_t(super.zmap_blocks) * MINIX_BITS_PER_BLOCK < data_zones + 1)
        fatal_error("bad s_zmap_blocks field in superblock");
}

// Inode map, zone map and inode table follow one another from MINIX_FIRST_MAP_BLOCK. write_tables
// works out the same positions again, so a change to the layout has to be made in both.
void read_tables(fsck_minix_state& state) {
    const off_t end = lseek(state.fd, 0, SEEK_END);
    const std::uint64_t device_blocks = end > 0 ? std::uint64_t(end) / MINIX_BLOCK_SIZE : 0;
    const std::uint64_t imap_at = MINIX_FIRST_MAP_BLOCK;
    const std::uint64_t zmap_at = imap_at + state.super.imap_blocks;
    const std::uint64_t table_at = zmap_at + state.super.zmap_blocks;
    const unsigned per_block = state.flavour->inodes_per_block();
    // Rounds up to whole blocks: 100 inodes at 32 per block give (100 + 31) / 32 = 4 blocks.
    state.table_blocks = (std::uint64_t(state.inode_total) + per_block - 1) / per_block;
    read_area_or_die(state, imap_at, state.inode_map, state.super.imap_blocks, device_blocks,
                     "can't read inode map");
    read_area_or_die(state, zmap_at, state.zone_map, state.super.zmap_blocks, device_blocks,
                     "can't read zone map");
    std::vector<std::uint8_t> table;
    read_area_or_die(state, table_at, table, state.table_blocks, device_blocks,
                     "can't read inodes");
    // Holds the inodes of whole blocks, also those past inode_total, so that write_tables can put
    // the last block back complete.
    state.inodes.resize(state.table_blocks * per_block);
    minix_decode_inodes(*state.flavour, table, state.inodes);
    state.inode_count.assign(std::size_t(state.inode_total) + 1, 0);
    state.examined.assign(std::size_t(state.inode_total) + 1, 0);
    state.zone_count.assign(state.zone_total, 0);
}

// The entry size is where the root's first block holds "..".
void find_entry_size(fsck_minix_state& state) {
    if (state.inode_total < MINIX_ROOT_INODE)
        return;
    const std::uint32_t zone = state.inodes[MINIX_ROOT_INODE - 1].zone[0];
    block_buffer block;
    // The inode has not been checked yet, so its zone number may be out of range. Returning leaves
    // the entry size of the flavour in place, as does a block without a match.
    if (!zone || zone >= state.zone_total || !pread_block(state, zone, block))
        return;
    for (unsigned size : ENTRY_SIZE_PROBES) {
        // An entry is a two-byte inode number followed by the name, so the second name starts at
        // size + 2: byte 34 for entries of 32 bytes. The third byte compared is the terminator,
        // which keeps a longer name that starts with two dots from matching.
        if (std::memcmp(block + size + 2, "..", 3) == 0) {
            state.entry_size = size;
            state.name_length = size - 2;
            return;
        }
    }
}

// Bit 1 belongs to the first data zone: with first_zone 35, zone 40 has bit 6. A zone below
// first_zone would wrap the subtraction, so callers must have ruled that out.
bool zone_marked(const fsck_minix_state& state, std::uint32_t zone) {
    return minix_bit(state.zone_map, zone - state.first_zone + 1);
}

// Changes the map in memory only; setting changed is what gets it written at the end of the run.
void set_zone_mark(fsck_minix_state& state, std::uint32_t zone, bool used) {
    if (used)
        minix_set_bit(state.zone_map, zone - state.first_zone + 1);
    else
        minix_clear_bit(state.zone_map, zone - state.first_zone + 1);
    state.changed = true;
}

void set_inode_mark(fsck_minix_state& state, std::uint32_t inode, bool used) {
    if (used)
        minix_set_bit(state.inode_map, inode);
    else
        minix_clear_bit(state.inode_map, inode);
    state.changed = true;
}

void print_superblock(const fsck_minix_state& state) {
    // The block right after the inode table, shown in parentheses beside the first data zone of
    // the superblock so that the user can compare the two.
    const std::uint64_t computed = MINIX_FIRST_MAP_BLOCK + state.super.imap_blocks +
                                   state.super.zmap_blocks + state.table_blocks;
    std::printf("%u inodes\n%u blocks\nFirstdatazone=%u (%u)\nZonesize=%u\nMaxsize=%u\nFilesystem "
                "state=%u\nnamelen=%u\n\n",
                state.inode_total, state.zone_total, state.first_zone, unsigned(computed),
                unsigned(MINIX_BLOCK_SIZE), unsigned(state.super.max_size),
                unsigned(state.super.state), state.name_length);
}

// ---- Zones of a file. ------------------------------------------------------

// Checks one zone reference of the file being examined and counts its use;
// returns the zone, or 0 when it is no zone to read.
std::uint32_t add_zone(fsck_minix_state& state, std::uint32_t& zone, bool& changed) {
    if (!zone)
        return 0;
    const char* problem = zone < state.first_zone    ? "< FIRSTZONE"
                          : zone >= state.zone_total ? ">= ZONES"
                                                     : nullptr;
    if (problem) {
        std::printf("Zone nr %s in file '%s'. ", problem, current_name(state));
        if (ask(state, "Remove block", true)) {
            zone = 0;
            changed = true;
        }
        // Also 0 when the user keeps the reference: the number lies outside the data zones and
        // must not index the counters or the map.
        return 0;
    }
    // Another reference to this zone was met before. If the user keeps this one as well, the zone
    // is counted again and returned, so that an indirect block is still followed.
    if (state.zone_count[zone]) {
        std::printf("Already used block is reused in file '%s'. ", current_name(state));
        if (ask(state, "Clear", true)) {
            zone = 0;
            changed = true;
            return 0;
        }
    }
    if (!zone_marked(state, zone)) {
        std::printf("Block %u in file '%s' is marked as 'unused'. ", zone, current_name(state));
        if (ask(state, "Correct", true))
            set_zone_mark(state, zone, true);
    }
    if (state.zone_count[zone] < MAX_COUNT)
        ++state.zone_count[zone];
    return zone;
}

// depth is the number of levels of zone numbers from this block down: 1 for a block that lists
// data zones, 2 for a block that lists such blocks. A level keeps its own buffer on the stack, and
// a lower block is written back before the one that refers to it.
void add_indirect(fsck_minix_state& state, std::uint32_t& zone, unsigned depth, bool& changed) {
    const std::uint32_t block_zone = add_zone(state, zone, changed);
    if (!block_zone)
        return;
    const minix_flavour& flavour = *state.flavour;
    block_buffer block;
    read_zone(state, block_zone, block);
    bool block_changed = false;
    for (unsigned i = 0; i < flavour.zones_per_block(); ++i) {
        std::uint32_t entry = minix_indirect_zone(flavour, block, i);
        const std::uint32_t before = entry;
        if (depth == 1)
            add_zone(state, entry, block_changed);
        else
            add_indirect(state, entry, depth - 1, block_changed);
        // add_zone and the recursion work on the local copy, so a cleared number has to be put
        // back into the block by hand.
        if (entry != before)
            minix_set_indirect_zone(flavour, block, i, entry);
    }
    if (block_changed)
        write_zone(state, block_zone, block);
}

void check_zones(fsck_minix_state& state, std::uint32_t number) {
    minix_inode& inode = state.inodes[number - 1];
    bool changed = false;
    for (unsigned i = 0; i < MINIX_DIRECT_ZONES; ++i)
        add_zone(state, inode.zone[i], changed);
    // Slots behind the direct ones go one level deeper at a time: with seven direct zones, slot 7
    // has depth 1 and slot 8 depth 2.
    for (unsigned i = MINIX_DIRECT_ZONES; i < state.flavour->zone_slots(); ++i)
        add_indirect(state, inode.zone[i], i - MINIX_DIRECT_ZONES + 1, changed);
    state.changed |= changed;
}

// The zone that holds block `index` of a file; 0 for a hole.
std::uint32_t map_block(fsck_minix_state& state, const minix_inode& inode, std::uint32_t index) {
    if (index < MINIX_DIRECT_ZONES)
        return inode.zone[index];
    const minix_flavour& flavour = *state.flavour;
    const std::uint64_t per_block = flavour.zones_per_block();
    std::uint64_t rest = index - MINIX_DIRECT_ZONES;
    std::uint64_t span = per_block;
    for (unsigned slot = MINIX_DIRECT_ZONES; slot < flavour.zone_slots();
         ++slot, span *= per_block) {
        // Takes off the blocks covered by the slots before the right one. With 7 direct zones and
        // 512 numbers per block, block 1200 has rest 1193; the single indirect slot covers 512 of
        // them, and the double one is entered with 681.
        if (rest >= span) {
            rest -= span;
            continue;
        }
        std::uint32_t zone = inode.zone[slot];
        // step is the number of file blocks behind one number at this level. For a rest of 681 it
        // is first 512, which picks number 1 and leaves 169, then 1, which picks number 169. A
        // zone of 0 on the way ends the loop, as the whole range is a hole.
        for (std::uint64_t step = span / per_block; zone; step /= per_block) {
            block_buffer block;
            read_zone(state, zone, block);
            zone = minix_indirect_zone(flavour, block, unsigned(rest / step));
            rest %= step;
            if (step == 1)
                return zone;
        }
        return 0;
    }
    return 0;
}

// ---- The walk. -------------------------------------------------------------

// Counts a sighting of an inode (the first checks its map bit and its type);
// null for no inode.
minix_inode* count_inode(fsck_minix_state& state, std::uint32_t number) {
    // An inode number of 0 marks a free directory entry, so it gives null without a message.
    if (!number || number > state.inode_total)
        return nullptr;
    minix_inode& inode = state.inodes[number - 1];
    file_counts& counts = state.counts;
    // A count of 0 identifies the first sighting, so the increment has to come after this block.
    if (!state.inode_count[number]) {
        if (!minix_bit(state.inode_map, number)) {
            std::printf("Inode %u is marked as 'unused', but it is used for file '%s'\n", number,
                        current_name(state));
            // The message above has already ended its line. The error is recorded here because ask
            // would print an empty line when repair is off.
            if (!state.repair)
                state.uncorrected = true;
            else if (ask(state, "Mark as 'in use'", true))
                set_inode_mark(state, number, true);
        }
        if (S_ISDIR(inode.mode))
            ++counts.directories;
        else if (S_ISREG(inode.mode))
            ++counts.regular;
        else if (S_ISCHR(inode.mode))
            ++counts.character_devices;
        else if (S_ISBLK(inode.mode))
            ++counts.block_devices;
        else if (S_ISLNK(inode.mode))
            ++counts.symlinks;
        else if (!S_ISFIFO(inode.mode) && !S_ISSOCK(inode.mode))
            std::printf("%s has mode %05o\n", current_name(state), unsigned(inode.mode));
    } else {
        ++counts.links;
    }
    ++counts.sightings;
    // From here on the count means "255 or more", which check_inode_map takes into account.
    if (state.inode_count[number] == MAX_COUNT) {
        std::printf("Warning: inode count too big\n");
        state.uncorrected = true;
    } else {
        ++state.inode_count[number];
    }
    return &inode;
}

// Device inodes keep a device number where others have their zones, and pipes and sockets have no
// data blocks. Checking their fields as zones would report errors that are not there.
bool has_zones(const minix_inode& inode) {
    return S_ISDIR(inode.mode) || S_ISREG(inode.mode) || S_ISLNK(inode.mode);
}

// Starts the walk of a directory whose name is on the path; the name is
// taken off when the directory is done, or at once when it cannot be walked.
void enter_directory(fsck_minix_state& state, std::uint32_t number) {
    // A directory needs room for at least "." and "..", the two entries that the walk looks at
    // even when their block is a hole.
    if (state.inodes[number - 1].size < 2 * state.entry_size) {
        std::printf("%s: bad directory: size<32\n", current_name(state));
        state.uncorrected = true;
        pop_name(state);
        return;
    }
    state.walk.push_back({number, 0});
}

// The zone of the block that holds the frame's next entry.
std::uint32_t frame_zone(fsck_minix_state& state, directory_frame& frame) {
    const auto index = static_cast<std::uint32_t>(frame.offset / MINIX_BLOCK_SIZE);
    // One lookup serves the entries of a whole block. Without it, indirect blocks would be read
    // again for each entry, and their read errors printed as often.
    if (frame.block_index != index) {
        frame.block_index = index;
        frame.zone = map_block(state, state.inodes[frame.inode - 1], index);
    }
    return frame.zone;
}

// Checks the entry at `offset` of a directory, which lies in the directory
// buffer; counts its inode and, at its first sighting, examines its zones and
// starts its walk.
void check_entry(fsck_minix_state& state, std::uint64_t offset, std::uint32_t zone) {
    std::uint8_t* entry = state.directory_block + offset % MINIX_BLOCK_SIZE;
    std::uint32_t number = load_le16(entry);
    const char* raw_name = reinterpret_cast<const char*>(entry + 2);
    // A name of full length fills its field without a terminator, so its length has to be bounded.
    const std::string name(raw_name, strnlen(raw_name, state.name_length));
    if (number > state.inode_total) {
        std::printf("%s contains a bad inode number for file '%.*s'. ", current_name(state),
                    int(name.size()), name.c_str());
        if (ask(state, "Remove", true)) {
            // An inode number of 0 frees the entry. Below, number becomes 0 whatever the answer
            // was, so count_inode returns null and the bad number is not used as an index.
            store_le(entry, std::uint16_t{0});
            write_zone(state, zone, state.directory_block);
        }
        number = 0;
    }
    // The name is on the path here only for the messages of count_inode. It is pushed again
    // further down, once it is clear that the entry goes on to be listed or walked.
    push_name(state, name);
    minix_inode* inode = count_inode(state, number);
    pop_name(state);
    // A proper "." is done once it has been counted, since link counts include it. If the first
    // entry has another name, it is reported and then treated like an ordinary entry, so that what
    // it refers to is still checked.
    if (offset == 0) {
        if (inode && name == ".")
            return;
        std::printf("%s: bad directory: '.' isn't first\n", current_name(state));
        state.uncorrected = true;
    }
    if (offset == state.entry_size) {
        if (inode && name == "..")
            return;
        std::printf("%s: bad directory: '..' isn't second\n", current_name(state));
        state.uncorrected = true;
    }
    if (!inode)
        return;
    push_name(state, name);
    if (state.options & OPT_LIST) {
        if (state.options & OPT_VERBOSE)
            std::printf("%6u %07o %3u ", number, unsigned(inode->mode), unsigned(inode->nlinks));
        std::printf("%s%s\n", current_name(state), S_ISDIR(inode->mode) ? ":" : "");
    }
    if (state.examined[number] || !has_zones(*inode)) {
        pop_name(state);
        return;
    }
    state.examined[number] = 1;
    // The zones are checked before the directory is walked, so that map_block follows references
    // that have already been mended.
    check_zones(state, number);
    // A directory keeps its name on the path while its entries are read; the other types are
    // finished here.
    if (S_ISDIR(inode->mode))
        enter_directory(state, number);
    else
        pop_name(state);
}

void walk_tree(fsck_minix_state& state) {
    if (state.inode_total < MINIX_ROOT_INODE || !S_ISDIR(state.inodes[MINIX_ROOT_INODE - 1].mode))
        fatal_error("root inode isn't a directory");
    // Marked by hand, because the walk does not reach the root through a name. Its link count
    // comes from its own "." and ".." and from the ".." of its subdirectories.
    state.examined[MINIX_ROOT_INODE] = 1;
    check_zones(state, MINIX_ROOT_INODE);
    // The root's frame, the bottom one, is the only one without a name.
    enter_directory(state, MINIX_ROOT_INODE);
    while (!state.walk.empty()) {
        directory_frame& frame = state.walk.back();
        if (frame.offset >= state.inodes[frame.inode - 1].size) {
            // The frame goes first, so that an empty stack tells that it was the root's and that
            // there is no name to remove.
            state.walk.pop_back();
            if (!state.walk.empty())
                pop_name(state);
            continue;
        }
        const std::uint64_t offset = frame.offset;
        const std::uint32_t zone = frame_zone(state, frame);
        // Past "." and "..", a hole holds no entries.
        if (!zone && offset >= 2 * state.entry_size) {
            // Jumps to the start of the next block: offset 1056 becomes (1 + 1) * 1024 = 2048. A
            // large directory made of holes is thus passed block by block, not entry by entry.
            frame.offset = (offset / MINIX_BLOCK_SIZE + 1) * MINIX_BLOCK_SIZE;
            continue;
        }
        // Entries of one block are served from the buffer. A subdirectory walked in between
        // replaces its content, and the zone number shows that the parent's block must be read
        // again.
        if (state.cached_zone != zone) {
            read_zone(state, zone, state.directory_block);
            state.cached_zone = zone;
        }
        // Must come before check_entry, which may push a frame onto walk: that can move the
        // vector's storage and leave this reference dangling.
        frame.offset += state.entry_size;
        check_entry(state, offset, zone);
    }
}

// ---- The passes over the maps. --------------------------------------------

void check_inode_map(fsck_minix_state& state) {
    for (std::uint32_t number = 1; number <= state.inode_total; ++number) {
        minix_inode& inode = state.inodes[number - 1];
        const bool marked = minix_bit(state.inode_map, number);
        const unsigned counted = state.inode_count[number];
        // Reported only on request, for inodes that are free in the map but still carry a mode.
        if ((state.options & OPT_WARN_MODE) && !marked && inode.mode) {
            std::printf("Inode %u has non-zero mode. ", number);
            if (ask(state, "Clear", true)) {
                inode.mode = 0;
                state.changed = true;
            }
        }
        if (!counted) {
            if (marked) {
                std::printf("Unused inode %u is marked as 'used' in the bitmap. ", number);
                if (ask(state, "Clear", true))
                    set_inode_mark(state, number, false);
            }
            continue;
        }
        // Still unmarked here means that the same correction was refused during the walk or that
        // repair is off.
        if (!marked) {
            std::printf("Inode %u is used, but marked as 'unused' in the bitmap. ", number);
            if (ask(state, "Set", true))
                set_inode_mark(state, number, true);
        }
        // A counter stopped at its limit is no count: the link count it
        // would set could only be too small.
        const bool saturated = counted == MAX_COUNT && inode.nlinks >= MAX_COUNT;
        if (inode.nlinks != counted && !saturated) {
            std::printf("Inode %u (mode=%07o), i_nlinks=%u, counted=%u. ", number,
                        unsigned(inode.mode), unsigned(inode.nlinks), counted);
            if (ask(state, "Set i_nlinks to count", true)) {
                inode.nlinks = static_cast<std::uint16_t>(counted);
                state.changed = true;
            }
        }
    }
}

void check_zone_map(fsck_minix_state& state) {
    block_buffer block;
    for (std::uint32_t zone = state.first_zone; zone < state.zone_total; ++zone) {
        const bool marked = zone_marked(state, zone);
        const unsigned counted = state.zone_count[zone];
        if (marked && !counted) {
            // A zone that cannot be read stays out of use.
            if (!pread_block(state, zone, block))
                continue;
            std::printf("Zone %u is marked 'in use', but no file uses it. ", zone);
            if (ask(state, "Unmark", true))
                set_zone_mark(state, zone, false);
        } else if (!marked && counted) {
            // Only stated, not asked: add_zone has already offered to mark this zone and recorded
            // the refusal as an error left.
            std::printf("Zone %u: %sin use, counted=%u\n", zone, "not ", counted);
        }
    }
}

unsigned percent(std::uint64_t part, std::uint64_t whole) {
    return whole ? unsigned(part * 100 / whole) : 0;
}

void print_statistics(const fsck_minix_state& state) {
    // Inodes and zones are counted from the maps in memory, so the figures include the corrections
    // of this run.
    std::uint64_t used_inodes = 0;
    for (std::uint32_t number = 1; number <= state.inode_total; ++number)
        used_inodes += minix_bit(state.inode_map, number);
    std::uint64_t free_zones = 0;
    for (std::uint32_t zone = state.first_zone; zone < state.zone_total; ++zone)
        free_zones += !zone_marked(state, zone);
    // Zones before the first data zone have no bit in the map and count as used.
    const std::uint64_t used_zones = state.zone_total - free_zones;
    const file_counts& counts = state.counts;
    std::printf("\n%6u inodes used (%u%%)\n", unsigned(used_inodes),
                percent(used_inodes, state.inode_total));
    // In a sound tree a directory adds two sightings for "." and "..", and the root has no name of
    // its own, hence - 2 * directories + 1. A root with one file and one subdirectory gives 6
    // sightings and 2 directories: 6 - 4 + 1 = 3 files, and with 3 repeated sightings 3 - 4 + 1 =
    // 0 links.
    std::printf("%6u zones used (%u%%)\n\n%6u regular files\n%6u directories\n%6u character device "
                "files\n%6u block device files\n%6u links\n%6u symbolic links\n------\n%6u files\n",
                unsigned(used_zones), percent(used_zones, state.zone_total), counts.regular,
                counts.directories, counts.character_devices, counts.block_devices,
                counts.links - 2 * counts.directories + 1, counts.symlinks,
                counts.sightings - 2 * counts.directories + 1);
}

void write_at_or_die(const fsck_minix_state& state, std::uint64_t block, const void* data,
                     std::size_t length, const char* failure) {
    if (pwrite(state.fd, data, length, static_cast<off_t>(block * MINIX_BLOCK_SIZE)) !=
        static_cast<ssize_t>(length))
        fatal_error_text(failure);
}

// Must run after the passes, when uncorrected is final. skip_clean reads the same two flags on the
// next run, so a filesystem left without known errors can then be passed over.
void write_superblock(fsck_minix_state& state) {
    std::uint16_t flags = state.super.state;
    flags |= MINIX_STATE_VALID;
    if (state.uncorrected)
        flags |= MINIX_STATE_ERRORS;
    else
        flags &= ~MINIX_STATE_ERRORS;
    state.super.state = flags;
    // Only the bytes of the structure are replaced; the rest of the block goes back as it was
    // read.
    std::memcpy(state.super_block, &state.super, sizeof state.super);
    write_at_or_die(state, MINIX_SUPERBLOCK_OFFSET / MINIX_BLOCK_SIZE, state.super_block,
                    MINIX_BLOCK_SIZE, "can't write superblock");
}

void write_tables(fsck_minix_state& state) {
    write_superblock(state);
    const std::uint64_t imap_at = MINIX_FIRST_MAP_BLOCK;
    const std::uint64_t zmap_at = imap_at + state.super.imap_blocks;
    write_at_or_die(state, imap_at, state.inode_map.data(), state.inode_map.size(),
                    "can't write inode map");
    write_at_or_die(state, zmap_at, state.zone_map.data(), state.zone_map.size(),
                    "can't write zone map");
    std::vector<std::uint8_t> table(state.table_blocks * MINIX_BLOCK_SIZE);
    minix_encode_inodes(*state.flavour, state.inodes, table);
    write_at_or_die(state, zmap_at + state.super.zmap_blocks, table.data(), table.size(),
                    "can't write inodes");
    std::printf("FILE SYSTEM HAS BEEN CHANGED\n");
    std::fflush(stdout);
    sync();
}

// A mounted filesystem is checked only when the user at a terminal says so.
void confirm_if_mounted(fsck_minix_state& state) {
    if (!mount_entry_for_path(state.device, false))
        return;
    std::printf("%s is mounted. ", state.device);
    // ask_terminal is called directly, because ask would answer no by itself when repair is off.
    // The default is no, so Enter alone ends the program.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) ||
        !ask_terminal(state, "Do you really want to continue", false)) {
        std::printf("Check aborted\n");
        exit_after_flushing_stdout(EXIT_SUCCESS);
    }
}

// If either call fails, terminal_raw stays false and the questions are still asked, with the
// terminal in the mode it had.
void enter_single_key_mode(fsck_minix_state& state) {
    termios raw;
    if (prepare_raw_termios(STDIN_FILENO, raw, state.saved_terminal, 0) == 0 &&
        tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        state.terminal_raw = true;
}

// Whether a clean filesystem may be left alone.
bool skip_clean(const fsck_minix_state& state) {
    const std::uint16_t flags = state.super.state;
    // Clean needs both: the valid flag set and the error flag not set.
    if (!(flags & MINIX_STATE_VALID) || (flags & MINIX_STATE_ERRORS))
        return false;
    return !(state.options & OPT_FORCE);
}

} // namespace

int fsck_minix_entry(int, char** argv) {
    fsck_minix_state state;
    // Set before anything else, so that fatal errors from here on end with this status.
    fatal_exit_code = FATAL_STATUS;
    state.options = parse_options(argv, FSCK_MINIX_OPTIONS);
    state.repair = state.options & OPT_REPAIR;
    state.automatic = state.options & OPT_AUTOMATIC;
    state.device = argv[optind];
    // State and hook are in place before the terminal is changed, so that a fatal error in the
    // middle of the walk does not leave it in single-key mode.
    applet_state_block = &state;
    fatal_exit_hook = restore_terminal_on_exit;

    confirm_if_mounted(state);
    const bool interactive = state.repair && !state.automatic;
    if (interactive && (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)))
        fatal_error("need terminal for interactive repairs");
    // Owns the descriptor until the function returns; state.fd is a borrowed copy and must not be
    // closed.
    unique_fd device = open_path_or_die(state.device, state.repair ? O_RDWR : O_RDONLY);
    state.fd = device.get();

    read_superblock(state);
    std::printf("%s: %s\n", current_applet_name, KORVANE_BANNER);
    if (skip_clean(state)) {
        if (state.repair)
            std::printf("%s is clean, check is skipped\n", state.device);
        exit_after_flushing_stdout(EXIT_SUCCESS);
    }
    if (state.options & OPT_FORCE)
        std::printf("Forcing filesystem check on %s\n", state.device);
    else if (state.repair)
        std::printf("Filesystem on %s is dirty, needs checking\n", state.device);

    // read_tables supplies the root inode that find_entry_size looks into, and together they set
    // the table size and name length that print_superblock shows.
    read_tables(state);
    find_entry_size(state);
    if (state.options & OPT_SUPERBLOCK)
        print_superblock(state);
    // Left until now, so the exits above, for a mounted or a clean filesystem, have no terminal
    // settings to restore.
    if (interactive)
        enter_single_key_mode(state);

    // The walk has to come first: the two passes compare the maps with its counts and would
    // otherwise take everything on the disk for unused.
    walk_tree(state);
    check_inode_map(state);
    check_zone_map(state);
    if (state.options & OPT_VERBOSE)
        print_statistics(state);
    // With repair on, the superblock is written even if nothing else changed, so that its flags
    // record the result of this check.
    if (state.changed)
        write_tables(state);
    else if (state.repair)
        write_superblock(state);
    restore_terminal(state);
    // Hook and pointer are cleared before returning, because state is about to go out of scope.
    fatal_exit_hook = nullptr;
    applet_state_block = nullptr;
    std::fflush(stdout);
    return (state.changed ? STATUS_CHANGED : 0) + (state.uncorrected ? STATUS_UNCORRECTED : 0);
}
