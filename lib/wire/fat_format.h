// The FAT boot sector and directory entry, as the volume probe reads them and
// mkfs.vfat writes them (little-endian).
#pragma once

#include <cstdint>

#include "lib/wire/byte_order.h"

// The boot sector's fields after the geometry, in their FAT12/16 and FAT32
// places.
struct fat16_extension {
    std::uint8_t drive;
    std::uint8_t reserved;
    std::uint8_t signature;
    std::uint8_t serial[4];
    std::uint8_t label[11];
    std::uint8_t type[8];
};
static_assert(sizeof(fat16_extension) == 26);

struct fat32_extension {
    le32 fat_size;
    le16 flags;
    le16 version;
    le32 root_cluster;
    le16 info_sector;
    le16 backup_sector;
    std::uint8_t reserved[12];
    std::uint8_t drive;
    std::uint8_t reserved_2;
    std::uint8_t signature;
    std::uint8_t serial[4];
    std::uint8_t label[11];
    std::uint8_t type[8];
};
static_assert(sizeof(fat32_extension) == 54);

struct fat_boot_sector {
    std::uint8_t jump[3];
    std::uint8_t system[8];
    le16 sector_size;
    std::uint8_t sectors_per_cluster;
    le16 reserved_sectors;
    std::uint8_t fats;
    le16 root_entries;
    le16 total_sectors_16;
    std::uint8_t media;
    le16 fat_size_16;
    le16 sectors_per_track;
    le16 heads;
    le32 hidden_sectors;
    le32 total_sectors_32;
    union {
        fat16_extension fat16;
        fat32_extension fat32;
    };
    std::uint8_t rest[422];
};
static_assert(sizeof(fat_boot_sector) == 512);

struct fat_directory_entry {
    std::uint8_t name[11];
    std::uint8_t attributes;
    std::uint8_t unused[8];
    le16 cluster_high;
    std::uint8_t modified[4];
    le16 cluster_low;
    le32 size;
};
static_assert(sizeof(fat_directory_entry) == 32);
