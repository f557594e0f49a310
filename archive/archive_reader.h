// The archive reader every extractor shares: the member record a format's
// header reader fills, the replaceable filter, header and data actions, the
// buffered source, the member-name sanitiser and the queue of links made
// after the last member.
//
// Per member a header reader fills `entry`, sanitises the name, asks the
// filter, and for a member it keeps runs the header action and then the data
// action, which consumes exactly `entry.size` bytes of the source. After the
// last member the applet calls create_deferred_links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/member_filters.h"

struct archive_entry_info {
    // The member path after sanitising; none: the member has no name.
    std::optional<std::string> name;
    // The target of a symbolic or hard link.
    std::optional<std::string> link_target;
    std::optional<std::string> user_name;
    std::optional<std::string> group_name;
    // Data bytes that follow the header (0 for all but regular files).
    std::int64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // File type and permission bits.
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;
    // The device a character or block device node stands for.
    std::uint64_t device = 0;
};

// A hard link is a regular file of size 0 with a link target.
bool is_hard_link(const archive_entry_info& entry);

enum archive_reader_flags : std::uint32_t {
    RESTORE_MTIME = 0x001,
    CREATE_LEADING_DIRS = 0x002,
    // Remove an existing non-directory before the member is made.
    UNLINK_OLD = 0x004,
    // Replace an existing file only when it is older than the member.
    EXTRACT_NEWER = 0x008,
    NO_RESTORE_OWNER = 0x010,
    NO_RESTORE_MODE = 0x020,
    // uid and gid as stored; the user and group names are not looked up.
    NUMERIC_OWNER = 0x040,
    // Regular files opened with truncation instead of exclusive creation.
    OVERWRITE_IN_PLACE = 0x080,
    // A regular file is written under a temporary name and renamed onto its own.
    REPLACE_VIA_TEMP = 0x200,
};

struct archive_reader;

// true skips the member.
using archive_filter_fn = bool (*)(archive_reader& reader);
using archive_header_action_fn = void (*)(const archive_entry_info& entry);
using archive_data_action_fn = void (*)(archive_reader& reader);

// A link whose making waits until every member has been written.
struct deferred_link {
    bool hard;
    std::string path;
    std::string target;
};

// The cpio reader's record of a hard-linked regular file.
struct cpio_hardlink_record {
    std::uint64_t device;
    std::uint32_t inode;
    std::uint32_t mode;
    std::uint32_t mtime;
    std::uint32_t uid;
    std::uint32_t gid;
    std::string name;
};

struct file_identity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const file_identity&) const = default;
};

struct file_identity_hash {
    std::size_t operator()(const file_identity& id) const {
        return std::hash<std::uint64_t>{}(id.device * 0x9E3779B97F4A7C15ull ^ id.inode);
    }
};

inline constexpr std::uint32_t NO_OWNER_OVERRIDE = 0xFFFFFFFF;

struct archive_reader {
    std::uint32_t flags = 0;
    int src_fd = 0;
    archive_filter_fn filter;
    name_pattern_list accept;
    name_pattern_list reject;
    // For each accept pattern: it covered a processed member.
    std::vector<bool> accept_found;
    archive_entry_info entry;
    std::vector<deferred_link> deferred_links;
    archive_header_action_fn header_action;
    archive_data_action_fn data_action;
    // Bytes consumed from the source so far.
    std::int64_t offset = 0;
    std::uint32_t strip_components = 0;

    // tar: one all-zero block has been read.
    bool end_block_seen = false;
    // tar: a name or link target from a long-name or pax header for the next member.
    std::optional<std::string> pending_long_name;
    std::optional<std::string> pending_long_link;

    // The pipe-to-command action's command text and the shell that runs it.
    std::string to_command;
    std::string to_command_shell;

