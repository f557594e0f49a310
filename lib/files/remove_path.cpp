// The remove engine behind rm and the removal steps of other commands.

#include "lib/files/remove_path.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/base/messages.h"
#include "lib/files/directory_chain.h"
#include "lib/io/io.h"

namespace {

// Set by remove_path when standard input is a terminal, so that the question
// of who sits there is asked once, not for every entry.
constexpr unsigned REMOVE_STDIN_IS_TERMINAL = 0x80000000;
static_assert((REMOVE_STDIN_IS_TERMINAL &
               (REMOVE_RECURSIVE | REMOVE_FORCE | REMOVE_INTERACTIVE | REMOVE_VERBOSE)) == 0);

bool ask(const char* question, const std::string& path) {
    std::fprintf(stderr, question, current_applet_name, path.c_str());
    return ask_yes();
}

// A prompt is owed for an entry that cannot be written, when not forced and a
// person sits at standard input.
bool prompt_for_protected(const directory_chain& chain, const char* name, unsigned flags) {
    return !(flags & REMOVE_FORCE) && (flags & REMOVE_STDIN_IS_TERMINAL) &&
           faccessat(chain.fd(), name, W_OK, 0) != 0;
}

int remove_entry(directory_chain& chain, const char* name, unsigned flags);

// Removes the entries of a directory that was entered; -1 when any remains.
int remove_contents(directory_chain& chain, const std::string& path, unsigned flags) {
    std::vector<std::string> names;
    switch (chain.read_entry_names(names)) {
    case directory_chain::NAMES_READ: break;
    case directory_chain::NAMES_UNREADABLE:
        report_errno("can't open '%s'", path.c_str());
        return -1;
    case directory_chain::NAMES_NOT_CLOSED:
        report_errno("can't close '%s'", path.c_str());
        return -1;
    }
    int result = 0;
    for (const std::string& entry : names) {
        if (remove_entry(chain, entry.c_str(), flags) != 0)
            result = -1;
    }
    return result;
}

int remove_directory(directory_chain& chain, const char* name, const std::string& path,
                     unsigned flags) {
    if (!(flags & REMOVE_RECURSIVE)) {
        report_error("'%s' is a directory", path.c_str());
        return -1;
    }
    if ((flags & REMOVE_INTERACTIVE) || prompt_for_protected(chain, name, flags)) {
        if (!ask("%s: descend into directory '%s'? ", path))
            return 0;
    }
    if (!chain.enter(name, false)) {
        report_errno("can't open '%s'", path.c_str());
        return -1;
    }
    int result = remove_contents(chain, path, flags);
    chain.leave();
    if ((flags & REMOVE_INTERACTIVE) && !ask("%s: remove directory '%s'? ", path))
        return result;
    if (result != 0)
        return -1;
    if (unlinkat(chain.fd(), name, AT_REMOVEDIR) != 0) {
        report_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    if (flags & REMOVE_VERBOSE)
        std::printf("removed directory: '%s'\n", path.c_str());
    return 0;
}

// Whether no question can be owed for a file, so that it may be unlinked
// before it is examined.
bool never_asks(unsigned flags) {
    return !(flags & REMOVE_INTERACTIVE) &&
           ((flags & REMOVE_FORCE) || !(flags & REMOVE_STDIN_IS_TERMINAL));
}

void report_removed(const std::string& path, unsigned flags) {
    if (flags & REMOVE_VERBOSE)
        std::printf("removed '%s'\n", path.c_str());
}

int remove_entry(directory_chain& chain, const char* name, unsigned flags) {
    // Most entries of a tree are files: unlinking them straight away saves
    // examining each; anything else takes the full way below.
    if (never_asks(flags) && chain.fd() != -1) {
        if (unlinkat(chain.fd(), name, 0) == 0) {
            if (flags & REMOVE_VERBOSE)
                report_removed(chain.entry_path(name), flags);
            return 0;
        }
        if (errno == ENOENT && (flags & REMOVE_FORCE))
            return 0;
    }
    const std::string path = chain.entry_path(name);
    struct stat status;
    if (fstatat(chain.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && (flags & REMOVE_FORCE))
            return 0;
        report_errno(errno == ENOENT ? "can't remove '%s'" : "can't stat '%s'", path.c_str());
        return -1;
    }
    if (S_ISDIR(status.st_mode))
        return remove_directory(chain, name, path, flags);
    const bool ask_first = (flags & REMOVE_INTERACTIVE) ||
                           (!S_ISLNK(status.st_mode) && prompt_for_protected(chain, name, flags));
    if (ask_first && !ask("%s: remove '%s'? ", path))
        return 0;
    if (unlinkat(chain.fd(), name, 0) != 0) {
        report_errno("can't remove '%s'", path.c_str());
        return -1;
    }
    report_removed(path, flags);
    return 0;
}

} // namespace

int remove_path(const char* path, unsigned flags) {
    directory_chain chain;
    if (isatty(STDIN_FILENO))
        flags |= REMOVE_STDIN_IS_TERMINAL;
    return remove_entry(chain, path, flags);
}
