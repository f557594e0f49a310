// The shared archive reader: source, actions, sanitiser and link queue.

#include "archive/archive_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/make_directory.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"

namespace {

// Supplies the buffered input and the ready-made actions with which format readers list, skip,
// print, pipe or extract archive members. The callbacks stored in an archive_reader decide what
// happens to each member, and all of them work on the current reader.entry. Bytes may sit in the
// buffer ahead of the logical position, so whoever moves src_fd directly has to drop or use them
// up first. Extraction shortens the name, settles what happens to an old file and then creates the
// member by type. Hard links, and symbolic links that may lead out of the tree, are only queued;
// create_deferred_links makes them and belongs after the last member.
constexpr std::size_t INPUT_BUFFER_SIZE = 64 * 1024;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr mode_t SET_ID_AND_STICKY_BITS = 07000;
constexpr int MAX_LINK_HOPS = 40;

// ---- The source. ----------------------------------------------------------

std::size_t buffered(const archive_reader& reader) {
    return reader.input_end - reader.input_start;
}

// May return less than length, even 0; it never reads from the source.
std::size_t take_buffered(archive_reader& reader, void* buffer, std::size_t length) {
    const std::size_t count = std::min(length, buffered(reader));
    std::memcpy(buffer, reader.input_buffer.get() + reader.input_start, count);
    reader.input_start += count;
    return count;
}

// One read into the empty buffer; the count, 0 at the end of the source.
std::size_t refill(archive_reader& reader) {
    // Overwrites the buffer from its start, so it may only be called when everything in it has
    // been used.
    const ssize_t count = read_retry(reader.src_fd, reader.input_buffer.get(), INPUT_BUFFER_SIZE);
    if (count < 0)
        fatal_errno_text("read error");
    reader.input_start = 0;
    reader.input_end = static_cast<std::size_t>(count);
    return reader.input_end;
}

// Reads straight into the caller's memory, for lengths the buffer cannot
// save anything on.
std::size_t read_direct(archive_reader& reader, unsigned char* buffer, std::size_t length) {
    // Goes past the buffer, so the buffer must be empty or bytes would come out of order. A short
    // count means the end of the source.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = read_retry(reader.src_fd, buffer + done, length - done);
        if (count < 0)
            fatal_errno_text("read error");
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    return done;
}

// Fallback for sources that cannot seek. The first refill discards the buffer, which archive_skip
// has already emptied. Reaching the end early is fatal.
void skip_by_reading(archive_reader& reader, std::int64_t count) {
    while (count > 0) {
        if (refill(reader) == 0)
            fatal_error_text("short read");
        // The last block may hold more than is to be skipped; the rest stays buffered for the next
        // read.
        const std::size_t used =
            static_cast<std::size_t>(std::min<std::int64_t>(count, buffered(reader)));
        reader.input_start += used;
        count -= static_cast<std::int64_t>(used);
    }
}

// ---- Listing. -------------------------------------------------------------

std::string owner_text(const std::optional<std::string>& name, std::uint32_t id) {
    return name ? *name : std::to_string(id);
}

// ---- Extraction. ----------------------------------------------------------

// Moves past count leading components and the slashes after each; none when
// the name runs out first.
std::optional<std::string_view> strip_components(std::string_view name, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t slash = name.find('/');
        if (slash == std::string_view::npos)
            return std::nullopt;
        // A run of slashes counts as one separator: stripping one component from "a//b/c" gives
        // "b/c". With "a/" nothing follows the slash, so there is no result.
        const std::size_t next = name.find_first_not_of('/', slash);
        if (next == std::string_view::npos)
            return std::nullopt;
        name.remove_prefix(next);
    }
    return name;
}

// Makes the parent directories of path. Members of one directory usually follow each other, so the
// last parent is remembered and not made again.
void make_leading_dirs(archive_reader& reader, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string_view parent(path.data(), slash);
    if (parent == reader.last_leading_dir)
        return;
    reader.last_leading_dir.assign(parent);
    // After a failure the remembered name is cleared, so the next member in that directory tries
    // again.
    if (make_directory_tree(reader.last_leading_dir.c_str(), -1, MAKE_DIRECTORY_PARENTS) != 0)
        reader.last_leading_dir.clear();
}

