// The edits of the partition table editor: adding, deleting and retyping
// partitions, moving a beginning of data and putting the table in disk order.
// Every table sector that an edit touches is marked changed, or writing the
// table would lose the edit.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hardware/fdisk/fdisk.h"

namespace {

// Carries out the edits that the menus ask for, on the slots of the shared fdisk_state. Slots
// below PRIMARY_COUNT are the primaries; the rest form a chain of logical records, in which the
// entry describes the data and the link leads to the next record. Adding collects the occupied
// areas, asks for a free first and last sector, then fills the entry and hooks it into the chain;
// deleting and sorting mend links and offsets. Starts are stored relative to a table sector, so
// moving an entry to another record must work from its absolute start.
constexpr std::uint8_t MAX_TYPE = 0xFF;
constexpr std::uint64_t NO_SECTOR = ~std::uint64_t{0};
// A primary's start and size are 32-bit fields: a geometry larger than the
// disk (-C, or the expert c) must not offer sectors they cannot hold.
constexpr std::uint64_t LAST_PRIMARY_SECTOR = 0xFFFFFFFE;

// What a new partition must keep clear of, in sectors: each data partition
// from its first sector (for logical slots from their table sector, which
// lies before it) to its last, and for a new primary the extended one whole.
struct occupied_space {
    std::array<sector_bounds, MAX_PARTITIONS + 1> areas;
    unsigned count = 0;
};

// The slot being filled is left out, so that it does not block itself. The areas come out in slot
// order, not disk order, and may overlap.
occupied_space occupied_areas(const fdisk_state& state, unsigned adding) {
    occupied_space space;
    const auto bounds = partition_bounds(state);
    for (unsigned i = 0; i < state.count; ++i) {
        if (i == adding)
            continue;
        sector_bounds area = bounds[i];
        if (i >= PRIMARY_COUNT) {
            const std::uint64_t table = state.slots[i].offset;
            area = area.first <= area.last ? sector_bounds{std::min(area.first, table), area.last}
                                           : sector_bounds{table, table};
        }
        if (area.first <= area.last)
            space.areas[space.count++] = area;
    }
    if (adding < PRIMARY_COUNT && state.extended_index >= 0) {
        const std::uint8_t* extended = state.slots[state.extended_index].entry;
        const std::uint64_t first = entry_start(extended);
        // Rounding down to a whole unit keeps a new primary out of the cylinder in which the
        // extended one begins: with 16065 sectors per unit, a start of 16128 gives 16065. The size
        // counts as at least 1, so that the last sector does not fall before the first.
        const std::uint64_t per_unit = state.units_per_sector;
        space.areas[space.count++] = {first / per_unit * per_unit,
                                      first + std::max<std::uint32_t>(entry_size(extended), 1) - 1};
    }
    return space;
}

// The first sector at or after candidate where a partition can begin; a
// logical one also needs the sector offset before it for its table.
std::uint64_t first_free_sector(const fdisk_state& state, const occupied_space& space,
                                std::uint64_t candidate, bool logical) {
    const std::uint64_t gap = logical ? state.sector_offset : 0;
    // The areas are not sorted by sector, so a jump past one may land in another that was checked
    // earlier; the scan repeats until nothing moves. The candidate only grows.
    for (bool moved = true; moved;) {
        moved = false;
        for (unsigned i = 0; i < space.count; ++i) {
            const sector_bounds& area = space.areas[i];
            if (candidate >= area.first && candidate - gap <= area.last) {
                // With a gap of 63 and an area ending at 16064, candidate 16100 would need its
                // table at 16037, inside the area; it moves to 16064 + 1 + 63 = 16128, with its
                // table at 16065.
                candidate = area.last + 1 + gap;
                moved = true;
            }
        }
    }
    return candidate;
}

// Cylinders are numbered from 1 but sectors from 0: at 16065 sectors per cylinder, sector 16128 is
// in cylinder 2.
std::uint64_t to_display(const fdisk_state& state, std::uint64_t sector) {
    return state.cylinder_units ? sector / state.units_per_sector + 1 : sector;
}

const char* unit_name(const fdisk_state& state) {
    return state.cylinder_units ? "cylinder" : "sector";
}

// Asks for the first sector; NO_SECTOR when nothing is free.
std::uint64_t ask_first_sector(fdisk_state& state, const occupied_space& space,
                               std::uint64_t candidate, std::uint64_t limit, bool logical) {
    char message[32];
    std::snprintf(message, sizeof message, "First %s", unit_name(state));
    for (;;) {
        candidate = first_free_sector(state, space, candidate, logical);
        if (candidate > limit) {
            std::printf("No free sectors available\n");
            return NO_SECTOR;
        }
        const std::uint64_t low = to_display(state, candidate);
        const std::uint64_t answer =
            read_int_in_range(state, low, low, to_display(state, limit), 0, message);
        std::uint64_t chosen = answer;
        // A cylinder's first sector can lie before the candidate: cylinder 1 starts at sector 0,
        // while the first usable sector may be 63. The larger of the two is taken.
        if (state.cylinder_units)
            chosen = std::max<std::uint64_t>((answer - 1) * state.units_per_sector, candidate);
        const std::uint64_t free = first_free_sector(state, space, chosen, logical);
        if (free == chosen)
            return chosen;
        std::printf("Sector %llu is already allocated\n", static_cast<unsigned long long>(chosen));
        candidate = free;
    }
}

// start and limit are absolute sectors, and the result lies between them. When both fall in the
// same unit there is nothing to choose, and the limit is used without a question.
std::uint64_t ask_last_sector(fdisk_state& state, std::uint64_t start, std::uint64_t limit) {
    const std::uint64_t low = to_display(state, start);
    const std::uint64_t high = to_display(state, limit);
    if (low == high)
        return limit;
    char message[48];
    std::snprintf(message, sizeof message, "Last %s or +size{,K,M,G,T}", unit_name(state));
    const std::uint64_t answer = read_int_in_range(state, low, high, high, low, message);
    if (!state.cylinder_units)
        return answer;
    return std::min(answer * state.units_per_sector - 1, limit);
}

// first and last are absolute and inclusive; only the stored start is relative to table. A data
// entry passes its own slot's offset, a link passes extended_offset. table must not lie after
// first, or the difference wraps.
void fill_entry(const fdisk_state& state, std::uint8_t* entry, std::uint8_t type,
                std::uint64_t table, std::uint64_t first, std::uint64_t last) {
    entry[ENTRY_BOOT] = 0;
    entry[ENTRY_TYPE] = type;
    set_entry_start(entry, static_cast<std::uint32_t>(first - table));
    set_entry_size(entry, static_cast<std::uint32_t>(last - first + 1));
    set_entry_chs(state, entry, first, last);
}

// Undoes the slot that add_logical_partition appended before it was known whether any space is
// free. The first logical slot stays, since its record belongs to the extended partition even when
// empty.
void drop_added_slot(fdisk_state& state, unsigned slot) {
    if (slot > PRIMARY_COUNT && slot == state.count - 1) {
        clear_slot(state.slots[slot]);
        --state.count;
    }
}

void add_partition(fdisk_state& state, unsigned slot, std::uint8_t type) {
    partition_slot& target = state.slots[slot];
    if (target.entry[ENTRY_TYPE] != 0) {
        std::printf("Partition %u is already defined, delete it before re-adding\n", slot + 1);
        return;
    }
    const bool logical = slot >= PRIMARY_COUNT;
    std::uint64_t start, limit;
    if (!logical) {
        start = state.sector_offset;
        limit = !state.cylinder_units && state.total
                    ? state.total - 1
                    : std::uint64_t{state.heads} * state.sectors * state.cylinders - 1;
        limit = std::min(limit, LAST_PRIMARY_SECTOR);
    } else {
        const std::uint8_t* extended = state.slots[state.extended_index].entry;
        start = state.extended_offset + state.sector_offset;
        limit = std::uint64_t{entry_start(extended)} + entry_size(extended) - 1;
    }
    const occupied_space space = occupied_areas(state, slot);
    start = ask_first_sector(state, space, start, limit, logical);
    if (start == NO_SECTOR) {
        drop_added_slot(state, slot);
        return;
    }
    if (logical && slot > PRIMARY_COUNT) {
        target.offset = start - state.sector_offset;
        // The first logical record lives at extended_offset, so a later table there moves up by
        // one. If the offset is a single sector, the data would then begin on the table and moves
        // as well: table 1000 and data 1001 become 1001 and 1002.
        if (target.offset == state.extended_offset) {
            ++target.offset;
            if (state.sector_offset == 1)
                ++start;
        }
    }
    for (unsigned i = 0; i < space.count; ++i) {
        if (space.areas[i].first > start)
            limit = std::min(limit, space.areas[i].first - 1);
    }
    const std::uint64_t end = ask_last_sector(state, start, limit);

    fill_entry(state, target.entry, type, target.offset, start, end);
    target.changed = true;
    // The record before must lead to the new one, so its link is filled with the span from the new
    // table to the end of the data. The first logical record needs none, as the extended entry
    // itself leads to it.
    if (logical && slot > PRIMARY_COUNT) {
        partition_slot& previous = state.slots[slot - 1];
        fill_entry(state, previous.link, TYPE_EXTENDED, state.extended_offset, target.offset, end);
        previous.changed = true;
    }
    if (is_extended_type(type)) {
        state.extended_index = static_cast<int>(slot);
        state.extended_offset = start;
        target.link = target.entry;
        // A new extended partition gets one empty logical record at its first sector at once,
        // which add_logical_partition counts on finding.
        new_logical_slot(state, PRIMARY_COUNT, start);
        state.count = PRIMARY_COUNT + 1;
    }
}

void add_logical_partition(fdisk_state& state) {
    // An extended entry whose chain could not be followed has no first
    // record to add to.
    if (state.count == PRIMARY_COUNT) {
        std::printf("No free sectors available\n");
        return;
    }
    // The lone first record is reused while its entry is empty; otherwise a slot is appended. Its
    // offset of 0 is provisional until add_partition knows the start.
    if (state.count > PRIMARY_COUNT + 1 || state.slots[PRIMARY_COUNT].entry[ENTRY_TYPE] != 0) {
        if (state.count >= MAX_PARTITIONS) {
            std::printf("The maximum number of partitions has been created\n");
            return;
        }
        new_logical_slot(state, state.count, 0);
        ++state.count;
    }
    add_partition(state, state.count - 1, TYPE_LINUX);
}

void remove_logical_slots(fdisk_state& state) {
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i)
        clear_slot(state.slots[i]);
    state.count = PRIMARY_COUNT;
    state.extended_index = -1;
    state.extended_offset = 0;
}

