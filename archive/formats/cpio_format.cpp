// The cpio "newc" reader and writer.

#include "archive/formats/cpio_format.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"
#include "lib/text/encodings.h"

namespace {

// Reads newc and crc archives member by member through the reader's filter and actions, and writes
// newc archives from a list of names. While reading, the reader carries the state between calls:
// its offset drives the 4-byte alignment, and its hard-link tables hold names back until the end
// of the archive. While writing, regular files with several links are collected first and written
// after the other members, with the data behind the last name of a group. Byte counts must stay
// exact on both sides, since the padding is worked out from them.
constexpr std::size_t NEWC_HEADER_SIZE = 110;
constexpr std::size_t MAGIC_SIZE = 6;
constexpr std::size_t FIELD_DIGITS = 8;
// The 6 magic characters and 13 fields of 8 digits make up the 110 header bytes.
constexpr std::size_t FIELD_COUNT = 13;
constexpr unsigned CPIO_ALIGNMENT = 4;
constexpr std::uint32_t NAME_SIZE_MASK = 0x1FFF;
// The longest symbolic link target read from an archive.
constexpr std::uint32_t LINK_TARGET_MAX = 0x1FFF;
constexpr char TRAILER_NAME[] = "TRAILER!!!";
constexpr std::int64_t BLOCK_SIZE = 512;
// The largest size eight hex digits can state, one byte below 4 GiB.
constexpr std::uint64_t NEWC_SIZE_MAX = 0xFFFFFFFF;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

// The thirteen header fields in the order they are stored.
enum newc_field {
    // The enumerators index newc_header::fields, so their order is part of the format.
    INODE,
    MODE,
    UID,
    GID,
    NLINK,
    MTIME,
    FILESIZE,
    DEVMAJOR,
    DEVMINOR,
    RDEVMAJOR,
    RDEVMINOR,
    // Counts the closing NUL of the name as well.
    NAMESIZE,
    CHECK,
};

// Eight digits of 4 bits fill the 32-bit result exactly, so the shift loses nothing. "000081A4"
// gives 0x81A4, which is mode 0100644.
std::uint32_t hex_field(const char* text) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < FIELD_DIGITS; ++i) {
        const int digit = hex_digit_value(text[i]);
        if (digit < 0)
            fatal_error_text("damaged cpio file");
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

struct newc_header {
    std::uint32_t fields[FIELD_COUNT];
};

// Field i starts at byte 6 + 8 * i: FILESIZE, index 6, is at byte 54, and CHECK ends at byte 110.
newc_header read_newc_fields(const char* block) {
    if (std::memcmp(block, "07070", MAGIC_SIZE - 1) != 0 ||
        (block[MAGIC_SIZE - 1] != '1' && block[MAGIC_SIZE - 1] != '2'))
        fatal_error_text("unsupported cpio format, use newc or crc");
    newc_header header;
    for (std::size_t i = 0; i < FIELD_COUNT; ++i)
        header.fields[i] = hex_field(block + MAGIC_SIZE + i * FIELD_DIGITS);
    return header;
}

// The name follows the header directly and is padded together with it, so its length must be in
// the offset before aligning. With a 4-byte name the offset goes from 110 to 114, and 2 padding
// bytes are passed over.
std::string read_member_name(archive_reader& reader, std::uint32_t namesize) {
    const std::size_t length = namesize & NAME_SIZE_MASK;
    std::string name(length, '\0');
    archive_read_exact(reader, name.data(), length);
    reader.offset += static_cast<std::int64_t>(length);
    align_archive_offset(reader, CPIO_ALIGNMENT);
    // Cuts at the first NUL, which also drops the terminator that namesize counts.
    name.resize(strnlen(name.data(), name.size()));
    return name;
}

// Leading '/' go without a notice; the rest is sanitised like every name.
std::string sanitised_name(const std::string& name) {
    // A name made of slashes alone finds nothing and gives npos; the minimum turns that into an
    // empty substring instead of an out-of-range start.
    const std::size_t first = std::min(name.find_first_not_of('/'), name.size());
    return std::string(strip_unsafe_prefix(std::string_view(name).substr(first)));
}

// A true result from the filter means the member is not wanted; its data must still be consumed so
// that the next header is found.
void run_member(archive_reader& reader, bool header_first) {
    if (reader.filter(reader)) {
        skip_member_data(reader);
        return;
    }
    if (header_first)
        reader.header_action(reader.entry);
    reader.data_action(reader);
    if (!header_first)
        reader.header_action(reader.entry);
}

// The hard-linked names that came without data: each becomes a link to the
// name that brought the data, or an empty file when none did.
void finish_hard_links(archive_reader& reader) {
    auto& pending = reader.cpio_hardlinks_pending;
    // Goes from the newest held name to the oldest. If a, b and c all came without data, c becomes
    // the empty file, and b and a become links to it.
    for (auto record = pending.rbegin(); record != pending.rend(); ++record) {
        archive_entry_info& entry = reader.entry;
        entry = archive_entry_info{};
        entry.name = record->name;
        entry.mode = record->mode;
        entry.uid = record->uid;
        entry.gid = record->gid;
        entry.mtime = record->mtime;
        const file_identity identity{record->device, record->inode};
        const auto made = reader.cpio_hardlinks_made.find(identity);
        if (made != reader.cpio_hardlinks_made.end()) {
            if (made->second == record->name)
                continue; // the name that received the data
            entry.link_target = made->second;
        }
        // A rejected name is not entered as made, so the next accepted one of the group becomes
        // the file that the others link to.
        if (reader.filter(reader))
            continue;
        reader.data_action(reader);
        reader.header_action(entry);
        if (made == reader.cpio_hardlinks_made.end())
            reader.cpio_hardlinks_made.emplace(identity, record->name);
    }
    // Device and inode pairs mean something within one archive only; leftovers could tie a later
    // member to a file it has nothing to do with.
    pending.clear();
    reader.cpio_hardlinks_made.clear();
    reader.cpio_hardlinks_wanted.clear();
    reader.entry = archive_entry_info{};
}

// Serves both directions: the reader's owner overrides and the writer's forced owner.
std::uint32_t overridden(std::uint32_t value, std::uint32_t override_value) {
    return override_value == NO_OWNER_OVERRIDE ? value : override_value;
}

// ---- Writing. -------------------------------------------------------------

struct newc_writer {
    // A reference, so the options must outlive the writer.
    const newc_writer_options& options;
    // Counts every byte of the archive, including file content that bypasses output, because pad
    // depends on it.
    std::uint64_t written = 0;
    std::string output;
};

void flush_output(newc_writer& writer) {
    write_all_or_die(STDOUT_FILENO, writer.output.data(), writer.output.size());
    writer.output.clear();
}

// The data is appended before the size is tested, so the buffer can grow past OUTPUT_BUFFER_SIZE
// for a moment.
void put(newc_writer& writer, const void* data, std::size_t length) {
    writer.output.append(static_cast<const char*>(data), length);
    writer.written += length;
    if (writer.output.size() >= OUTPUT_BUFFER_SIZE)
        flush_output(writer);
}

void pad(newc_writer& writer) {
    static constexpr char ZEROS[CPIO_ALIGNMENT] = {};
    // The outer remainder covers the aligned case: 113 bytes written need 3 zeros, but 112 need 0
    // and not 4.
    put(writer, ZEROS, (CPIO_ALIGNMENT - writer.written % CPIO_ALIGNMENT) % CPIO_ALIGNMENT);
}

// %08X sets a minimum width, not a maximum. Cutting values to 32 bits keeps the header at 110
// characters.
std::uint32_t low_32_bits(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}

// The size is passed separately because status.st_size may not be what the member carries, as with
// a hard link written without data. The CHECK field is written as zeros.
void put_header(newc_writer& writer, const struct stat& status, std::uint64_t size,
                const std::string& name) {
    char text[NEWC_HEADER_SIZE + 1];
    std::snprintf(
        text, sizeof text, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X00000000",
        low_32_bits(status.st_ino), static_cast<unsigned>(status.st_mode),
        static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid),
        low_32_bits(status.st_nlink), low_32_bits(static_cast<std::uint64_t>(status.st_mtime)),
        low_32_bits(size), major(status.st_dev), minor(status.st_dev), major(status.st_rdev),
        minor(status.st_rdev), low_32_bits(name.size() + 1));
    put(writer, text, NEWC_HEADER_SIZE);
    put(writer, name.c_str(), name.size() + 1);
    pad(writer);
}