// GO_ON lets the caller create the member. DONE means that nothing more is to be done for it and
// its data, if it has any, has been passed.
enum class old_file_result { GO_ON, DONE };

old_file_result handle_old_file(archive_reader& reader, const std::string& path,
                                const std::optional<std::string>& hard_target) {
    const archive_entry_info& entry = reader.entry;
    if (reader.flags & UNLINK_OLD) {
        // A regular file's exclusive creation finds an old file itself.
        const bool created_exclusively =
            S_ISREG(entry.mode) && !hard_target && !(reader.flags & REPLACE_VIA_TEMP);
        // Directories are left alone since mkdir accepts an existing one. For a regular file
        // extract_regular_file unlinks after EEXIST, which saves a system call whenever there is
        // no old file.
        if (S_ISDIR(entry.mode) || created_exclusively)
            return old_file_result::GO_ON;
        // A hard link to its own name would lose its only file to the unlink below. Hard-link
        // members have size 0, so there is no data to skip.
        if (hard_target && *hard_target == path)
            return old_file_result::DONE;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fatal_errno("can't remove old file %s", path.c_str());
        return old_file_result::GO_ON;
    }
    if (!(reader.flags & EXTRACT_NEWER))
        return old_file_result::GO_ON;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return old_file_result::GO_ON;
        fatal_errno_text("can't stat old file");
    }
    // An equal time counts as up to date. An existing directory is the normal case and is passed
    // over without a message.
    if (status.st_mtime >= entry.mtime) {
        if (!S_ISDIR(entry.mode))
            report_error("%s not created: newer or same age file exists", path.c_str());
        // The data must still be consumed, or the next header would be read from the middle of
        // this member.
        skip_member_data(reader);
        return old_file_result::DONE;
    }
    // EISDIR means that an older directory is in the way; it stays, and creating the member
    // decides what comes of it.
    if (unlink(path.c_str()) != 0 && errno != EISDIR)
        fatal_errno("can't remove old file %s", path.c_str());
    return old_file_result::GO_ON;
}

struct owner_pair {
    uid_t uid;
    gid_t gid;
};

// Remembers failed lookups as well as ids found, so an unknown name shared by thousands of members
// is looked up only once.
template <typename Lookup>
std::optional<std::uint32_t>
cached_id(std::unordered_map<std::string, std::optional<std::uint32_t>>& cache,
          const std::string& name, Lookup lookup) {
    auto found = cache.find(name);
    if (found == cache.end())
        found = cache.emplace(name, lookup(name.c_str())).first;
    return found->second;
}

// Names take precedence over numbers because ids differ between systems. A name unknown here falls
// back to the number in the entry, and NUMERIC_OWNER skips the lookups altogether.
owner_pair member_owner(archive_reader& reader) {
    const archive_entry_info& entry = reader.entry;
    owner_pair owner{entry.uid, entry.gid};
    if (reader.flags & NUMERIC_OWNER)
        return owner;
    if (entry.user_name) {
        const auto uid = cached_id(reader.user_ids, *entry.user_name,
                                   [](const char* name) -> std::optional<std::uint32_t> {
                                       const passwd_record* user = find_passwd_by_name(name);
                                       if (!user)
                                           return std::nullopt;
                                       return user->pw_uid;
                                   });
        owner.uid = uid.value_or(owner.uid);
    }
    if (entry.group_name) {
        const auto gid = cached_id(reader.group_ids, *entry.group_name,
                                   [](const char* name) -> std::optional<std::uint32_t> {
                                       const group_record* group = find_group_by_name(name);
                                       if (!group)
                                           return std::nullopt;
                                       return group->gr_gid;
                                   });
        owner.gid = gid.value_or(owner.gid);
    }
    return owner;
}