void shift_slots_down(fdisk_state& state, unsigned from) {
    for (unsigned i = from; i + 1 < state.count; ++i)
        state.slots[i] = std::move(state.slots[i + 1]);
    clear_slot(state.slots[state.count - 1]);
    --state.count;
}

bool is_data_partition(const std::uint8_t* entry) {
    return entry_size(entry) != 0 && entry[ENTRY_TYPE] != 0 && !is_extended_type(entry[ENTRY_TYPE]);
}

// Puts the logical slots in the order of their table sectors, then hands
// the data entries out again in the order of their starts; each record's
// link is rebuilt for its new successor.
void sort_logical_partitions(fdisk_state& state) {
    auto begin = state.slots.begin() + PRIMARY_COUNT, end = state.slots.begin() + state.count;
    std::sort(begin, end,
              [](const partition_slot& a, const partition_slot& b) { return a.offset < b.offset; });
    struct data_entry {
        std::uint64_t start;
        std::uint8_t bytes[ENTRY_SIZE];
    };
    std::vector<data_entry> entries;
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        data_entry copy{};
        const std::uint8_t* entry = state.slots[i].entry;
        // Absolute starts are saved because a stored start is relative to the table of its own
        // record, and the entry may end up in another. Empty entries get NO_SECTOR and so sort to
        // the end.
        copy.start = entry_size(entry) ? slot_start(state, i) : NO_SECTOR;
        std::memcpy(copy.bytes, entry, ENTRY_SIZE);
        entries.push_back(copy);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const data_entry& a, const data_entry& b) { return a.start < b.start; });
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        partition_slot& slot = state.slots[i];
        const data_entry& entry = entries[i - PRIMARY_COUNT];
        std::memcpy(slot.entry, entry.bytes, ENTRY_SIZE);
        // The difference cannot go below zero: each start lies at or after its own table, so the
        // nth lowest start is at or after the nth lowest table.
        if (entry.start != NO_SECTOR)
            set_entry_start(slot.entry, static_cast<std::uint32_t>(entry.start - slot.offset));
        slot.changed = true;
    }
    // This is a separate pass because each link depends on the start and size that the pass above
    // has just given to the next slot. The last link stays zero, which ends the chain.
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        std::uint8_t* link = state.slots[i].link;
        std::memset(link, 0, ENTRY_SIZE);
        if (i + 1 == state.count)
            continue;
        const partition_slot& next = state.slots[i + 1];
        const std::uint64_t last =
            std::max<std::uint64_t>(slot_start(state, i + 1) + entry_size(next.entry),
                                    next.offset + 1) -
            1;
        fill_entry(state, link, TYPE_EXTENDED, state.extended_offset, next.offset, last);
    }
}

