// Random identifiers.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int UUID_BYTES = 16;

// Fills the bytes with a random version-4 UUID: /dev/urandom mixed with the C
// library's generator, then the version and the RFC 4122 variant set.
void make_random_uuid_bytes(std::span<std::uint8_t, UUID_BYTES> uuid);
