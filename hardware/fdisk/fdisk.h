// The partition table editor's shared model: the DOS table in the disk's
// first sector and the chain of extended boot records behind it, held as
// whole sectors in memory until they are written back.
//
// A slot is one partition. Primaries (slots 0..3) point into the first
// sector; each logical slot owns the table sector that holds its data entry
// and the link to the next record. Entries are edited in place, so every byte
// of a sector that no edit touched is written back as it was read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lib/io/unique_fd.h"

inline constexpr unsigned MAX_PARTITIONS = 60;
inline constexpr unsigned PRIMARY_COUNT = 4;
inline constexpr unsigned DEFAULT_SECTOR_SIZE = 512;
inline constexpr unsigned MAX_SECTOR_SIZE = 65536;
inline constexpr std::size_t TABLE_OFFSET = 446;
inline constexpr std::size_t ENTRY_SIZE = 16;
inline constexpr std::size_t SIGNATURE_OFFSET = 510;
inline constexpr std::uint8_t SIGNATURE_FIRST = 0x55;
inline constexpr std::uint8_t SIGNATURE_SECOND = 0xAA;
inline constexpr std::uint8_t ACTIVE_FLAG = 0x80;
inline constexpr std::uint8_t TYPE_EXTENDED = 0x05;
inline constexpr std::uint8_t TYPE_LINUX = 0x83;
inline constexpr unsigned ANSWER_SIZE = 80;

// Byte places inside a 16-byte entry.
enum : std::size_t {
    ENTRY_BOOT = 0,
    ENTRY_START_CHS = 1, // head, sector (with cylinder bits 8..9), cylinder
    ENTRY_TYPE = 4,
    ENTRY_END_CHS = 5,
    ENTRY_START = 8,
    ENTRY_SIZE_FIELD = 12,
};

std::uint32_t entry_start(const std::uint8_t* entry);
std::uint32_t entry_size(const std::uint8_t* entry);
void set_entry_start(std::uint8_t* entry, std::uint32_t value);
void set_entry_size(std::uint8_t* entry, std::uint32_t value);
bool entry_is_empty(const std::uint8_t* entry); // all sixteen bytes zero
bool is_extended_type(std::uint8_t type);

struct partition_slot {
    std::unique_ptr<std::uint8_t[]> own_sector; // logical slots only
    std::uint8_t* sector = nullptr;             // the table sector holding entry
    std::uint8_t* entry = nullptr;              // the data entry
    std::uint8_t* link = nullptr;               // the entry pointing to the next record
    std::uint64_t offset = 0;                   // table sector's number; 0 for primaries
    bool changed = false;
};

// A sector's bounds as occupied space; an empty or extended slot has none.
struct sector_bounds {
    std::uint64_t first;
    std::uint64_t last;
};

struct fdisk_state {
    const char* device = nullptr;
    unique_fd disk;
    bool read_only = false;
    unsigned count = PRIMARY_COUNT;
    unsigned units_per_sector = 1;
    unsigned sector_size = DEFAULT_SECTOR_SIZE;
    bool sector_size_given = false;
    unsigned sector_offset = 1;
    unsigned heads = 0, sectors = 0, cylinders = 0;
    bool cylinder_units = true;
    bool dos_compatible = true;
    bool listing = false;
    int extended_index = -1;
    unsigned user_cylinders = 0, user_heads = 0, user_sectors = 0;
    std::uint64_t extended_offset = 0;
    std::uint64_t total = 0; // in the disk's own sectors
    char line[ANSWER_SIZE] = {};
    const char* answer = line; // the current position in line
    std::unique_ptr<std::uint8_t[]> first_sector;
    std::array<partition_slot, MAX_PARTITIONS> slots;
};

// How read_partition_table treats the disk.
enum class read_mode { interactive, trying, creating };

// 0 when the table was read; -1 (trying) when the disk has no DOS
// signature; 1 (trying) when it cannot be opened, the reason left in errno;
// 2 (trying) when a sector could not be read, after the message.
// Interactive failures are fatal.
int read_partition_table(fdisk_state& state, read_mode mode);
void create_dos_label(fdisk_state& state);
// True, after the message, when heads, sectors or cylinders are unknown.
bool warn_geometry(const fdisk_state& state);
void warn_cylinders(const fdisk_state& state);
void update_units(fdisk_state& state);
void set_entry_chs(const fdisk_state& state, std::uint8_t* entry, std::uint64_t first,
                   std::uint64_t last);
// The absolute first sector of a slot's data.
// Gives the slot a zeroed table sector at number, its data entry first and
// its link second, marked changed.
void new_logical_slot(fdisk_state& state, unsigned slot, std::uint64_t number);
// Returns a slot to its state beyond the count.
void clear_slot(partition_slot& slot);
std::uint64_t slot_start(const fdisk_state& state, unsigned slot);
std::array<sector_bounds, MAX_PARTITIONS> partition_bounds(const fdisk_state& state);
// Writes every changed table sector and asks the kernel to re-read them;
// the exit status.
[[noreturn]] void write_partition_table(fdisk_state& state);

// The dialogue (answers from standard input).
char read_nonempty_answer(fdisk_state& state, const char* prompt);
char read_answer(fdisk_state& state, const char* prompt);
std::uint64_t read_int_in_range(fdisk_state& state, std::uint64_t low, std::uint64_t preset,
                                std::uint64_t high, std::uint64_t base, const char* message);
unsigned choose_partition(fdisk_state& state, bool warn, unsigned max);
int choose_existing_partition(fdisk_state& state, bool warn, unsigned max);
int choose_free_primary(fdisk_state& state);

// Edits.
void add_new_partition(fdisk_state& state);
void delete_partition(fdisk_state& state, unsigned slot);
void change_partition_type(fdisk_state& state);
void move_data_beginning(fdisk_state& state);
void fix_partition_order(fdisk_state& state);
// The first data partition out of order, or -1.
int first_out_of_order(const fdisk_state& state);

// Listings.
const char* partition_type_name(std::uint8_t type);
void print_type_list();
void print_partition_table(const fdisk_state& state);
void print_disk_header(const fdisk_state& state);
void print_raw_partition_table(const fdisk_state& state, bool links);
void print_table_sectors(const fdisk_state& state);
void verify_partition_table(const fdisk_state& state);
void check_chs_consistency(const fdisk_state& state, unsigned slot);
// The exit status: 1 when a named disk could not be read.
int list_one_disk(const char* device, bool named, const fdisk_state& options);
int list_all_disks(const fdisk_state& options);