// Writes the member with the file status given; data_from names the file
// whose content it carries (none for an empty member).
void write_member(newc_writer& writer, const std::string& name, const struct stat& status,
                  const char* data_from) {
    std::uint64_t size = 0;
    if (data_from && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
        size = static_cast<std::uint64_t>(status.st_size);
    // Tested before any byte of the member is put out, as a size cut to 32 bits would make a
    // reader lose its place.
    if (size > NEWC_SIZE_MAX)
        fatal_error("%s: file too large for the newc format", name.c_str());
    // The owner is changed in a copy, so the caller's status, which a link group reuses for all
    // its names, stays as it was.
    struct stat header_status = status;
    header_status.st_uid = overridden(status.st_uid, writer.options.uid);
    header_status.st_gid = overridden(status.st_gid, writer.options.gid);
    put_header(writer, header_status, size, name);
    // The header is padded already, so an empty member needs nothing more.
    if (size == 0)
        return;
    if (S_ISLNK(status.st_mode)) {
        const auto target = read_link_alloc(data_from);
        if (!target)
            fatal_errno_text(data_from);
        // The header has announced size bytes by now, so a target that has since grown is cut to
        // that length.
        put(writer, target->data(), std::min<std::size_t>(target->size(), size));
    } else {
        // The content goes straight to the descriptor; without this flush it would land in front
        // of its own header.
        flush_output(writer);
        const unique_fd file = open_path_or_die(data_from, O_RDONLY);
        copy_fd_exact_or_die(file.get(), STDOUT_FILENO, static_cast<std::int64_t>(size));
        // The copy did not pass through put, so it is counted here to keep the padding right.
        writer.written += size;
    }
    pad(writer);
}

// "./" pairs at the front go, with the slashes after them.
std::string without_dot_slash(std::string name) {
    std::size_t at = 0;
    // "././/a" becomes "a" and "./" becomes empty, while a plain "." stays as it is.
    while (name.compare(at, 2, "./") == 0) {
        at += 2;
        while (at < name.size() && name[at] == '/')
            ++at;
    }
    return name.substr(at);
}

// The names that share one inode, in the order they were read, with the status found under the
// first of them.
struct link_group {
    struct stat status;
    std::vector<std::string> names;
};

// Reads the next fixed header; false at the end of the archive.
bool read_newc_block(archive_reader& reader, newc_header& header) {
    align_archive_offset(reader, CPIO_ALIGNMENT);
    char block[NEWC_HEADER_SIZE];
    const std::size_t count = archive_read(reader, block, sizeof block);
    // No bytes at all is an end without a trailer and is accepted; a partial header is fatal.
    if (count == 0)
        return false;
    if (count != sizeof block)
        fatal_error_text("short read");
    reader.offset += static_cast<std::int64_t>(count);
    header = read_newc_fields(block);
    return true;
}

void fill_entry_fields(archive_reader& reader, const std::uint32_t* field) {
    archive_entry_info& entry = reader.entry;
    // Starting from a blank entry keeps the previous member's link target and device out of this
    // one.
    entry = archive_entry_info{};
    entry.mode = field[MODE];
    entry.uid = overridden(field[UID], reader.owner_override_uid);
    entry.gid = overridden(field[GID], reader.owner_override_gid);
    entry.mtime = field[MTIME];
    entry.size = field[FILESIZE];
}

// A symbolic link keeps its target where a file keeps its data.
void read_link_target(archive_reader& reader, std::uint32_t size) {
    // Checked before the string is allocated, since the size comes from the archive.
    if (size > LINK_TARGET_MAX)
        fatal_error_text("damaged cpio file");
    std::string target(size, '\0');
    archive_read_exact(reader, target.data(), target.size());
    reader.offset += static_cast<std::int64_t>(target.size());
    target.resize(strnlen(target.data(), target.size()));
    reader.entry.link_target = std::move(target);
    // The target's bytes are consumed and already in the offset; a size left here would be skipped
    // and counted a second time.
    reader.entry.size = 0;
}

// Records a file of several links. The links without data are held back
// until the one with data has been made; true when this is such a link.
bool hold_hard_link(archive_reader& reader, const std::uint32_t* field) {
    archive_entry_info& entry = reader.entry;
    const std::uint64_t device = make_device_number(field[DEVMAJOR], field[DEVMINOR]);
    const file_identity identity{device, field[INODE]};
    if (field[FILESIZE] == 0) {
        // try_emplace keeps the first wanted name of the file, which can stand in if the member
        // with the data is filtered out.
        if (!reader.filter(reader))
            reader.cpio_hardlinks_wanted.try_emplace(identity, *entry.name);
        // Unwanted names are recorded too; finish_hard_links puts each one through the filter
        // again.
        reader.cpio_hardlinks_pending.push_back(
            {device, field[INODE], entry.mode, field[MTIME], entry.uid, entry.gid, *entry.name});
        return true;
    }
    // Example: b came without data and is wanted, then a brings the data but is not. The data is
    // then made under the name b, and finish_hard_links passes over b because it already has its
    // content.
    if (reader.filter(reader)) {
        if (const auto wanted = reader.cpio_hardlinks_wanted.find(identity);
            wanted != reader.cpio_hardlinks_wanted.end())
            entry.name = wanted->second;
    }
    // A later member with data for the same inode replaces the earlier name as the target of the
    // held links.
    reader.cpio_hardlinks_made.insert_or_assign(identity, *entry.name);
    return false;
}

// Only regular files have data for the actions; what other types carry is
// passed over.
void run_cpio_member(archive_reader& reader) {
    archive_entry_info& entry = reader.entry;
    std::int64_t passed_over = 0;
    // For a directory that carries 12 bytes the swap leaves entry.size at 0 and passed_over at 12,
    // so the actions see no data and the skip below consumes it.
    if (!S_ISREG(entry.mode))
        std::swap(passed_over, entry.size);
    run_member(reader, false);
    archive_skip(reader, passed_over);
    // The sum is the member's full data size whichever way the swap went; the next header's
    // alignment relies on it.
    reader.offset += entry.size + passed_over;
    entry = archive_entry_info{};
}

} // namespace