    // cpio: the archive's size in 512-byte blocks, known at its trailer.
    std::int64_t cpio_blocks = 0;
    std::uint32_t owner_override_uid = NO_OWNER_OVERRIDE;
    std::uint32_t owner_override_gid = NO_OWNER_OVERRIDE;
    // cpio: hard-linked files whose data has not come yet, in arrival order,
    // and those made, by device and inode.
    std::vector<cpio_hardlink_record> cpio_hardlinks_pending;
    std::unordered_map<file_identity, std::string, file_identity_hash> cpio_hardlinks_made;
    // cpio: the first name without data of each hard-linked file that the
    // filter takes, to receive the data when the name carrying it is left out.
    std::unordered_map<file_identity, std::string, file_identity_hash> cpio_hardlinks_wanted;
    // ar: the long-name table ("//" member) of the archive read so far.
    std::string ar_long_names;

    // The buffered source: bytes [input_start, input_end) of input_buffer
    // have been read from src_fd but not consumed.
    std::unique_ptr<unsigned char[]> input_buffer;
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    // The parent directory made last, so that the members of one directory
    // do not each walk its path.
    std::string last_leading_dir;
    // Owner names looked up so far, with their ids (none: unknown here).
    std::unordered_map<std::string, std::optional<std::uint32_t>> user_ids;
    std::unordered_map<std::string, std::optional<std::uint32_t>> group_ids;
    // Symbolic links this archive made that lead out of the tree (an
    // absolute target or one with ".."), by device and inode.
    std::unordered_set<file_identity, file_identity_hash> escaping_links;
    // The process's umask, read when the reader was made.
    mode_t creation_umask = 0;
    // A directory or node could not be made, or a member was refused; the
    // extraction went on and ends with a failure.
    bool member_failed = false;
};

// A reader with every field zeroed and the defaults: the filter takes each
// member that has a name, no header action, data skipped.
std::unique_ptr<archive_reader> archive_reader_new();

// ---- The source. ----------------------------------------------------------

// Reads until length bytes or the end of the source; returns the count (a
// read error is fatal "read error"). offset is not changed.
std::size_t archive_read(archive_reader& reader, void* buffer, std::size_t length);
// Exactly length bytes; fatal "short read" when fewer come.
void archive_read_exact(archive_reader& reader, void* buffer, std::size_t length);
// Discards count bytes, seeking where the source can; a source that ends
// first is fatal "short read".
void archive_skip(archive_reader& reader, std::int64_t count);
// Drops what the buffer holds, for a source whose descriptor was replaced
// or moved. Returns how many bytes it held.
std::size_t archive_drop_buffer(archive_reader& reader);
// Copies exactly count bytes to fd (a descriptor of -1 discards them); a
// failed write goes on consuming the input when keep_reading is set, and is
// fatal "write error" otherwise. A short source is fatal "short read".
// Returns false when a write failed.
bool archive_copy_to_fd(archive_reader& reader, int fd, std::int64_t count, bool keep_reading);
// Skips to the next multiple of boundary of offset and counts the skip.
void align_archive_offset(archive_reader& reader, unsigned boundary);

// ---- Actions. -------------------------------------------------------------

bool accept_any_named_member(archive_reader& reader);

void ignore_member_header(const archive_entry_info& entry);
// The name and a newline.
void list_member_name(const archive_entry_info& entry);
// Mode, owner/group, size, local time, name and the link's target.
void list_member_verbose(const archive_entry_info& entry);

void skip_member_data(archive_reader& reader);
// Exactly the member's size to standard output.
void copy_member_to_stdout(archive_reader& reader);
// A regular member's data into the standard input of the reader's command.
void pipe_member_to_command(archive_reader& reader);
void extract_member_to_disk(archive_reader& reader);

// ---- Names and links. -----------------------------------------------------

// The part of name that is safe to create below the working directory:
// what follows a NUL, the leading '/' and everything up to the last ".."
// component removed.
// The first removal of the process is reported once.
std::string_view strip_unsafe_prefix(std::string_view name);
// A symbolic link with a relative target without ".." is made at once;
// every other link is queued.
void make_or_defer_link(archive_reader& reader, std::string_view target, std::string_view path,
                        bool hard);
// Makes the queued links in arrival order. A link whose path, or a hard
// link whose target, would be reached through a link of this archive that
// leads out of the tree is refused and reported; returns false when any
// was. A link that cannot be made is fatal.
bool create_deferred_links(archive_reader& reader);
