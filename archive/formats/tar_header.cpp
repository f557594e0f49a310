// The tar header reader.

#include "archive/formats/tar_header.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/decompressor.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/wire/tar_block.h"

namespace {

// Reads tar archives one header at a time and passes each member through the reader's filter and
// actions. read_member_block checks the blocks and absorbs the extension headers, whose names stay
// pending in the reader and whose size goes into pax_values, until a member's own header turns up.
// fill_entry then merges both into the entry, and process_member runs the callbacks. The reader's
// offset must match the bytes consumed, since the 512-byte alignment, the test for an empty source
// and the restart of a compressed archive rest on it.
constexpr unsigned char BASE256_MARK = 0x80;
constexpr unsigned char BASE256_SIGN = 0x40;
constexpr unsigned char BASE256_VALUE_BITS = 0x3F;
constexpr int BYTE_BITS = 8;
constexpr std::uint32_t MODE_PERMISSIONS = 07777;
// The largest extended header, long name or long link text read into memory.
constexpr std::int64_t MAX_EXTENDED_SIZE = 0xFFFFF;
// Stops after the letters of "ustar", because the bytes behind them differ between the POSIX and
// GNU forms.
constexpr std::size_t MAGIC_COMPARED = 5;

// END_BLOCK is a first zero block, after which the archive may still go on; END is final.
enum class header_read { MEMBER, END_BLOCK, END };

// A text field that uses its full width has no NUL, so the scan is bounded by the width.
std::string_view field_text(const char* field, std::size_t width) {
    return {field, strnlen(field, width)};
}

std::optional<std::string> field_string(const char* field, std::size_t width) {
    const std::string_view text = field_text(field, width);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

[[noreturn]] void corrupted_number() {
    fatal_error_text("corrupted octal value in tar header");
}

// Base-256: the first byte's low seven bits as a signed number, then the
// other bytes big-endian.
std::int64_t base256_number(const unsigned char* field, std::size_t width) {
    std::int64_t value = field[0] & BASE256_VALUE_BITS;
    // Bit 6 has the weight -64, as in two's complement: a first byte of 0xFF gives 63 - 64 = -1,
    // and a following 0xFF gives -1 * 256 + 255 = -1.
    if (field[0] & BASE256_SIGN)
        value -= BASE256_SIGN;
    for (std::size_t i = 1; i < width; ++i) {
        // Tested before the step, so the multiplication by 256 and the added byte stay within 64
        // bits.
        if (value > (INT64_MAX >> BYTE_BITS) || value < (INT64_MIN >> BYTE_BITS))
            corrupted_number();
        // A multiplication rather than a shift, as the value may be negative.
        value = value * (1 << BYTE_BITS) + field[i];
    }
    return value;
}

// An octal field (leading blanks allowed, ended by NUL, a blank or the end
// of the field), or a base-256 one.
std::int64_t tar_number(const char* field, std::size_t width) {
    std::size_t at = 0;
    while (at < width && (field[at] == ' ' || field[at] == '\t'))
        ++at;
    std::uint64_t value = 0;
    for (; at < width && field[at] >= '0' && field[at] <= '7'; ++at) {
        // True once one of the top four bits is set; a further digit would then push the value
        // past what a signed 64-bit number holds.
        if (value >> (64 - 3 - 1))
            corrupted_number();
        value = value << 3 | static_cast<unsigned>(field[at] - '0');
    }
    // "0000644" followed by NUL gives 420. A field of blanks alone also ends here and counts as 0.
    if (at == width || field[at] == '\0' || field[at] == ' ')
        return static_cast<std::int64_t>(value);
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    // A byte with the mark is neither a blank nor a digit, so the loops above stopped at position
    // 0 and the field is read afresh from its start.
    if (bytes[0] & BASE256_MARK)
        return base256_number(bytes, width);
    corrupted_number();
}

// Takes the array by reference, so the width comes from the field's own declaration.
template <std::size_t N>
std::int64_t number_of(const char (&field)[N]) {
    return tar_number(field, N);
}

bool is_zero_name(const tar_header_block& block) {
    return block.name[0] == '\0' && block.prefix[0] == '\0';
}

// Five NUL bytes are accepted in place of "ustar", which lets in old headers that have no magic;
// the checksum still has to match.
bool has_tar_magic(const tar_header_block& block) {
    static constexpr char NO_MAGIC[MAGIC_COMPARED] = {};
    return std::memcmp(block.magic, "ustar", MAGIC_COMPARED) == 0 ||
           std::memcmp(block.magic, NO_MAGIC, MAGIC_COMPARED) == 0;
}

// A block that is no tar header: at the very start of a file it may be a
// compressed archive, read through a decoder from its first byte on.
bool restart_compressed(archive_reader& reader, std::int64_t block_start) {
    if (block_start != 0)
        return false;
    // The buffered bytes belong to the position before the seek and would otherwise be read in
    // front of the decoded data.
    archive_drop_buffer(reader);
    // A source that cannot seek, such as a pipe, fails here, and the caller then reports the
    // invalid magic.
    if (lseek(reader.src_fd, 0, SEEK_SET) != 0)
        return false;
    if (start_decompressor_by_magic(reader.src_fd, false) != 0)
        return false;
    // The decoded stream counts from zero, which keeps the block alignment right.
    reader.offset = 0;
    return true;
}

// The size must not be negative, which extension_size sees to. Only the text itself is read; the
// padding behind it is passed over when the next block is aligned.
std::string read_long_text(archive_reader& reader, std::int64_t size) {
    if (size > MAX_EXTENDED_SIZE)
        fatal_error_text("long name in tar header too long");
    std::string text(static_cast<std::size_t>(size), '\0');
    archive_read_exact(reader, text.data(), text.size());
    reader.offset += size;
    text.resize(strnlen(text.data(), text.size()));
    return text;
}

void skip_header_data(archive_reader& reader, char typeflag, std::int64_t size) {
    report_error("warning: skipping header '%c'", typeflag);
    // Skips whole blocks: a size of 513 takes up 1024 bytes.
    const std::int64_t rounded = (size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    archive_skip(reader, rounded);
    reader.offset += rounded;
}

// What the extended headers in front of a member say of it beyond its names.
struct pax_values {
    // The member's size when its header cannot hold it (8 GiB and more).
    std::optional<std::int64_t> size;
};

std::int64_t pax_size_value(std::string_view text) {
    std::int64_t value = 0;
    for (const char c : text) {
        // The limit is tested before the digit is added, so the value cannot overflow.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10)
            fatal_error_text("invalid size in tar header");
        value = value * 10 + (c - '0');
    }
    if (text.empty())
        fatal_error_text("invalid size in tar header");
    return value;
}

// One record "LEN KEY=VALUE\n" after another; a malformed one drops the rest.
void read_pax_records(archive_reader& reader, std::string_view data, bool global,
                      pax_values& values) {
    while (!data.empty()) {
        std::size_t length = 0, at = 0;
        // Stops once the length exceeds the data, which also keeps a long run of digits from
        // overflowing it.
        while (at < data.size() && data[at] >= '0' && data[at] <= '9' && length <= data.size()) {
            length = length * 10 + static_cast<std::size_t>(data[at] - '0');
            ++at;
        }
        // The length counts the whole record, so besides its digits it must leave room for the
        // blank and the newline.
        if (at == 0 || length == 0 || length > data.size() || at + 2 > length || data[at] != ' ') {
            report_error_text("malformed extended header, skipped");
            return;
        }
        // For "13 path=abcd\n" the digits end at 2, and the record is the 9 characters from
        // position 3, without the newline.
        std::string_view record = data.substr(at + 1, length - at - 2);
        data.remove_prefix(length);
        // Global records are checked for their form, but their values are not applied.
        if (global)
            continue;
        // Of several records with the same key the last one counts.
        if (record.starts_with("path="))
            reader.pending_long_name = std::string(record.substr(5));
        else if (record.starts_with("linkpath="))
            reader.pending_long_link = std::string(record.substr(9));
        else if (record.starts_with("size="))
            values.size = pax_size_value(record.substr(5));
    }
}

void read_pax_header(archive_reader& reader, char typeflag, std::int64_t size, pax_values& values) {
    // Too large an extended header is passed over with a warning, whereas an oversized long name
    // is fatal.
    if (size > MAX_EXTENDED_SIZE) {
        skip_header_data(reader, typeflag, size);
        return;
    }
    const std::size_t rounded =
        (static_cast<std::size_t>(size) + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    // The padded blocks are read whole and then cut back to the stated size, so the padding is not
    // parsed as records.
    std::string data(rounded, '\0');
    archive_read_exact(reader, data.data(), rounded);
    reader.offset += static_cast<std::int64_t>(rounded);
    data.resize(static_cast<std::size_t>(size));
    read_pax_records(reader, data, typeflag == TAR_PAX_GLOBAL, values);
}

void clear_entry(archive_entry_info& entry) {
    entry = archive_entry_info{};
}

std::int64_t extension_size(const tar_header_block& block) {
    const std::int64_t size = number_of(block.size);
    // A base-256 field can be negative, and the callers turn the size into an unsigned length.
    if (size < 0)
        fatal_error_text("invalid size in tar header");
    return size;
}

// The long-name, extended and volume headers: false for a member's own.
bool read_extension_header(archive_reader& reader, const tar_header_block& block,
                           pax_values& values) {
    switch (block.typeflag) {
    case TAR_GNU_LONG_NAME:
        reader.pending_long_name = read_long_text(reader, extension_size(block));
        return true;
    case TAR_GNU_LONG_LINK:
        reader.pending_long_link = read_long_text(reader, extension_size(block));
        return true;
    case TAR_PAX_EXTENDED:
    case TAR_PAX_GLOBAL:
        read_pax_header(reader, block.typeflag, extension_size(block), values);
        return true;
    case TAR_GNU_VOLUME:
        skip_header_data(reader, block.typeflag, extension_size(block));
        return true;
    default: return false;
    }
}

// Reads blocks until a member header; the extended headers in front of it
// leave their names pending and their other values in values.
header_read read_member_block(archive_reader& reader, tar_header_block& block, pax_values& values) {
    for (;;) {
        // The previous member's data may have ended inside a block; this passes over the rest of
        // it.
        align_archive_offset(reader, TAR_BLOCK_SIZE);
        // Taken before the read, because restart_compressed acts on the very first block alone.
        const std::int64_t block_start = reader.offset;
        const std::size_t count = archive_read(reader, &block, sizeof block);
        if (count == 0) {
            // Nothing was ever read, so the source is empty; it is reported but still ends
            // normally.
            if (reader.offset == 0)
                report_error_text("short read");
            return header_read::END;
        }
        if (count == sizeof block)
            reader.offset += static_cast<std::int64_t>(count);
        // With a long name pending, an empty name field belongs to a real header and not to an end
        // block.
        if (count == sizeof block && is_zero_name(block) && !reader.pending_long_name) {
            if (!reader.end_block_seen) {
                reader.end_block_seen = true;
                return header_read::END_BLOCK;
            }
            // Read to the end, so that a decoder feeding the source finishes.
            while (archive_read(reader, &block, sizeof block) == sizeof block) {
            }
            return header_read::END;
        }
        // Any other block cancels a zero block seen earlier, so the two that end the archive must
        // be adjacent.
        reader.end_block_seen = false;
        if (count != sizeof block || !has_tar_magic(block)) {
            if (!restart_compressed(reader, block_start))
                fatal_error_text("invalid tar magic");
            // The source now delivers decoded data, so the loop starts over with its first block.
            continue;
        }
        const tar_checksums sums = tar_header_checksums(block);
        const std::int64_t stored = number_of(block.checksum);
        // Either sum will do, as some old writers added up the bytes as signed characters.
        if (stored != sums.unsigned_sum && stored != sums.signed_sum)
            fatal_error_text("invalid tar header checksum");
        if (!read_extension_header(reader, block, values))
            return header_read::MEMBER;
    }
}

std::uint32_t type_bits(char typeflag, const std::string& name) {
    switch (typeflag) {
    case '\0':
    case TAR_REGULAR:
    // Old archives mark a directory by the trailing slash alone: "doc/" with a regular flag
    // becomes a directory.
    case TAR_CONTIGUOUS: return name.ends_with('/') ? S_IFDIR : S_IFREG;
    case TAR_HARD_LINK: return S_IFREG;
    case TAR_SYMLINK: return S_IFLNK;
    case TAR_CHARACTER_DEVICE: return S_IFCHR;
    case TAR_BLOCK_DEVICE: return S_IFBLK;
    case TAR_DIRECTORY: return S_IFDIR;
    case TAR_FIFO: return S_IFIFO;
    default:
        fatal_error("unknown typeflag: 0x%x",
                    static_cast<unsigned>(static_cast<unsigned char>(typeflag)));
    }
}

void fill_entry(archive_reader& reader, const tar_header_block& block, const pax_values& values) {
    archive_entry_info& entry = reader.entry;
    clear_entry(entry);
    const char typeflag = block.typeflag;
    // An empty major field leaves the entry's device at its default.
    if (block.devmajor[0] != '\0') {
        const auto major = static_cast<unsigned>(number_of(block.devmajor));
        const auto minor = static_cast<unsigned>(number_of(block.devminor));
        entry.device = make_device_number(major, minor);
    }
    entry.link_target = field_string(block.linkname, sizeof block.linkname);
    entry.user_name = field_string(block.uname, sizeof block.uname);
    entry.group_name = field_string(block.gname, sizeof block.gname);
    entry.mtime = number_of(block.mtime);
    // The size from an extended header wins over the one in the block.
    entry.size = values.size ? *values.size : number_of(block.size);
    if (entry.size < 0)
        fatal_error_text("invalid size in tar header");
    entry.gid = static_cast<std::uint32_t>(number_of(block.gid));
    entry.uid = static_cast<std::uint32_t>(number_of(block.uid));
    // File type bits stored in the mode are dropped; type_bits supplies them from the typeflag.
    entry.mode = static_cast<std::uint32_t>(number_of(block.mode)) & MODE_PERMISSIONS;

    std::string name(field_text(block.name, sizeof block.name));
    // Prefix "usr/share" and name "doc" make "usr/share/doc". A pending long name replaces the
    // whole of it.
    if (block.prefix[0] != '\0')
        name = std::string(field_text(block.prefix, sizeof block.prefix)) + "/" + name;
    if (reader.pending_long_name)
        name = std::move(*reader.pending_long_name);
    if (reader.pending_long_link)
        entry.link_target = std::move(*reader.pending_long_link);
    // Moving out of an optional leaves it engaged, so without the reset the next member would take
    // over an emptied name.
    reader.pending_long_name.reset();
    reader.pending_long_link.reset();

    // Needs the final name, since the trailing slash that marks a directory may stand in a long
    // name.
    entry.mode |= type_bits(typeflag, name);
    // For the types without data the next header is expected right behind this one, whatever the
    // size field says.
    if (typeflag != '\0' && typeflag != TAR_REGULAR && typeflag != TAR_CONTIGUOUS)
        entry.size = 0;
    if (S_ISDIR(entry.mode))
        entry.size = 0;
    if (typeflag == TAR_SYMLINK && (!entry.link_target || entry.link_target->empty()))
        fatal_error_text("symbolic link without target in tar header");
    // The target names another member, so it loses the same prefix that member's name loses.
    if (is_hard_link(entry))
        entry.link_target = std::string(strip_unsafe_prefix(*entry.link_target));
    entry.name = std::string(strip_unsafe_prefix(name));
}

void process_member(archive_reader& reader) {
    archive_entry_info& entry = reader.entry;
    if (reader.filter(reader)) {
        skip_member_data(reader);
        return;
    }
    reader.header_action(entry);
    if (S_ISDIR(entry.mode) && entry.name) {
        // Done after header_action, which thus sees "doc/" while data_action gets "doc". A lone
        // "/" is kept.
        while (entry.name->size() > 1 && entry.name->ends_with('/'))
            entry.name->pop_back();
    }
    reader.data_action(reader);
}

} // namespace

int read_tar_header(archive_reader& reader) {
    tar_header_block block;
    pax_values values;
    switch (read_member_block(reader, block, values)) {
    case header_read::END: return 1;
    // Returning 0 brings another call, which looks for the second zero block.
    case header_read::END_BLOCK: return 0;
    case header_read::MEMBER: break;
    }
    fill_entry(reader, block, values);
    process_member(reader);
    // Counts the data whether it was used or skipped. After a 512-byte header and 700 bytes of
    // data the offset is 1212, which the next call aligns to 1536.
    reader.offset += reader.entry.size;
    clear_entry(reader.entry);
    return 0;
}
