// The package file's headers: the lead, the signature header and the main
// header, whose values are looked up by tag. The payload follows them.
//
// Every count, offset and string of the main header is checked against its
// data store when it is read: a value that does not lie whole inside the
// store is treated as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum rpm_tag : std::uint32_t {
    RPM_TAG_NAME = 1000,
    RPM_TAG_VERSION = 1001,
    RPM_TAG_RELEASE = 1002,
    RPM_TAG_SUMMARY = 1004,
    RPM_TAG_DESCRIPTION = 1005,
    RPM_TAG_BUILD_TIME = 1006,
    RPM_TAG_BUILD_HOST = 1007,
    RPM_TAG_SIZE = 1009,
    RPM_TAG_VENDOR = 1011,
    RPM_TAG_LICENSE = 1014,
    RPM_TAG_GROUP = 1016,
    RPM_TAG_URL = 1020,
    RPM_TAG_FILE_FLAGS = 1037,
    RPM_TAG_FILE_USER_NAME = 1039,
    RPM_TAG_FILE_GROUP_NAME = 1040,
    RPM_TAG_SOURCE_PACKAGE = 1044,
    RPM_TAG_PREFIXES = 1098,
    RPM_TAG_DIRECTORY_INDEXES = 1116,
    RPM_TAG_BASE_NAMES = 1117,
    RPM_TAG_DIRECTORY_NAMES = 1118,
    RPM_TAG_PAYLOAD_COMPRESSOR = 1125,
};

enum rpm_file_flag : std::uint32_t {
    RPM_FILE_CONFIG = 1u << 0,
    RPM_FILE_DOC = 1u << 1,
};

struct rpm_index_entry {
    std::uint32_t tag;
    std::uint32_t type;
    // Within the main header's data store.
    std::uint32_t offset;
    std::uint32_t count;
};

struct rpm_headers {
    // The file from its start to past the main header, mapped read-only.
    const std::uint8_t* mapping = nullptr;
    std::size_t mapping_size = 0;
    std::size_t store_position = 0;
    std::size_t store_size = 0;
    // The main header's entries, sorted by tag.
    std::vector<rpm_index_entry> entries;
    // The strings of each string array read so far (only those that end
    // inside the store).
    std::unordered_map<std::uint32_t, std::vector<std::string_view>> string_arrays;

    rpm_headers() = default;
    rpm_headers(const rpm_headers&) = delete;
    rpm_headers& operator=(const rpm_headers&) = delete;
    ~rpm_headers();
};

// Reads the headers of the package open on fd (label names it in messages)
// and leaves fd at the payload's first byte. Fatal: "invalid RPM header
// magic in '%s'", "short read" for headers that pass the end of the file,
// a source that cannot seek, "mmap '%s'".
void read_rpm_headers(int fd, const char* label, rpm_headers& headers);

// The index-th value of an integer tag (8, 16 or 32 bits), or -1.
std::int64_t rpm_tag_int(const rpm_headers& headers, std::uint32_t tag, std::uint32_t index);
// The index-th string of a string, string-array or translated-string tag.
std::optional<std::string_view> rpm_tag_string(rpm_headers& headers, std::uint32_t tag,
                                               std::uint32_t index);
inline std::optional<std::string_view> rpm_tag_string_first(rpm_headers& headers,
                                                            std::uint32_t tag) {
    return rpm_tag_string(headers, tag, 0);
}

// Calls action(path, index) for each file the header lists, in order: its
// directory name followed by its base name. A file whose directory is not
// there is passed over.
template <typename Action>
void for_each_rpm_file(rpm_headers& headers, Action action) {
    for (std::uint32_t index = 0;; ++index) {
        const auto base = rpm_tag_string(headers, RPM_TAG_BASE_NAMES, index);
        if (!base)
            return;
        const std::int64_t directory_index = rpm_tag_int(headers, RPM_TAG_DIRECTORY_INDEXES, index);
        if (directory_index < 0)
            continue;
        const auto directory = rpm_tag_string(headers, RPM_TAG_DIRECTORY_NAMES,
                                              static_cast<std::uint32_t>(directory_index));
        if (!directory)
            continue;
        std::string path(*directory);
        path += *base;
        action(path, index);
    }
}
