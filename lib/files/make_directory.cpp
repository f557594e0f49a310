// Making directories, optionally with their parents.

#include "lib/files/make_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "lib/base/messages.h"

namespace {

constexpr mode_t ALL_PERMISSIONS = 0777;
constexpr mode_t OWNER_WRITE_AND_SEARCH = 0300;

bool is_existing_directory(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Makes the directory; created tells whether this call made it. An existing
// directory counts as success when accepted.
bool make_one(const char* path, bool accept_existing, unsigned flags, bool& created) {
    created = mkdir(path, ALL_PERMISSIONS) == 0;
    if (created) {
        if (flags & MAKE_DIRECTORY_VERBOSE)
            std::printf("created directory: '%s'\n", path);
        return true;
    }
    const int error = errno;
    if (accept_existing && (error == EEXIST || error == EISDIR) && is_existing_directory(path))
        return true;
    errno = error;
    report_errno("can't %s directory '%s'", "create", path);
    return false;
}

// Makes every directory that leads to the last component of path.
bool make_parents(const char* path, unsigned flags) {
    std::string prefix(path);
    std::size_t end = prefix.size();
    while (end > 1 && prefix[end - 1] == '/')
        --end;
    const mode_t saved_umask = umask(0);
    umask(saved_umask & ~OWNER_WRITE_AND_SEARCH);
    bool made = true;
    for (std::size_t at = 1; at < end && made; ++at) {
        if (prefix[at] != '/' || prefix[at - 1] == '/')
            continue;
        prefix[at] = '\0';
        bool created;
        made = make_one(prefix.c_str(), true, flags, created);
        prefix[at] = '/';
    }
    umask(saved_umask);
    return made;
}

} // namespace

int make_directory_tree(const char* path, int final_mode, unsigned flags) {
    if (std::strcmp(path, ".") == 0 || std::strcmp(path, "/") == 0)
        return 0;
    const bool parents = flags & MAKE_DIRECTORY_PARENTS;
    if (parents && !make_parents(path, flags))
        return -1;
    bool created;
    if (!make_one(path, parents, flags, created))
        return -1;
    if (final_mode != -1 && created && chmod(path, static_cast<mode_t>(final_mode)) != 0) {
        report_errno("can't %s directory '%s'", "set permissions of", path);
        return (flags & MAKE_DIRECTORY_MODE_FAILURE_OK) ? 0 : -1;
    }
    return 0;
}
