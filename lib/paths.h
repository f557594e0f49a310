// Path routines.
#pragma once

// The part of path after its last "/", or the path itself.
const char* base_name_of(const char* path);

#include <optional>
#include <string>

// As base_name_of, except that "/" itself stays "/".
const char* base_name_or_root(const char* path);
// The directory (none counts as empty), a "/" unless it ends with one, and
// the name without its leading slashes.
std::string join_path_alloc(const char* directory, const char* name);

// The current directory; after reporting "getcwd" with the system error text,
// nothing.
std::optional<std::string> current_directory_alloc();
