// The probes whose superblock is one fixed region: a signature, and a label
// and UUID at fixed places.

#include <cstring>
#include <initializer_list>

#include "hardware/volume_id/volume_id.h"
#include "lib/wire/byte_order.h"

namespace {

// Identifies volumes by a magic number or text at a known offset and takes label and UUID from
// fixed fields near it. Each probe copies raw disk bytes into a struct whose unused arrays put the
// named fields at their offsets, compares the signature, and returns 0 on a match or -1 on a
// mismatch or failed read. Label, UUID and type are written only after the signature has matched,
// so a probe that returns -1 leaves those results untouched for the next one. probe_volume fixes
// the order in which they run.
bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// The superblocks, as far as the probes read them.

struct raid_superblock {
    le32 magic;
    std::uint8_t unused[16];
    // The UUID is stored in two pieces: four bytes at offset 20 and the other twelve at offset 52.
    std::uint8_t uuid_start[4];
    std::uint8_t unused_2[28];
    std::uint8_t uuid_rest[12];
};
// Like the asserts below, this catches padding or a miscounted array, either of which would move
// the fields away from their offsets on disk.
static_assert(sizeof(raid_superblock) == 64);

struct luks_header {
    std::uint8_t magic[6];
    std::uint8_t unused[162];
    // At offset 168, and already text rather than 16 raw bytes.
    std::uint8_t uuid[36];
};
static_assert(sizeof(luks_header) == 204);

struct littlefs_superblock {
    std::uint8_t unused[24];
    std::uint8_t magic[8];
};
static_assert(sizeof(littlefs_superblock) == 32);

struct squashfs_superblock {
    std::uint8_t magic[4];
};
static_assert(sizeof(squashfs_superblock) == 4);

// The UUID is at offset 32 and the label at 108.
struct xfs_superblock {
    std::uint8_t magic[4];
    std::uint8_t unused[28];
    std::uint8_t uuid[16];
    std::uint8_t unused_2[60];
    std::uint8_t label[12];
};
static_assert(sizeof(xfs_superblock) == 120);

// Offsets count from the superblock, not from the start of the volume: magic at 24, UUID at 40,
// label at 72.
struct bcache_superblock {
    std::uint8_t unused[24];
    std::uint8_t magic[16];
    std::uint8_t uuid[16];
    std::uint8_t unused_2[16];
    std::uint8_t label[32];
};
static_assert(sizeof(bcache_superblock) == 104);

// Read from the start of the volume: the UUID is at offset 1036 and the label at 1052. The
// signature is not here but at the end of the page.
struct swap_header {
    std::uint8_t boot_block[1024];
    std::uint8_t unused[12];
    std::uint8_t uuid[16];
    std::uint8_t label[16];
};
static_assert(sizeof(swap_header) == 1068);

// The signature in the last ten bytes of the first page.
struct swap_signature {
    std::uint8_t text[10];
};
static_assert(sizeof(swap_signature) == 10);

// The magic is at offset 56, the three feature words start at 92, the UUID is at 104 and the label
// at 120.
struct ext_superblock {
    std::uint8_t unused[56];
    le16 magic;
    std::uint8_t unused_2[34];
    le32 compatible_features;
    le32 incompatible_features;
    le32 read_only_features;
    std::uint8_t uuid[16];
    std::uint8_t label[16];
};
static_assert(sizeof(ext_superblock) == 136);

// The magic is at offset 64 and the label at 299.
struct btrfs_superblock {
    std::uint8_t checksum[32];
    std::uint8_t uuid[16];
    std::uint8_t unused[16];
    std::uint8_t magic[8];
    std::uint8_t unused_2[227];
    std::uint8_t label[64];
};
static_assert(sizeof(btrfs_superblock) == 363);

// Formats 3.5 and 3.6 (the older 3.5 has no label or UUID).
struct reiserfs_superblock {
    std::uint8_t unused[52];
    std::uint8_t magic[10];
    std::uint8_t unused_2[22];
    std::uint8_t uuid[16];
    std::uint8_t label[16];
};
static_assert(sizeof(reiserfs_superblock) == 116);

// The magic opens this record, whereas reiserfs_superblock has it at offset 52, so the two need
// separate reads of the same place.
struct reiser4_superblock {
    std::uint8_t magic[16];
    std::uint8_t unused[4];
    std::uint8_t uuid[16];
    std::uint8_t label[16];
};
static_assert(sizeof(reiser4_superblock) == 52);

struct jfs_superblock {
    std::uint8_t magic[4];
    std::uint8_t unused[132];
    std::uint8_t uuid[16];
    std::uint8_t label[16];
};
static_assert(sizeof(jfs_superblock) == 168);

struct f2fs_superblock {
    le32 magic;
    le16 major_version;
    le16 minor_version;
    std::uint8_t unused[100];
    std::uint8_t uuid[16];
    std::uint8_t label[64]; // UTF-16; the first 32 characters are shown
};
static_assert(sizeof(f2fs_superblock) == 188);

// The magic is at offset 6, after both revision fields; the UUID is at 152 and the label at 168.
struct nilfs2_superblock {
    le32 revision;
    le16 minor_revision;
    le16 magic;
    std::uint8_t unused[144];
    std::uint8_t uuid[16];
    std::uint8_t label[64];
};
static_assert(sizeof(nilfs2_superblock) == 232);

struct cramfs_superblock {
    le32 magic;
    std::uint8_t unused[44];
    std::uint8_t label[16];
};
static_assert(sizeof(cramfs_superblock) == 64);

struct romfs_superblock {
    std::uint8_t magic[8];
    std::uint8_t unused[8];
    std::uint8_t label[64];
};
static_assert(sizeof(romfs_superblock) == 80);

struct sysv_superblock {
    std::uint8_t unused[440];
    std::uint8_t label[6];
    std::uint8_t unused_2[58];
    // At offset 504, so these four bytes end at 508, just inside the 512 bytes that the probe asks
    // for.
    le32 magic;
};
static_assert(sizeof(sysv_superblock) == 508);

// Read from 24 bytes into its block, as the region has always been.
struct xenix_superblock {
    // With the 24 bytes skipped, the label is at 656 and the magic at 1040 from the start of the
    // block.
    std::uint8_t unused[632];
    std::uint8_t label[6];
    std::uint8_t unused_2[378];
    le32 magic;
};
static_assert(sizeof(xenix_superblock) == 1020);

struct minix_superblock {
    std::uint8_t unused[16];
    le16 magic;
    std::uint8_t unused_2[6];
    // Version 3 keeps its magic at offset 24, eight bytes after the place the earlier versions
    // use.
    le16 version3_magic;
};
static_assert(sizeof(minix_superblock) == 26);

struct ocfs2_superblock {
    std::uint8_t magic[6];
    std::uint8_t unused[266];
    std::uint8_t label[64];
    std::uint8_t uuid[16];
};
static_assert(sizeof(ocfs2_superblock) == 352);

struct ubifs_superblock {
    le32 magic;
    std::uint8_t unused[104];
    std::uint8_t uuid[16];
};
static_assert(sizeof(ubifs_superblock) == 124);

} // namespace

