// The copy engine behind cp, install and the cross-device case of mv.

#include "lib/files/copy_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/base/messages.h"
#include "lib/files/directory_chain.h"
#include "lib/files/inode_table.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

namespace {

// Decides from the status of source and destination how an entry is remade, and copies trees by
// recursion. copy_entry refuses a copy onto itself, then hands the entry to the directory, link,
// data or special-file routine; the directory routine returns to copy_entry for the names it
// lists, with both directory chains moved down together. The inode table links these calls: it
// recognises destination directories met again as sources and turns further names of one file into
// hard links. Failures are reported where they occur and travel up as -1, while a declined
// overwrite counts as 0.
constexpr mode_t PERMISSION_BITS = 0777;
constexpr mode_t MODE_BITS = 07777;
constexpr mode_t OWNER_ALL = 0700;
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr std::size_t LINK_BUFFER_STEP = 80;

// One end of a copy: an entry of a directory of its tree.
struct copy_place {
    // The chain is shared, not owned, and fd() follows its current level. A place is therefore
    // usable only while the chain stands in the directory where the place was made; copy_contents
    // restores that level before it returns.
    directory_chain& chain;
    const char* name;
    std::string path;

    copy_place(directory_chain& in, const char* entry)
        : chain(in), name(entry), path(in.entry_path(entry)) {}
    int fd() const { return chain.fd(); }
};

bool same_inode(const struct stat& a, const struct stat& b) {
    // Inode numbers are unique only within one device, so both fields must match.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

mode_t current_umask() {
    // The mask can only be read by setting another one, so it is 0 for the whole process until the
    // next line puts it back.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void report_verbose(const copy_place& source, const copy_place& destination, unsigned flags) {
    if (flags & COPY_VERBOSE)
        std::printf("'%s' -> '%s'\n", source.path.c_str(), destination.path.c_str());
}

bool ask_overwrite(const std::string& path) {
    std::fprintf(stderr, "%s: overwrite '%s'? ", current_applet_name, path.c_str());
    return ask_yes();
}

int confirm_and_remove_at(const copy_place& destination, unsigned flags) {
    // The question and unlinkat can both overwrite errno. The message must give the reason the
    // destination was in the way, not the reason its removal failed.
    const int reason = errno;
    if ((flags & COPY_INTERACTIVE) && !ask_overwrite(destination.path))
        return 0;
    // Without AT_REMOVEDIR this call fails on a directory, so a directory in the way ends in the
    // error below.
    if (unlinkat(destination.fd(), destination.name, 0) != 0) {
        errno = reason;
        report_errno("can't create '%s'", destination.path.c_str());
        return -1;
    }
    if ((flags & COPY_VERBOSE) && (flags & COPY_REMOVE_FIRST))
        std::printf("removed '%s'\n", destination.path.c_str());
    return 1;
}

std::optional<std::string> read_link_at(const copy_place& place) {
    std::vector<char> buffer;
    for (;;) {
        buffer.resize(buffer.size() + LINK_BUFFER_STEP);
        const ssize_t got = readlinkat(place.fd(), place.name, buffer.data(), buffer.size());
        if (got < 0) {
            report_error("%s: cannot read link: %s", place.path.c_str(),
                         errno == EINVAL ? "not a symlink" : std::strerror(errno));
            return std::nullopt;
        }
        // readlinkat cuts a long target without saying so, so a completely filled buffer may hold
        // only part of it. A target of 79 bytes is accepted at once; one of 80 fills the first
        // buffer and is read again with 160. The bytes carry no terminating NUL, hence the
        // explicit length.
        if (static_cast<std::size_t>(got) < buffer.size())
            return std::string(buffer.data(), got);
    }
}

// Makes the requested link (hard to an existing path, or symbolic with a
// target text) at the destination; false with errno set.
struct link_request {
    // Only a hard link uses this descriptor, to resolve a relative from; the target text of a
    // symbolic link is stored as it stands.
    int from_fd;
    const char* from; // the file to link to, or the target text of a symbolic link
    bool symbolic;
};

bool make_link_at(const link_request& link, int fd, const char* name) {
    if (link.symbolic)
        return symlinkat(link.from, fd, name) == 0;
    // With flags 0 a symbolic link named by from is itself linked, not the file it points to.
    return linkat(link.from_fd, link.from, fd, name, 0) == 0;
}

// An existing destination is replaced by a link made under a temporary name
// and renamed over it, so that it stays whole when the link cannot be made.
int place_link(const link_request& link, const copy_place& destination, unsigned flags) {
    if (make_link_at(link, destination.fd(), destination.name))
        return 0;
    if (errno == EEXIST) {
        if ((flags & COPY_INTERACTIVE) && !ask_overwrite(destination.path))
            return 0;
        // The counter runs on between calls, so one process does not reuse a temporary name until
        // it wraps, and the process id keeps concurrent processes apart. Process 1234 tries
        // .link-1234-0, then .link-1234-1.
        static unsigned counter = 0;
        for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
            char temporary[64];
            std::snprintf(temporary, sizeof temporary, ".link-%ld-%u", static_cast<long>(getpid()),
                          counter++);
            if (!make_link_at(link, destination.fd(), temporary)) {
                // Only a taken temporary name is worth another attempt; after any other error a
                // new name would not help, and errno is left for the report below.
                if (errno == EEXIST)
                    continue;
                break;
            }
            const bool renamed =
                renameat(destination.fd(), temporary, destination.fd(), destination.name) == 0;
            // Once the rename has moved the temporary, the unlinkat below normally fails with
            // ENOENT, so the rename's own errno has to be kept across it.
            const int error = errno;
            // A rename onto another link of the same file leaves both names.
            unlinkat(destination.fd(), temporary, 0);
            errno = error;
            if (renamed)
                return 0;
            break;
        }
    }
    report_errno("can't create link '%s'", destination.path.c_str());
    return -1;
}

int link_instead_of_copy(const copy_place& source, const copy_place& destination, unsigned flags) {
    const bool symbolic = flags & COPY_SYMBOLIC_LINK;
    // A hard link names the source relative to its directory's descriptor. A symbolic link stores
    // the full source path as text, and the system resolves a relative text from the directory
    // holding the link.
    const link_request link{source.fd(), symbolic ? source.path.c_str() : source.name, symbolic};
    return place_link(link, destination, flags);
}

// Times, then owner (without which the set-id bits are not given), then mode.
void preserve_attributes(const struct stat& source, const copy_place& destination) {
    const char* path = destination.path.c_str();
    // The source's modification time serves as access time too, in whole seconds. A failure in any
    // step here is only reported: the later steps still run and the copy's result does not change.
    const struct timespec times[2] = {{source.st_mtime, 0}, {source.st_mtime, 0}};
    if (utimensat(destination.fd(), destination.name, times, 0) != 0)
        report_errno("can't preserve %s of '%s'", "times", path);
    mode_t mode = source.st_mode & MODE_BITS;
    if (fchownat(destination.fd(), destination.name, source.st_uid, source.st_gid, 0) != 0) {
        // If the owner could not be set, keeping the set-id bits would let the file run with the
        // rights of whoever made the copy. A source mode of 04755 then becomes 0755.
        mode &= ~(S_ISUID | S_ISGID);
        report_errno("can't preserve %s of '%s'", "ownership", path);
    }
    if (fchmodat(destination.fd(), destination.name, mode, 0) != 0)
        report_errno("can't preserve %s of '%s'", "permissions", path);
}

// Declared ahead because copy_contents and copy_entry call each other through copy_directory.
int copy_entry(directory_chain& sources, const char* source_name, directory_chain& destinations,
               const char* destination_name, unsigned flags);

int copy_contents(const copy_place& source, bool follow, const copy_place& destination,
                  unsigned flags) {
    if (!source.chain.enter(source.name, follow)) {
        report_errno("can't open '%s'", source.path.c_str());
        return -1;
    }
    int result = 0;
    // The destination is entered without following links, so a symbolic link in its place is
    // refused. The source is already entered here, so both branches must reach the source's
    // leave() below.
    if (destination.chain.enter(destination.name, false)) {
        std::vector<std::string> names;
        // A listing that breaks off still leaves the names read so far; these are copied, but the
        // result stays -1.
        if (source.chain.read_entry_names(names) != directory_chain::NAMES_READ) {
            report_errno("can't open '%s'", source.path.c_str());
            result = -1;
        }
        for (const std::string& name : names) {
            if (copy_entry(source.chain, name.c_str(), destination.chain, name.c_str(),
                           flags & ~COPY_FOLLOW_OPERAND_LINKS) != 0)
                result = -1;
        }
        destination.chain.leave();
    } else {
        report_errno("can't open '%s'", destination.path.c_str());
        result = -1;
    }
    source.chain.leave();
    return result;
}

int copy_directory(const copy_place& source, const struct stat& status, bool follow,
                   const copy_place& destination, std::optional<struct stat> existing,
                   unsigned flags) {
    if (!(flags & COPY_RECURSIVE)) {
        report_error("omitting directory '%s'", source.path.c_str());
        return -1;
    }
    if (lookup_inode_name(status)) {
        report_error("recursion detected, omitting directory '%s'", source.path.c_str());
        return -1;
    }
    if (existing && !S_ISDIR(existing->st_mode)) {
        report_error("target '%s' is not a directory", destination.path.c_str());
        return -1;
    }
    const bool created = !existing;
    if (created) {
        // The owner needs full access while the directory is being filled. A source of 0555 is
        // made as 0755 and gets its 0555 back after the contents are done.
        const mode_t mode = (status.st_mode & PERMISSION_BITS) | OWNER_ALL;
        // Both branches yield the mask to restore: umask(0) returns the old one and leaves 0 in
        // force for mkdirat, while current_umask has already put it back, so the later umask call
        // changes nothing.
        const mode_t saved_umask = (flags & COPY_PRESERVE) ? umask(0) : current_umask();
        const bool made = mkdirat(destination.fd(), destination.name, mode) == 0;
        const int error = errno;
        umask(saved_umask);
        errno = error;
        struct stat made_status;
        if (!made) {
            report_errno("can't create directory '%s'", destination.path.c_str());
            return -1;
        }
        // The device and inode of the new directory are needed for the inode table.
        if (fstatat(destination.fd(), destination.name, &made_status, AT_SYMLINK_NOFOLLOW) != 0) {
            report_errno("can't stat '%s'", destination.path.c_str());
            return -1;
        }
        existing = made_status;
    }
    // This must come before the contents are listed. Copying a to a/b makes b an entry of a, and
    // the lookup above has to recognise it when the recursion reaches it, or the copy would
    // descend into its own output.
    remember_inode_name(*existing, nullptr);
    int result = copy_contents(source, follow, destination, flags);
    if (created) {
        // Takes back the owner bits added for the filling and applies the umask: 0775 under a mask
        // of 022 becomes 0755. A directory that existed before keeps its mode unless attributes
        // are preserved.
        const mode_t mode = status.st_mode & PERMISSION_BITS & ~current_umask();
        if (fchmodat(destination.fd(), destination.name, mode, 0) != 0)
            report_errno("can't preserve %s of '%s'", "permissions", destination.path.c_str());
    }
    // Adding entries changes a directory's modification time, so its attributes are set only after
    // the contents.
    if (flags & COPY_PRESERVE)
        preserve_attributes(status, destination);
    report_verbose(source, destination, flags);
    return result;
}

// A device or FIFO already at the destination (also behind a symbolic link)
// is written into rather than replaced.
bool is_device_or_fifo(const copy_place& place) {
    struct stat target;
    return fstatat(place.fd(), place.name, &target, 0) == 0 &&
           (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode) || S_ISFIFO(target.st_mode));
}

