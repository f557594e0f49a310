// The probes that walk on-disk structures to find the label: UDF and ISO 9660
// descriptor sequences, the HFS+ catalog and the NTFS volume record. Every
// size, count and offset taken from the medium is checked against the region
// it indexes before it is used.

#include <cstring>
#include <initializer_list>

#include "hardware/volume_id/volume_id.h"
#include "lib/byte_order.h"
#include "lib/crypto/digest.h"

namespace {

bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

constexpr std::uint64_t DISC_AREA = 32768;

// ---- HFS --------------------------------------------------------------------

void make_hfs_uuid(volume_probe_state& state, const std::uint8_t* id) {
    static constexpr std::uint8_t NAMESPACE[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                                   0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    bool all_zero = true;
    for (int i = 0; i < 8; ++i)
        all_zero = all_zero && id[i] == 0;
    if (all_zero)
        return;
    digest64_state md5;
    md5_start(md5);
    digest64_update(md5, std::span(NAMESPACE));
    digest64_update(md5, std::span(id, 8));
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_finish(md5, digest);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x30);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    set_volume_uuid(state, digest, VOLUME_UUID_STANDARD);
}

// The label from the first leaf of an HFS+ catalog; the volume header was
// copied out by the caller.
void find_hfsplus_label(volume_probe_state& state, const std::uint8_t* header,
                        std::uint64_t embedded) {
    const std::uint64_t block_size = load_be32(header + 40);
    if (block_size < 512 || block_size > VOLUME_REGION_LIMIT)
        return;
    const std::uint8_t* extents = header + 288;
    const std::uint8_t* node =
        read_volume_region(state, embedded + load_be32(extents) * block_size, 8192);
    if (!node || load_be32(node + 20) == 0)
        return;
    const std::uint64_t node_size = load_be16(node + 32);
    const std::uint64_t first_leaf = load_be32(node + 24);
    if (node_size < 32)
        return;
    std::uint64_t index = first_leaf * node_size / block_size;
    std::uint64_t block = 0;
    bool mapped = false;
    for (int i = 0; i < 8 && !mapped; ++i) {
        const std::uint64_t start = load_be32(extents + 8 * i);
        const std::uint64_t count = load_be32(extents + 8 * i + 4);
        if (count == 0)
            return;
        if (index < count) {
            block = start + index;
            mapped = true;
        } else {
            index -= count;
        }
    }
    if (!mapped)
        return;
    const std::uint8_t* leaf = read_volume_region(state, embedded + block * block_size, node_size);
    if (!leaf || load_be16(leaf + 10) == 0 || leaf[8] != 0xFF || load_be32(leaf + 16) != 1)
        return;
    const std::uint64_t name_bytes = std::uint64_t{load_be16(leaf + 20)} * 2;
    if (name_bytes > node_size - 22)
        return;
    set_volume_label_utf16(state, leaf + 22, true, name_bytes);
}

// ---- NTFS -------------------------------------------------------------------

constexpr std::uint32_t NTFS_VOLUME_NAME = 0x60;
constexpr std::uint32_t NTFS_END_OF_ATTRIBUTES = 0xFFFFFFFF;

void find_ntfs_label(volume_probe_state& state, const std::uint8_t* boot) {
    const std::uint64_t cluster = std::uint64_t{load_le16(boot + 11)} * boot[13];
    const auto size_code = static_cast<std::int8_t>(boot[64]);
    std::uint64_t record_size;
    if (size_code < 0) {
        if (-size_code > 16)
            return;
        record_size = std::uint64_t{1} << -size_code;
    } else {
        record_size = static_cast<std::uint64_t>(size_code) * cluster;
    }
    if (cluster == 0 || record_size < 48 || record_size > VOLUME_REGION_LIMIT)
        return;
    const std::uint64_t mft_cluster = load_le64(boot + 48);
    if (mft_cluster > (UINT64_MAX - 3 * record_size) / cluster)
        return;
    const std::uint8_t* record =
        read_volume_region(state, cluster * mft_cluster + 3 * record_size, record_size);
    if (!record || !same(record, "FILE"))
        return;
    std::uint64_t offset = load_le16(record + 20);
    while (offset + 24 <= record_size) {
        const std::uint8_t* attribute = record + offset;
        const std::uint32_t type = load_le32(attribute);
        const std::uint32_t length = load_le32(attribute + 4);
        if (type == NTFS_END_OF_ATTRIBUTES || length == 0)
            break;
        if (type == NTFS_VOLUME_NAME) {
            const std::uint64_t value = load_le16(attribute + 20);
            std::uint64_t value_length = load_le32(attribute + 16);
            if (value_length > 64)
                value_length = 64;
            if (offset + value <= record_size && value_length <= record_size - offset - value)
                set_volume_label_utf16(state, attribute + value, false, value_length);
        }
        offset += length;
        if (offset >= record_size)
            break;
    }
}

} // namespace

