// The remove engine behind rm and the removal steps of other commands.
#pragma once

// Flags of remove_path: the bit positions of rm's options.
enum : unsigned {
    REMOVE_RECURSIVE = 0x4,
    REMOVE_FORCE = 0x8,
    REMOVE_INTERACTIVE = 0x10,
    REMOVE_VERBOSE = 0x1000,
};

// Removes a file, or with REMOVE_RECURSIVE a directory tree. Asks on standard
// error when interactive, or when not forced, the entry is not writable and
// standard input is a terminal. A missing path with REMOVE_FORCE is no error.
// Returns 0, or -1 after reporting what failed; an entry that cannot be
// removed leaves its directories in place, and the rest is still removed.
int remove_path(const char* path, unsigned flags);
