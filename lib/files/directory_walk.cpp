// The recursive directory walker.

#include "lib/files/directory_walk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <vector>

#include "lib/base/messages.h"
#include "lib/files/directory_chain.h"

namespace {

// Visits a path and, with WALK_RECURSE, the tree below it, handing each entry it can examine to a
// callback. The public functions pack flags and callbacks into one request that is passed
// unchanged down the recursion. walk_entry finds out what an entry is and calls the matching
// action; for a directory it uses walk_contents, which enters it on the shared chain, lists it and
// calls walk_entry one level deeper. Results are 1 for success and 0 for failure, and a failed
// entry does not stop its siblings.
struct walk_request {
    unsigned flags;
    walk_action_fn* file_action;
    walk_action_fn* directory_action;
    walk_action_fn* may_enter;
    void* user_data;
};

int walk_failed(const walk_request& request, const std::string& path) {
    // errno must still hold the cause when this is called. WALK_QUIET suppresses only the message:
    // the 0 still marks the walk as failed.
    if (!(request.flags & WALK_QUIET))
        report_errno_text(path.c_str());
    return 0;
}

int walk_entry(directory_chain& chain, const char* name, const walk_request& request, int depth,
               unsigned char type = DT_UNKNOWN);

// The file type of a directory entry's DT_ value, 0 when it must be examined.
mode_t unexamined_type(unsigned char type, unsigned flags) {
    switch (type) {
    case DT_REG: return S_IFREG;
    case DT_FIFO: return S_IFIFO;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    case DT_SOCK: return S_IFSOCK;
    // A link to be followed has to be examined, because its target decides which action applies.
    case DT_LNK: return flags & WALK_FOLLOW_LINKS ? 0 : S_IFLNK;
    // DT_DIR ends up here along with DT_UNKNOWN, so a directory always gets a full status before
    // its action runs.
    default: return 0;
    }
}

// opened tells whether the directory could be entered at all.
int walk_contents(directory_chain& chain, const char* name, const std::string& path, bool follow,
                  const walk_request& request, int depth, bool& opened) {
    opened = chain.enter(name, follow);
    // True only when WALK_UNOPENED_NOT_AFTER is set and WALK_QUIET is not; with both set,
    // walk_failed below returns 0 silently.
    if (!opened &&
        (request.flags & (WALK_UNOPENED_NOT_AFTER | WALK_QUIET)) == WALK_UNOPENED_NOT_AFTER) {
        report_errno("can't open '%s'", path.c_str());
        return 0;
    }
    if (!opened)
        return walk_failed(request, path);
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    const bool type_only = request.flags & WALK_TYPE_ONLY;
    int result = 1;
    // Names read before an error are still visited, though the result stays 0.
    if (chain.read_entry_names(names, type_only ? &types : nullptr) != directory_chain::NAMES_READ)
        result = walk_failed(request, path);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!walk_entry(chain, names[i].c_str(), request, depth + 1,
                        type_only ? types[i] : static_cast<unsigned char>(DT_UNKNOWN)))
            result = 0;
    }
    // Pairs with the successful enter above; the returns for an unopened directory come earlier
    // and must not leave a level.
    chain.leave();
    return result;
}

int walk_entry(directory_chain& chain, const char* name, const walk_request& request, int depth,
               unsigned char type) {
    const unsigned flags = request.flags;
    if (const mode_t known = unexamined_type(type, flags)) {
        // In this shortcut the action sees only the file type: permissions, size, owner and times
        // are all zero.
        struct stat status {};
        status.st_mode = known;
        return request.file_action(chain.entry_path(name).c_str(), status, request.user_data,
                                   depth);
    }
    const bool follow =
        (flags & WALK_FOLLOW_LINKS) || ((flags & WALK_FOLLOW_TOP_LINK) && depth == 0);
    const std::string path = chain.entry_path(name);
    struct stat status;
    if (fstatat(chain.fd(), name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        // Following a dangling link gives ENOENT while the link itself can still be examined, and
        // it is then passed on as a file. If that fails too, the first errno is restored for the
        // message.
        if ((flags & WALK_DANGLING_AS_FILE) && error == ENOENT &&
            fstatat(chain.fd(), name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            return request.file_action(path.c_str(), status, request.user_data, depth);
        errno = error;
        return walk_failed(request, path);
    }
    if (!S_ISDIR(status.st_mode))
        return request.file_action(path.c_str(), status, request.user_data, depth);
    // Without recursion the action's answer is returned as it is, with no special meaning given to
    // WALK_SKIP_CONTENTS.
    if (!(flags & WALK_RECURSE))
        return request.directory_action(path.c_str(), status, request.user_data, depth);
    if (!(flags & WALK_DIRECTORY_AFTER)) {
        const int answer = request.directory_action(path.c_str(), status, request.user_data, depth);
        if (answer == WALK_FAILED)
            return walk_failed(request, path);
        if (answer == WALK_SKIP_CONTENTS)
            return 1;
    }
    int result = 1;
    // Starts as true so that a directory refused by may_enter still gets its after-action.
    bool opened = true;
    if (!request.may_enter ||
        request.may_enter(path.c_str(), status, request.user_data, depth) != WALK_SKIP_CONTENTS)
        result = walk_contents(chain, name, path, follow, request, depth, opened);
    // Without this flag the after-action runs even for a directory that could not be opened, and
    // the result remains 0.
    if (!opened && (flags & WALK_UNOPENED_NOT_AFTER))
        return result;
    if ((flags & WALK_DIRECTORY_AFTER) &&
        request.directory_action(path.c_str(), status, request.user_data, depth) == WALK_FAILED)
        result = walk_failed(request, path);
    return result;
}

} // namespace

int walk_action_accept(const char*, const struct stat&, void*, int) {
    return 1;
}

int walk_directory_tree(const char* path, unsigned flags, walk_action_fn* file_action,
                        walk_action_fn* directory_action, void* user_data, int depth) {
    return walk_directory_tree_gated(path, flags, file_action, directory_action, nullptr, user_data,
                                     depth);
}

int walk_directory_tree_gated(const char* path, unsigned flags, walk_action_fn* file_action,
                              walk_action_fn* directory_action, walk_action_fn* may_enter,
                              void* user_data, int depth) {
    // Missing actions are replaced here so that walk_entry can call them unchecked; may_enter may
    // stay null and is tested before use.
    const walk_request request{flags, file_action ? file_action : walk_action_accept,
                               directory_action ? directory_action : walk_action_accept, may_enter,
                               user_data};
    directory_chain chain;
    return walk_entry(chain, path, request, depth);
}
