// What the module tools read from a module file: the module's name from its
// path and the "key=value" entries of its information section.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The longest module name that modprobe, insmod, rmmod and depmod keep.
inline constexpr std::size_t MODULE_NAME_MAX = 63;
// The longest that modinfo keeps.
inline constexpr std::size_t MODINFO_NAME_MAX = 255;

// A path's last component with every "-" turned into "_", cut at the first
// "." and at limit characters.
std::string module_name_of(std::string_view path, std::size_t limit);

// The offset of the next occurrence of key in image at or after from, or
// npos: the search that module images, hundreds of megabytes in all, need.
std::size_t find_in_image(std::string_view image, std::string_view key, std::size_t from);

// Every value of an entry "KEY=value" in image that begins right after a NUL
// (or a 0x80) byte, up to its NUL or the image's end, in image order.
std::vector<std::string_view> module_field_values(std::string_view image, std::string_view key);

// The text with every "-" outside a bracket expression turned into "_", so
// that names written either way meet while a range such as "[0-9]" in an
// alias pattern stays a range.
std::string dashes_to_underscores(std::string_view text);
