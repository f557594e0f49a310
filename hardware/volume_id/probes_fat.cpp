// The FAT family: vfat (FAT12, FAT16, FAT32) and exFAT. Their labels live in
// the root directory, found through the boot sector's geometry; every field
// that sizes or places a read is checked before it is used.

#include <cstring>

#include "hardware/volume_id/volume_id.h"
#include "lib/wire/byte_order.h"

namespace {

constexpr std::size_t DIRECTORY_ENTRY = 32;
constexpr int MAX_ROOT_CLUSTERS = 100;
constexpr std::uint32_t FAT12_16_MAX_CLUSTERS = 65524;
constexpr char NO_NAME[] = "NO NAME    ";

bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

bool is_power_of_two(unsigned value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// The first volume-label entry among count directory entries, or null.
const std::uint8_t* find_fat_label_entry(const std::uint8_t* entries, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = entries + i * DIRECTORY_ENTRY;
        if (entry[0] == 0)
            return nullptr;
        if (entry[0] == 0xE5 || (entry[11] & 0x3F) == 0x0F)
            continue;
        if ((entry[11] & 0x18) == 0x08 && load_le16(entry + 20) == 0 && load_le16(entry + 26) == 0)
            return entry;
    }
    return nullptr;
}

bool accepted_by_type_text(const std::uint8_t* boot) {
    return same(boot + 82, "MSWIN") || same(boot + 82, "FAT32   ") || same(boot + 54, "FAT16   ") ||
           same(boot + 54, "MSDOS") || same(boot + 54, "FAT12   ");
}

bool looks_like_boot_sector(const std::uint8_t* boot) {
    const bool jump = (boot[0] == 0xEB && boot[2] == 0x90) || boot[0] == 0xE9;
    return jump && load_le16(boot + 26) != 0 && is_power_of_two(boot[13]) &&
           (boot[21] == 0xF0 || boot[21] >= 0xF8);
}

// The label entry of a FAT32 root directory, following its cluster chain.
// The entry is copied out, since the next read reuses the buffer.
bool find_fat32_label(volume_probe_state& state, const std::uint8_t* boot, std::uint64_t sector,
                      std::uint64_t data_start, std::uint8_t* label_entry) {
    const std::uint64_t per_cluster = boot[13];
    const std::uint64_t cluster_bytes = per_cluster * sector;
    const std::uint64_t fat_start = std::uint64_t{load_le16(boot + 14)} * sector;
    std::uint32_t cluster = load_le32(boot + 44);
    for (int round = 0; round < MAX_ROOT_CLUSTERS; ++round) {
        if (cluster < 2 || cluster > 0x0FFFFFF6)
            return false;
        const std::uint64_t offset = ((cluster - 2) * per_cluster) * sector + data_start;
        const std::uint8_t* entries = read_volume_region(state, offset, cluster_bytes);
        if (!entries)
            return false;
        if (const std::uint8_t* entry =
                find_fat_label_entry(entries, cluster_bytes / DIRECTORY_ENTRY)) {
            std::memcpy(label_entry, entry, 11);
            return true;
        }
        const std::uint8_t* next = read_volume_region(state, fat_start + cluster * 4ull, 4);
        if (!next)
            return false;
        cluster = load_le32(next) & 0x0FFFFFFF;
    }
    return false;
}

} // namespace

