// The probes whose superblock is one fixed region: a signature, and a label
// and UUID at fixed places.

#include <cstring>
#include <initializer_list>

#include "hardware/volume_id/volume_id.h"
#include "lib/wire/byte_order.h"

namespace {

bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

} // namespace

int probe_raid_member(volume_probe_state& state, std::uint64_t device_size) {
    if (device_size < 0x10000)
        return -1;
    const std::uint64_t offset = (device_size & ~std::uint64_t{0xFFFF}) - 0x10000;
    const std::uint8_t* sb = read_volume_region(state, offset, 2048);
    if (!sb || load_le32(sb) != 0xA92B4EFC)
        return -1;
    std::uint8_t uuid[16];
    std::memcpy(uuid, sb + 20, 4);
    std::memcpy(uuid + 4, sb + 52, 12);
    set_volume_uuid(state, uuid, VOLUME_UUID_STANDARD);
    state.type = "linux_raid_member";
    return 0;
}

int probe_luks(volume_probe_state& state) {
    static constexpr std::uint8_t MAGIC[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    const std::uint8_t* header = read_volume_region(state, 0, 592);
    if (!header || std::memcmp(header, MAGIC, sizeof MAGIC) != 0)
        return -1;
    set_volume_uuid(state, header + 168, VOLUME_UUID_TEXT);
    state.type = "crypto_LUKS";
    return 0;
}

int probe_littlefs(volume_probe_state& state) {
    const std::uint8_t* block = read_volume_region(state, 0, 32);
    if (!block || !same(block + 24, "littlefs"))
        return -1;
    state.type = "littlefs";
    return 0;
}

int probe_squashfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0, 512);
    if (!sb)
        return -1;
    for (const char* magic : {"hsqs", "sqsh", "qshs", "shsq"}) {
        if (same(sb, magic)) {
            state.type = "squashfs";
            return 0;
        }
    }
    return -1;
}

int probe_xfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0, 512);
    if (!sb || !same(sb, "XFSB"))
        return -1;
    set_volume_label(state, sb + 108, 12);
    set_volume_uuid(state, sb + 32, VOLUME_UUID_STANDARD);
    state.type = "xfs";
    return 0;
}

int probe_bcache(volume_probe_state& state) {
    static constexpr std::uint8_t MAGIC[16] = {0xC6, 0x85, 0x73, 0xF6, 0x4E, 0x1A, 0x45, 0xCA,
                                               0x82, 0x65, 0xF5, 0x7F, 0x48, 0xBA, 0x6D, 0x81};
    const std::uint8_t* sb = read_volume_region(state, 4096, 2256);
    if (!sb || std::memcmp(sb + 24, MAGIC, sizeof MAGIC) != 0)
        return -1;
    set_volume_label(state, sb + 72, 32);
    set_volume_uuid(state, sb + 40, VOLUME_UUID_STANDARD);
    state.type = "bcache";
    return 0;
}

int probe_swap(volume_probe_state& state) {
    for (std::uint64_t page : {4096u, 8192u, 16384u}) {
        const std::uint8_t* mark = read_volume_region(state, page - 10, 10);
        if (!mark)
            return -1;
        if (same(mark, "SWAP-SPACE")) {
            state.type = "swap";
            return 0;
        }
        if (same(mark, "SWAPSPACE2") || same(mark, "S1SUSPEND") || same(mark, "S2SUSPEND") ||
            same(mark, "ULSUSPEND")) {
            const std::uint8_t* header = read_volume_region(state, 0, 1068);
            if (!header)
                return -1;
            set_volume_label(state, header + 1052, 16);
            set_volume_uuid(state, header + 1036, VOLUME_UUID_STANDARD);
            state.type = "swap";
            return 0;
        }
    }
    return -1;
}

int probe_ext(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 1024, 512);
    if (!sb || load_le16(sb + 56) != 0xEF53)
        return -1;
    set_volume_label(state, sb + 120, 16);
    set_volume_uuid(state, sb + 104, VOLUME_UUID_STANDARD);
    const std::uint32_t compatible = load_le32(sb + 92);
    const std::uint32_t incompatible = load_le32(sb + 96);
    const std::uint32_t read_only = load_le32(sb + 100);
    if ((incompatible & 0xC0) || (read_only & 0x28))
        state.type = "ext4";
    else if (compatible & 0x04)
        state.type = "ext3";
    else
        state.type = "ext2";
    return 0;
}

int probe_btrfs(volume_probe_state& state) {
    const std::uint8_t* first = read_volume_region(state, 0x10000, 555);
    if (!first || !same(first + 64, "_BHRfS_M"))
        return -1;
    const std::uint8_t* second = read_volume_region(state, 0x4000000, 555);
    if (!second || !same(second + 64, "_BHRfS_M"))
        return -1;
    set_volume_label(state, second + 299, 64);
    set_volume_uuid(state, second + 32, VOLUME_UUID_STANDARD);
    state.type = "btrfs";
    return 0;
}

