// fdisk: the partition table editor's dialogue. One-letter commands edit
// the table in memory; only w writes the changed sectors back.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/command.h"
#include "hardware/fdisk/fdisk.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/terminal/line_editor.h"

// Registers the fdisk command and runs its question-and-answer loop. fdisk_entry turns the options
// into fields of one fdisk_state, reads the table of a single disk and enters run_main_menu, which
// hands each letter to an edit, a print or the expert menu; with -l it lists disks instead. The
// state passes by reference through the whole dialogue and also holds the typed line, so an answer
// lasts only until the next prompt. The helpers at the end ask for numbers and slots, for the
// edits as well as the menus.
KORVANE_COMMAND("fdisk", fdisk_entry, sbin, drop,
                "[-ul] [-C CYLINDERS] [-H HEADS] [-S SECTORS] [-b SSZ] DISK\n"
                "\n"
                "Change partition table\n"
                "\n"
                "\t-u\t\tStart and End are in sectors (instead of cylinders)\n"
                "\t-l\t\tShow partition table for each DISK, then exit\n"
                "\t-b 2048\t\t(for certain MO disks) use 2048-byte sectors\n"
                "\t-C CYLINDERS\tSet number of cylinders/heads/sectors\n"
                "\t-H HEADS\tTypically 255\n"
                "\t-S SECTORS\tTypically 63");