// The last data primary before slot.
unsigned previous_data_primary(const fdisk_state& state, unsigned slot) {
    unsigned previous = slot;
    for (unsigned i = 0; i < slot; ++i) {
        if (is_data_partition(state.slots[i].entry))
            previous = i;
    }
    return previous;
}

// The bytes are exchanged and the entry pointers stay, so each slot keeps its place in the table.
// The extended partition's link must point at its own entry, so it is set again after the move.
void swap_primaries(fdisk_state& state, unsigned a, unsigned b) {
    std::uint8_t saved[ENTRY_SIZE];
    std::memcpy(saved, state.slots[a].entry, ENTRY_SIZE);
    std::memcpy(state.slots[a].entry, state.slots[b].entry, ENTRY_SIZE);
    std::memcpy(state.slots[b].entry, saved, ENTRY_SIZE);
    for (unsigned slot : {a, b}) {
        state.slots[slot].link = nullptr;
        state.slots[slot].changed = true;
    }
    if (state.extended_index == static_cast<int>(a) ||
        state.extended_index == static_cast<int>(b)) {
        const unsigned now = state.extended_index == static_cast<int>(a) ? b : a;
        state.extended_index = static_cast<int>(now);
        state.slots[now].link = state.slots[now].entry;
    }
}

} // namespace