// Owner, mode and time of a member just made; failures are not reported,
// as the files of another user may be unpacked without those rights.
// mode_is_exact: the file was created with the member's mode and the umask
// took nothing from it, so a chmod would change nothing.
void restore_attributes_fd(archive_reader& reader, int fd, bool mode_is_exact) {
    const archive_entry_info& entry = reader.entry;
    // The owner comes before the mode, as a later chown could clear set-id bits that had just been
    // set.
    if (!(reader.flags & NO_RESTORE_OWNER)) {
        const owner_pair owner = member_owner(reader);
        (void)!fchown(fd, owner.uid, owner.gid);
    }
    if (!(reader.flags & NO_RESTORE_MODE) && !mode_is_exact)
        (void)!fchmod(fd, entry.mode & PERMISSION_BITS);
    // Has to follow the last write to the file, which would set a new modification time. The
    // access time gets the same value.
    if (reader.flags & RESTORE_MTIME) {
        const struct timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
        (void)!futimens(fd, times);
    }
}

// The variant for members without an open descriptor. chown and chmod follow symbolic links, so it
// must not be used on a link just made.
void restore_attributes_path(archive_reader& reader, const char* path) {
    const archive_entry_info& entry = reader.entry;
    if (!(reader.flags & NO_RESTORE_OWNER)) {
        const owner_pair owner = member_owner(reader);
        (void)!chown(path, owner.uid, owner.gid);
    }
    if (!(reader.flags & NO_RESTORE_MODE))
        (void)!chmod(path, entry.mode & PERMISSION_BITS);
    if (reader.flags & RESTORE_MTIME) {
        const struct timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
        (void)!utimensat(AT_FDCWD, path, times, 0);
    }
}

void extract_regular_file(archive_reader& reader, const std::string& path) {
    const archive_entry_info& entry = reader.entry;
    const bool via_temp = reader.flags & REPLACE_VIA_TEMP;
    // The data goes to a side name such as "path;1a2b", ending in the process id in hex, and is
    // renamed over path once complete, so the old file stays until then.
    const std::string open_name =
        via_temp ? format_alloc_or_die("%s;%x", path.c_str(), static_cast<unsigned>(getpid()))
                 : path;
    // O_EXCL refuses any existing name, including a symbolic link, while O_TRUNC writes into the
    // file that is there. Without OVERWRITE_IN_PLACE an old file therefore either gets unlinked or
    // ends the run.
    const int flags =
        O_WRONLY | O_CREAT | O_NOCTTY | ((reader.flags & OVERWRITE_IN_PLACE) ? O_TRUNC : O_EXCL);
    unique_fd file(open(open_name.c_str(), flags, entry.mode & PERMISSION_BITS));
    // Does the unlinking that handle_old_file left undone, then tries once more with the same
    // flags. A second failure is fatal.
    if (!file && errno == EEXIST && (reader.flags & UNLINK_OLD) && !via_temp) {
        // The old file is removed only when there is one.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fatal_errno("can't remove old file %s", path.c_str());
        file.reset(open(open_name.c_str(), flags, entry.mode & PERMISSION_BITS));
    }
    if (!file)
        fatal_errno("can't open '%s'", open_name.c_str());
    archive_copy_to_fd(reader, file.get(), entry.size, false);
    // A change of owner may clear set-id bits, so those are always set again.
    const mode_t mode = entry.mode & PERMISSION_BITS;
    // With umask 022, mode 0644 was applied in full (0644 & 022 is 0), but 0664 lost 020 and needs
    // a chmod. O_TRUNC may have opened an old file, which keeps its own mode, so it never counts
    // as exact.
    const bool mode_is_exact = !(flags & O_TRUNC) && (mode & reader.creation_umask) == 0 &&
                               (mode & SET_ID_AND_STICKY_BITS) == 0;
    restore_attributes_fd(reader, file.get(), mode_is_exact);
    // Closing comes before the rename so that a write error reported only now cannot replace the
    // old file.
    if (!file.close())
        fatal_errno("can't write '%s'", open_name.c_str());
    if (via_temp)
        move_path_or_die(open_name.c_str(), path.c_str());
}