int probe_reiserfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0x10000, 512);
    if (!sb)
        return -1;
    if (same(sb + 52, "ReIsErFs")) {
        state.type = "reiserfs";
        return 0;
    }
    if (same(sb + 52, "ReIsEr2Fs") || same(sb + 52, "ReIsEr3Fs")) {
        set_volume_label(state, sb + 100, 16);
        set_volume_uuid(state, sb + 84, VOLUME_UUID_STANDARD);
        state.type = "reiserfs";
        return 0;
    }
    if (same(sb, "ReIsEr4")) {
        set_volume_label(state, sb + 36, 16);
        set_volume_uuid(state, sb + 20, VOLUME_UUID_STANDARD);
        state.type = "reiserfs";
        return 0;
    }
    const std::uint8_t* old = read_volume_region(state, 8192, 512);
    if (!old || !same(old + 52, "ReIsErFs"))
        return -1;
    state.type = "reiserfs";
    return 0;
}

int probe_jfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 32768, 512);
    if (!sb || !same(sb, "JFS1"))
        return -1;
    set_volume_label(state, sb + 152, 16);
    set_volume_uuid(state, sb + 136, VOLUME_UUID_STANDARD);
    state.type = "jfs";
    return 0;
}

int probe_f2fs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 1024, 1148);
    if (!sb || load_le32(sb) != 0xF2F52010)
        return -1;
    if (!(load_le16(sb + 4) == 1 && load_le16(sb + 6) == 0)) {
        set_volume_label_utf16(state, sb + 124, false, 64);
        set_volume_uuid(state, sb + 108, VOLUME_UUID_STANDARD);
    }
    state.type = "f2fs";
    return 0;
}

int probe_nilfs2(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 1024, 248);
    if (!sb || load_le16(sb + 6) != 0x3434)
        return -1;
    set_volume_label(state, sb + 168, 64);
    set_volume_uuid(state, sb + 152, VOLUME_UUID_STANDARD);
    if (load_le32(sb) == 2)
        state.type = "nilfs2";
    return 0;
}

int probe_cramfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0, 64);
    if (!sb || load_le32(sb) != 0x28CD3D45)
        return -1;
    set_volume_label(state, sb + 48, 16);
    state.type = "cramfs";
    return 0;
}

int probe_romfs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0, 512);
    if (!sb || !same(sb, "-rom1fs-"))
        return -1;
    const std::size_t length = strnlen(reinterpret_cast<const char*>(sb + 16), 64);
    if (length > 0)
        set_volume_label(state, sb + 16, length);
    state.type = "romfs";
    return 0;
}

int probe_sysv(volume_probe_state& state) {
    for (std::uint64_t block : {512u, 1024u, 2048u}) {
        const std::uint8_t* sb = read_volume_region(state, block, 512);
        if (!sb)
            return -1;
        const std::uint32_t magic = load_le32(sb + 504);
        if (magic == 0xFD187E20 || magic == 0x207E18FD) {
            set_volume_label(state, sb + 440, 6);
            state.type = "sysv";
            return 0;
        }
    }
    for (std::uint64_t block : {512u, 1024u, 2048u}) {
        const std::uint8_t* sb = read_volume_region(state, block + 24, 1024);
        if (!sb)
            return -1;
        // Device offset block + 1040 is 1016 bytes into the region.
        const std::uint32_t magic = load_le32(sb + 1016);
        if (magic == 0x002B5544 || magic == 0x44552B00) {
            set_volume_label(state, sb + 632, 6);
            state.type = "xenix";
            return 0;
        }
    }
    return -1;
}

int probe_minix(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 1024, 512);
    if (!sb)
        return -1;
    const std::uint16_t magic = load_le16(sb + 16);
    if (magic != 0x137F && magic != 0x138F && magic != 0x2468 && magic != 0x2478 &&
        load_le16(sb + 24) != 0x4D5A)
        return -1;
    state.type = "minix";
    return 0;
}

int probe_ocfs2(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 8192, 512);
    if (!sb || !same(sb, "OCFSV2"))
        return -1;
    set_volume_label(state, sb + 272, 64);
    set_volume_uuid(state, sb + 336, VOLUME_UUID_STANDARD);
    state.type = "ocfs2";
    return 0;
}

int probe_ubifs(volume_probe_state& state) {
    const std::uint8_t* sb = read_volume_region(state, 0, 128);
    if (!sb || load_le32(sb) != 0x06101831)
        return -1;
    set_volume_uuid(state, sb + 108, VOLUME_UUID_STANDARD);
    state.type = "ubifs";
    return 0;
}
