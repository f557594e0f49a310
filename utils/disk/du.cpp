// du: sum the disk usage of files and directory trees.
//
// The walk hands each directory to a gate before its contents and to an
// action after them; the blocks found at each depth are gathered in a slot
// of their own, which the directory above takes over when it is done.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "core/command.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/files/inode_table.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("du", du_entry, usr_bin, drop,
                "[-aHLdclsxhmk] [FILE]...\n"
                "\n"
                "Summarize disk space used for FILEs (or directories)\n"
                "\n"
                "\t-a\tShow file sizes too\n"
                "\t-L\tFollow all symlinks\n"
                "\t-H\tFollow symlinks on command line\n"
                "\t-d N\tLimit output to directories (and files with -a) of depth < N\n"
                "\t-c\tShow grand total\n"
                "\t-l\tCount sizes many times if hard linked\n"
                "\t-s\tDisplay only a total for each argument\n"
                "\t-x\tSkip directories on different filesystems\n"
                "\t-h\tSizes in human readable format (e.g., 1K 243M 2G)\n"
                "\t-m\tSizes in megabytes\n"
                "\t-k\tSizes in kilobytes (default)");

namespace {

constexpr const char* DU_OPTIONS = "^aHkLsxd:+lchm\0h-km:k-hm:m-hk:H-L:L-H:s-d:d-s";

enum : unsigned {
    OPT_ALL = option_bit(DU_OPTIONS, 'a'),
    OPT_FOLLOW_OPERANDS = option_bit(DU_OPTIONS, 'H'),
    OPT_KILOBYTES = option_bit(DU_OPTIONS, 'k'),
    OPT_FOLLOW_ALL = option_bit(DU_OPTIONS, 'L'),
    OPT_SUMMARY = option_bit(DU_OPTIONS, 's'),
    OPT_ONE_FILESYSTEM = option_bit(DU_OPTIONS, 'x'),
    OPT_DEPTH = option_bit(DU_OPTIONS, 'd'),
    OPT_COUNT_LINKS = option_bit(DU_OPTIONS, 'l'),
    OPT_TOTAL = option_bit(DU_OPTIONS, 'c'),
    OPT_HUMAN = option_bit(DU_OPTIONS, 'h'),
    OPT_MEGABYTES = option_bit(DU_OPTIONS, 'm'),
};

constexpr std::uint64_t KILOBYTE_UNIT = 1024;
constexpr std::uint64_t POSIX_UNIT = 512;
constexpr std::uint64_t MEGABYTE_UNIT = 1048576;
constexpr std::uint64_t BLOCK_SIZE = 512;
constexpr int UNLIMITED_DEPTH = 2147483647;

struct du_state {
    unsigned options = 0;
    std::uint64_t unit = KILOBYTE_UNIT;
    int print_depth = UNLIMITED_DEPTH;
    dev_t top_device = 0;
    // Links are followed in this operand, so one file may be met by
    // several paths whatever its link count.
    bool following = false;
    // gathered[d]: the blocks found at depth d for the directory above.
    std::vector<std::uint64_t> gathered;
    // passed[d]: the directory at depth d counts nothing (seen before, or on
    // another file system).
    std::vector<bool> passed;
};

du_state& state_of(void* data) {
    return *static_cast<du_state*>(data);
}

void make_room(du_state& state, int depth) {
    const std::size_t needed = static_cast<std::size_t>(depth) + 2;
    if (state.gathered.size() < needed) {
        state.gathered.resize(needed);
        state.passed.resize(needed);
    }
}

// Whether the entry counts at all: on the operand's file system under -x,
// and (unless -l) an inode with several links, or any inode while links are
// followed, only the first time it is met.
bool counts(du_state& state, const struct stat& status, int depth) {
    if (state.options & OPT_ONE_FILESYSTEM) {
        if (depth == 0)
            state.top_device = status.st_dev;
        else if (status.st_dev != state.top_device)
            return false;
    }
    if (!(state.options & OPT_COUNT_LINKS) && (status.st_nlink > 1 || state.following)) {
        if (lookup_inode_name(status))
            return false;
        remember_inode_name(status, nullptr);
    }
    return true;
}

void print_size(const du_state& state, std::uint64_t blocks, const char* path) {
    const std::uint64_t shown = state.unit ? blocks + ((state.unit - 1) >> 10) : blocks;
    std::printf("%s\t%s\n", format_size_human(shown, BLOCK_SIZE, state.unit).c_str(), path);
}

int measure_file(const char* path, const struct stat& status, void* data, int depth) {
    du_state& state = state_of(data);
    make_room(state, depth);
    if (!counts(state, status, depth))
        return 1;
    const auto blocks = static_cast<std::uint64_t>(status.st_blocks);
    state.gathered[depth] += blocks;
    if ((depth == 0 || (state.options & OPT_ALL)) && depth <= state.print_depth)
        print_size(state, blocks, path);
    return 1;
}

int enter_directory(const char*, const struct stat& status, void* data, int depth) {
    du_state& state = state_of(data);
    make_room(state, depth);
    state.passed[depth] = !counts(state, status, depth);
    if (state.passed[depth])
        return WALK_SKIP_CONTENTS;
    state.gathered[depth] += static_cast<std::uint64_t>(status.st_blocks);
    state.gathered[depth + 1] = 0;
    return WALK_DESCEND;
}

int finish_directory(const char* path, const struct stat& status, void* data, int depth) {
    du_state& state = state_of(data);
    if (state.passed[depth])
        return 1;
    const std::uint64_t contents = state.gathered[depth + 1];
    state.gathered[depth] += contents;
    if (depth <= state.print_depth)
        print_size(state, static_cast<std::uint64_t>(status.st_blocks) + contents, path);
    return 1;
}

std::uint64_t chosen_unit(unsigned options) {
    if (options & OPT_HUMAN)
        return 0;
    if (options & OPT_MEGABYTES)
        return MEGABYTE_UNIT;
    if (options & OPT_KILOBYTES)
        return KILOBYTE_UNIT;
    return std::getenv("POSIXLY_CORRECT") ? POSIX_UNIT : KILOBYTE_UNIT;
}

// Links below a followed command-line link are followed too.
unsigned walk_flags_for(const du_state& state, const char* path) {
    unsigned flags = WALK_RECURSE | WALK_DIRECTORY_AFTER | WALK_UNOPENED_NOT_AFTER;
    struct stat status {};
    if ((state.options & OPT_FOLLOW_ALL) || ((state.options & OPT_FOLLOW_OPERANDS) &&
                                             lstat(path, &status) == 0 && S_ISLNK(status.st_mode)))
        flags |= WALK_FOLLOW_LINKS;
    return flags;
}

} // namespace