void extract_by_type(archive_reader& reader, const std::string& path) {
    const archive_entry_info& entry = reader.entry;
    const mode_t type = entry.mode & S_IFMT;
    switch (type) {
    case S_IFLNK:
        // Returns without restoring attributes: the link may only be queued, and a chown or chmod
        // by path would act on its target.
        if (entry.link_target)
            make_or_defer_link(reader, *entry.link_target, path, false);
        return;
    case S_IFREG: extract_regular_file(reader, path); return;
    case S_IFDIR:
        // An existing directory is fine, and it still gets the member's owner, mode and time
        // below.
        if (mkdir(path.c_str(), entry.mode & PERMISSION_BITS) != 0 && errno != EEXIST &&
            errno != EISDIR) {
            report_errno("can't make dir %s", path.c_str());
            reader.member_failed = true;
        }
        break;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        // A failed node marks the run as failed but lets the other members go on, unlike a regular
        // file that cannot be opened.
        if (mknod(path.c_str(), entry.mode, static_cast<dev_t>(entry.device)) != 0) {
            report_errno("can't create node %s", path.c_str());
            reader.member_failed = true;
            return;
        }
        break;
    default: fatal_error_text("unrecognized file type");
    }
    restore_attributes_path(reader, path.c_str());
}

// ---- Links. ---------------------------------------------------------------

bool target_leaves_tree(std::string_view target) {
    // Deliberately broad: ".." anywhere counts, so even a target "a..b" is treated as leaving. The
    // link is still made, only later.
    return target.starts_with('/') || target.find("..") != std::string_view::npos;
}

// Pushes the components of path onto the stack so that the first is taken
// first.
void push_components(std::vector<std::string>& stack, std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    // Pushed in reverse, so "a//b" puts "b" below "a" and "a" is popped first; empty components
    // are dropped. What was on the stack stays beneath and is resolved afterwards.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        stack.emplace_back(*part);
}

// Whether resolving the directory that holds path, one component at a time,
// passes a symbolic link that this archive made and that leads out of the
// tree. Links that were on disk before are followed like any directory.
bool passes_escaping_link(const archive_reader& reader, std::string_view path) {
    if (reader.escaping_links.empty())
        return false;
    // Only the directory part matters, since link and symlink create the last component without
    // following it.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return false;
    std::vector<std::string> stack;
    push_components(stack, path.substr(0, slash));
    std::string current = ".";
    int hops = 0;
    while (!stack.empty()) {
        const std::string component = std::move(stack.back());
        stack.pop_back();
        if (component == ".")
            continue;
        // lstat looks at the component itself, so each link on the way is seen instead of being
        // followed by the kernel.
        std::string next = current + "/" + component;
        struct stat status;
        if (lstat(next.c_str(), &status) != 0)
            return false; // nothing there to lead anywhere: the call itself fails
        if (!S_ISLNK(status.st_mode)) {
            current = std::move(next);
            continue;
        }
        // Compared by device and inode, so the link is recognised whatever path leads to it.
        if (reader.escaping_links.contains({status.st_dev, status.st_ino}))
            return true;
        const auto target = read_link_alloc(next.c_str());
        // Bounds the walk when links form a loop: the 41st link ends it.
        if (!target || ++hops > MAX_LINK_HOPS)
            return false;
        // An absolute target restarts at the root, as the next step appends "/" to an empty
        // string. For a relative one current is still the directory holding the link, which is
        // where the target starts.
        if (target->starts_with('/'))
            current.clear();
        push_components(stack, *target);
    }
    return false;
}

// Has to run after the link exists, since its inode is what gets recorded. Hard links are left out
// because no path can be resolved through them.
void remember_escaping_link(archive_reader& reader, const deferred_link& link) {
    struct stat status;
    if (!link.hard && target_leaves_tree(link.target) && lstat(link.path.c_str(), &status) == 0)
        reader.escaping_links.insert({status.st_dev, status.st_ino});
}

const char* link_kind(bool hard) {
    return hard ? "hard" : "sym";
}

// Limits the notice in strip_unsafe_prefix to one per process, however many names are changed.
bool sanitiser_notice_given = false;

} // namespace

bool is_hard_link(const archive_entry_info& entry) {
    // This is how a hard link appears in an entry: a regular file that has a target but no data.
    // With a size above 0 the member is extracted as an ordinary file.
    return S_ISREG(entry.mode) && entry.size == 0 && entry.link_target.has_value();
}

