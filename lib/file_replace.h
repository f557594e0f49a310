// Rewriting a file's contents so that a failed write loses nothing: the new
// bytes go to a temporary beside the file, which takes the file's mode and
// owner and is renamed over it only once it is whole.
#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

// Replaces the contents of the regular file at path by data. Returns
// data.size() when the file now holds data, or -1 with errno after a failure
// that left the file as it was. None, with nothing changed, when path is no
// regular file of one link or no temporary with the file's mode and owner
// could be made beside it: the caller then writes in place.
std::optional<ssize_t> replace_file_contents(const char* path, std::string_view data);
