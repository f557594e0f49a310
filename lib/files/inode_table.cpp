// The process-wide table of seen inodes.

#include "lib/files/inode_table.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace {

struct inode_key {
    std::uint64_t inode;
    std::uint64_t device;
    bool is_directory;
    bool operator==(const inode_key&) const = default;
};

struct inode_key_hash {
    std::size_t operator()(const inode_key& key) const {
        constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15u;
        const std::uint64_t mixed = (key.inode * MIX) ^ (key.device + (key.is_directory ? 1 : 0));
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
};

using inode_map = std::unordered_map<inode_key, std::string, inode_key_hash>;

// Made on the first insertion and kept until the process ends.
constinit inode_map* seen_inodes = nullptr;

inode_key key_of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_dev),
            S_ISDIR(status.st_mode)};
}

} // namespace

const char* lookup_inode_name(const struct stat& status) {
    if (!seen_inodes)
        return nullptr;
    const auto found = seen_inodes->find(key_of(status));
    return found == seen_inodes->end() ? nullptr : found->second.c_str();
}

void remember_inode_name(const struct stat& status, const char* name) {
    if (!seen_inodes)
        seen_inodes = new inode_map;
    (*seen_inodes)[key_of(status)] = name ? name : "";
}