int probe_raid_member(volume_probe_state& state, std::uint64_t device_size) {
    // Below 64 KiB the subtraction in the next step would wrap round.
    if (device_size < 0x10000)
        return -1;
    // The superblock sits in the last whole 64 KiB block but one step back from the rounded size:
    // 1000000 rounds down to 983040, and one block less gives 917504.
    const std::uint64_t offset = (device_size & ~std::uint64_t{0xFFFF}) - 0x10000;
    raid_superblock sb;
    if (!read_volume_record(state, offset, sb, 2048) || sb.magic != 0xA92B4EFC)
        return -1;
    std::uint8_t uuid[16];
    // Joins the two pieces into the 16 bytes in a row that set_volume_uuid expects.
    std::memcpy(uuid, sb.uuid_start, sizeof sb.uuid_start);
    std::memcpy(uuid + sizeof sb.uuid_start, sb.uuid_rest, sizeof sb.uuid_rest);
    set_volume_uuid(state, uuid, VOLUME_UUID_STANDARD);
    state.type = "linux_raid_member";
    return 0;
}

int probe_luks(volume_probe_state& state) {
    static constexpr std::uint8_t MAGIC[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    luks_header header;
    if (!read_volume_record(state, 0, header, 592) ||
        std::memcmp(header.magic, MAGIC, sizeof MAGIC) != 0)
        return -1;
    // The header holds the UUID as 36 characters, so they are copied without being formatted.
    set_volume_uuid(state, header.uuid, VOLUME_UUID_TEXT);
    state.type = "crypto_LUKS";
    return 0;
}

int probe_littlefs(volume_probe_state& state) {
    littlefs_superblock block;
    if (!read_volume_record(state, 0, block) || !same(block.magic, "littlefs"))
        return -1;
    state.type = "littlefs";
    return 0;
}

int probe_squashfs(volume_probe_state& state) {
    squashfs_superblock sb;
    if (!read_volume_record(state, 0, sb, 512))
        return -1;
    // The same four letters in different orders, since the magic depends on the byte order and
    // variant of the image.
    for (const char* magic : {"hsqs", "sqsh", "qshs", "shsq"}) {
        if (same(sb.magic, magic)) {
            state.type = "squashfs";
            return 0;
        }
    }
    return -1;
}

int probe_xfs(volume_probe_state& state) {
    xfs_superblock sb;
    if (!read_volume_record(state, 0, sb, 512) || !same(sb.magic, "XFSB"))
        return -1;
    // The field may fill all 12 bytes without a terminator; set_volume_label adds one.
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    state.type = "xfs";
    return 0;
}

int probe_bcache(volume_probe_state& state) {
    static constexpr std::uint8_t MAGIC[16] = {0xC6, 0x85, 0x73, 0xF6, 0x4E, 0x1A, 0x45, 0xCA,
                                               0x82, 0x65, 0xF5, 0x7F, 0x48, 0xBA, 0x6D, 0x81};
    bcache_superblock sb;
    // This superblock starts 4 KiB into the volume.
    if (!read_volume_record(state, 4096, sb, 2256) ||
        std::memcmp(sb.magic, MAGIC, sizeof MAGIC) != 0)
        return -1;
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    state.type = "bcache";
    return 0;
}

int probe_swap(volume_probe_state& state) {
    // The signature ends the first page, and the page size of the system that made the area is not
    // known here. The places tried are therefore 4086, 8182 and 16374.
    for (std::uint64_t page : {4096u, 8192u, 16384u}) {
        swap_signature mark;
        if (!read_volume_record(state, page - sizeof(swap_signature), mark))
            return -1;
        const std::uint8_t* text = mark.text;
        // The old format has no label or UUID, so only the type is set.
        if (same(text, "SWAP-SPACE")) {
            state.type = "swap";
            return 0;
        }
        // A suspended system puts its own text over the signature but the header is still read for
        // label and UUID. The suspend texts have nine characters, so the tenth byte is not
        // compared.
        if (same(text, "SWAPSPACE2") || same(text, "S1SUSPEND") || same(text, "S2SUSPEND") ||
            same(text, "ULSUSPEND")) {
            swap_header header;
            if (!read_volume_record(state, 0, header))
                return -1;
            set_volume_label(state, header.label, sizeof header.label);
            set_volume_uuid(state, header.uuid, VOLUME_UUID_STANDARD);
            state.type = "swap";
            return 0;
        }
    }
    return -1;
}

int probe_ext(volume_probe_state& state) {
    constexpr std::uint32_t COMPAT_JOURNAL = 0x04;
    constexpr std::uint32_t INCOMPAT_EXT4 = 0xC0;  // extents, 64-bit
    constexpr std::uint32_t RO_COMPAT_EXT4 = 0x28; // huge files, directory links
    ext_superblock sb;
    // The superblock starts at byte 1024, behind the space left for boot code.
    if (!read_volume_record(state, 1024, sb, 512) || sb.magic != 0xEF53)
        return -1;
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    // The ext4 features are tested first because an ext4 volume usually has a journal too and
    // would otherwise be named ext3. For example, an incompatible word of 0x40 is enough for ext4,
    // whatever the journal bit says.
    if ((sb.incompatible_features & INCOMPAT_EXT4) || (sb.read_only_features & RO_COMPAT_EXT4))
        state.type = "ext4";
    else if (sb.compatible_features & COMPAT_JOURNAL)
        state.type = "ext3";
    else
        state.type = "ext2";
    return 0;
}

int probe_btrfs(volume_probe_state& state) {
    btrfs_superblock first;
    // Copies of the superblock lie at 64 KiB and 64 MiB. Both must carry the magic, so a volume
    // that ends before the second is not matched.
    if (!read_volume_record(state, 0x10000, first, 555) || !same(first.magic, "_BHRfS_M"))
        return -1;
    btrfs_superblock second;
    if (!read_volume_record(state, 0x4000000, second, 555) || !same(second.magic, "_BHRfS_M"))
        return -1;
    // Label and UUID come from the second copy; the first serves only as a check.
    set_volume_label(state, second.label, sizeof second.label);
    set_volume_uuid(state, second.uuid, VOLUME_UUID_STANDARD);
    state.type = "btrfs";
    return 0;
}

int probe_reiserfs(volume_probe_state& state) {
    // Both layouts are read from the same region, which the first read keeps.
    reiserfs_superblock sb;
    if (!read_volume_record(state, 0x10000, sb, 512))
        return -1;
    // Format 3.5: the type is all that can be told.
    if (same(sb.magic, "ReIsErFs")) {
        state.type = "reiserfs";
        return 0;
    }
    if (same(sb.magic, "ReIsEr2Fs") || same(sb.magic, "ReIsEr3Fs")) {
        set_volume_label(state, sb.label, sizeof sb.label);
        set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
        state.type = "reiserfs";
        return 0;
    }
    reiser4_superblock sb4;
    // Reiser4 is looked for at the same offset but with its own layout, and it is reported under
    // the same type name.
    if (read_volume_record(state, 0x10000, sb4, 512) && same(sb4.magic, "ReIsEr4")) {
        set_volume_label(state, sb4.label, sizeof sb4.label);
        set_volume_uuid(state, sb4.uuid, VOLUME_UUID_STANDARD);
        state.type = "reiserfs";
        return 0;
    }
    reiserfs_superblock old;
    // An older place for the superblock, 8 KiB in; only the 3.5 signature is accepted there.
    if (!read_volume_record(state, 8192, old, 512) || !same(old.magic, "ReIsErFs"))
        return -1;
    state.type = "reiserfs";
    return 0;
}

int probe_jfs(volume_probe_state& state) {
    jfs_superblock sb;
    // The superblock is 32 KiB into the volume.
    if (!read_volume_record(state, 32768, sb, 512) || !same(sb.magic, "JFS1"))
        return -1;
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    state.type = "jfs";
    return 0;
}

int probe_f2fs(volume_probe_state& state) {
    f2fs_superblock sb;
    if (!read_volume_record(state, 1024, sb, 1148) || sb.magic != 0xF2F52010)
        return -1;
    // Version 1.0 gets the type alone; label and UUID are read for other versions.
    if (!(sb.major_version == 1 && sb.minor_version == 0)) {
        // 64 bytes of little-endian UTF-16 are at most 32 units.
        set_volume_label_utf16(state, sb.label, false, sizeof sb.label);
        set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    }
    state.type = "f2fs";
    return 0;
}

int probe_nilfs2(volume_probe_state& state) {
    nilfs2_superblock sb;
    if (!read_volume_record(state, 1024, sb, 248) || sb.magic != 0x3434)
        return -1;
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    // Other revisions still return 0 and end the probing, but with only a label and UUID to show
    // for it.
    if (sb.revision == 2)
        state.type = "nilfs2";
    return 0;
}

int probe_cramfs(volume_probe_state& state) {
    cramfs_superblock sb;
    if (!read_volume_record(state, 0, sb) || sb.magic != 0x28CD3D45)
        return -1;
    // This superblock struct has no UUID field, so state.uuid is left alone.
    set_volume_label(state, sb.label, sizeof sb.label);
    state.type = "cramfs";
    return 0;
}

int probe_romfs(volume_probe_state& state) {
    romfs_superblock sb;
    if (!read_volume_record(state, 0, sb, 512) || !same(sb.magic, "-rom1fs-"))
        return -1;
    // The name may fill the field with no terminator, so the count is bounded by the field's size.
    // An empty name sets no label.
    const std::size_t length = strnlen(reinterpret_cast<const char*>(sb.label), sizeof sb.label);
    if (length > 0)
        set_volume_label(state, sb.label, length);
    state.type = "romfs";
    return 0;
}

int probe_sysv(volume_probe_state& state) {
    // The superblock's place depends on the block size, which is not known yet, so three sizes are
    // tried. A read that fails ends the probe, Xenix included.
    for (std::uint64_t block : {512u, 1024u, 2048u}) {
        sysv_superblock sb;
        if (!read_volume_record(state, block, sb, 512))
            return -1;
        // The second value is the first with its bytes reversed, so volumes of either byte order
        // match.
        if (sb.magic == 0xFD187E20 || sb.magic == 0x207E18FD) {
            set_volume_label(state, sb.label, sizeof sb.label);
            state.type = "sysv";
            return 0;
        }
    }
    // Xenix is tried only after the System V magic has failed at all three places. Its two magic
    // values are byte-reversed forms of each other as well.
    for (std::uint64_t block : {512u, 1024u, 2048u}) {
        xenix_superblock sb;
        if (!read_volume_record(state, block + 24, sb, 1024))
            return -1;
        if (sb.magic == 0x002B5544 || sb.magic == 0x44552B00) {
            set_volume_label(state, sb.label, sizeof sb.label);
            state.type = "xenix";
            return 0;
        }
    }
    return -1;
}

int probe_minix(volume_probe_state& state) {
    minix_superblock sb;
    if (!read_volume_record(state, 1024, sb, 512))
        return -1;
    const std::uint16_t magic = sb.magic;
    // Four values are accepted at the older place, and version 3 is checked at its own. Any one
    // match is enough.
    if (magic != 0x137F && magic != 0x138F && magic != 0x2468 && magic != 0x2478 &&
        sb.version3_magic != 0x4D5A)
        return -1;
    state.type = "minix";
    return 0;
}

int probe_ocfs2(volume_probe_state& state) {
    ocfs2_superblock sb;
    // The superblock is read 8 KiB into the volume.
    if (!read_volume_record(state, 8192, sb, 512) || !same(sb.magic, "OCFSV2"))
        return -1;
    set_volume_label(state, sb.label, sizeof sb.label);
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    state.type = "ocfs2";
    return 0;
}

int probe_ubifs(volume_probe_state& state) {
    ubifs_superblock sb;
    // The record begins at byte 0 and supplies a UUID but no label.
    if (!read_volume_record(state, 0, sb, 128) || sb.magic != 0x06101831)
        return -1;
    set_volume_uuid(state, sb.uuid, VOLUME_UUID_STANDARD);
    state.type = "ubifs";
    return 0;
}
