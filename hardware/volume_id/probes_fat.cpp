// The FAT family: vfat (FAT12, FAT16, FAT32) and exFAT. Their labels live in
// the root directory, found through the boot sector's geometry; every field
// that sizes or places a read is checked before it is used.

#include <algorithm>
#include <cstring>
#include <optional>

#include "hardware/volume_id/volume_id.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/fat_format.h"

namespace {

// Recognises vfat and exFAT from the boot sector and stores type, serial and label in the probe
// state. probe_vfat works out from the geometry whether the root directory is a fixed table or a
// cluster chain; either way its entries end up in find_fat_label_entry, for a chain by way of
// find_fat32_label. probe_exfat computes where the root directory starts and reads its entries one
// at a time. Once the signature is accepted a probe returns 0, even if the geometry is unusable or
// no label turns up.
constexpr std::size_t DIRECTORY_ENTRY = sizeof(fat_directory_entry);
// Bounds the walk, so a cluster chain that loops back on itself still ends.
constexpr int MAX_ROOT_CLUSTERS = 100;
constexpr std::uint32_t FAT12_16_MAX_CLUSTERS = 65524;
constexpr char NO_NAME[] = "NO NAME    ";

// Compares only the length of text, without its terminator, so the field must be at least that
// long.
bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// 8 & 7 is 0, so 8 passes; 12 & 11 is 8, so 12 does not.
bool is_power_of_two(unsigned value) {
    return value != 0 && (value & (value - 1)) == 0;
}

constexpr std::uint8_t ENTRY_END = 0x00;
constexpr std::uint8_t ENTRY_DELETED = 0xE5;
constexpr std::uint8_t LONG_NAME_MASK = 0x3F;
constexpr std::uint8_t LONG_NAME = 0x0F;
constexpr std::uint8_t LABEL_OR_DIRECTORY = 0x18;
constexpr std::uint8_t VOLUME_LABEL = 0x08;

// The first volume-label entry among count directory entries.
std::optional<fat_directory_entry> find_fat_label_entry(byte_reader entries, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto entry = entries.record<fat_directory_entry>();
        // A first name byte of zero marks the end of the directory. Running out of bytes, as with
        // the reader of a failed read, ends the search in the same way.
        if (!entry || entry->name[0] == ENTRY_END)
            return std::nullopt;
        // Long-name entries must go first: their attribute 0x0F masked with 0x18 is 0x08, which
        // the next test would take for a label.
        if (entry->name[0] == ENTRY_DELETED || (entry->attributes & LONG_NAME_MASK) == LONG_NAME)
            continue;
        // Other attribute bits may be set: 0x28 masks to 0x08 and passes, while 0x18 has the
        // directory bit too and fails. A label owns no data, hence the zero cluster.
        if ((entry->attributes & LABEL_OR_DIRECTORY) == VOLUME_LABEL && entry->cluster_high == 0 &&
            entry->cluster_low == 0)
            return entry;
    }
    return std::nullopt;
}

// One of these texts is enough to accept the sector. The FAT32 layout keeps its text in a
// different place from FAT12 and FAT16, so both places are tried.
bool accepted_by_type_text(const fat_boot_sector& boot) {
    return same(boot.fat32.type, "MSWIN") || same(boot.fat32.type, "FAT32   ") ||
           same(boot.fat16.type, "FAT16   ") || same(boot.fat16.type, "MSDOS") ||
           same(boot.fat16.type, "FAT12   ");
}

// The fallback for volumes without a known type text; all the conditions must hold together.
bool looks_like_boot_sector(const fat_boot_sector& boot) {
    const bool jump = (boot.jump[0] == 0xEB && boot.jump[2] == 0x90) || boot.jump[0] == 0xE9;
    return jump && boot.heads != 0 && is_power_of_two(boot.sectors_per_cluster) &&
           (boot.media == 0xF0 || boot.media >= 0xF8);
}