// Returns the first data partition that starts before the one ahead of it, or -1. Primary starts
// of 2048, 500000 and 100000 give index 2. Primaries and logical partitions are judged separately,
// so a logical one may lie before a primary on the disk.
int first_out_of_order(const fdisk_state& state) {
    std::uint64_t previous = 0;
    bool have_previous = false;
    for (unsigned i = 0; i < state.count; ++i) {
        if (i == PRIMARY_COUNT)
            have_previous = false;
        if (!is_data_partition(state.slots[i].entry))
            continue;
        const std::uint64_t start = slot_start(state, i);
        if (have_previous && start < previous)
            return static_cast<int>(i);
        previous = start;
        have_previous = true;
    }
    return -1;
}

void add_new_partition(fdisk_state& state) {
    if (warn_geometry(state))
        return;
    bool free_primary = false;
    for (unsigned i = 0; i < PRIMARY_COUNT; ++i)
        free_primary |= entry_is_empty(state.slots[i].entry);
    const bool extended = state.extended_index >= 0;
    if (!free_primary) {
        if (state.count >= MAX_PARTITIONS)
            std::printf("The maximum number of partitions has been created\n");
        else if (!extended)
            std::printf("You must delete some partition and add an extended partition first\n");
        else
            add_logical_partition(state);
        return;
    }
    char prompt[96];
    std::snprintf(prompt, sizeof prompt, "Partition type\n   p   primary partition (1-4)\n   %s\n",
                  extended ? "l   logical (5 or over)" : "e   extended");
    for (;;) {
        const char kind = static_cast<char>(std::tolower(read_nonempty_answer(state, prompt)));
        if (kind == 'p' || (kind == 'e' && !extended)) {
            const int slot = choose_free_primary(state);
            if (slot >= 0)
                add_partition(state, static_cast<unsigned>(slot),
                              kind == 'p' ? TYPE_LINUX : TYPE_EXTENDED);
            return;
        }
        if (kind == 'l' && extended) {
            add_logical_partition(state);
            return;
        }
        std::printf("Invalid partition number for type '%c'\n", kind);
    }
}

// A deleted primary leaves an empty slot and the other primaries keep their numbers. A logical one
// is taken out of the chain, and those after it move down a number.
void delete_partition(fdisk_state& state, unsigned slot) {
    if (warn_geometry(state))
        return;
    partition_slot& target = state.slots[slot];
    target.changed = true;
    if (slot < PRIMARY_COUNT) {
        if (static_cast<int>(slot) == state.extended_index) {
            remove_logical_slots(state);
            target.link = nullptr;
        }
        std::memset(target.entry, 0, ENTRY_SIZE);
        return;
    }
    if (slot > PRIMARY_COUNT) {
        partition_slot& previous = state.slots[slot - 1];
        previous.changed = true;
        if (slot == state.count - 1) {
            std::memset(previous.link, 0, ENTRY_SIZE);
            clear_slot(target);
            --state.count;
            return;
        }
        // The previous record now leads past the deleted one. Links are relative to
        // extended_offset and not to the record that holds them, so the bytes can be copied as
        // they are.
        std::memcpy(previous.link, target.link, ENTRY_SIZE);
    } else if (state.count > PRIMARY_COUNT + 1) {
        // The second record takes the first one's place at the start of the
        // extended partition; its data stays where it is.
        partition_slot& next = state.slots[slot + 1];
        // Read before next.offset changes, because the stored start is relative to it. With the
        // extended partition at 1000 and the data at 5063, the new relative start is 4063.
        const std::uint64_t data = slot_start(state, slot + 1);
        next.offset = state.extended_offset;
        set_entry_start(next.entry, static_cast<std::uint32_t>(data - next.offset));
        next.changed = true;
    }
    // The only logical partition keeps its record and just loses its entry, ready for
    // add_logical_partition to reuse.
    if (state.count > PRIMARY_COUNT + 1)
        shift_slots_down(state, slot);
    else
        std::memset(target.entry, 0, ENTRY_SIZE);
}

