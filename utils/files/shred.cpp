// shred: overwrite files, or devices, so that their old contents are gone.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

// Overwrites each operand in place: it is opened for writing, its size is found, and that many
// bytes are written in each pass, random data first and zeros last under -z. The data sources are
// opened once by the entry function and lent to every file through the settings. Removal comes
// only after all passes have succeeded, so a file whose overwriting failed keeps its name.
KORVANE_COMMAND("shred", shred_entry, usr_bin, drop,
                "[-fuz] [-n N] [-vx] FILE...\n"
                "\n"
                "Overwrite/delete FILEs\n"
                "\n"
                "\t-f\tAdd the owner's write permission if needed\n"
                "\t-u\tRemove (unlink) file after shredding\n"
                "\t-z\tOverwrite with zeros after the random passes\n"
                "\t-n N\tOverwrite N times with random data (default 3)\n"
                "\t-v\tAccepted, without effect\n"
                "\t-x\tAccepted, without effect");

namespace {

constexpr const char* SHRED_OPTIONS = "^fuzn:+vx\0-1";

enum : unsigned {
    OPT_FORCE = option_bit(SHRED_OPTIONS, 'f'),
    OPT_REMOVE = option_bit(SHRED_OPTIONS, 'u'),
    OPT_ZERO = option_bit(SHRED_OPTIONS, 'z'),
    OPT_PASSES = option_bit(SHRED_OPTIONS, 'n'),
};

constexpr int DEFAULT_PASSES = 3;
constexpr std::size_t PASS_BLOCK = 64 * 1024;

// The two sources are borrowed descriptors; the entry function owns them and must outlive every
// use of the settings.
struct shred_settings {
    unsigned options;
    int passes;
    int zero_source;
    int random_source;
};

// Opens the file for writing; with -f a file that refuses is given its
// owner's write permission, and only that, and tried once more.
unique_fd open_for_shredding(const char* path, bool force) {
    // There is no O_TRUNC here: truncating would free the old blocks before they could be
    // overwritten.
    unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (fd)
        return fd;
    struct stat status {};
    // The mask drops the file type bits, which are no part of a mode to set: a 0444 file becomes
    // 0644. A failed chmod needs no check of its own, as the second open then reports the refusal.
    if (force && stat(path, &status) == 0)
        chmod(path, (status.st_mode & 07777) | S_IWUSR);
    return open_path_or_die(path, O_WRONLY | O_CLOEXEC);
}

// The size to overwrite: a regular file's length, else (a device) where a
// seek to the end lands. -1 after reporting the failure.
off_t size_to_overwrite(int fd, const char* path) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        report_errno("%s", path);
        return -1;
    }
    if (S_ISREG(status.st_mode))
        return status.st_size;
    const off_t end = lseek(fd, 0, SEEK_END);
    // The offset must go back to 0, because a pass writes from the current offset on.
    if (end < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        report_errno("%s", path);
        return -1;
    }
    return end;
}

// One pass: size bytes of source over the file from its start, then the
// data synced and the offset back at the start. False after reporting a
// failure.
bool overwrite_pass(int fd, int source, off_t size, const char* path) {
    static char block[PASS_BLOCK];
    // Goes by blocks, the last one cut to what is left: a size of 150000 takes 65536, 65536 and
    // 18928 bytes.
    for (off_t left = size; left > 0;) {
        const std::size_t want =
            left < static_cast<off_t>(sizeof block) ? static_cast<std::size_t>(left) : sizeof block;
        const ssize_t got = read_all(source, block, want);
        // An end of the source counts as an error too, since going on with 0 bytes would loop
        // forever.
        if (got <= 0) {
            report_errno("read error");
            return false;
        }
        if (write_all(fd, block, static_cast<std::size_t>(got)) != got) {
            report_errno("%s", path);
            return false;
        }
        left -= got;
    }
    // Without the sync, a later pass could replace the data in the page cache before this one had
    // reached the device.
    if (fdatasync(fd) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        report_errno("%s", path);
        return false;
    }
    return true;
}

bool shred_one(const char* path, const shred_settings& settings) {
    unique_fd fd = open_for_shredding(path, settings.options & OPT_FORCE);
    const off_t size = size_to_overwrite(fd.get(), path);
    // An empty file needs no pass but still counts as whole, so -u removes it; a size of -1 rules
    // out both passes and removal.
    bool whole = size >= 0;
    if (size > 0) {
        for (int pass = 0; whole && pass < settings.passes; ++pass)
            whole = overwrite_pass(fd.get(), settings.random_source, size, path);
        if (whole && (settings.options & OPT_ZERO))
            whole = overwrite_pass(fd.get(), settings.zero_source, size, path);
    }
    if (whole && (settings.options & OPT_REMOVE)) {
        struct stat status {};
        // Only a regular file is cut to length 0; a device goes straight on to the unlink.
        if (fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            ftruncate(fd.get(), 0) != 0) {
            report_errno("%s", path);
            whole = false;
        }
    }
    // Closed by hand, so that an error on closing ends the program before the name is removed.
    close_or_die(fd.release());
    if (whole && (settings.options & OPT_REMOVE))
        unlink_or_die(path);
    return whole;
}

} // namespace

int shred_entry(int, char** argv) {
    shred_settings settings{0, DEFAULT_PASSES, -1, -1};
    settings.options = parse_options(argv, SHRED_OPTIONS, &settings.passes);
    const unique_fd zero_source = open_path_or_die("/dev/zero", O_RDONLY | O_CLOEXEC);
    unique_fd random_source;
    // With -n 0 the random source stays unopened, which is fine because the pass loop in shred_one
    // then never runs.
    if (settings.passes != 0)
        random_source = open_path_or_die("/dev/urandom", O_RDONLY | O_CLOEXEC);
    settings.zero_source = zero_source.get();
    settings.random_source = random_source.get();

    int status = EXIT_SUCCESS;
    for (char** path = argv + optind; *path; ++path) {
        if (!shred_one(*path, settings))
            status = EXIT_FAILURE;
    }
    return status;
}