int probe_udf(volume_probe_state& state) {
    const std::uint8_t* first = read_volume_region(state, DISC_AREA, 512);
    if (!first)
        return -1;
    bool known = false;
    for (const char* id : {"NSR02", "NSR03", "BEA01", "BOOT2", "CD001", "CDW02", "TEA03"})
        known = known || same(first + 1, id);
    if (!known)
        return -1;
    std::uint64_t block_size = 0;
    for (std::uint64_t size = 2048; size <= 30720 && !block_size; size += 2048) {
        const std::uint8_t* next = read_volume_region(state, DISC_AREA + size, 2048);
        if (next && next[1] != 0)
            block_size = size;
    }
    if (!block_size)
        return -1;
    bool nsr = false;
    for (std::uint64_t k = 0; k < 64 && !nsr; ++k) {
        const std::uint8_t* block = read_volume_region(state, DISC_AREA + k * block_size, 2048);
        if (!block || block[1] == 0)
            return -1;
        nsr = same(block + 1, "NSR02") || same(block + 1, "NSR03");
    }
    if (!nsr)
        return -1;
    state.type = "udf";
    const std::uint8_t* anchor = read_volume_region(state, 256 * block_size, 512);
    if (!anchor || load_le16(anchor) != 2)
        return 0;
    const std::uint64_t start = load_le32(anchor + 20);
    const std::uint64_t count = load_le32(anchor + 16) / block_size;
    for (std::uint64_t b = start; b < start + count; ++b) {
        const std::uint8_t* descriptor = read_volume_region(state, b * block_size, 512);
        if (!descriptor) {
            state.type = nullptr;
            return -1;
        }
        const std::uint16_t tag = load_le16(descriptor);
        if (tag == 0 || load_le32(descriptor + 12) != b)
            break;
        if (tag == 1) {
            if (descriptor[24] == 8)
                set_volume_label(state, descriptor + 25, 31);
            else if (descriptor[24] == 16)
                set_volume_label_utf16(state, descriptor + 25, true, 31);
            break;
        }
    }
    return 0;
}

int probe_iso9660(volume_probe_state& state) {
    const std::uint8_t* primary = read_volume_region(state, DISC_AREA, 512);
    if (!primary)
        return -1;
    if (same(primary + 1, "CD001")) {
        set_volume_label(state, primary + 40, 32);
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* descriptor =
                read_volume_region(state, DISC_AREA + 2048 * (i + 1), 512);
            if (!descriptor || descriptor[0] == 0xFF)
                break;
            if (descriptor[0] == 2 &&
                (same(descriptor + 88, "%/@") || same(descriptor + 88, "%/C") ||
                 same(descriptor + 88, "%/E"))) {
                char joliet[64];
                utf16_to_utf8(joliet, sizeof joliet, descriptor + 40, true, 32);
                if (std::strncmp(joliet, state.label, 16) != 0)
                    set_volume_label(state, reinterpret_cast<const std::uint8_t*>(joliet),
                                     strnlen(joliet, 32));
                break;
            }
        }
    } else if (!same(primary + 9, "CDROM")) {
        return -1;
    }
    state.type = "iso9660";
    return 0;
}

int probe_hfs(volume_probe_state& state) {
    const std::uint8_t* block = read_volume_region(state, 1024, 512);
    if (!block)
        return -1;
    std::uint8_t header[512];
    std::uint64_t embedded = 0;
    if (same(block, "BD")) {
        if (!same(block + 124, "H+")) {
            const std::size_t length = block[36] < 27 ? block[36] : 27;
            set_volume_label(state, block + 37, length);
            make_hfs_uuid(state, block + 116);
            state.type = "hfs";
            return 0;
        }
        embedded = std::uint64_t{load_be16(block + 28)} * 512 +
                   std::uint64_t{load_be32(block + 20)} * load_be16(block + 126);
        const std::uint8_t* volume = read_volume_region(state, embedded + 1024, 512);
        if (!volume)
            return -1;
        block = volume;
    }
    std::memcpy(header, block, sizeof header);
    if (!same(header, "H+") && !same(header, "HX"))
        return -1;
    make_hfs_uuid(state, header + 104);
    state.type = "hfsplus";
    find_hfsplus_label(state, header, embedded);
    return 0;
}

int probe_ntfs(volume_probe_state& state) {
    const std::uint8_t* sector0 = read_volume_region(state, 0, 512);
    if (!sector0 || !same(sector0 + 3, "NTFS"))
        return -1;
    std::uint8_t boot[512];
    std::memcpy(boot, sector0, sizeof boot);
    set_volume_uuid(state, boot + 72, VOLUME_UUID_SERIAL64);
    state.type = "ntfs";
    find_ntfs_label(state, boot);
    return 0;
}
