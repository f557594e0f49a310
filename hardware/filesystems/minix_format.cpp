// The minix flavours and the conversion of inode tables.

#include "hardware/filesystems/minix_format.h"

#include <cstring>

namespace {

// Looks up minix flavours in one constant table and converts inode tables between their on-disk
// bytes and a common form. The flavour picks the raw layout that both converters copy through, so
// it has to match the bytes. Pointers and references returned by the lookups refer to the static
// table and are not to be freed.
constexpr std::uint32_t VERSION1_MAX_SIZE = (7 + 512 + 512 * 512) * MINIX_BLOCK_SIZE;
constexpr std::uint32_t VERSION2_MAX_SIZE = 0x7FFFFFFF;

// The order of the rows matters, because minix_flavour_of computes an index: version 1 before
// version 2, and 14 before 30 within each.
constexpr minix_flavour FLAVOURS[] = {
    {0x137F, 1, 14, VERSION1_MAX_SIZE},
    {0x138F, 1, 30, VERSION1_MAX_SIZE},
    {0x2468, 2, 14, VERSION2_MAX_SIZE},
    {0x2478, 2, 30, VERSION2_MAX_SIZE},
};

} // namespace

const minix_flavour* minix_flavour_of_magic(std::uint16_t magic) {
    for (const minix_flavour& flavour : FLAVOURS) {
        if (flavour.magic == magic)
            return &flavour;
    }
    return nullptr;
}

const minix_flavour& minix_flavour_of(unsigned version, unsigned name_length) {
    // Version 2 with 30-character names gives 2 + 1 = 3, the last row. Any other version counts as
    // 1 and any other length as 14.
    return FLAVOURS[(version == 2 ? 2 : 0) + (name_length == 30 ? 1 : 0)];
}

void minix_decode_inodes(const minix_flavour& flavour, std::span<const std::uint8_t> bytes,
                         std::span<minix_inode> inodes) {
    const std::size_t size = flavour.inode_size();
    // Stops at the shorter span: 100 bytes of 32-byte inodes decode to three, and later elements
    // keep their old values.
    for (std::size_t i = 0; i < inodes.size() && (i + 1) * size <= bytes.size(); ++i) {
        minix_inode& inode = inodes[i];
        // Clears the tenth zone as well, which version 1 does not fill.
        inode = {};
        if (flavour.version == 1) {
            minix1_inode raw;
            std::memcpy(&raw, bytes.data() + i * size, size);
            inode.mode = raw.mode;
            inode.uid = raw.uid;
            inode.size = raw.size;
            // Version 1 stores a single time; encoding takes it back from mtime alone.
            inode.atime = inode.mtime = inode.ctime = raw.time;
            inode.gid = raw.gid;
            inode.nlinks = raw.nlinks;
            for (unsigned z = 0; z < 9; ++z)
                inode.zone[z] = raw.zone[z];
        } else {
            minix2_inode raw;
            std::memcpy(&raw, bytes.data() + i * size, size);
            inode.mode = raw.mode;
            inode.nlinks = raw.nlinks;
            inode.uid = raw.uid;
            inode.gid = raw.gid;
            inode.size = raw.size;
            inode.atime = raw.atime;
            inode.mtime = raw.mtime;
            inode.ctime = raw.ctime;
            for (unsigned z = 0; z < 10; ++z)
                inode.zone[z] = raw.zone[z];
        }
    }
}

void minix_encode_inodes(const minix_flavour& flavour, std::span<const minix_inode> inodes,
                         std::span<std::uint8_t> bytes) {
    const std::size_t size = flavour.inode_size();
    for (std::size_t i = 0; i < inodes.size() && (i + 1) * size <= bytes.size(); ++i) {
        const minix_inode& inode = inodes[i];
        if (flavour.version == 1) {
            minix1_inode raw;
            raw.mode = inode.mode;
            raw.uid = inode.uid;
            raw.size = inode.size;
            raw.time = inode.mtime;
            // Version 1 has 8 bits for gid and nlinks and 16 for a zone, so larger values lose
            // their high bits.
            raw.gid = static_cast<std::uint8_t>(inode.gid);
            raw.nlinks = static_cast<std::uint8_t>(inode.nlinks);
            for (unsigned z = 0; z < 9; ++z)
                raw.zone[z] = static_cast<std::uint16_t>(inode.zone[z]);
            std::memcpy(bytes.data() + i * size, &raw, size);
        } else {
            minix2_inode raw;
            raw.mode = inode.mode;
            raw.nlinks = inode.nlinks;
            raw.uid = inode.uid;
            raw.gid = inode.gid;
            raw.size = inode.size;
            raw.atime = inode.atime;
            raw.mtime = inode.mtime;
            raw.ctime = inode.ctime;
            for (unsigned z = 0; z < 10; ++z)
                raw.zone[z] = inode.zone[z];
            std::memcpy(bytes.data() + i * size, &raw, size);
        }
    }
}
