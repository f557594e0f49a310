// Reading the DOS table and its chain of extended boot records from the
// disk, the geometry around them, and writing the changed sectors back.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hardware/fdisk/fdisk.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/wire/byte_order.h"

namespace {

// Turns the first sector and the chain of extended boot records into the slots of fdisk_state, and
// puts altered sectors back on the disk. A slot holds raw pointers to its entry inside a sector
// buffer, so an edit through them changes the buffer, and the slot's changed mark asks for it to
// be written. The four primaries share first_sector, while a logical slot owns a buffer of its
// own. read_partition_table is the way in for a disk and for a new label; write_partition_table is
// the one place here that starts writes, and it ends the process.
constexpr unsigned DEFAULT_HEADS = 255;
constexpr unsigned DEFAULT_SECTORS = 63;
constexpr unsigned SECTOR_BITS = 0x3F;
constexpr unsigned CYLINDER_HIGH_BITS = 0xC0;
constexpr unsigned CHS_CYLINDER_LIMIT = 1024;
// The start and size fields of an entry are 32 bits wide, so larger sector numbers could not be
// stored in one. partition_bounds also uses the value as the start of an empty range.
constexpr std::uint64_t MAX_SECTORS = 0xFFFFFFFF;

std::uint8_t* table_entry(std::uint8_t* sector, unsigned index) {
    return sector + TABLE_OFFSET + ENTRY_SIZE * index;
}

bool has_signature(const std::uint8_t* sector) {
    return sector[SIGNATURE_OFFSET] == SIGNATURE_FIRST &&
           sector[SIGNATURE_OFFSET + 1] == SIGNATURE_SECOND;
}

void sign_sector(std::uint8_t* sector) {
    sector[SIGNATURE_OFFSET] = SIGNATURE_FIRST;
    sector[SIGNATURE_OFFSET + 1] = SIGNATURE_SECOND;
}

// Points the primaries at the current first_sector buffer and frees the buffers of former logical
// slots. It has to run whenever first_sector is replaced, since entry and sector are raw pointers
// into it. The content of the buffer does not matter here, so it may run before the sector is
// read.
void reset_slots(fdisk_state& state, bool changed) {
    for (unsigned i = 0; i < MAX_PARTITIONS; ++i) {
        partition_slot& slot = state.slots[i];
        slot.own_sector.reset();
        // Slots beyond the four primaries have no entry until they are read
        // or added with a table sector of their own.
        const bool primary = i < PRIMARY_COUNT;
        slot.sector = primary ? state.first_sector.get() : nullptr;
        slot.entry = primary ? table_entry(state.first_sector.get(), i) : nullptr;
        slot.link = nullptr;
        slot.offset = 0;
        // A new label passes true: one marked primary is enough to have the first sector written,
        // and marks on slots at or past count are not looked at when writing.
        slot.changed = changed;
    }
}

// Fails (trying) or dies (otherwise) with the message about the device.
int disk_failure(const fdisk_state& state, read_mode mode, const char* format) {
    // fatal_errno ends the process, so a false from read_sector is seen only in the other modes,
    // where the callers turn it into the result 2.
    if (mode == read_mode::interactive)
        fatal_errno(format, state.device);
    report_errno(format, state.device);
    return 2;
}

// Reads sector_size bytes of sector number into buffer; false, after the
// message, when that cannot be done.
bool read_sector(const fdisk_state& state, read_mode mode, std::uint64_t number,
                 std::uint8_t* buffer) {
    // The product is taken in 64 bits: sector 0xFFFFFFFF of 512 bytes starts just below 2 TiB,
    // which no 32-bit offset could hold.
    const std::uint64_t byte_offset = number * state.sector_size;
    if (lseek(state.disk.get(), static_cast<off_t>(byte_offset), SEEK_SET) < 0) {
        disk_failure(state, mode, "can't seek on %s");
        return false;
    }
    std::size_t have = 0;
    // One read may deliver less than was asked for, so the loop goes on behind the bytes it
    // already has.
    while (have < state.sector_size) {
        const ssize_t n = read(state.disk.get(), buffer + have, state.sector_size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file leaves errno alone, so a value is supplied for the message. An image
            // shorter than one sector ends up here.
            if (n == 0)
                errno = EIO;
            disk_failure(state, mode, "can't read from %s");
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// Falls back to reading alone when the device cannot be opened for writing, so that its table can
// still be shown; read_only records the outcome. On failure nothing is printed and errno is that
// of the second open, which the caller may use.
bool open_disk(fdisk_state& state) {
    const int fd = open(state.device, state.listing ? O_RDONLY : O_RDWR);
    if (fd >= 0) {
        state.disk.reset(fd);
        state.read_only = state.listing;
        return true;
    }
    const int fallback = open(state.device, O_RDONLY);
    if (fallback < 0)
        return false;
    state.disk.reset(fallback);
    state.read_only = true;
    std::printf("'%s' is opened for read only\n", state.device);
    return true;
}

bool valid_sector_size(std::uint64_t size) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
    // is 1024, so 1536 is refused.
    return size >= DEFAULT_SECTOR_SIZE && size <= MAX_SECTOR_SIZE && (size & (size - 1)) == 0;
}

void find_sector_size(fdisk_state& state) {
    int size = 0;
    // A size given by the user wins over the kernel's answer. Where the ioctl fails, as on a plain
    // image file, the size already in the state stays.
    if (state.sector_size_given || ioctl(state.disk.get(), BLKSSZGET, &size) != 0)
        return;
    if (valid_sector_size(static_cast<unsigned>(size)) &&
        static_cast<unsigned>(size) != DEFAULT_SECTOR_SIZE) {
        state.sector_size = static_cast<unsigned>(size);
        std::printf("Note: sector size is %u (not 512)\n", state.sector_size);
    }
}

// The heads and sectors that every used primary entry's end agrees on.
void geometry_from_table(const fdisk_state& state, unsigned& heads, unsigned& sectors) {
    heads = sectors = 0;
    if (!has_signature(state.first_sector.get()))
        return;
    bool agree = true;
    for (unsigned i = 0; i < PRIMARY_COUNT; ++i) {
        const std::uint8_t* entry = state.slots[i].entry;
        if (entry[ENTRY_TYPE] == 0)
            continue;
        // The table stores heads from 0 but sectors from 1, so only the head needs one added: an
        // end at head 254, sector 63 gives 255 heads and 63 sectors. This works for partitions
        // that end on a cylinder boundary. The mask drops the two cylinder bits that share the
        // sector's byte.
        const unsigned h = entry[ENTRY_END_CHS] + 1u;
        const unsigned s = entry[ENTRY_END_CHS + 1] & SECTOR_BITS;
        if (heads == 0 && sectors == 0) {
            heads = h;
            sectors = s;
        } else if (h != heads || s != sectors) {
            agree = false;
        }
    }
    // Entries that disagree, or an end sector of 0, tell nothing about the disk; the zeros send
    // find_geometry on to its next source.
    if (!agree || sectors == 0)
        heads = sectors = 0;
}

void find_geometry(fdisk_state& state) {
    hd_geometry kernel{};
    if (ioctl(state.disk.get(), HDIO_GETGEO, &kernel) != 0)
        kernel = hd_geometry{};
    unsigned table_heads = 0, table_sectors = 0;
    geometry_from_table(state, table_heads, table_sectors);
    // Takes the first value that is not zero, in the order user, table, kernel, default. Heads and
    // sectors are chosen separately, and since the defaults are not zero, per_cylinder below can
    // be divided by.
    auto first_of = [](unsigned a, unsigned b, unsigned c, unsigned fallback) {
        return a ? a : b ? b : c ? c : fallback;
    };
    state.heads = first_of(state.user_heads, table_heads, kernel.heads, DEFAULT_HEADS);
    state.sectors = first_of(state.user_sectors, table_sectors, kernel.sectors, DEFAULT_SECTORS);

    std::uint64_t bytes = 0;
    unsigned long blocks = 0;
    // BLKGETSIZE counts in units of 512 bytes whatever the sector size of the device, hence the
    // fixed factor. A plain file answers neither ioctl, and its end gives the size.
    if (ioctl(state.disk.get(), BLKGETSIZE64, &bytes) != 0) {
        if (ioctl(state.disk.get(), BLKGETSIZE, &blocks) == 0) {
            bytes = std::uint64_t{blocks} * DEFAULT_SECTOR_SIZE;
        } else {
            const off_t end = lseek(state.disk.get(), 0, SEEK_END);
            bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
    }
    state.total = bytes / state.sector_size;
    if (state.total > MAX_SECTORS) {
        std::printf("device has more than 2^32 sectors, can't use all of them\n");
        state.total = MAX_SECTORS;
    }
    state.sector_offset = state.dos_compatible ? state.sectors : 1;
    const std::uint64_t per_cylinder = std::uint64_t{state.heads} * state.sectors;
    // Only whole cylinders count: 1000000000 sectors at 255 * 63 = 16065 per cylinder give 62247.
    // A disk smaller than one cylinder, or of unknown size, gives 0 and takes the user's number;
    // if that is 0 too, warn_geometry reports it.
    const std::uint64_t cylinders = state.total / per_cylinder;
    state.cylinders = cylinders ? static_cast<unsigned>(cylinders) : state.user_cylinders;
    update_units(state);
}

// Appends a logical slot for the extended boot record at number, choosing
// its data entry and its link among the four entries there.
void take_logical_slot(fdisk_state& state, std::unique_ptr<std::uint8_t[]> sector,
                       std::uint64_t number) {
    // The caller must have made sure that count is below MAX_PARTITIONS. The raw pointers set
    // below stay good for as long as own_sector holds the buffer.
    partition_slot& slot = state.slots[state.count];
    slot.own_sector = std::move(sector);
    slot.sector = slot.own_sector.get();
    slot.offset = number;
    slot.entry = slot.link = nullptr;
    for (unsigned i = 0; i < PRIMARY_COUNT; ++i) {
        std::uint8_t* entry = table_entry(slot.sector, i);
        if (entry_size(entry) == 0)
            continue;
        if (is_extended_type(entry[ENTRY_TYPE])) {
            if (slot.link)
                std::printf("Warning: extra link pointer in partition table %u\n", state.count + 1);
            else
                slot.link = entry;
        } else if (entry[ENTRY_TYPE] != 0) {
            if (slot.entry)
                std::printf("Warning: ignoring extra data in partition table %u\n",
                            state.count + 1);
            else
                slot.entry = entry;
        }
    }
    // A slot has to leave here with entry and link both set, and on different entries, because
    // they are used without a test. Data in the first entry and no link makes the second entry the
    // link; a link in the first and no data makes the second the data entry.
    std::uint8_t* first = table_entry(slot.sector, 0);
    std::uint8_t* second = table_entry(slot.sector, 1);
    if (!slot.entry)
        slot.entry = slot.link == first ? second : first;
    if (!slot.link)
        slot.link = slot.entry == first ? second : first;
    ++state.count;
}

// Compares absolute sector numbers, so a chain that leads from slot 7 back to the record of slot 5
// is noticed before that record is read again.
bool chain_holds(const fdisk_state& state, std::uint64_t number) {
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        if (state.slots[i].offset == number)
            return true;
    }
    return false;
}

// Follows the chain of extended boot records from the primary extended
// entry; false when a record could not be read.
bool read_extended_chain(fdisk_state& state, read_mode mode, unsigned primary) {
    partition_slot& extended = state.slots[primary];
    state.extended_index = static_cast<int>(primary);
    // The extended entry serves as its own link, so the loop can start from it just as it goes on
    // from the link of a logical slot.
    extended.link = extended.entry;
    if (entry_start(extended.entry) == 0) {
        // A chain that begins at sector 0 would read the primary table as a
        // record of its own, and writing it back would overwrite that table.
        std::printf("Bad offset in primary extended partition\n");
        return true;
    }
    const std::uint8_t* link = extended.link;
    while (link && is_extended_type(link[ENTRY_TYPE])) {
        // Links count from the start of the extended partition, not from the record that holds
        // them. While the first one is followed extended_offset is still 0: an extended entry at
        // 2048 leads to 2048, and a link of 4096 found there leads to 6144.
        const std::uint64_t number = state.extended_offset + entry_start(link);
        // A link back into the chain would loop until the slots run out and
        // then leave two slots writing the same sector: it ends the chain.
        if (state.count == MAX_PARTITIONS || chain_holds(state, number)) {
            std::printf("Warning: deleting partitions after %u\n", state.count);
            // This slot is a logical one: before the first is taken there is room left and
            // chain_holds finds nothing. Zeroing its link cuts the chain in memory, and the mark
            // has the cut written with the other changes.
            partition_slot& last = state.slots[state.count - 1];
            std::memset(last.link, 0, ENTRY_SIZE);
            last.changed = true;
            break;
        }
        if (state.extended_offset == 0)
            state.extended_offset = number;
        auto sector = std::make_unique<std::uint8_t[]>(state.sector_size);
        // A record past the end of the disk is refused without a read. errno is set by hand
        // because the message reports it.
        if (number >= state.total) {
            errno = EINVAL;
            disk_failure(state, mode, "can't seek on %s");
            return false;
        }
        if (!read_sector(state, mode, number, sector.get()))
            return false;
        take_logical_slot(state, std::move(sector), number);
        link = state.slots[state.count - 1].link;
    }
    return true;
}

// Removes logical slots of size 0. After a deletion the same index is looked at again; if count
// did not fall, the index moves on, as the loop would otherwise never end.
void omit_empty_logicals(fdisk_state& state) {
    unsigned i = PRIMARY_COUNT;
    while (i < state.count) {
        const std::uint8_t* entry = state.slots[i].entry;
        // A single logical slot of type 0 is kept although it is empty.
        const bool lone_unused = state.count == PRIMARY_COUNT + 1 && entry[ENTRY_TYPE] == 0;
        if (entry_size(entry) != 0 || lone_unused) {
            ++i;
            continue;
        }
        std::printf("Omitting empty partition (%u)\n", i + 1);
        const unsigned before = state.count;
        delete_partition(state, i);
        if (state.count == before)
            ++i;
    }
}

// Only marks the slot. The signature itself comes from write_table_sector, which signs whatever it
// writes, so the buffer keeps the wrong bytes until then.
void check_chain_signatures(fdisk_state& state) {
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        partition_slot& slot = state.slots[i];
        if (has_signature(slot.sector))
            continue;
        std::printf("Warning: invalid flag 0x%02x,0x%02x of partition table %u will be "
                    "corrected by w(rite)\n",
                    slot.sector[SIGNATURE_OFFSET], slot.sector[SIGNATURE_OFFSET + 1], i + 1);
        slot.changed = true;
    }
}

void write_table_sector(const fdisk_state& state, std::uint8_t* sector, std::uint64_t number) {
    sign_sector(sector);
    if (lseek(state.disk.get(), static_cast<off_t>(number * state.sector_size), SEEK_SET) < 0)
        fatal_errno("can't seek on %s", state.device);
    write_all_or_die(state.disk.get(), sector, state.sector_size);
}

// The table of a disk read by open: the chain behind each extended entry.
int read_chains(fdisk_state& state, read_mode mode) {
    for (unsigned i = 0; i < PRIMARY_COUNT; ++i) {
        if (!is_extended_type(state.slots[i].entry[ENTRY_TYPE]))
            continue;
        // A count above the primaries means that a chain has been read. An extended entry with a
        // start of 0 leaves count alone, so a later extended entry still gets its turn.
        if (state.count > PRIMARY_COUNT) {
            std::printf("Ignoring extra extended partition %u\n", i + 1);
            continue;
        }
        if (!read_extended_chain(state, mode, i))
            return 2;
    }
    // The empty slots go first, so that the signature warnings name the partitions by their final
    // numbers.
    omit_empty_logicals(state);
    check_chain_signatures(state);
    return 0;
}

// The device, its geometry and first sector; 1 when trying failed.
int open_and_read_first_sector(fdisk_state& state, read_mode mode) {
    if (!open_disk(state)) {
        if (mode == read_mode::interactive)
            fatal_errno("can't open '%s'", state.device);
        return 1;
    }
    // The order is fixed: the sector size decides how large the buffer is, the slots point into
    // that buffer, and find_geometry reads the entries through the slots once the sector is there.
    find_sector_size(state);
    state.first_sector = std::make_unique<std::uint8_t[]>(state.sector_size);
    reset_slots(state, false);
    if (!read_sector(state, mode, 0, state.first_sector.get())) {
        state.disk.reset();
        return 2;
    }
    find_geometry(state);
    return 0;
}

} // namespace

// The field is relative: for a primary to the start of the disk, for the data entry of a logical
// slot to the record that holds it. slot_start adds that base.
std::uint32_t entry_start(const std::uint8_t* entry) {
    return load_le32(entry + ENTRY_START);
}
std::uint32_t entry_size(const std::uint8_t* entry) {
    return load_le32(entry + ENTRY_SIZE_FIELD);
}
void set_entry_start(std::uint8_t* entry, std::uint32_t value) {
    store_le<std::uint32_t>(entry + ENTRY_START, value);
}
void set_entry_size(std::uint8_t* entry, std::uint32_t value) {
    store_le<std::uint32_t>(entry + ENTRY_SIZE_FIELD, value);
}
// Stricter than a size of 0: an entry that still has a type or an old CHS address is not empty.
bool entry_is_empty(const std::uint8_t* entry) {
    for (std::size_t i = 0; i < ENTRY_SIZE; ++i) {
        if (entry[i])
            return false;
    }
    return true;
}
bool is_extended_type(std::uint8_t type) {
    constexpr std::uint8_t LBA_EXTENDED = 0x0F, HIDDEN_BIT_MASK = 0x7F;
    // The mask drops the top bit, so TYPE_EXTENDED with 0x80 added counts as extended too; 0x0F is
    // compared as it stands.
    return (type & HIDDEN_BIT_MASK) == TYPE_EXTENDED || type == LBA_EXTENDED;
}

// The result is stored, so this has to run again after heads, sectors or cylinder_units change.
// With 255 heads and 63 sectors a cylinder unit is 16065 sectors. The value is at least 1, so
// partition_bounds can divide by it.
void update_units(fdisk_state& state) {
    const unsigned per_cylinder = state.heads * state.sectors;
    state.units_per_sector = state.cylinder_units && per_cylinder ? per_cylinder : 1;
}

// True means that a value is missing and that the missing ones have been named.
bool warn_geometry(const fdisk_state& state) {
    if (state.heads && state.sectors && state.cylinders)
        return false;
    std::printf("Unknown value(s) for:");
    if (!state.heads)
        std::printf(" heads");
    if (!state.sectors)
        std::printf(" sectors");
    if (!state.cylinders)
        std::printf(" cylinders");
    std::printf(" (settable in the extra functions menu)\n");
    return true;
}

void warn_cylinders(const fdisk_state& state) {
    if (state.cylinders <= CHS_CYLINDER_LIMIT || state.listing)
        return;
    std::printf("\nThe number of cylinders for this disk is set to %u.\n"
                "There is nothing wrong with that, but this is larger than 1024,\n"
                "and could in certain setups cause problems with:\n"
                "1) software that runs at boot time (e.g., old versions of LILO)\n"
                "2) booting and partitioning software from other OSs\n"
                "   (e.g., DOS FDISK, OS/2 FDISK)\n",
                state.cylinders);
}

void set_entry_chs(const fdisk_state& state, std::uint8_t* entry, std::uint64_t first,
                   std::uint64_t last) {
    const std::uint64_t per_cylinder = std::uint64_t{state.heads} * state.sectors;
    if (per_cylinder == 0)
        return;
    const std::uint64_t limit = per_cylinder * CHS_CYLINDER_LIMIT - 1;
    const std::uint64_t places[2] = {first, last};
    for (int end = 0; end < 2; ++end) {
        std::uint64_t s = places[end];
        // In DOS-compatible mode an address beyond the last cylinder an entry can name is replaced
        // by the last one it can. With 255 heads and 63 sectors that is sector 16450559, stored as
        // head 254, sector 63, cylinder 1023: the bytes FE FF FF.
        if (state.dos_compatible && s / per_cylinder >= CHS_CYLINDER_LIMIT)
            s = limit;
        const std::uint64_t cylinder = s / state.sectors / state.heads;
        std::uint8_t* chs = entry + (end ? ENTRY_END_CHS : ENTRY_START_CHS);
        chs[0] = static_cast<std::uint8_t>(s / state.sectors % state.heads);
        // The sector takes the low six bits, counted from 1. Cylinder bits 8 and 9 move down by
        // two into bits 6 and 7: for cylinder 1023, 1023 >> 2 is 0xFF and the mask leaves 0xC0.
        chs[1] = static_cast<std::uint8_t>((s % state.sectors + 1) |
                                           ((cylinder >> 2) & CYLINDER_HIGH_BITS));
        chs[2] = static_cast<std::uint8_t>(cylinder);
    }
}

// Prepares a boot record in memory for the given sector without reading the disk. make_unique
// zeroes the array, so both entries start out empty. count is left to the caller.
void new_logical_slot(fdisk_state& state, unsigned slot_number, std::uint64_t number) {
    partition_slot& slot = state.slots[slot_number];
    slot.own_sector = std::make_unique<std::uint8_t[]>(state.sector_size);
    slot.sector = slot.own_sector.get();
    slot.entry = table_entry(slot.sector, 0);
    slot.link = table_entry(slot.sector, 1);
    slot.offset = number;
    slot.changed = true;
}

void clear_slot(partition_slot& slot) {
    // Assigning a fresh slot also frees the sector buffer the old one owned, so pointers copied
    // from its entry or link must not be used afterwards.
    slot = partition_slot{};
}

std::uint64_t slot_start(const fdisk_state& state, unsigned slot) {
    return state.slots[slot].offset + entry_start(state.slots[slot].entry);
}

std::array<sector_bounds, MAX_PARTITIONS> partition_bounds(const fdisk_state& state) {
    std::array<sector_bounds, MAX_PARTITIONS> bounds{};
    const std::uint64_t per_unit = state.units_per_sector;
    for (unsigned i = 0; i < state.count; ++i) {
        const std::uint8_t* entry = state.slots[i].entry;
        const std::uint32_t size = entry_size(entry);
        if (size == 0 || is_extended_type(entry[ENTRY_TYPE])) {
            // A start above the end makes a range that holds no sector, so these slots cannot
            // overlap anything.
            bounds[i] = {MAX_SECTORS, 0};
            continue;
        }
        const std::uint64_t first = slot_start(state, i);
        // The start is rounded down to its unit while the end stays exact: with units of 16065, a
        // start of 63 and a size of 16002 give 0 to 16064.
        bounds[i] = {first / per_unit * per_unit, first + size - 1};
    }
    return bounds;
}

// Returns 0 with a table in memory, 1 when the device did not open, 2 when a read failed, and -1
// when trying found no signature. In creating mode the disk is not touched: first_sector must
// already hold the new label.
int read_partition_table(fdisk_state& state, read_mode mode) {
    state.count = PRIMARY_COUNT;
    state.extended_index = -1;
    state.extended_offset = 0;
    if (mode == read_mode::creating) {
        reset_slots(state, true);
    } else {
        if (const int failed = open_and_read_first_sector(state, mode))
            return failed;
        if (!has_signature(state.first_sector.get())) {
            if (mode == read_mode::trying)
                return -1;
            std::printf("Device contains neither a valid DOS partition table, nor Sun, SGI, "
                        "OSF or GPT disklabel\n");
            // This calls back into the function with mode creating, which skips this branch, so
            // the recursion is one level deep.
            create_dos_label(state);
            return 0;
        }
    }
    warn_cylinders(state);
    warn_geometry(state);
    return mode == read_mode::creating ? 0 : read_chains(state, mode);
}

void create_dos_label(fdisk_state& state) {
    std::printf("Building a new %s. Changes will remain in memory only,\n"
                "until you decide to write them. After that the previous content\n"
                "won't be recoverable.\n\n",
                "DOS disklabel");
    // Only the four entries are cleared. The bytes in front of the table, where boot code has its
    // place, stay as they were read.
    std::memset(state.first_sector.get() + TABLE_OFFSET, 0, ENTRY_SIZE * PRIMARY_COUNT);
    sign_sector(state.first_sector.get());
    read_partition_table(state, read_mode::creating);
}

void write_partition_table(fdisk_state& state) {
    bool first_changed = false;
    for (unsigned i = 0; i < PRIMARY_COUNT; ++i)
        first_changed |= state.slots[i].changed;
    // The primaries lie in one sector, so a single write serves however many of them changed.
    if (first_changed)
        write_table_sector(state, state.first_sector.get(), 0);
    for (unsigned i = PRIMARY_COUNT; i < state.count; ++i) {
        if (state.slots[i].changed)
            write_table_sector(state, state.slots[i].sector, state.slots[i].offset);
    }
    std::printf("The partition table has been altered.\n"
                "Calling ioctl() to re-read partition table\n");
    std::fflush(stdout);
    sync();
    sleep(1);
    // The kernel refuses this, for instance, while a partition of the disk is in use. The new
    // table is on the disk all the same, hence a warning, but the exit status still tells of the
    // failure.
    if (ioctl(state.disk.get(), BLKRRPART) != 0) {
        std::printf("WARNING: rereading partition table failed, kernel still uses old table: "
                    "%s\n",
                    std::strerror(errno));
        std::fflush(stdout);
        std::exit(EXIT_FAILURE);
    }
    std::exit(EXIT_SUCCESS);
}