namespace {

// parse_options stores the option values through its pointers in the order of this string, b, C,
// H, S, so fdisk_entry must pass its variables in the same order.
constexpr const char* FDISK_OPTIONS = "b:+C:+H:+lS:+u";
enum : std::uint32_t {
    OPT_SECTOR_SIZE = option_bit(FDISK_OPTIONS, 'b'),
    OPT_CYLINDERS = option_bit(FDISK_OPTIONS, 'C'),
    OPT_HEADS = option_bit(FDISK_OPTIONS, 'H'),
    OPT_LIST = option_bit(FDISK_OPTIONS, 'l'),
    OPT_SECTORS = option_bit(FDISK_OPTIONS, 'S'),
    OPT_SECTOR_UNITS = option_bit(FDISK_OPTIONS, 'u'),
};

constexpr int MAX_HEADS = 255, MAX_SECTORS_PER_TRACK = 63;
constexpr std::uint64_t MAX_CYLINDERS = 1048576;
constexpr unsigned EXPERT_MAX_HEADS = 256;
constexpr unsigned KILO_SHIFT = 10;

// Shown for m and after an unknown letter. The text is not tied to the switch in run_main_menu, so
// a changed command has to be edited in both places.
constexpr const char MAIN_MENU[] = "Command Action\n"
                                   "a\ttoggle a bootable flag\n"
                                   "b\tedit bsd disklabel\n"
                                   "c\ttoggle the dos compatibility flag\n"
                                   "d\tdelete a partition\n"
                                   "l\tlist known partition types\n"
                                   "n\tadd a new partition\n"
                                   "o\tcreate a new empty DOS partition table\n"
                                   "p\tprint the partition table\n"
                                   "q\tquit without saving changes\n"
                                   "s\tcreate a new empty Sun disklabel\n"
                                   "t\tchange a partition's system id\n"
                                   "u\tchange display/entry units\n"
                                   "v\tverify the partition table\n"
                                   "w\twrite table to disk and exit\n"
                                   "x\textra functionality (experts only)\n";

constexpr const char EXPERT_MENU[] = "Command Action\n"
                                     "b\tmove beginning of data in a partition\n"
                                     "c\tchange number of cylinders\n"
                                     "d\tprint the raw data in the partition table\n"
                                     "e\tlist extended partitions\n"
                                     "f\tfix partition order\n"
                                     "h\tchange number of heads\n"
                                     "p\tprint the partition table\n"
                                     "q\tquit without saving changes\n"
                                     "r\treturn to main menu\n"
                                     "s\tchange number of sectors/track\n"
                                     "v\tverify the partition table\n"
                                     "w\twrite table to disk and exit\n";

// Exits instead of returning because q must also work inside the expert menu, where a return would
// only lead back to the main one. Edits not yet written are dropped.
[[noreturn]] void quit_without_writing() {
    std::printf("\n");
    std::fflush(stdout);
    std::exit(EXIT_SUCCESS);
}

// "+n" or "-n" after base: n display units, or with a suffix n bytes
// rounded to the nearest unit. False when the number cannot be a sector.
bool relative_value(const fdisk_state& state, std::uint64_t base, bool& has_digits,
                    std::uint64_t& value) {
    const char sign = *state.answer;
    char* end;
    errno = 0;
    std::uint64_t amount = std::strtoull(state.answer + 1, &end, 10);
    // strtoull would also accept blanks or a second sign before the number, so the character right
    // after the sign must itself be a digit.
    has_digits =
        end != state.answer + 1 && std::isdigit(static_cast<unsigned char>(state.answer[1]));
    // A bare sign is not an error here: value stays as the caller set it, and has_digits lets the
    // caller fall back on its default.
    if (!has_digits)
        return true;
    if (errno == ERANGE)
        return false;
    constexpr const char SUFFIXES[] = "KMGT";
    // The test of *end is needed because strchr also finds the terminating zero, which would make
    // an answer without a suffix look like one with it.
    const char* suffix =
        *end ? std::strchr(SUFFIXES, std::toupper(static_cast<unsigned char>(*end))) : nullptr;
    if (suffix) {
        const unsigned shift = KILO_SHIFT * static_cast<unsigned>(suffix - SUFFIXES + 1);
        // Keeps the shifted amount below 2 to the power 63, which leaves room for the half unit
        // added below for rounding.
        if (amount > (~std::uint64_t{0} >> shift) / 2)
            return false;
        const std::uint64_t unit = std::uint64_t{state.units_per_sector} * state.sector_size;
        const std::uint64_t bytes = (amount << shift) + unit / 2;
        // The unit at base is part of the size, so one is taken off. With 512-byte units, +1M
        // gives 1048576 + 256 bytes, which is 2048 whole units and so an amount of 2047: from base
        // 2048 the last sector is 4095. A size that rounds to less than one unit gives 0 instead
        // of wrapping.
        amount = bytes < unit ? 0 : bytes / unit - 1;
    }
    if (sign == '-') {
        if (amount > base)
            return false;
        value = base - amount;
    } else {
        value = base + amount;
        if (value < base)
            return false;
    }
    return true;
}

// The chosen slot may be empty, as choose_partition only warns about that. Any nonzero boot byte
// counts as set and is cleared to 0.
void toggle_boot_flag(fdisk_state& state) {
    const unsigned slot = choose_partition(state, true, state.count);
    std::uint8_t* entry = state.slots[slot].entry;
    if (is_extended_type(entry[ENTRY_TYPE]) && entry[ENTRY_BOOT] == 0)
        std::printf("WARNING: Partition %u is an extended partition\n", slot + 1);
    entry[ENTRY_BOOT] = entry[ENTRY_BOOT] ? 0 : ACTIVE_FLAG;
    state.slots[slot].changed = true;
}

void set_sectors_per_track(fdisk_state& state) {
    state.sectors = static_cast<unsigned>(
        read_int_in_range(state, 1, state.sectors, MAX_SECTORS_PER_TRACK, 0, "Number of sectors"));
    state.user_sectors = state.sectors;
    // In DOS mode the offset is a whole track, so it has to follow the track length: 63 sectors
    // per track give an offset of 63.
    if (state.dos_compatible) {
        state.sector_offset = state.sectors;
        std::printf("Warning: setting sector offset for DOS compatibility\n");
    }
    update_units(state);
}

void run_expert_menu(fdisk_state& state) {
    for (;;) {
        std::printf("\n");
        const char key = static_cast<char>(
            std::tolower(read_nonempty_answer(state, "Expert command (m for help): ")));
        switch (key) {
        case 'a':
        case 'g':
        case 'i':
        case 'o':
        case 'y': break;
        case 'b': move_data_beginning(state); break;
        case 'c':
            state.cylinders = static_cast<unsigned>(read_int_in_range(
                state, 1, state.cylinders, MAX_CYLINDERS, 0, "Number of cylinders"));
            state.user_cylinders = state.cylinders;
            warn_cylinders(state);
            break;
        case 'd': print_table_sectors(state); break;
        case 'e': print_raw_partition_table(state, true); break;
        case 'f': fix_partition_order(state); break;
        case 'h':
            state.heads = static_cast<unsigned>(
                read_int_in_range(state, 1, state.heads, EXPERT_MAX_HEADS, 0, "Number of heads"));
            state.user_heads = state.heads;
            // A cylinder holds heads times sectors sectors, so a new head count changes the size
            // of the display unit. A new cylinder count, in case c, does not.
            update_units(state);
            break;
        case 'p': print_raw_partition_table(state, false); break;
        case 'q': quit_without_writing();
        case 'r': return;
        case 's': set_sectors_per_track(state); break;
        case 'v': verify_partition_table(state); break;
        case 'w': write_partition_table(state);
        default: std::printf("%s", EXPERT_MENU); break;
        }
    }
}

// The loop has no way out but ending the process, and fdisk_entry relies on that by having no
// return after the call.
[[noreturn]] void run_main_menu(fdisk_state& state) {
    for (;;) {
        std::printf("\n");
        const char key =
            static_cast<char>(std::tolower(read_nonempty_answer(state, "Command (m for help): ")));
        switch (key) {
        case 'a': toggle_boot_flag(state); break;
        case 'b':
        case 's': break;
        case 'c':
            state.dos_compatible = !state.dos_compatible;
            // This is how far the first usable sector lies from the start of the disk, and a
            // logical partition's data from its table: a full track in DOS mode, one sector
            // otherwise.
            state.sector_offset = state.dos_compatible ? state.sectors : 1;
            std::printf("DOS Compatibility flag is %sset\n", state.dos_compatible ? "" : "not ");
            break;
        case 'd':
            if (const int slot = choose_existing_partition(state, true, state.count); slot >= 0)
                delete_partition(state, static_cast<unsigned>(slot));
            break;
        case 'i':
            std::printf("%c: unknown command\n", key);
            print_type_list();
            break;
        case 'l': print_type_list(); break;
        case 'm': std::printf("%s", MAIN_MENU); break;
        case 'n': add_new_partition(state); break;
        case 'o': create_dos_label(state); break;
        case 'p': print_partition_table(state); break;
        case 'q': quit_without_writing();
        case 't': change_partition_type(state); break;
        case 'u':
            state.cylinder_units = !state.cylinder_units;
            update_units(state);
            std::printf("Changing display/entry units to %ss\n",
                        state.cylinder_units ? "cylinder" : "sector");
            break;
        case 'v': verify_partition_table(state); break;
        case 'w': write_partition_table(state);
        case 'x': run_expert_menu(state); break;
        default: std::printf("%c: unknown command\n%s", key, MAIN_MENU); break;
        }
    }
}

// The one slot below max whose entry is empty (or not), or the one asked
// for among several; -1 when there is none.
int choose_partition_where(fdisk_state& state, bool warn, unsigned max, bool empty,
                           const char* none) {
    int found = -1;
    unsigned matching = 0;
    for (unsigned i = 0; i < max; ++i) {
        if (entry_is_empty(state.slots[i].entry) == empty) {
            found = static_cast<int>(i);
            ++matching;
        }
    }
    if (matching == 0) {
        std::printf("%s\n", none);
        return -1;
    }
    if (matching == 1) {
        std::printf("Selected partition %d\n", found + 1);
        return found;
    }
    // The prompt accepts any number from 1 to max, matching or not, so callers check the slot
    // again: add_partition turns down a used one and change_partition_type an empty one.
    return static_cast<int>(choose_partition(state, warn, max));
}

} // namespace

