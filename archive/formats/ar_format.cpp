// The ar member header reader.

#include "archive/formats/ar_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "lib/base/messages.h"
#include "lib/files/paths.h"

namespace {

constexpr std::size_t NAME_FIELD_WIDTH = 16;
constexpr std::size_t MTIME_FIELD_AT = 16, MTIME_FIELD_WIDTH = 12;
constexpr std::size_t UID_FIELD_AT = 28, UID_FIELD_WIDTH = 6;
constexpr std::size_t GID_FIELD_AT = 34, GID_FIELD_WIDTH = 6;
constexpr std::size_t MODE_FIELD_AT = 40, MODE_FIELD_WIDTH = 8;
constexpr std::size_t SIZE_FIELD_AT = 48, SIZE_FIELD_WIDTH = 10;
constexpr std::size_t TERMINATOR_AT = 58;
constexpr char TERMINATOR[] = "`\n";
constexpr std::size_t MAGIC_TEXT_SIZE = 7;
constexpr mode_t PERMISSION_BITS = 07777;
// The long-name table is read in pieces, so that a forged size allocates
// no more than the archive holds.
constexpr std::size_t TABLE_PIECE = 64 * 1024;

using ar_header = std::array<char, AR_HEADER_SIZE>;

// A decimal or octal field: digits, then blanks only; fatal "invalid ar header"
// otherwise or beyond 32 bits.
std::uint32_t ar_number(const ar_header& header, std::size_t at, std::size_t width, unsigned base) {
    const std::string_view field(header.data() + at, width);
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] < static_cast<char>('0' + base); ++i) {
        value = value * base + static_cast<unsigned>(field[i] - '0');
        if (value > UINT32_MAX)
            fatal_error_text("invalid ar header");
    }
    if (i == 0 || field.find_first_not_of(' ', i) != std::string_view::npos)
        fatal_error_text("invalid ar header");
    return static_cast<std::uint32_t>(value);
}

// Reads a header; false at the end of the archive. The newline that pads an
// odd member (or ends the magic) is passed over and counted.
bool read_raw_header(archive_reader& reader, ar_header& header) {
    if (archive_read(reader, header.data(), 1) == 0)
        return false;
    if (header[0] == '\n') {
        reader.offset += 1;
        if (archive_read(reader, header.data(), 1) == 0)
            return false;
    }
    archive_read_exact(reader, header.data() + 1, AR_HEADER_SIZE - 1);
    reader.offset += AR_HEADER_SIZE;
    if (std::memcmp(header.data() + TERMINATOR_AT, TERMINATOR, 2) != 0)
        fatal_error_text("invalid ar header");
    return true;
}

void read_long_name_table(archive_reader& reader, std::uint32_t size) {
    std::string& table = reader.ar_long_names;
    table.clear();
    while (table.size() < size) {
        const std::size_t piece = std::min<std::size_t>(TABLE_PIECE, size - table.size());
        const std::size_t at = table.size();
        table.resize(at + piece);
        archive_read_exact(reader, table.data() + at, piece);
    }
    reader.offset += size;
}

bool is_symbol_table(std::string_view name) {
    return name.starts_with("/ ") || name.starts_with("/SYM64/");
}

// "/N": the text at offset N of the long-name table, up to the "/" and
// newline that end it (or the newline of a table without them). A '/'
// inside stays, so that a path is seen and refused rather than cut short.
std::optional<std::string> long_name_reference(const archive_reader& reader,
                                               std::string_view field) {
    if (field.size() < 2 || field[0] != '/' || field[1] < '0' || field[1] > '9')
        return std::nullopt;
    std::uint64_t at = 0;
    std::size_t i = 1;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i)
        at = std::min<std::uint64_t>(at * 10 + static_cast<unsigned>(field[i] - '0'), UINT32_MAX);
    if (field.find_first_not_of(' ', i) != std::string_view::npos)
        return std::nullopt;
    const std::string_view table = reader.ar_long_names;
    if (at >= table.size())
        fatal_error_text("can't resolve long filename");
    std::string_view name = table.substr(at);
    name = name.substr(0, name.find('\n'));
    if (name.ends_with('/'))
        name.remove_suffix(1);
    return std::string(name);
}

// A name ends at its '/'; only a name without one, or one that starts with
// it, ends at the blank padding.
std::string short_name(std::string_view field) {
    const std::size_t slash = field.find('/');
    if (slash != std::string_view::npos && slash != 0)
        return std::string(field.substr(0, slash));
    const std::size_t last = field.find_last_not_of(' ');
    return std::string(field.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

// An ar member is a file of the working directory: a name that is empty,
// absolute or climbs with ".." is no such file. The system sees a name only
// up to its first NUL.
bool names_a_file_here(std::string_view name) {
    name = name.substr(0, name.find('\0'));
    return !name.empty() && name_stays_below(name);
}

} // namespace

void read_ar_magic(archive_reader& reader) {
    char magic[MAGIC_TEXT_SIZE];
    archive_read_exact(reader, magic, sizeof magic);
    if (std::memcmp(magic, AR_MAGIC, sizeof magic) != 0)
        fatal_error_text("invalid ar magic");
    reader.offset += MAGIC_TEXT_SIZE;
}

bool read_ar_member_header(archive_reader& reader) {
    archive_entry_info& entry = reader.entry;
    ar_header header;
    for (;;) {
        if (!read_raw_header(reader, header))
            return false;
        entry.size = ar_number(header, SIZE_FIELD_AT, SIZE_FIELD_WIDTH, 10);
        const std::string_view field(header.data(), NAME_FIELD_WIDTH);
        if (is_symbol_table(field)) {
            archive_skip(reader, entry.size);
            reader.offset += entry.size;
            continue;
        }
        if (field.starts_with("//")) {
            read_long_name_table(reader, static_cast<std::uint32_t>(entry.size));
            continue;
        }
        entry.mode =
            S_IFREG | (ar_number(header, MODE_FIELD_AT, MODE_FIELD_WIDTH, 8) & PERMISSION_BITS);
        entry.gid = ar_number(header, GID_FIELD_AT, GID_FIELD_WIDTH, 10);
        entry.uid = ar_number(header, UID_FIELD_AT, UID_FIELD_WIDTH, 10);
        entry.mtime = ar_number(header, MTIME_FIELD_AT, MTIME_FIELD_WIDTH, 10);
        auto name = long_name_reference(reader, field);
        entry.name = name ? std::move(*name) : short_name(field);
        entry.link_target.reset();
        entry.user_name.reset();
        entry.group_name.reset();
        entry.device = 0;
        return true;
    }
}

int read_ar_header(archive_reader& reader) {
    if (!read_ar_member_header(reader))
        return 1;
    archive_entry_info& entry = reader.entry;
    if (reader.filter(reader)) {
        skip_member_data(reader);
    } else if (!names_a_file_here(*entry.name)) {
        report_error("refusing member '%s': not a name below the directory", entry.name->c_str());
        reader.member_failed = true;
        skip_member_data(reader);
    } else {
        reader.header_action(entry);
        reader.data_action(reader);
    }
    reader.offset += entry.size;
    return 0;
}

void unpack_ar_archive(archive_reader& reader) {
    read_ar_magic(reader);
    while (read_ar_header(reader) == 0) {
    }
}
