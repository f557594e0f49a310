// The ustar header block as tar reads and writes it (and smemcap writes it),
// with the GNU long-name records.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t TAR_BLOCK_SIZE = 512;

struct tar_header_block {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char padding[12];
};
static_assert(sizeof(tar_header_block) == TAR_BLOCK_SIZE);

// The name of the GNU header that carries a long name or link target.
inline constexpr char TAR_LONG_LINK_NAME[] = "././@LongLink";

enum tar_typeflag : char {
    TAR_REGULAR = '0',
    TAR_HARD_LINK = '1',
    TAR_SYMLINK = '2',
    TAR_CHARACTER_DEVICE = '3',
    TAR_BLOCK_DEVICE = '4',
    TAR_DIRECTORY = '5',
    TAR_FIFO = '6',
    TAR_CONTIGUOUS = '7',
    TAR_GNU_LONG_NAME = 'L',
    TAR_GNU_LONG_LINK = 'K',
    TAR_PAX_EXTENDED = 'x',
    TAR_PAX_GLOBAL = 'g',
    TAR_GNU_VOLUME = 'V',
};

// The sum of the block's bytes with the checksum field counted as blanks.
struct tar_checksums {
    std::uint32_t unsigned_sum;
    std::int32_t signed_sum;
};
tar_checksums tar_header_checksums(const tar_header_block& block);