// Reads one line into state.line and returns its first character past leading blanks, or zero for
// a blank line. state.answer points into that same buffer, so callers must finish with an answer
// before they prompt again.
char read_answer(fdisk_state& state, const char* prompt) {
    const int length = read_line_with_editor(nullptr, prompt, std::span<char>(state.line));
    if (length < 0) {
        // The end of the answers ends the dialogue, and nothing is written.
        std::fflush(stdout);
        std::exit(EXIT_SUCCESS);
    }
    char* line = state.line;
    const std::size_t size = std::strlen(line);
    if (size && line[size - 1] == '\n')
        line[size - 1] = '\0';
    while (*line >= 1 && *line <= ' ')
        ++line;
    state.answer = line;
    return *line;
}

char read_nonempty_answer(fdisk_state& state, const char* prompt) {
    char answer;
    while ((answer = read_answer(state, prompt)) == '\0') {
    }
    return answer;
}

// Returns a number from low to high, both included, and asks until it has one. A preset outside
// that range is not offered, which is how a caller forces an explicit answer. base is what +n and
// -n count from. With low above high no answer can succeed, and only the end of input ends the
// loop.
std::uint64_t read_int_in_range(fdisk_state& state, std::uint64_t low, std::uint64_t preset,
                                std::uint64_t high, std::uint64_t base, const char* message) {
    const bool offered = preset >= low && preset <= high;
    char prompt[160];
    if (offered)
        std::snprintf(prompt, sizeof prompt, "%s (%llu-%llu, default %llu): ", message,
                      static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
                      static_cast<unsigned long long>(preset));
    else
        std::snprintf(prompt, sizeof prompt, "%s (%llu-%llu): ", message,
                      static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
    for (;;) {
        const char first = read_answer(state, prompt);
        const bool digit = std::isdigit(static_cast<unsigned char>(first));
        // Other text is dropped without a message and the prompt comes again; an empty line goes
        // on, as it may mean the default.
        if (first != '\0' && !digit && first != '+' && first != '-')
            continue;
        std::uint64_t value = 0;
        bool has_digits = digit, valid = true;
        if (digit) {
            errno = 0;
            value = std::strtoull(state.answer, nullptr, 10);
            valid = errno != ERANGE;
        } else if (first) {
            valid = relative_value(state, base, has_digits, value);
        }
        // Reached with an empty line or a bare sign. Without an offered default, the same input
        // ends in the range message below.
        if (!has_digits && offered) {
            std::printf("Using default value %llu\n", static_cast<unsigned long long>(preset));
            return preset;
        }
        if (valid && has_digits && value >= low && value <= high)
            return value;
        std::printf("Value is out of range\n");
    }
}

unsigned choose_partition(fdisk_state& state, bool warn, unsigned max) {
    // Slots count from 0 but are shown from 1, hence the minus one. The preset 0 lies below the
    // lower bound 1, so no default is offered.
    const auto slot =
        static_cast<unsigned>(read_int_in_range(state, 1, 0, max, 0, "Partition number") - 1);
    if (warn && state.slots[slot].entry[ENTRY_TYPE] == 0)
        std::printf("Warning: partition %u has empty type\n", slot + 1);
    return slot;
}

int choose_existing_partition(fdisk_state& state, bool warn, unsigned max) {
    return choose_partition_where(state, warn, max, false, "No partition is defined yet!");
}

int choose_free_primary(fdisk_state& state) {
    return choose_partition_where(state, false, PRIMARY_COUNT, true,
                                  "All primary partitions have been defined already!");
}

int fdisk_entry(int, char** argv) {
    int sector_size = 0, cylinders = 0, heads = 0, sectors = 0;
    const std::uint32_t options =
        parse_options(argv, FDISK_OPTIONS, &sector_size, &cylinders, &heads, &sectors);
    char** operands = argv + optind;
    fdisk_state state;
    if (options & OPT_SECTOR_SIZE) {
        const unsigned size = static_cast<unsigned>(sector_size);
        // size & (size - 1) is zero only for a power of two: 2048 & 2047 gives 0, while 1536 &
        // 1535 gives 1024 and ends in the usage text.
        if (size < DEFAULT_SECTOR_SIZE || size > MAX_SECTOR_SIZE || (size & (size - 1)))
            show_usage_and_exit();
        state.sector_size = size;
        state.sector_size_given = true;
        state.sector_offset = 2;
    }
    if (options & OPT_CYLINDERS)
        state.user_cylinders = static_cast<unsigned>(cylinders);
    // A head or sector count out of range is passed over and the field keeps its initial value,
    // unlike a bad -b, which is a usage error.
    if ((options & OPT_HEADS) && heads >= 1 && heads <= MAX_HEADS)
        state.user_heads = static_cast<unsigned>(heads);
    if ((options & OPT_SECTORS) && sectors >= 1 && sectors <= MAX_SECTORS_PER_TRACK)
        state.user_sectors = static_cast<unsigned>(sectors);
    if (options & OPT_SECTOR_UNITS)
        state.cylinder_units = false;

    if (options & OPT_LIST) {
        state.listing = true;
        if (!*operands)
            return list_all_disks(state);
        int status = 0;
        // The statuses are ORed, so one disk that fails shows in the exit status even if later
        // ones succeed.
        for (; *operands; ++operands)
            status |= list_one_disk(*operands, true, state);
        return status;
    }
    if (!operands[0] || operands[1])
        show_usage_and_exit();
    state.device = operands[0];
    read_partition_table(state, read_mode::interactive);
    run_main_menu(state);
}