std::unique_ptr<archive_reader> archive_reader_new() {
    auto reader = std::make_unique<archive_reader>();
    reader->filter = accept_any_named_member;
    reader->header_action = ignore_member_header;
    reader->data_action = skip_member_data;
    reader->input_buffer = std::make_unique<unsigned char[]>(INPUT_BUFFER_SIZE);
    // Setting the umask is the only way to read it. extract_regular_file relies on this copy, so
    // changing the umask later would make its test for an exact mode wrong.
    reader->creation_umask = umask(0);
    umask(reader->creation_umask);
    return reader;
}

// Returns less than length only at the end of the source. Buffered bytes go first. With 1000
// buffered and 70000 wanted, the remaining 69000 exceed the 65536-byte buffer and are read
// directly; smaller rests go through refill.
std::size_t archive_read(archive_reader& reader, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = take_buffered(reader, out, length);
    if (done == length)
        return done;
    if (length - done >= INPUT_BUFFER_SIZE)
        return done + read_direct(reader, out + done, length - done);
    while (done < length && refill(reader) != 0)
        done += take_buffered(reader, out + done, length - done);
    return done;
}

void archive_read_exact(archive_reader& reader, void* buffer, std::size_t length) {
    if (archive_read(reader, buffer, length) != length)
        fatal_error_text("short read");
}

// Moves the source forward without touching reader.offset, which the caller has to keep in step.
void archive_skip(archive_reader& reader, std::int64_t count) {
    const std::size_t from_buffer =
        static_cast<std::size_t>(std::min<std::int64_t>(count, buffered(reader)));
    reader.input_start += from_buffer;
    count -= static_cast<std::int64_t>(from_buffer);
    if (count == 0)
        return;
    // The buffer is empty at this point, so the descriptor stands exactly at the logical position
    // and a relative seek is right.
    const off_t reached = lseek(reader.src_fd, count, SEEK_CUR);
    if (reached != -1) {
        // A seek passes the end of a file without complaint.
        struct stat status;
        // Ending exactly at the file size is allowed, as the last member may finish there; one
        // byte further means a truncated archive.
        if (fstat(reader.src_fd, &status) == 0 && S_ISREG(status.st_mode) &&
            reached > status.st_size)
            fatal_error_text("short read");
        return;
    }
    // ESPIPE marks a pipe or socket, which can still be skipped by reading.
    if (errno != ESPIPE)
        fatal_errno_text("seek failure");
    skip_by_reading(reader, count);
}

// Returns how many bytes were thrown away, which is how far the descriptor stands ahead of the
// logical position. Needed after any seek on src_fd made outside this reader.
std::size_t archive_drop_buffer(archive_reader& reader) {
    const std::size_t held = buffered(reader);
    reader.input_start = reader.input_end = 0;
    return held;
}

// Consumes exactly count bytes or ends the run on a short source. A negative fd discards the data.
// With keep_reading a write error stops the writing but not the reading, so the archive stays in
// step and the result is false.
bool archive_copy_to_fd(archive_reader& reader, int fd, std::int64_t count, bool keep_reading) {
    bool written = true;
    const auto put = [&](const unsigned char* data, std::size_t length) {
        if (!written || fd < 0)
            return;
        if (write_all(fd, data, length) != static_cast<ssize_t>(length)) {
            if (!keep_reading)
                fatal_errno_text("write error");
            written = false;
        }
    };
    while (count > 0) {
        if (buffered(reader) == 0 && refill(reader) == 0)
            fatal_error_text("short read");
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::int64_t>(count, buffered(reader)));
        put(reader.input_buffer.get() + reader.input_start, length);
        reader.input_start += length;
        count -= static_cast<std::int64_t>(length);
    }
    return written;
}

void align_archive_offset(archive_reader& reader, unsigned boundary) {
    // The outer remainder turns a full boundary into 0: offset 1024 with boundary 512 skips
    // nothing, and offset 700 skips 512 - 188 = 324.
    const std::int64_t skip = (boundary - reader.offset % boundary) % boundary;
    archive_skip(reader, skip);
    reader.offset += skip;
}

bool accept_any_named_member(archive_reader& reader) {
    return !reader.entry.name.has_value();
}

void ignore_member_header(const archive_entry_info&) {}

void list_member_name(const archive_entry_info& entry) {
    std::printf("%s\n", entry.name ? entry.name->c_str() : "");
}

