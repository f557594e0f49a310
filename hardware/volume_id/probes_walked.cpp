// The probes that walk on-disk structures to find the label: UDF and ISO 9660
// descriptor sequences, the HFS+ catalog and the NTFS volume record. Every
// size, count and offset taken from the medium is checked against the region
// it indexes before it is used.

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "hardware/volume_id/volume_id.h"
#include "lib/crypto/digest.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"

namespace {

bool same(const std::uint8_t* bytes, const char* text) {
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

constexpr std::uint64_t DISC_AREA = 32768;

// The head of a volume descriptor of the disc area, and of the older High
// Sierra form.
struct volume_descriptor {
    std::uint8_t type;
    std::uint8_t id[5];
    std::uint8_t version;
    std::uint8_t unused;
    std::uint8_t system[32];
    std::uint8_t volume[32];
    std::uint8_t unused_2[16];
    std::uint8_t escapes[32];
};
static_assert(sizeof(volume_descriptor) == 120);

struct high_sierra_descriptor {
    std::uint8_t location[8];
    std::uint8_t type;
    std::uint8_t id[5];
};
static_assert(sizeof(high_sierra_descriptor) == 14);

constexpr std::uint8_t ISO_SUPPLEMENTARY = 2;
constexpr std::uint8_t ISO_TERMINATOR = 0xFF;

struct udf_anchor {
    le16 tag;
    std::uint8_t unused[14];
    le32 main_sequence_length;
    le32 main_sequence_location;
};
static_assert(sizeof(udf_anchor) == 24);

struct udf_descriptor {
    le16 tag;
    std::uint8_t unused[10];
    le32 location;
    std::uint8_t unused_2[8];
    std::uint8_t compression; // 8 or 16 bits a character
    std::uint8_t identifier[31];
};
static_assert(sizeof(udf_descriptor) == 56);

constexpr std::uint16_t UDF_ANCHOR_TAG = 2;
constexpr std::uint16_t UDF_PRIMARY_TAG = 1;

struct hfs_master_directory_block {
    std::uint8_t signature[2];
    std::uint8_t unused[18];
    be32 allocation_block_size;
    std::uint8_t unused_2[4];
    be16 allocation_start;
    std::uint8_t unused_3[6];
    std::uint8_t label_length;
    std::uint8_t label[27];
    std::uint8_t unused_4[52];
    std::uint8_t volume_id[8];
    std::uint8_t embedded_signature[2];
    be16 embedded_start;
};
static_assert(sizeof(hfs_master_directory_block) == 128);

struct hfsplus_extent {
    be32 start;
    be32 count;
};

struct hfsplus_volume_header {
    std::uint8_t signature[2];
    std::uint8_t unused[38];
    be32 block_size;
    std::uint8_t unused_2[60];
    std::uint8_t volume_id[8];
    std::uint8_t unused_3[176];
    hfsplus_extent catalog_extents[8];
};
static_assert(sizeof(hfsplus_volume_header) == 352);

// A catalog node's descriptor with the header record of the first node.
struct hfsplus_header_node {
    std::uint8_t descriptor[14];
    be16 depth;
    be32 root;
    be32 leaf_records;
    be32 first_leaf;
    be32 last_leaf;
    be16 node_size;
};
static_assert(sizeof(hfsplus_header_node) == 34);

// A leaf node's descriptor with the key of its first record.
struct hfsplus_leaf_node {
    be32 next;
    be32 previous;
    std::uint8_t kind;
    std::uint8_t height;
    be16 records;
    be16 reserved;
    be16 key_length;
    be32 parent_id;
    be16 name_length; // UTF-16 units, which follow
};
static_assert(sizeof(hfsplus_leaf_node) == 22);

constexpr std::uint8_t HFS_LEAF_NODE = 0xFF;
constexpr std::uint32_t HFS_ROOT_PARENT = 1;

struct ntfs_boot_sector {
    std::uint8_t jump[3];
    std::uint8_t system[8];
    le16 sector_size;
    std::uint8_t sectors_per_cluster;
    std::uint8_t unused[34];
    le64 mft_cluster;
    le64 mft_mirror_cluster;
    std::uint8_t record_size_code; // clusters, or when negative a power of two
    std::uint8_t unused_2[7];
    std::uint8_t serial[8];
};
static_assert(sizeof(ntfs_boot_sector) == 80);

struct ntfs_file_record {
    std::uint8_t magic[4];
    std::uint8_t unused[16];
    le16 attributes_offset;
};
static_assert(sizeof(ntfs_file_record) == 22);

struct ntfs_attribute {
    le32 type;
    le32 length;
    std::uint8_t non_resident;
    std::uint8_t name_length;
    le16 name_offset;
    le16 flags;
    le16 instance;
    le32 value_length;
    le16 value_offset;
    std::uint8_t indexed;
    std::uint8_t padding;
};
static_assert(sizeof(ntfs_attribute) == 24);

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
void find_hfsplus_label(volume_probe_state& state, const hfsplus_volume_header& header,
                        std::uint64_t embedded) {
    const std::uint64_t block_size = header.block_size;
    if (block_size < 512 || block_size > VOLUME_REGION_LIMIT)
        return;
    const hfsplus_extent* extents = header.catalog_extents;
    hfsplus_header_node node;
    if (!read_volume_record(state, embedded + extents[0].start * block_size, node, 8192) ||
        node.leaf_records == 0)
        return;
    const std::uint64_t node_size = node.node_size;
    const std::uint64_t first_leaf = node.first_leaf;
    if (node_size < 32)
        return;
    std::uint64_t index = first_leaf * node_size / block_size;
    std::uint64_t block = 0;
    bool mapped = false;
    for (int i = 0; i < 8 && !mapped; ++i) {
        const std::uint64_t start = extents[i].start;
        const std::uint64_t count = extents[i].count;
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
    byte_reader leaf = read_volume_bytes(state, embedded + block * block_size, node_size);
    const auto head = leaf.record<hfsplus_leaf_node>();
    if (!head || head->records == 0 || head->kind != HFS_LEAF_NODE ||
        head->parent_id != HFS_ROOT_PARENT)
        return;
    const auto name = leaf.bytes(std::size_t{head->name_length} * 2);
    if (!leaf.ok())
        return;
    set_volume_label_utf16(state, name.data(), true, name.size());
}

// ---- NTFS -------------------------------------------------------------------

constexpr std::uint32_t NTFS_VOLUME_NAME = 0x60;
constexpr std::uint32_t NTFS_END_OF_ATTRIBUTES = 0xFFFFFFFF;

void find_ntfs_label(volume_probe_state& state, const ntfs_boot_sector& boot) {
    const std::uint64_t cluster = std::uint64_t{boot.sector_size} * boot.sectors_per_cluster;
    const auto size_code = static_cast<std::int8_t>(boot.record_size_code);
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
    const std::uint64_t mft_cluster = boot.mft_cluster;
    if (mft_cluster > (UINT64_MAX - 3 * record_size) / cluster)
        return;
    const byte_reader record =
        read_volume_bytes(state, cluster * mft_cluster + 3 * record_size, record_size);
    const auto file = record.at(0).record<ntfs_file_record>();
    if (!file || !same(file->magic, "FILE"))
        return;
    std::uint64_t offset = file->attributes_offset;
    while (offset + sizeof(ntfs_attribute) <= record_size) {
        const auto attribute = record.at(offset).record<ntfs_attribute>();
        if (!attribute)
            break;
        const std::uint32_t type = attribute->type;
        const std::uint32_t length = attribute->length;
        if (type == NTFS_END_OF_ATTRIBUTES || length == 0)
            break;
        if (type == NTFS_VOLUME_NAME) {
            const std::uint64_t value_length = std::min<std::uint64_t>(attribute->value_length, 64);
            byte_reader value = record.at(offset + attribute->value_offset);
            const auto name = value.bytes(value_length);
            if (value.ok())
                set_volume_label_utf16(state, name.data(), false, name.size());
        }
        offset += length;
        if (offset >= record_size)
            break;
    }
}

} // namespace

int probe_udf(volume_probe_state& state) {
    volume_descriptor first;
    if (!read_volume_record(state, DISC_AREA, first, 512))
        return -1;
    bool known = false;
    for (const char* id : {"NSR02", "NSR03", "BEA01", "BOOT2", "CD001", "CDW02", "TEA03"})
        known = known || same(first.id, id);
    if (!known)
        return -1;
    std::uint64_t block_size = 0;
    for (std::uint64_t size = 2048; size <= 30720 && !block_size; size += 2048) {
        volume_descriptor next;
        if (read_volume_record(state, DISC_AREA + size, next, 2048) && next.id[0] != 0)
            block_size = size;
    }
    if (!block_size)
        return -1;
    bool nsr = false;
    for (std::uint64_t k = 0; k < 64 && !nsr; ++k) {
        volume_descriptor block;
        if (!read_volume_record(state, DISC_AREA + k * block_size, block, 2048) || block.id[0] == 0)
            return -1;
        nsr = same(block.id, "NSR02") || same(block.id, "NSR03");
    }
    if (!nsr)
        return -1;
    state.type = "udf";
    udf_anchor anchor;
    if (!read_volume_record(state, 256 * block_size, anchor, 512) || anchor.tag != UDF_ANCHOR_TAG)
        return 0;
    const std::uint64_t start = anchor.main_sequence_location;
    const std::uint64_t count = anchor.main_sequence_length / block_size;
    for (std::uint64_t b = start; b < start + count; ++b) {
        udf_descriptor descriptor;
        if (!read_volume_record(state, b * block_size, descriptor, 512)) {
            state.type = nullptr;
            return -1;
        }
        const std::uint16_t tag = descriptor.tag;
        if (tag == 0 || descriptor.location != b)
            break;
        if (tag == UDF_PRIMARY_TAG) {
            const auto* identifier = descriptor.identifier;
            if (descriptor.compression == 8)
                set_volume_label(state, identifier, sizeof descriptor.identifier);
            else if (descriptor.compression == 16)
                set_volume_label_utf16(state, identifier, true, sizeof descriptor.identifier);
            break;
        }
    }
    return 0;
}

int probe_iso9660(volume_probe_state& state) {
    // Both forms are read from the same region, which the first read keeps.
    volume_descriptor primary;
    high_sierra_descriptor high_sierra;
    if (!read_volume_record(state, DISC_AREA, primary, 512) ||
        !read_volume_record(state, DISC_AREA, high_sierra, 512))
        return -1;
    if (same(primary.id, "CD001")) {
        set_volume_label(state, primary.volume, sizeof primary.volume);
        for (int i = 0; i < 16; ++i) {
            volume_descriptor descriptor;
            if (!read_volume_record(state, DISC_AREA + 2048 * (i + 1), descriptor, 512) ||
                descriptor.type == ISO_TERMINATOR)
                break;
            const std::uint8_t* escapes = descriptor.escapes;
            if (descriptor.type == ISO_SUPPLEMENTARY &&
                (same(escapes, "%/@") || same(escapes, "%/C") || same(escapes, "%/E"))) {
                char joliet[64];
                utf16_to_utf8(joliet, sizeof joliet, descriptor.volume, true,
                              sizeof descriptor.volume);
                if (std::strncmp(joliet, state.label, 16) != 0)
                    set_volume_label(state, reinterpret_cast<const std::uint8_t*>(joliet),
                                     strnlen(joliet, 32));
                break;
            }
        }
    } else if (!same(high_sierra.id, "CDROM")) {
        return -1;
    }
    state.type = "iso9660";
    return 0;
}

int probe_hfs(volume_probe_state& state) {
    // The volume header is read from the region of the master directory block
    // (kept by the first read) unless that block embeds it elsewhere.
    hfs_master_directory_block classic;
    if (!read_volume_record(state, 1024, classic, 512))
        return -1;
    std::uint64_t embedded = 0;
    if (same(classic.signature, "BD")) {
        if (!same(classic.embedded_signature, "H+")) {
            const std::size_t length =
                std::min<std::size_t>(classic.label_length, sizeof classic.label);
            set_volume_label(state, classic.label, length);
            make_hfs_uuid(state, classic.volume_id);
            state.type = "hfs";
            return 0;
        }
        embedded = std::uint64_t{classic.allocation_start} * 512 +
                   std::uint64_t{classic.allocation_block_size} * classic.embedded_start;
    }
    hfsplus_volume_header header;
    if (!read_volume_record(state, embedded + 1024, header, 512))
        return -1;
    if (!same(header.signature, "H+") && !same(header.signature, "HX"))
        return -1;
    make_hfs_uuid(state, header.volume_id);
    state.type = "hfsplus";
    find_hfsplus_label(state, header, embedded);
    return 0;
}

int probe_ntfs(volume_probe_state& state) {
    ntfs_boot_sector boot;
    if (!read_volume_record(state, 0, boot, 512) || !same(boot.system, "NTFS"))
        return -1;
    set_volume_uuid(state, boot.serial, VOLUME_UUID_SERIAL64);
    state.type = "ntfs";
    find_ntfs_label(state, boot);
    return 0;
}
