// The kinds of namespace and the opening of their files below /proc/PID/, for
// nsenter and unshare.

#pragma once

#include <fcntl.h>
#include <string>

#include "lib/base/messages.h"
#include "lib/io/unique_fd.h"

struct namespace_kind {
    const char* proc_name; // below /proc/PID/
    const char* shown;     // in messages
    int clone_flag;
};

// Opens path close-on-exec, or dies naming it.
inline unique_fd open_or_die(const std::string& path, int flags) {
    unique_fd fd(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd)
        fatal_errno("can't open '%s'", path.c_str());
    return fd;
}
