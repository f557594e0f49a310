// The recursive directory walker behind chmod -R, chown -R, find, du,
// run-parts and the volume cache.
#pragma once

#include <sys/stat.h>

// Flags of walk_directory_tree.
enum : unsigned {
    WALK_RECURSE = 0x1,
    WALK_FOLLOW_LINKS = 0x2,
    WALK_FOLLOW_TOP_LINK = 0x4, // at depth 0 only
    WALK_DIRECTORY_AFTER = 0x8, // directory action after the contents
    WALK_QUIET = 0x20,
    WALK_DANGLING_AS_FILE = 0x40, // a dangling symbolic link goes to the file action
    // Below the top, an entry that its directory says is neither a directory
    // nor (when links are followed) a symbolic link goes to the file action
    // unexamined: its status record holds only the file type in st_mode.
    WALK_TYPE_ONLY = 0x80,
    // With WALK_DIRECTORY_AFTER, a directory that cannot be opened is
    // reported as "can't open '%s'" (unless WALK_QUIET) and does not go to
    // its action after the contents.
    WALK_UNOPENED_NOT_AFTER = 0x100,
};

// Results of a directory action called before the contents.
enum : int {
    WALK_FAILED = 0,
    WALK_DESCEND = 1,
    WALK_SKIP_CONTENTS = 2,
};

// An action: (path, status, user data, depth). For a file, non-zero is
// success; for a directory see the results above.
using walk_action_fn = int(const char* path, const struct stat& status, void* user_data, int depth);

// The default action: accepts everything.
int walk_action_accept(const char* path, const struct stat& status, void* user_data, int depth);

// Walks path and, with WALK_RECURSE, everything below it ("." and ".."
// skipped), calling the file or directory action for each entry (NULL is
// walk_action_accept). depth is the depth of path itself. Returns 1 when every
// entry succeeded, else 0; a failure is reported with the path and the system
// error unless WALK_QUIET, and the walk goes on with the remaining entries.
int walk_directory_tree(const char* path, unsigned flags, walk_action_fn* file_action,
                        walk_action_fn* directory_action, void* user_data, int depth);

// The same, with may_enter asked before the contents of every directory are
// read, whichever order the actions run in: WALK_SKIP_CONTENTS from it leaves
// the contents out (the directory itself still goes to its action), so a
// limit on depth or on file systems holds also when directories come after
// their contents.
int walk_directory_tree_gated(const char* path, unsigned flags, walk_action_fn* file_action,
                              walk_action_fn* directory_action, walk_action_fn* may_enter,
                              void* user_data, int depth);
