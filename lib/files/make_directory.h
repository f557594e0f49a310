// Making directories, optionally with their parents: mkdir -p, install -d and
// the extractors.
#pragma once

// Flags of make_directory_tree.
enum : unsigned {
    MAKE_DIRECTORY_PARENTS = 0x4, // make missing parents, accept an existing directory
    MAKE_DIRECTORY_VERBOSE = 0x1000,
    MAKE_DIRECTORY_MODE_FAILURE_OK = 0x80000000, // a failing final mode is only reported
};

// Makes path (mode 0777 less the umask); parents are made so that the umask
// never takes away the owner's write and search bits. A final mode other than
// -1 goes onto the directory when this call made it. Returns 0, or -1 after
// reporting "can't create directory" or "can't set permissions of directory".
int make_directory_tree(const char* path, int final_mode, unsigned flags);