void change_partition_type(fdisk_state& state) {
    const int chosen = choose_existing_partition(state, false, state.count);
    if (chosen < 0)
        return;
    const unsigned slot = static_cast<unsigned>(chosen);
    std::uint8_t* entry = state.slots[slot].entry;
    if (entry[ENTRY_TYPE] == 0 && entry_size(entry) == 0) {
        std::printf("Partition %u does not exist yet!\n", slot + 1);
        return;
    }
    unsigned long type;
    for (;;) {
        const char first = read_nonempty_answer(state, "Hex code (type L to list codes): ");
        if (first == 'l' || first == 'L') {
            print_type_list();
            continue;
        }
        char* end;
        type = std::strtoul(state.answer, &end, 16);
        // Requiring a hex digit first shuts out signs and other text; an overflowing number comes
        // back as the largest unsigned long and fails the MAX_TYPE test.
        if (std::isxdigit(static_cast<unsigned char>(first)) && type <= MAX_TYPE)
            break;
    }
    if (type == 0)
        std::printf("Type 0 means free space to many systems\n(but not to Linux). Having "
                    "partitions of\ntype 0 is probably unwise.\n");
    const auto value = static_cast<std::uint8_t>(type);
    // An extended type goes with a chain of logical slots, extended_index and extended_offset,
    // which a change of the type byte alone would neither set up nor take down.
    if (is_extended_type(value) != is_extended_type(entry[ENTRY_TYPE])) {
        std::printf("You cannot change a partition into an extended one or vice versa\n");
        return;
    }
    if (value == entry[ENTRY_TYPE])
        return;
    entry[ENTRY_TYPE] = value;
    state.slots[slot].changed = true;
    std::printf("Changed system type of partition %u to %x (%s)\n", slot + 1, value,
                partition_type_name(value));
}

void move_data_beginning(fdisk_state& state) {
    const unsigned slot = choose_partition(state, false, state.count);
    if (warn_geometry(state))
        return;
    partition_slot& target = state.slots[slot];
    std::uint8_t* entry = target.entry;
    if (!is_data_partition(entry)) {
        std::printf("Partition %u has no data area\n", slot + 1);
        return;
    }
    const std::uint64_t current = slot_start(state, slot);
    const std::uint64_t end = current + entry_size(entry) - 1;
    // Data cannot begin before the table sector that describes it: the
    // relative start would wrap around.
    const std::uint64_t first =
        read_int_in_range(state, target.offset, current, end, current, "New beginning of data");
    set_entry_start(entry, static_cast<std::uint32_t>(first - target.offset));
    // The end stays put, so the size makes up the difference: a beginning moved from 2048 to 3000
    // with the end at 4095 leaves 1096 sectors.
    set_entry_size(entry, static_cast<std::uint32_t>(end - first + 1));
    const char answer = read_nonempty_answer(state, "Recalculate C/H/S values? (Y/N): ");
    if (answer == 'y' || answer == 'Y')
        set_entry_chs(state, entry, first, end);
    target.changed = true;
}

void fix_partition_order(fdisk_state& state) {
    int slot = first_out_of_order(state);
    if (slot < 0) {
        std::printf("Ordering is already correct\n");
        return;
    }
    // Each round swaps one inverted pair, so the loop ends: starts 300, 100, 200 become 100, 300,
    // 200 and then 100, 200, 300. Equal starts do not count as out of order. The partitions change
    // numbers, but their data stays where it is.
    while (slot >= 0 && slot < static_cast<int>(PRIMARY_COUNT)) {
        swap_primaries(state, previous_data_primary(state, static_cast<unsigned>(slot)),
                       static_cast<unsigned>(slot));
        slot = first_out_of_order(state);
    }
    if (slot >= static_cast<int>(PRIMARY_COUNT))
        sort_logical_partitions(state);
    std::printf("Done\n");
}