// Opens the destination of a data copy, or gives -1 after a report, or -2
// when an overwrite was declined.
int open_copy_destination(const struct stat& status, const copy_place& destination,
                          bool write_through, unsigned flags) {
    if (write_through) {
        if ((flags & COPY_INTERACTIVE) && !ask_overwrite(destination.path))
            return -2;
        // Neither O_CREAT nor O_TRUNC is given, as the node is already there. Opening a FIFO this
        // way waits until it has a reader.
        const int fd = openat(destination.fd(), destination.name, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            report_errno("can't open '%s'", destination.path.c_str());
        return fd;
    }
    // The permissions of a device or FIFO say nothing useful about a file of its data, so such a
    // copy starts from 0666. The umask reduces either mode.
    const mode_t mode = S_ISREG(status.st_mode) ? status.st_mode & PERMISSION_BITS : NEW_FILE_MODE;
    // O_EXCL makes the open fail on an existing name, even a dangling symbolic link, instead of
    // writing through it. The old file is then unlinked rather than truncated, so its other hard
    // links keep their data.
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = openat(destination.fd(), destination.name, CREATE, mode);
    if (fd >= 0)
        return fd;
    // Any failed open leads here, with errno straight from openat. When the parent directory is
    // missing, the unlink fails as well and the original ENOENT is what gets reported.
    const int go_on = confirm_and_remove_at(destination, flags);
    if (go_on != 1)
        return go_on == 0 ? -2 : -1;
    fd = openat(destination.fd(), destination.name, CREATE, mode);
    if (fd < 0)
        report_errno("can't open '%s'", destination.path.c_str());
    return fd;
}

bool transfer_data(int from, int to, const copy_place& source, const copy_place& destination,
                   unsigned flags) {
    if (flags & COPY_CLONE) {
        // FICLONE shares the data blocks where the filesystem supports it. If it fails, the bytes
        // are copied instead, unless only a clone will do.
        if (ioctl(to, FICLONE, from) == 0)
            return true;
        if (flags & COPY_CLONE_ONLY) {
            report_errno("failed to clone '%s' from '%s'", destination.path.c_str(),
                         source.path.c_str());
            return false;
        }
    }
    return copy_fd_to_eof(from, to) >= 0;
}

int copy_data(const copy_place& source, const struct stat& status, const copy_place& destination,
              bool exists, unsigned flags) {
    if (!(flags & COPY_FOLLOW_LINKS)) {
        // The table gives the path of an earlier copy of the same inode, relative to the starting
        // directory, hence AT_FDCWD. With a and b naming one file, a is copied to d/a and b
        // becomes a hard link to d/a.
        if (const char* earlier = lookup_inode_name(status))
            return place_link({AT_FDCWD, earlier, false}, destination, flags);
        if (status.st_nlink > 1)
            remember_inode_name(status, destination.path.c_str());
    }
    unique_fd input(openat(source.fd(), source.name, O_RDONLY | O_CLOEXEC));
    if (!input) {
        report_errno("can't open '%s'", source.path.c_str());
        return -1;
    }
    const bool write_through =
        exists && !(flags & COPY_RECURSIVE) && is_device_or_fifo(destination);
    const int opened = open_copy_destination(status, destination, write_through, flags);
    if (opened == -2)
        return 0;
    if (opened < 0)
        return -1;
    unique_fd output(opened);
    int result = transfer_data(input.get(), output.get(), source, destination, flags) ? 0 : -1;
    // Some write errors surface only at close, so its result counts. Closing first also means no
    // later write can disturb the times set below.
    if (!output.close()) {
        report_errno("error writing to '%s'", destination.path.c_str());
        result = -1;
    }
    if (!S_ISREG(status.st_mode))
        return result;
    // Written-through nodes are left out, since this would change the owner and mode of the device
    // itself.
    if ((flags & COPY_PRESERVE) && result == 0 && !write_through)
        preserve_attributes(status, destination);
    report_verbose(source, destination, flags);
    return result;
}

int copy_special(const copy_place& source, const struct stat& status, const copy_place& destination,
                 bool exists, unsigned flags) {
    if (exists) {
        // No call has failed here, so the reason expected by confirm_and_remove_at is supplied by
        // hand.
        errno = EEXIST;
        const int go_on = confirm_and_remove_at(destination, flags);
        if (go_on != 1)
            return go_on;
    }
    if (S_ISLNK(status.st_mode)) {
        const std::optional<std::string> target = read_link_at(source);
        if (!target)
            return -1;
        if (symlinkat(target->c_str(), destination.fd(), destination.name) != 0) {
            report_errno("can't create %slink '%s' to '%s'", "sym", destination.path.c_str(),
                         target->c_str());
            return -1;
        }
        // AT_SYMLINK_NOFOLLOW changes the link's owner, not that of the file it points to. Times
        // and mode are not carried over for symbolic links.
        if ((flags & COPY_PRESERVE) && fchownat(destination.fd(), destination.name, status.st_uid,
                                                status.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            report_errno("can't preserve %s of '%s'", "ownership", destination.path.c_str());
        report_verbose(source, destination, flags);
        return 0;
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode) ||
        S_ISSOCK(status.st_mode)) {
        // Keeps the type and the nine permission bits: a FIFO of mode 011644 is made as 010644,
        // less the umask. The device number passed below matters only for character and block
        // devices.
        const mode_t mode = (status.st_mode & S_IFMT) | (status.st_mode & PERMISSION_BITS);
        if (mknodat(destination.fd(), destination.name, mode, status.st_rdev) != 0) {
            report_errno("can't create '%s'", destination.path.c_str());
            return -1;
        }
        if (flags & COPY_PRESERVE)
            preserve_attributes(status, destination);
        report_verbose(source, destination, flags);
        return 0;
    }
    report_error("unrecognized file '%s' with mode %x", source.path.c_str(),
                 static_cast<unsigned>(status.st_mode));
    return -1;
}

// A source that is the destination itself, or (as a symbolic link that is
// not followed) leads to it: replacing the destination would lose its data.
bool is_same_file(const copy_place& source, const struct stat& status,
                  const struct stat& existing) {
    // Two hard links to one file count as the same file, even though their names differ.
    if (same_inode(status, existing))
        return true;
    struct stat target;
    return S_ISLNK(status.st_mode) && fstatat(source.fd(), source.name, &target, 0) == 0 &&
           same_inode(target, existing);
}

int copy_entry(directory_chain& sources, const char* source_name, directory_chain& destinations,
               const char* destination_name, unsigned flags) {
    const copy_place source(sources, source_name);
    const copy_place destination(destinations, destination_name);
    const bool follow = flags & (COPY_FOLLOW_LINKS | COPY_FOLLOW_OPERAND_LINKS);
    const bool link_mode = flags & (COPY_HARD_LINK | COPY_SYMBOLIC_LINK);
    struct stat status;
    if (fstatat(source.fd(), source.name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // A link can be made without examining its source, so a symbolic link to a missing file is
        // allowed; a hard link fails in place_link and is reported there.
        if (link_mode)
            return link_instead_of_copy(source, destination, flags);
        report_errno("can't stat '%s'", source.path.c_str());
        return -1;
    }
    std::optional<struct stat> existing;
    struct stat destination_status;
    // The destination is examined without following links, so a symbolic link there, even a
    // dangling one, counts as existing. Only ENOENT means that the name is free.
    if (fstatat(destination.fd(), destination.name, &destination_status, AT_SYMLINK_NOFOLLOW) ==
        0) {
        existing = destination_status;
    } else if (errno != ENOENT) {
        report_errno("can't stat '%s'", destination.path.c_str());
        return -1;
    }
    if (existing && is_same_file(source, status, *existing)) {
        report_error("'%s' and '%s' are the same file", source.path.c_str(),
                     destination.path.c_str());
        return -1;
    }
    // Directories branch off before the update, removal and link options, which therefore act on
    // the entries inside: in link mode a tree gets real directories holding linked files.
    if (S_ISDIR(status.st_mode))
        return copy_directory(source, status, follow, destination, existing, flags);
    if (existing) {
        // Compares whole seconds and keeps the destination on a tie: with both at 100 nothing is
        // copied, with the source at 101 it is.
        if ((flags & COPY_UPDATE) && status.st_mtime <= existing->st_mtime)
            return 0;
        if (flags & COPY_REMOVE_FIRST) {
            errno = EEXIST;
            const int go_on = confirm_and_remove_at(destination, flags);
            if (go_on != 1)
                return go_on;
            // With the old entry gone, the copy routines must not ask about it or try to remove it
            // again.
            existing.reset();
        }
    }
    if (link_mode)
        return link_instead_of_copy(source, destination, flags);
    // A recursive copy reads only regular files and recreates devices, FIFOs and sockets as nodes.
    // Otherwise everything but an unfollowed symbolic link is read as data, so a FIFO is drained
    // into a new file.
    const bool data_copy =
        (flags & COPY_RECURSIVE) ? S_ISREG(status.st_mode) : !S_ISLNK(status.st_mode);
    if (data_copy)
        return copy_data(source, status, destination, existing.has_value(), flags);
    return copy_special(source, status, destination, existing.has_value(), flags);
}

} // namespace

int copy_path(const char* source, const char* destination, unsigned flags) {
    // Both chains start at the top, where names resolve against the current directory. They are
    // separate because source and destination descend through different directories.
    directory_chain sources;
    directory_chain destinations;
    return copy_entry(sources, source, destinations, destination, flags);
}

int confirm_and_remove_target(const char* destination, unsigned flags) {
    // A fresh chain has no levels, so the destination is taken relative to the current directory.
    directory_chain top;
    return confirm_and_remove_at(copy_place(top, destination), flags);
}