// The parts are read in stream order: header, name, then link target or data. Both ways of ending
// settle the held hard links before returning 1.
int read_cpio_header(archive_reader& reader) {
    newc_header header;
    if (!read_newc_block(reader, header)) {
        finish_hard_links(reader);
        return 1;
    }
    const std::uint32_t* field = header.fields;
    fill_entry_fields(reader, field);
    archive_entry_info& entry = reader.entry;
    const std::string raw_name = read_member_name(reader, field[NAMESIZE]);
    // Compared before sanitising, so a name that merely becomes "TRAILER!!!" by losing its leading
    // slashes does not end the archive.
    if (raw_name == TRAILER_NAME) {
        // Rounds up to whole blocks: an offset of 1000 gives 2.
        reader.cpio_blocks = (reader.offset + BLOCK_SIZE - 1) / BLOCK_SIZE;
        finish_hard_links(reader);
        return 1;
    }
    entry.name = sanitised_name(raw_name);
    if (S_ISLNK(entry.mode))
        read_link_target(reader, field[FILESIZE]);
    // The number of the device node itself; DEVMAJOR and DEVMINOR tell where the file was stored
    // and serve to identify hard links.
    entry.device = make_device_number(field[RDEVMAJOR], field[RDEVMINOR]);
    // A held member has no data, so nothing is left to skip before the next header.
    if (S_ISREG(entry.mode) && field[NLINK] > 1 && hold_hard_link(reader, field))
        return 0;
    run_cpio_member(reader);
    return 0;
}