// The label entry of a FAT32 root directory, following its cluster chain.
std::optional<fat_directory_entry> find_fat32_label(volume_probe_state& state,
                                                    const fat_boot_sector& boot,
                                                    std::uint64_t sector,
                                                    std::uint64_t data_start) {
    const std::uint64_t per_cluster = boot.sectors_per_cluster;
    const std::uint64_t cluster_bytes = per_cluster * sector;
    const std::uint64_t fat_start = std::uint64_t{boot.reserved_sectors} * sector;
    std::uint32_t cluster = boot.fat32.root_cluster;
    for (int round = 0; round < MAX_ROOT_CLUSTERS; ++round) {
        // Data clusters are numbered from 2. Values above 0x0FFFFFF6 mark a bad cluster or the end
        // of the chain, and 0 marks a free one.
        if (cluster < 2 || cluster > 0x0FFFFFF6)
            return std::nullopt;
        // Cluster 5 with 8 sectors of 512 bytes starts (5 - 2) * 8 * 512 = 12288 bytes after
        // data_start.
        const std::uint64_t offset = ((cluster - 2) * per_cluster) * sector + data_start;
        // These bytes sit in the shared buffer, so they are searched before the FAT is read below.
        // The entry returned is a copy.
        const byte_reader entries = read_volume_bytes(state, offset, cluster_bytes);
        if (!entries.ok())
            return std::nullopt;
        if (auto entry = find_fat_label_entry(entries, cluster_bytes / DIRECTORY_ENTRY))
            return entry;
        le32 next;
        // Each FAT32 entry takes four bytes; the ull makes the product 64 bits wide, so a high
        // cluster number cannot overflow it.
        if (!read_volume_record(state, fat_start + cluster * 4ull, next))
            return std::nullopt;
        // Only 28 bits number a cluster; the top four are reserved.
        cluster = next & 0x0FFFFFFF;
    }
    return std::nullopt;
}

struct exfat_boot_sector {
    std::uint8_t jump[3];
    std::uint8_t system[8];
    std::uint8_t unused[77];
    le32 heap_offset;
    le32 cluster_count;
    le32 root_cluster;
    std::uint8_t serial[4];
    le16 revision;
    le16 flags;
    std::uint8_t sector_shift;
    std::uint8_t cluster_shift;
};
// The fields add up to 110 with no gaps, so padding would shift them off their places on disk and
// fail this check.
static_assert(sizeof(exfat_boot_sector) == 110);

constexpr std::uint8_t EXFAT_END = 0x00;
constexpr std::uint8_t EXFAT_LABEL = 0x83;
constexpr std::uint8_t EXFAT_GUID = 0xA0;
constexpr std::size_t EXFAT_LABEL_CHARACTERS = 15;

// A root directory entry: the label (15 UTF-16 characters) or the GUID.
struct exfat_directory_entry {
    std::uint8_t type;
    union {
        struct {
            std::uint8_t characters;
            std::uint8_t name[EXFAT_LABEL_CHARACTERS * 2];
        } label;
        struct {
            std::uint8_t secondary_count;
            le16 checksum;
            le16 flags;
            std::uint8_t guid[16];
            std::uint8_t reserved[10];
        } guid;
    };
};
// Both forms of the union take 31 bytes after the type, which makes the 32 bytes of a directory
// slot.
static_assert(sizeof(exfat_directory_entry) == DIRECTORY_ENTRY);

} // namespace