void list_member_verbose(const archive_entry_info& entry) {
    const time_t mtime = static_cast<time_t>(entry.mtime);
    // Zeroed first so that the fields have defined values even if localtime_r fails.
    struct tm local {};
    localtime_r(&mtime, &local);
    std::printf("%s %s/%s %9llu %4u-%02u-%02u %02u:%02u:%02u %s",
                mode_to_text(static_cast<mode_t>(entry.mode)).c_str(),
                owner_text(entry.user_name, entry.uid).c_str(),
                owner_text(entry.group_name, entry.gid).c_str(),
                static_cast<unsigned long long>(entry.size),
                static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                static_cast<unsigned>(local.tm_sec), entry.name ? entry.name->c_str() : "");
    if (entry.link_target)
        std::printf(" -> %s", entry.link_target->c_str());
    std::putchar('\n');
}

void skip_member_data(archive_reader& reader) {
    archive_skip(reader, reader.entry.size);
}

void copy_member_to_stdout(archive_reader& reader) {
    // Listing lines wait in stdio's buffer while the data goes straight to the descriptor, so
    // without a flush they could appear after it.
    if (std::fflush(stdout) != 0)
        fatal_errno_text("write error");
    archive_copy_to_fd(reader, STDOUT_FILENO, reader.entry.size, false);
}