int du_entry(int, char** argv) {
    du_state state;
    int depth_limit = 0;
    state.options = parse_options(argv, DU_OPTIONS, &depth_limit);
    state.unit = chosen_unit(state.options);
    if (state.options & OPT_DEPTH)
        state.print_depth = depth_limit;
    if (state.options & OPT_SUMMARY)
        state.print_depth = 0;

    static char current_directory[] = ".";
    static char* const no_operands[] = {current_directory, nullptr};
    char* const* operands = argv + optind;
    if (!*operands) {
        operands = no_operands;
        state.options &= ~OPT_FOLLOW_OPERANDS;
    }
    bool all_examined = true;
    std::uint64_t total = 0;
    for (; *operands; ++operands) {
        state.gathered.assign(2, 0);
        state.passed.assign(2, false);
        const unsigned flags = walk_flags_for(state, *operands);
        state.following = flags & WALK_FOLLOW_LINKS;
        if (!walk_directory_tree_gated(*operands, flags, measure_file, finish_directory,
                                       enter_directory, &state, 0))
            all_examined = false;
        total += state.gathered[0];
    }
    if (state.options & OPT_TOTAL)
        print_size(state, total, "total");
    exit_after_flushing_stdout(all_examined ? EXIT_SUCCESS : EXIT_FAILURE);
}