// Groups with several links wait until all names are read, because a further name of the same
// inode may come at any point of the input.
int write_newc_archive(const newc_writer_options& options) {
    newc_writer writer{options, 0, {}};
    std::vector<link_group> groups;
    std::unordered_map<file_identity, std::size_t, file_identity_hash> group_of;
    line_reader names(STDIN_FILENO, STANDARD_INPUT_LABEL, options.null_terminated ? '\0' : '\n');
    while (const auto line = names.next()) {
        const std::string name = without_dot_slash(std::string(*line));
        // Blank lines and a bare "./" end up here.
        if (name.empty())
            continue;
        struct stat status;
        if ((options.follow_links ? stat(name.c_str(), &status) : lstat(name.c_str(), &status)) !=
            0)
            fatal_errno_text(name.c_str());
        // Only regular files share their data; other linked types are
        // written whole under each name.
        if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
            const file_identity identity{status.st_dev, status.st_ino};
            // For a new inode the value stored is the index its group is about to get; for a known
            // one emplace leaves the old index in place.
            const auto [found, added] = group_of.emplace(identity, groups.size());
            if (added)
                groups.push_back({status, {}});
            groups[found->second].names.push_back(name);
            continue;
        }
        write_member(writer, name, status, name.c_str());
    }
    // Stops before the link groups and the trailer are written, so a failed read of the names does
    // not end in a complete-looking archive.
    if (!names.finish())
        fatal_exit();
    for (const link_group& group : groups) {
        // Newest first; the last written carries the data.
        for (std::size_t i = group.names.size(); i-- > 0;) {
            // For names a, b, c the order is c and b without data, then a with it.
            const char* data_from = i == 0 ? group.names[i].c_str() : nullptr;
            write_member(writer, group.names[i], group.status, data_from);
        }
    }
    struct stat trailer {};
    // Calls put_header directly, so the owner overrides do not reach the trailer.
    put_header(writer, trailer, 0, TRAILER_NAME);
    flush_output(writer);
    return 0;
}
