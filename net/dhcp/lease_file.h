// The lease file that vareld writes and dumpleases reads: an 8-byte time of
// writing, then one 36-byte record per lease whose first field holds the
// seconds that were left at that time. Every number is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/wire/byte_order.h"

inline constexpr const char* DEFAULT_LEASE_FILE = "/var/lib/misc/vareld.leases";
inline constexpr std::size_t LEASE_HOST_NAME_SIZE = 20;
inline constexpr std::size_t LEASE_HARDWARE_SIZE = 6;

struct lease_file_header {
    be64 written;
};
static_assert(sizeof(lease_file_header) == 8);

struct lease_file_record {
    be32 remaining;
    be32 address;
    std::uint8_t mac[LEASE_HARDWARE_SIZE];
    // NUL-terminated, at most 19 characters.
    char host_name[LEASE_HOST_NAME_SIZE];
    std::uint8_t padding[2];
};
static_assert(sizeof(lease_file_record) == 36);
