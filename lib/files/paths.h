// Path routines: base names, joining, link and canonical-path reading, and
// normalisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The part of path after its last "/", or the path itself.
const char* base_name_of(const char* path);
// As base_name_of, but "/" itself gives "/" (another path ending in "/" gives
// the empty text after it).
const char* base_name_or_root(const char* path);
// Removes trailing slashes in place (a path of slashes only keeps its first),
// then base_name_or_root.
const char* base_name_trimmed(char* path);

// directory, "/" unless directory ends with one, and name without its leading
// slashes; a null directory counts as empty, so (null, "x") gives "/x".
std::string join_path_alloc(const char* directory, const char* name);
// None for the names "." and "..", else join_path_alloc.
std::optional<std::string> join_path_unless_dot_entry(const char* directory, const char* name);

// The target of a symbolic link; none on failure, errno set.
std::optional<std::string> read_link_alloc(const char* path);
// The same; a failure is reported "PATH: cannot read link: ...".
std::optional<std::string> read_link_or_warn(const char* path);
// Follows links from path: an absolute target replaces the path, a relative
// one its last component. The path reached when the next is no link or does
// not exist; none for another error or a chain of more than 20 links.
std::optional<std::string> follow_symlink_chain(const char* path);
// The canonical absolute path, or none (errno set).
std::optional<std::string> real_path_alloc(const char* path);
// The canonical path, where the last component need not exist: its directory
// is resolved and the name appended. A name without "/" that does not exist is
// read as a link and its target resolved the same way. None otherwise.
std::optional<std::string> resolve_path_allow_missing(const char* path);
// The working directory; none after reporting "getcwd".
std::optional<std::string> current_directory_alloc();

// Whether a name taken relative to a directory stays below it: not
// absolute, and without a ".." component.
bool name_stays_below(std::string_view name);

// Removes repeated "/", "." components, ".." components with the one before
// them (never above the root) and a trailing "/" (the root stays "/") from a
// path that begins with "/". Returns a pointer to the end of the result.
char* normalize_path_in_place(char* path);
// path when absolute, else joined to the working directory, then normalised;
// none when the working directory cannot be had.
std::optional<std::string> normalized_absolute_path_alloc(const char* path);

// Skips a first argument "--"; the argument when exactly one remains, else the
// usage is shown and the applet ends.
const char* single_argument_or_usage(char** argv);
// sysconf(_SC_ARG_MAX), at most 64 MiB.
long argument_space_limit();
