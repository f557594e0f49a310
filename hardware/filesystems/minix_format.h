// The on-disk layout of minix filesystems, versions 1 and 2, shared by the
// maker and the checker: the superblock, both inode forms, directory entries
// and the bitmaps. Blocks and zones are 1024 bytes; every field is
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/wire/byte_order.h"

inline constexpr std::size_t MINIX_BLOCK_SIZE = 1024;
inline constexpr unsigned MINIX_BITS_PER_BLOCK = MINIX_BLOCK_SIZE * 8;
inline constexpr unsigned MINIX_BITMAP_SHIFT = 13; // log2 of the bits of a map block
inline constexpr std::uint64_t MINIX_SUPERBLOCK_OFFSET = MINIX_BLOCK_SIZE;
inline constexpr unsigned MINIX_FIRST_MAP_BLOCK = 2;
inline constexpr unsigned MINIX_ROOT_INODE = 1;
inline constexpr unsigned MINIX_BAD_BLOCKS_INODE = 2;
inline constexpr unsigned MINIX_MAX_INODES = 65535;
inline constexpr unsigned MINIX_DIRECT_ZONES = 7;

inline constexpr std::uint16_t MINIX_STATE_VALID = 1 << 0;
inline constexpr std::uint16_t MINIX_STATE_ERRORS = 1 << 1;

struct minix_superblock {
    le16 ninodes;
    le16 nzones; // version 1's zone count
    le16 imap_blocks;
    le16 zmap_blocks;
    le16 firstdatazone;
    le16 log_zone_size;
    le32 max_size;
    le16 magic;
    le16 state;
    le32 zones; // version 2's zone count
};
static_assert(sizeof(minix_superblock) == 24);

struct minix1_inode {
    le16 mode;
    le16 uid;
    le32 size;
    le32 time;
    std::uint8_t gid;
    std::uint8_t nlinks;
    le16 zone[9];
};
static_assert(sizeof(minix1_inode) == 32);

struct minix2_inode {
    le16 mode;
    le16 nlinks;
    le16 uid;
    le16 gid;
    le32 size;
    le32 atime;
    le32 mtime;
    le32 ctime;
    le32 zone[10];
};
static_assert(sizeof(minix2_inode) == 64);

// What a magic number says: the version, the name length and the figures
// that follow from the version.
struct minix_flavour {
    std::uint16_t magic;
    std::uint8_t version;
    std::uint8_t name_length;
    std::uint32_t max_size;

    unsigned inode_size() const {
        return version == 1 ? sizeof(minix1_inode) : sizeof(minix2_inode);
    }
    unsigned inodes_per_block() const { return MINIX_BLOCK_SIZE / inode_size(); }
    unsigned entry_size() const { return name_length + 2u; }
    // Zone numbers in an indirect block.
    unsigned zones_per_block() const { return version == 1 ? 512 : 256; }
    // Direct zones, then single, double (and for version 2 triple) indirect.
    unsigned zone_slots() const { return version == 1 ? 9 : 10; }
};

// The flavour of a magic number; null when it names none.
const minix_flavour* minix_flavour_of_magic(std::uint16_t magic);
// The flavour of a version (1 or 2) and a name length (14 or 30).
const minix_flavour& minix_flavour_of(unsigned version, unsigned name_length);

// One inode of either version, as the programs work on it.
struct minix_inode {
    std::uint16_t mode = 0;
    std::uint16_t nlinks = 0;
    std::uint16_t uid = 0;
    std::uint16_t gid = 0;
    std::uint32_t size = 0;
    std::uint32_t atime = 0;
    std::uint32_t mtime = 0;
    std::uint32_t ctime = 0;
    std::uint32_t zone[10] = {};
};

// The inode table in its on-disk bytes and back; the table holds
// bytes.size() / inode size inodes.
void minix_decode_inodes(const minix_flavour& flavour, std::span<const std::uint8_t> bytes,
                         std::span<minix_inode> inodes);
void minix_encode_inodes(const minix_flavour& flavour, std::span<const minix_inode> inodes,
                         std::span<std::uint8_t> bytes);

// A zone number of an indirect block.
inline std::uint32_t minix_indirect_zone(const minix_flavour& flavour, const std::uint8_t* block,
                                         unsigned index) {
    return flavour.version == 1 ? load_le16(block + 2 * index) : load_le32(block + 4 * index);
}
inline void minix_set_indirect_zone(const minix_flavour& flavour, std::uint8_t* block,
                                    unsigned index, std::uint32_t zone) {
    if (flavour.version == 1)
        store_le(block + 2 * index, static_cast<std::uint16_t>(zone));
    else
        store_le(block + 4 * index, zone);
}

// Bit n of a bitmap.
inline bool minix_bit(std::span<const std::uint8_t> map, std::uint64_t n) {
    return map[n >> 3] & (1u << (n & 7));
}
inline void minix_set_bit(std::span<std::uint8_t> map, std::uint64_t n) {
    map[n >> 3] |= static_cast<std::uint8_t>(1u << (n & 7));
}
inline void minix_clear_bit(std::span<std::uint8_t> map, std::uint64_t n) {
    map[n >> 3] &= static_cast<std::uint8_t>(~(1u << (n & 7)));
}
