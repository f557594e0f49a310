// ar: list, print, extract, add and replace the members of an ar archive.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/formats/ar_format.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

// Lists, prints, extracts or rewrites an ar archive, with exactly one of these modes chosen on the
// command line. The reading modes only pick callbacks for an archive_reader and leave the walk
// over the members to unpack_ar_archive. Replacing goes over the old archive twice: a first pass
// collects the long names that must stand in a table ahead of the members, and a second pass
// copies the members that stay. The new files are appended after them. The result grows in a
// temporary file whose running offset decides the padding, and a rename puts it in place as the
// last step.
KORVANE_COMMAND("ar", ar_entry, usr_bin, drop,
                "-x|-p|-t|-r [-ov] ARCHIVE [FILE]...\n"
                "\n"
                "Extract or manipulate ar archives\n"
                "\n"
                "\t-x\tExtract FILEs (or all members); existing files are not overwritten\n"
                "\t-p\tExtract FILEs (or all) to stdout\n"
                "\t-t\tList FILEs (or all)\n"
                "\t-r\tAdd FILEs to ARCHIVE, replacing members of the same name\n"
                "\t-o\tRestore modification times\n"
                "\t-v\tVerbose: list members as they are processed\n"
                "\t-c\tAccepted and ignored (the archive is created when missing)\n"
                "The dash before the first option may be left out.");

