// The copy engine behind cp, install and the cross-device case of mv: files,
// directory trees, symbolic links, devices, FIFOs and sockets.
#pragma once

// The copy flag word: the bit positions of cp's options.
enum : unsigned {
    COPY_PRESERVE = 0x1, // mode, ownership and times; new directories without the umask
    COPY_FOLLOW_LINKS = 0x2,
    COPY_RECURSIVE = 0x4,
    COPY_INTERACTIVE = 0x10,
    COPY_HARD_LINK = 0x20,
    COPY_SYMBOLIC_LINK = 0x40,
    COPY_FOLLOW_OPERAND_LINKS = 0x100, // cleared for the entries below the operand
    COPY_VERBOSE = 0x1000,
    COPY_UPDATE = 0x2000, // keep a destination that is not older
    COPY_REMOVE_FIRST = 0x8000,
    COPY_CLONE = 0x20000,
    COPY_CLONE_ONLY = 0x40000, // with COPY_CLONE: cloning must work
};

// Copies source to destination. Returns 0 (also when an overwrite was
// declined), or -1 after the failure was reported; within a tree a failing
// entry is reported and the rest is still copied.
//
// An existing regular file (or a symbolic link to one) at the destination is
// replaced. Without COPY_REMOVE_FIRST a non-recursive copy of data onto an
// existing device or FIFO writes into it instead. A new file is made with the
// source's permission bits only; the set-id and sticky bits come from the
// preserve step, once the owner is set.
int copy_path(const char* source, const char* destination, unsigned flags);

// Called when the destination is in the way, with errno holding the reason:
// with COPY_INTERACTIVE asks "overwrite?" (no gives 0), then unlinks it;
// 1 to go on, -1 after reporting "can't create" with the saved errno.
int confirm_and_remove_target(const char* destination, unsigned flags);
