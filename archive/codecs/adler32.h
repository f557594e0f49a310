// Adler-32, the checksum of lzop's headers and blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues the checksum `adler` (1 for a fresh one) over `length` bytes.
std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* data, std::size_t length);
