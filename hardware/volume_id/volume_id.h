// Volume identification: which file system or volume a block device holds,
// with its label and UUID, read from the superblocks; and the process-wide
// cache of the devices under /dev that serves LABEL= and UUID= lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <type_traits>

#include "lib/wire/byte_reader.h"

inline constexpr std::size_t VOLUME_READAHEAD_SIZE = 0x11000; // 69632
inline constexpr std::size_t VOLUME_REGION_LIMIT = 0x10000;   // 65536
inline constexpr std::size_t VOLUME_LABEL_SIZE = 65;          // 64 bytes and the NUL
inline constexpr std::size_t VOLUME_UUID_SIZE = 37;           // 36 characters and the NUL

// How a probe's UUID bytes are shown.
enum volume_uuid_format {
    VOLUME_UUID_SERIAL32, // 4 bytes, little-endian serial: "ABCD-1234"
    VOLUME_UUID_SERIAL64, // 8 bytes, little-endian serial, upper case
    VOLUME_UUID_STANDARD, // 16 bytes, "8-4-4-4-12" in lower case
    VOLUME_UUID_TEXT,     // 36 bytes of text
};

// One device being identified, for one probe run.
struct volume_probe_state {
    int fd = -1;
    int read_error = 0; // a read below 64 KiB failed: the device is unreadable
    std::uint64_t readahead_length = 0;
    std::uint64_t region_length = 0;
    std::uint8_t* readahead_buffer = nullptr; // VOLUME_READAHEAD_SIZE bytes once used
    std::uint8_t* region_buffer = nullptr;
    std::uint64_t region_offset = 0;
    char label[VOLUME_LABEL_SIZE] = {};
    char uuid[VOLUME_UUID_SIZE] = {};
    const char* type = nullptr;
};

// A probe: 0 when it recognised the volume (type, label and UUID set as far
// as the format has them), -1 otherwise.
using volume_probe_fn = int (*)(volume_probe_state& state);

// A state for the open device; free_volume_probe_state closes it.
volume_probe_state* new_volume_probe_state(int fd);
void free_volume_probe_state(volume_probe_state* state);

// Runs the probes in their order over the device of the given size (0 when
// unknown). 0 when no read error ended the run, recognised or not; -1 when
// the device could not be read.
int probe_volume(volume_probe_state& state, std::uint64_t device_size);

// length bytes of the device at offset, valid until the next call on the
// state; null when they cannot be read (or a region beyond the read-ahead
// is longer than VOLUME_REGION_LIMIT).
const std::uint8_t* read_volume_region(volume_probe_state& state, std::uint64_t offset,
                                       std::size_t length);

// The same bytes through a bounded reader; a failed reader when they cannot
// be read.
byte_reader read_volume_bytes(volume_probe_state& state, std::uint64_t offset, std::size_t length);
// Copies a superblock or other record from the start of the length bytes at
// offset (at least the record's own, and what the probe has always read, so
// that a device too short for the region is not recognised); false when they
// cannot be read.
bool copy_volume_record(volume_probe_state& state, std::uint64_t offset, std::size_t length,
                        void* record, std::size_t record_size);
template <typename Record>
bool read_volume_record(volume_probe_state& state, std::uint64_t offset, Record& record,
                        std::size_t length = sizeof(Record)) {
    static_assert(std::is_trivially_copyable_v<Record>);
    return copy_volume_record(state, offset, length, &record, sizeof record);
}

// Stores a label of at most 64 bytes: cut at a NUL, trailing blanks and
// control characters 9..13 removed.
void set_volume_label(volume_probe_state& state, const std::uint8_t* bytes, std::size_t length);
// Stores a label from UTF-16 text of the given byte count.
void set_volume_label_utf16(volume_probe_state& state, const std::uint8_t* bytes, bool big_endian,
                            std::size_t byte_count);
// Stores the UUID in the format; all-zero source bytes leave it as it was.
void set_volume_uuid(volume_probe_state& state, const std::uint8_t* bytes,
                     volume_uuid_format format);
// Converts 16-bit units to UTF-8 into destination (always terminated); stops
// at a unit of 0 or when the next character and the NUL would not fit.
void utf16_to_utf8(char* destination, std::size_t destination_size, const std::uint8_t* source,
                   bool big_endian, std::size_t source_bytes);

// The probes, in the order probe_volume runs them.
int probe_raid_member(volume_probe_state& state, std::uint64_t device_size);
int probe_luks(volume_probe_state& state);
int probe_vfat(volume_probe_state& state);
int probe_exfat(volume_probe_state& state);
int probe_littlefs(volume_probe_state& state);
int probe_squashfs(volume_probe_state& state);
int probe_xfs(volume_probe_state& state);
int probe_bcache(volume_probe_state& state);
int probe_swap(volume_probe_state& state);
int probe_ext(volume_probe_state& state);
int probe_btrfs(volume_probe_state& state);
int probe_reiserfs(volume_probe_state& state);
int probe_jfs(volume_probe_state& state);
int probe_udf(volume_probe_state& state);
int probe_iso9660(volume_probe_state& state);
int probe_hfs(volume_probe_state& state);
int probe_f2fs(volume_probe_state& state);
int probe_nilfs2(volume_probe_state& state);
int probe_ntfs(volume_probe_state& state);
int probe_cramfs(volume_probe_state& state);
int probe_romfs(volume_probe_state& state);
int probe_sysv(volume_probe_state& state);
int probe_minix(volume_probe_state& state);
int probe_ocfs2(volume_probe_state& state);
int probe_ubifs(volume_probe_state& state);

// ---- The device cache ------------------------------------------------------

struct volume_cache_entry {
    volume_cache_entry* next;
    char* device;
    char* label; // empty when none
    char* uuid;  // empty when none
    const char* type;
};

// The first entry; with scan set, an empty cache is first filled by walking
// /dev.
volume_cache_entry* get_volume_cache(bool scan);
// The walk's file action: probes block devices other than floppies, and
// character devices named ubi*. Always 1.
int consider_dev_node(const char* path, const struct stat& status, void* user_data, int depth);
// Probes the device and appends it when it was identified; 1 when added.
int add_volume_to_cache(const char* device);
// The device path (allocated) of the first volume with that label (exact)
// or UUID (ignoring case), or null. An empty text finds nothing.
char* find_device_by_label(const char* label);
char* find_device_by_uuid(const char* uuid);
// 1 when *spec is a LABEL= or UUID= specification (then replaced by the
// device path when one was found), 0 when it is none.
int resolve_volume_spec(char** spec);
// One line a cache entry on standard output.
void print_volume_cache(bool scan);
