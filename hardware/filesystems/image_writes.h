// Writing a new file system onto a device or image: records at byte offsets,
// and ranges that must read back as zero. On an image file a zero range is
// punched out rather than written, so that a large empty file system costs
// only the blocks that hold something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Writes the bytes at offset; a failed seek or write is fatal.
void write_at_or_die(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Makes length bytes from offset read as zero: a hole where the target can
// punch one, else zero blocks written in large pieces. Failure is fatal.
void zero_range_or_die(int fd, std::uint64_t offset, std::uint64_t length);