int probe_vfat(volume_probe_state& state) {
    fat_boot_sector boot;
    // An NTFS boot sector has a similar jump and media byte and could pass the shape test, so it
    // is turned away here and left to probe_ntfs.
    if (!read_volume_record(state, 0, boot) || same(boot.system, "NTFS"))
        return -1;
    if (!accepted_by_type_text(boot) && !looks_like_boot_sector(boot))
        return -1;
    state.type = "vfat";

    // The geometry; a volume whose fields cannot describe one keeps its type
    // but gives no label search.
    const std::uint64_t sector = boot.sector_size;
    const std::uint64_t per_cluster = boot.sectors_per_cluster;
    const std::uint64_t reserved = boot.reserved_sectors;
    const std::uint64_t fats = boot.fats;
    const std::uint64_t root_entries = boot.root_entries;
    std::uint64_t total = boot.total_sectors_16;
    // A zero in the 16-bit count means that the real count is in the 32-bit field.
    if (total == 0)
        total = boot.total_sectors_32;
    // FAT32 leaves the 16-bit FAT size at zero and keeps its own 32-bit one.
    const bool fat32_layout = boot.fat_size_16 == 0;
    const std::uint64_t fat_size =
        fat32_layout ? boot.fat32.fat_size.get() : boot.fat_size_16.get();
    // Also keeps zero out of the divisions by sector and per_cluster below.
    const bool sane = is_power_of_two(static_cast<unsigned>(sector)) && sector >= 512 &&
                      sector <= 4096 && is_power_of_two(static_cast<unsigned>(per_cluster));

    std::optional<fat_directory_entry> found;
    bool fat32 = fat32_layout;
    if (sane) {
        // Rounds up to whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of
        // 512.
        const std::uint64_t root_sectors = (root_entries * DIRECTORY_ENTRY + sector - 1) / sector;
        const std::uint64_t data_start_sector = reserved + fats * fat_size;
        // The comparison comes first because the unsigned subtraction would wrap to a huge count
        // when total is too small.
        const std::uint64_t clusters =
            total > root_sectors + data_start_sector
                ? (total - root_sectors - data_start_sector) / per_cluster
                : 0;
        fat32 = fat32 || clusters > FAT12_16_MAX_CLUSTERS;
        if (!fat32) {
            // Here the root directory is a fixed table right behind the FATs, and root_entries
            // gives its size.
            found = find_fat_label_entry(read_volume_bytes(state, data_start_sector * sector,
                                                           root_entries * DIRECTORY_ENTRY),
                                         root_entries);
        } else {
            const std::uint64_t data_start = (data_start_sector + root_sectors) * sector;
            found = find_fat32_label(state, boot, sector, data_start);
        }
    }
    const std::uint8_t* boot_label = fat32 ? boot.fat32.label : boot.fat16.label;
    const std::uint8_t* serial = fat32 ? boot.fat32.serial : boot.fat16.serial;
    // The directory entry is preferred and the boot sector's copy is the fallback. "NO NAME"
    // padded to 11 bytes is a placeholder, so if both hold it no label is set.
    if (found && std::memcmp(found->name, NO_NAME, 11) != 0)
        set_volume_label(state, found->name, 11);
    else if (std::memcmp(boot_label, NO_NAME, 11) != 0)
        set_volume_label(state, boot_label, 11);
    set_volume_uuid(state, serial, VOLUME_UUID_SERIAL32);
    return 0;
}

int probe_exfat(volume_probe_state& state) {
    exfat_boot_sector boot;
    if (!read_volume_record(state, 0, boot, 111) || !same(boot.system, "EXFAT   "))
        return -1;
    set_volume_uuid(state, boot.serial, VOLUME_UUID_SERIAL32);
    state.type = "exfat";
    const unsigned sector_shift = boot.sector_shift;
    const unsigned cluster_shift = boot.cluster_shift;
    const std::uint32_t heap_start = boot.heap_offset;
    const std::uint32_t root_cluster = boot.root_cluster;
    // The format allows sectors of 512 bytes to 4 KiB and clusters of up to
    // 32 MiB; other shifts describe no volume.
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25 ||
        root_cluster < 2)
        return 0;
    // With shifts 9 and 3, a heap at sector 2048 and root cluster 4, this is 2048 * 512 + 2 * 4096
    // = 1056768.
    std::uint64_t offset = (std::uint64_t{heap_start} << sector_shift) +
                           (std::uint64_t{root_cluster - 2} << (sector_shift + cluster_shift));
    bool have_label = false, have_uuid = false;
    // Looks at no more than 100 entries, 3200 bytes, and stops early once it has both label and
    // GUID.
    for (int i = 0; i < 100 && !(have_label && have_uuid); ++i, offset += DIRECTORY_ENTRY) {
        exfat_directory_entry entry;
        if (!read_volume_record(state, offset, entry) || entry.type == EXFAT_END)
            break;
        if (entry.type == EXFAT_LABEL) {
            // The count comes from the disk and can claim up to 255; the limit keeps the read
            // inside the 30-byte name.
            const std::size_t characters =
                std::min<std::size_t>(entry.label.characters, EXFAT_LABEL_CHARACTERS);
            set_volume_label_utf16(state, entry.label.name, false, characters * 2);
            have_label = true;
        } else if (entry.type == EXFAT_GUID) {
            // Replaces the serial stored above, unless the GUID is all zero, in which case
            // set_volume_uuid leaves the serial in place.
            set_volume_uuid(state, entry.guid.guid, VOLUME_UUID_STANDARD);
            have_uuid = true;
        }
    }
    return 0;
}