int probe_vfat(volume_probe_state& state) {
    const std::uint8_t* sector0 = read_volume_region(state, 0, 512);
    if (!sector0 || same(sector0 + 3, "NTFS"))
        return -1;
    if (!accepted_by_type_text(sector0) && !looks_like_boot_sector(sector0))
        return -1;
    std::uint8_t boot[512];
    std::memcpy(boot, sector0, sizeof boot);
    state.type = "vfat";

    // The geometry; a volume whose fields cannot describe one keeps its type
    // but gives no label search.
    const std::uint64_t sector = load_le16(boot + 11);
    const std::uint64_t per_cluster = boot[13];
    const std::uint64_t reserved = load_le16(boot + 14);
    const std::uint64_t fats = boot[16];
    const std::uint64_t root_entries = load_le16(boot + 17);
    std::uint64_t total = load_le16(boot + 19);
    if (total == 0)
        total = load_le32(boot + 32);
    const bool fat32_layout = load_le16(boot + 22) == 0;
    const std::uint64_t fat_size = fat32_layout ? load_le32(boot + 36) : load_le16(boot + 22);
    const bool sane = is_power_of_two(static_cast<unsigned>(sector)) && sector >= 512 &&
                      sector <= 4096 && is_power_of_two(static_cast<unsigned>(per_cluster));

    std::uint8_t found[11];
    bool have_entry = false;
    const std::uint8_t* boot_label = boot + 43;
    const std::uint8_t* serial = boot + 39;
    bool fat32 = fat32_layout;
    if (sane) {
        const std::uint64_t root_sectors = (root_entries * DIRECTORY_ENTRY + sector - 1) / sector;
        const std::uint64_t data_start_sector = reserved + fats * fat_size;
        const std::uint64_t clusters =
            total > root_sectors + data_start_sector
                ? (total - root_sectors - data_start_sector) / per_cluster
                : 0;
        fat32 = fat32 || clusters > FAT12_16_MAX_CLUSTERS;
        if (!fat32) {
            const std::uint8_t* entries = read_volume_region(state, data_start_sector * sector,
                                                             root_entries * DIRECTORY_ENTRY);
            const std::uint8_t* entry =
                entries ? find_fat_label_entry(entries, root_entries) : nullptr;
            if (entry) {
                std::memcpy(found, entry, 11);
                have_entry = true;
            }
        } else {
            const std::uint64_t data_start = (data_start_sector + root_sectors) * sector;
            have_entry = find_fat32_label(state, boot, sector, data_start, found);
        }
    }
    if (fat32) {
        boot_label = boot + 71;
        serial = boot + 67;
    }
    if (have_entry && std::memcmp(found, NO_NAME, 11) != 0)
        set_volume_label(state, found, 11);
    else if (std::memcmp(boot_label, NO_NAME, 11) != 0)
        set_volume_label(state, boot_label, 11);
    set_volume_uuid(state, serial, VOLUME_UUID_SERIAL32);
    return 0;
}

int probe_exfat(volume_probe_state& state) {
    const std::uint8_t* boot = read_volume_region(state, 0, 111);
    if (!boot || !same(boot + 3, "EXFAT   "))
        return -1;
    set_volume_uuid(state, boot + 100, VOLUME_UUID_SERIAL32);
    state.type = "exfat";
    const unsigned sector_shift = boot[108];
    const unsigned cluster_shift = boot[109];
    const std::uint32_t heap_start = load_le32(boot + 88);
    const std::uint32_t root_cluster = load_le32(boot + 96);
    // The format allows sectors of 512 bytes to 4 KiB and clusters of up to
    // 32 MiB; other shifts describe no volume.
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25 ||
        root_cluster < 2)
        return 0;
    std::uint64_t offset = (std::uint64_t{heap_start} << sector_shift) +
                           (std::uint64_t{root_cluster - 2} << (sector_shift + cluster_shift));
    bool have_label = false, have_uuid = false;
    for (int i = 0; i < 100 && !(have_label && have_uuid); ++i, offset += DIRECTORY_ENTRY) {
        const std::uint8_t* entry = read_volume_region(state, offset, DIRECTORY_ENTRY);
        if (!entry || entry[0] == 0)
            break;
        if (entry[0] == 0x83) {
            // 15 characters fill the entry from byte 2.
            const std::size_t characters = entry[1] < 15 ? entry[1] : 15;
            set_volume_label_utf16(state, entry + 2, false, characters * 2);
            have_label = true;
        } else if (entry[0] == 0xA0) {
            set_volume_uuid(state, entry + 6, VOLUME_UUID_STANDARD);
            have_uuid = true;
        }
    }
    return 0;
}