void pipe_member_to_command(archive_reader& reader) {
    const archive_entry_info& entry = reader.entry;
    // Only members with file content start a command; the rest just have their data passed over.
    if (!S_ISREG(entry.mode) || is_hard_link(entry)) {
        skip_member_data(reader);
        return;
    }
    pipe_ends pipe = pipe_or_die();
    // Otherwise the child would inherit unwritten output and could print it a second time.
    std::fflush(nullptr);
    const pid_t child = fork_or_die();
    if (child == 0) {
        const std::string name = entry.name.value_or("");
        setenv_or_die("TAR_MODE",
                      format_alloc_or_die("%lo", static_cast<unsigned long>(entry.mode)).c_str());
        setenv_or_die("TAR_FILENAME", name.c_str());
        setenv_or_die("TAR_REALNAME", name.c_str());
        setenv_or_die("TAR_UNAME", entry.user_name.value_or("").c_str());
        setenv_or_die("TAR_GNAME", entry.group_name.value_or("").c_str());
        setenv_or_die("TAR_SIZE", std::to_string(entry.size).c_str());
        setenv_or_die("TAR_UID", std::to_string(entry.uid).c_str());
        setenv_or_die("TAR_GID", std::to_string(entry.gid).c_str());
        // The child must drop its copy of the write end, or the command would never see the end of
        // its input.
        pipe.write.reset();
        dup2_or_die(pipe.read.get(), STDIN_FILENO);
        pipe.read.reset();
        // An ignored signal stays ignored across exec, so the command is given the default back.
        std::signal(SIGPIPE, SIG_DFL);
        const char* shell = reader.to_command_shell.c_str();
        execl(shell, shell, "-c", reader.to_command.c_str(), static_cast<char*>(nullptr));
        fatal_errno("can't execute '%s'", shell);
    }
    pipe.read.reset();
    // The command may stop reading early. The remaining data is still consumed, and its exit
    // status below decides whether that was a failure.
    archive_copy_to_fd(reader, pipe.write.get(), entry.size, true);
    // Must come before the wait: the command may run until its input ends, and both processes
    // would wait for each other.
    pipe.write.reset();
    const int status = wait_status_or_die(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        fatal_error("'%s' returned status %d", reader.to_command.c_str(), WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        fatal_error("'%s' terminated by signal %d", reader.to_command.c_str(), WTERMSIG(status));
}

void extract_member_to_disk(archive_reader& reader) {
    const archive_entry_info& entry = reader.entry;
    std::optional<std::string> hard_target;
    if (is_hard_link(entry))
        hard_target = *entry.link_target;
    const std::string_view full_name = entry.name ? std::string_view(*entry.name) : "";
    const auto name = strip_components(full_name, reader.strip_components);
    std::optional<std::string_view> stripped_target;
    // The target loses as many components as the name, so that it names the file as extracted:
    // stripping one turns "pkg/a" linked to "pkg/b" into "a" linked to "b".
    if (hard_target)
        stripped_target = strip_components(*hard_target, reader.strip_components);
    // A name or target with nothing left cannot be created, so the member is passed over without
    // being an error.
    if (!name || name->empty() || (hard_target && (!stripped_target || stripped_target->empty()))) {
        skip_member_data(reader);
        return;
    }
    const std::string path(*name);
    // stripped_target points into hard_target's own text, so a separate string is built before the
    // assignment replaces it.
    if (hard_target)
        hard_target = std::string(*stripped_target);
    if (reader.flags & CREATE_LEADING_DIRS)
        make_leading_dirs(reader, path);
    if (handle_old_file(reader, path, hard_target) == old_file_result::DONE)
        return;
    if (hard_target) {
        make_or_defer_link(reader, *hard_target, path, true);
        return;
    }
    extract_by_type(reader, path);
}

std::string_view strip_unsafe_prefix(std::string_view name) {
    // The system sees a name only up to its first NUL, so that is the name
    // that is checked.
    name = name.substr(0, name.find('\0'));
    const std::string_view original = name;
    // Repeats until a pass removes nothing, as one cut can expose another. "/../a/../etc/x" loses
    // "/", then "../", then "a/../", which leaves "etc/x".
    for (;;) {
        const std::size_t before = name.size();
        name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
        if (name.starts_with("../"))
            name.remove_prefix(3);
        const std::size_t inner = name.find("/../");
        // Drops everything up to and including the inner "/../", four characters from inner, and
        // not just the ".." itself.
        if (inner != std::string_view::npos)
            name.remove_prefix(inner + 4);
        // A name that ends in ".." keeps no usable last component and becomes empty;
        // extract_member_to_disk skips such members.
        if (name == ".." || name.ends_with("/.."))
            name = {};
        if (name.size() == before)
            break;
    }
    // original is already cut at the NUL, so the lengths differ only by the removed prefix, which
    // the message prints.
    if (name.size() != original.size() && !sanitiser_notice_given) {
        sanitiser_notice_given = true;
        report_error("removing leading '%.*s' from member names",
                     static_cast<int>(original.size() - name.size()), original.data());
    }
    return name;
}

void make_or_defer_link(archive_reader& reader, std::string_view target, std::string_view path,
                        bool hard) {
    // A symbolic link that stays in the tree is made at once. The others wait, so that no later
    // member is written through them.
    if (!hard && !target_leaves_tree(target)) {
        const std::string target_text(target), path_text(path);
        if (symlink(target_text.c_str(), path_text.c_str()) != 0)
            fatal_errno("can't create %slink '%s' to '%s'", link_kind(false), path_text.c_str(),
                        target_text.c_str());
        return;
    }
    // Copies the text, since the views may point into the current entry, which the next header
    // replaces. Hard links queue in archive order with the symbolic ones, so a link to a queued
    // link finds it made.
    reader.deferred_links.push_back({hard, std::string(path), std::string(target)});
}

bool create_deferred_links(archive_reader& reader) {
    bool all_made = true;
    for (const deferred_link& link : reader.deferred_links) {
        // Each link is checked against those made earlier in this loop. A hard link's target is
        // checked too, as it could reach a file outside through such a link.
        if (passes_escaping_link(reader, link.path) ||
            (link.hard && passes_escaping_link(reader, link.target))) {
            report_error("refusing %slink '%s' to '%s': it leads through a link out of the tree",
                         link_kind(link.hard), link.path.c_str(), link.target.c_str());
            // A refusal affects this link alone and shows in the result, whereas a failing system
            // call ends the run.
            all_made = false;
            continue;
        }
        const int made = link.hard ? ::link(link.target.c_str(), link.path.c_str())
                                   : symlink(link.target.c_str(), link.path.c_str());
        if (made != 0)
            fatal_errno("can't create %slink '%s' to '%s'", link_kind(link.hard), link.path.c_str(),
                        link.target.c_str());
        // Recorded straight after creation so that the following links in the queue are checked
        // against it.
        remember_escaping_link(reader, link);
    }
    reader.deferred_links.clear();
    return all_made;
}
