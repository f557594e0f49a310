// Rewriting a file's contents so that a failed write loses as little as it
// can: an existing regular file gets its new bytes in a temporary beside it,
// which takes the file's mode and owner and is renamed over it only once it
// is whole; anything else is written in place.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

enum class file_write_result {
    written,    // the file holds data
    not_opened, // nothing changed (errno tells why)
    failed,     // a write or close failed (errno); see write_file_contents
};

// Replaces the contents of the regular file at path (a symbolic link is
// followed to it) by data. Returns data.size() when the file now holds data,
// or -1 with errno after a failure that left the file as it was. None, with
// nothing changed, when there is no such regular file of one link that the
// user may write, or no temporary with its mode and owner could be made
// beside it.
std::optional<ssize_t> replace_file_contents(const char* path, std::string_view data);

// Makes data the whole contents of path: through replace_file_contents when
// it can, else in place (created with mode 0666 less the umask, written,
// then cut to data's size). In place, a regular file on a file system without
// room for its growth is left untouched (ENOSPC); after a failed write the
// file holds the new bytes written so far and its old ones after them.
file_write_result write_file_contents(const char* path, std::string_view data);