namespace {

constexpr char AR_OPTIONS[] = "^vocptxr\0-1:p:t:x:r";

enum : std::uint32_t {
    OPT_VERBOSE = option_bit(AR_OPTIONS, 'v'),
    OPT_PRESERVE_DATE = option_bit(AR_OPTIONS, 'o'),
    OPT_CREATE = option_bit(AR_OPTIONS, 'c'),
    OPT_PRINT = option_bit(AR_OPTIONS, 'p'),
    OPT_LIST = option_bit(AR_OPTIONS, 't'),
    OPT_EXTRACT = option_bit(AR_OPTIONS, 'x'),
    OPT_REPLACE = option_bit(AR_OPTIONS, 'r'),
};

// Exactly one of these bits has to be set. For "-tv" the count over this mask is 1, as 'v' is
// outside it; for "-tx" it is 2 and the usage text is shown.
constexpr std::uint32_t MODE_OPTIONS = OPT_PRINT | OPT_LIST | OPT_EXTRACT | OPT_REPLACE;

// The limits below keep numbers inside the fixed columns of the member header, since printf widths
// pad but never cut. This one has ten digits and just fills the size column.
constexpr std::uint64_t SIZE_FIELD_MAX = 4294967294u;
constexpr std::uint64_t MTIME_FIELD_MAX = 4294967294u;
// Five digits leave at least one blank in the six-character owner columns.
constexpr std::uint32_t OWNER_FIELD_MAX = 99999;
// 21 bits make at most seven octal digits, one less than the mode column holds.
constexpr std::uint32_t MODE_FIELD_MASK = 0x1FFFFF;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr mode_t NEW_ARCHIVE_MODE = 0666;
// ctime's "Thu Jan  1 00:00:00 1970": the month to the minute, and the year.
constexpr int CTIME_MONTH_AT = 4, CTIME_MONTH_TO_MINUTE = 12, CTIME_YEAR_AT = 20;

void list_ar_member_verbose(const archive_entry_info& entry) {
    const time_t mtime = static_cast<time_t>(entry.mtime);
    // The initialiser zeroes the whole buffer, so the fixed offsets used below point at terminated
    // strings even if ctime_r writes nothing.
    char date[64] = "";
    ctime_r(&mtime, date);
    // The first character gives the file type, which this listing leaves out.
    const std::string permissions = mode_to_text(static_cast<mode_t>(entry.mode)).substr(1);
    std::printf("%s %u/%u%7llu %.*s %.4s %s\n", permissions.c_str(), entry.uid, entry.gid,
                static_cast<unsigned long long>(entry.size), CTIME_MONTH_TO_MINUTE,
                date + CTIME_MONTH_AT, date + CTIME_YEAR_AT, entry.name ? entry.name->c_str() : "");
}

// ---- Reading. -------------------------------------------------------------

int read_members(std::uint32_t options, const char* archive, char** operands) {
    auto reader = archive_reader_new();
    const unique_fd file = open_path_or_die(archive, O_RDONLY);
    // The reader only borrows the descriptor; file owns it and must stay alive until unpacking is
    // over.
    reader->src_fd = file.get();
    if (options & OPT_PRESERVE_DATE)
        reader->flags |= RESTORE_MTIME;
    // With -t neither branch is taken, and the default action from archive_reader_new skips the
    // data.
    if (options & OPT_PRINT)
        reader->data_action = copy_member_to_stdout;
    else if (options & OPT_EXTRACT)
        reader->data_action = extract_member_to_disk;
    // Verbose is tested first, so -tv prints the long line instead of the bare name, while -x or
    // -p alone prints no header line.
    if (options & OPT_VERBOSE)
        reader->header_action = list_ar_member_verbose;
    else if (options & OPT_LIST)
        reader->header_action = list_member_name;
    for (; *operands; ++operands)
        reader->accept.add(*operands);
    if (!reader->accept.empty())
        reader->filter = accept_listed_members;
    unpack_ar_archive(*reader);
    return reader->member_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

// ---- Rewriting. -----------------------------------------------------------

// The archive being written under a temporary name beside the old one.
struct ar_output {
    // offset counts every byte put into fd, and its parity decides the padding. Code that writes
    // to fd without write_output has to add its byte count by hand.
    unique_fd fd;
    std::int64_t offset = 0;
};

// The temporary file while it is written (the replacing function's own),
// removed when a fatal error ends the run.
const std::string* temporary_archive_path = nullptr;

// Runs as fatal_exit_hook, so it has to cope with a path that is not set or is empty.
void remove_temporary_archive() {
    if (temporary_archive_path && !temporary_archive_path->empty())
        unlink(temporary_archive_path->c_str());
}

void write_output(ar_output& output, std::string_view data) {
    write_all_or_die(output.fd.get(), data.data(), data.size());
    output.offset += static_cast<std::int64_t>(data.size());
}

// Writes the 60-byte header (16+12+6+6+8+10 columns and a two-byte end mark). The caller must
// follow it with exactly entry.size bytes of data. display_name serves only the error message.
void write_ar_member_header(ar_output& output, const std::string& name_field,
                            const archive_entry_info& entry, const std::string& display_name) {
    // Headers start at even offsets, and the pad byte is not counted in any member's size. After
    // an 8-byte magic, a 60-byte header and 5 bytes of data the offset is 73, so a newline moves
    // the next header to 74.
    if (output.offset % 2 != 0)
        write_output(output, "\n");
    // The cast turns a negative size into a huge one, so that is refused here as well.
    if (static_cast<std::uint64_t>(entry.size) > SIZE_FIELD_MAX)
        fatal_error("'%s' is bigger than ar can handle", display_name.c_str());
    // An owner that does not fit is stored as 0 rather than cut to a different valid number; the
    // time below is treated likewise.
    const unsigned uid = entry.uid > OWNER_FIELD_MAX ? 0 : entry.uid;
    const unsigned gid = entry.gid > OWNER_FIELD_MAX ? 0 : entry.gid;
    const std::uint64_t mtime =
        entry.mtime < 0 || static_cast<std::uint64_t>(entry.mtime) > MTIME_FIELD_MAX
            ? 0
            : static_cast<std::uint64_t>(entry.mtime);
    const std::string header = format_alloc_or_die(
        "%-16.16s%-12llu%-6u%-6u%-8o%-10llu`\n", name_field.c_str(),
        static_cast<unsigned long long>(mtime), uid, gid, entry.mode & MODE_FIELD_MASK,
        static_cast<unsigned long long>(entry.size));
    write_output(output, header);
}

// The name a file is stored under: its base name cut to what the name field
// holds.
std::string stored_name(const char* path) {
    return std::string(base_name_of(path)).substr(0, AR_SHORT_NAME_MAX);
}

// An empty name takes the long form too, because its short form would be a bare "/", which the ar
// format reserves for the symbol table.
bool needs_long_name(const std::string& name) {
    return name.empty() || name.size() > AR_SHORT_NAME_MAX;
}

// The old members that stay, in order, with the long-name table they need:
// for each, the offset of its name in the table, or -1 for a short name.
struct kept_members {
    std::string long_names;
    std::vector<std::int64_t> name_offsets;
};

bool is_replaced(const archive_reader& reader, const std::unordered_set<std::string>& replaced) {
    return replaced.contains(*reader.entry.name);
}

// First pass: reads headers only and records, for each member that stays, how its name will be
// written. It has to finish before any output, since the table precedes the members and its size
// goes into its own header.
kept_members plan_kept_members(archive_reader& reader,
                               const std::unordered_set<std::string>& replaced) {
    kept_members kept;
    read_ar_magic(reader);
    while (read_ar_member_header(reader)) {
        skip_member_data(reader);
        // Skipping moves the source but not this count, so it is advanced here, for replaced
        // members too.
        reader.offset += reader.entry.size;
        if (is_replaced(reader, replaced))
            continue;
        const std::string& name = *reader.entry.name;
        if (!needs_long_name(name)) {
            kept.name_offsets.push_back(-1);
            continue;
        }
        // The offset is taken before the name is appended. A first name of 20 characters gets 0
        // and fills 22 bytes with its "/\n", so the next long name gets 22.
        kept.name_offsets.push_back(static_cast<std::int64_t>(kept.long_names.size()));
        kept.long_names += name + "/\n";
    }
    return kept;
}

void write_long_name_table(ar_output& output, const std::string& table) {
    if (table.empty())
        return;
    archive_entry_info entry;
    entry.size = static_cast<std::int64_t>(table.size());
    write_ar_member_header(output, "//", entry, "//");
    write_output(output, table);
}

void copy_kept_members(archive_reader& reader, ar_output& output,
                       const std::unordered_set<std::string>& replaced, const kept_members& kept) {
    // Rewinding needs all of these steps: bytes still buffered belong to the old position, and the
    // long names and offset left by the first pass would otherwise carry over into the second.
    lseek_or_die(reader.src_fd, 0, SEEK_SET);
    archive_drop_buffer(reader);
    reader.ar_long_names.clear();
    reader.offset = 0;
    read_ar_magic(reader);
    std::size_t index = 0;
    while (read_ar_member_header(reader)) {
        const archive_entry_info& entry = reader.entry;
        if (is_replaced(reader, replaced)) {
            skip_member_data(reader);
        } else {
            // Entries are matched by order alone, so both passes must keep the same members. The
            // index moves only for kept ones, and at() throws if the passes ever disagree.
            const std::int64_t at = kept.name_offsets.at(index++);
            // A short name becomes "main.o/"; a long one becomes "/22", its offset in the new
            // table, whatever it was in the old one.
            const std::string field = at < 0 ? *entry.name + "/" : "/" + std::to_string(at);
            write_ar_member_header(output, field, entry, *entry.name);
            archive_copy_to_fd(reader, output.fd.get(), entry.size, false);
            // The copy went straight to the descriptor, past write_output.
            output.offset += entry.size;
        }
        reader.offset += entry.size;
    }
}

void append_file(ar_output& output, const char* path, const struct stat& status) {
    archive_entry_info entry;
    entry.mtime = status.st_mtime;
    entry.uid = status.st_uid;
    entry.gid = status.st_gid;
    entry.mode = status.st_mode;
    entry.size = status.st_size;
    // The header commits to the size found by the earlier stat, so exactly that many bytes have to
    // be copied after it.
    write_ar_member_header(output, stored_name(path) + "/", entry, path);
    const unique_fd file = open_path_or_die(path, O_RDONLY);
    copy_fd_exact_or_die(file.get(), output.fd.get(), entry.size);
    output.offset += entry.size;
}

// The file to replace: the end of a chain of symbolic links, so that the
// link itself stays.
std::string archive_path(const char* archive) {
    char resolved[PATH_MAX];
    if (realpath(archive, resolved))
        return resolved;
    return archive;
}

// Writes the new archive beside the old one and renames it into place only
// when it is whole: a bad magic, a missing file or a failed write leaves the
// old archive as it was.
int replace_members(const char* archive, char** operands) {
    std::vector<struct stat> statuses;
    std::unordered_set<std::string> replaced;
    // All operands are checked before anything is created. statuses keeps their order, so
    // statuses[i] belongs to operands[i].
    for (char** operand = operands; *operand; ++operand) {
        statuses.emplace_back();
        stat_or_die(*operand, &statuses.back());
        // Stored names are compared, not paths: the operand "lib/a.o" replaces a member "a.o".
        replaced.insert(stored_name(*operand));
    }

    const std::string path = archive_path(archive);
    auto reader = archive_reader_new();
    unique_fd old_archive(open(path.c_str(), O_RDONLY));
    // Only a missing archive is acceptable, and means that a new one is made.
    if (!old_archive && errno != ENOENT)
        fatal_errno("can't open '%s'", archive);
    struct stat old_status {};
    if (old_archive)
        fstat_or_die(old_archive.get(), &old_status, archive);
    // An existing empty file has no magic to read, so it is filled like a new archive but keeps
    // its owner and mode.
    const bool has_members = old_archive && old_status.st_size != 0;
    reader->src_fd = old_archive.get();
    kept_members kept;
    if (has_members)
        kept = plan_kept_members(*reader, replaced);

    // Staying in the same directory keeps the final rename within one file system.
    std::string temporary_archive = path + ".XXXXXX";
    ar_output output;
    output.fd = make_temp_file_or_die(temporary_archive);
    // The path is set before the hook that reads it.
    temporary_archive_path = &temporary_archive;
    fatal_exit_hook = remove_temporary_archive;
    write_output(output, AR_MAGIC);
    write_long_name_table(output, kept.long_names);
    if (has_members)
        copy_kept_members(*reader, output, replaced, kept);
    for (std::size_t i = 0; operands[i]; ++i)
        append_file(output, operands[i], statuses[i]);

    // The owner is changed before the mode because chown may clear set-id bits.
    if (old_archive) {
        (void)!fchown(output.fd.get(), old_status.st_uid, old_status.st_gid);
        if (fchmod(output.fd.get(), old_status.st_mode & PERMISSION_BITS) != 0)
            fatal_errno("can't change mode of '%s'", temporary_archive.c_str());
    } else {
        // The umask can only be read by setting it, so it is put back at once. With 022 a new
        // archive gets 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(output.fd.get(), NEW_ARCHIVE_MODE & ~mask) != 0)
            fatal_errno("can't change mode of '%s'", temporary_archive.c_str());
    }
    // A delayed write error may only show up at close, so this is checked while the old archive is
    // still in place.
    if (!output.fd.close())
        fatal_errno("can't write '%s'", temporary_archive.c_str());
    move_path_or_die(temporary_archive.c_str(), path.c_str());
    // Nothing is left to remove after the rename, and the pointer must not outlive the local
    // string it refers to.
    fatal_exit_hook = nullptr;
    temporary_archive_path = nullptr;
    return EXIT_SUCCESS;
}

} // namespace

int ar_entry(int, char** argv) {
    std::string dashed;
    // Turns "rv" into "-rv". The string is declared outside the block because argv[1] points into
    // it from here on.
    if (argv[1] && argv[1][0] != '-') {
        dashed = std::string("-") + argv[1];
        argv[1] = dashed.data();
    }
    const std::uint32_t options = parse_options(argv, AR_OPTIONS);
    if (__builtin_popcount(options & MODE_OPTIONS) != 1)
        show_usage_and_exit();
    char** operands = argv + optind;
    const char* archive = *operands++;
    if (options & OPT_REPLACE)
        return replace_members(archive, operands);
    return read_members(options, archive, operands);
}
