// Decoding of a drive's 512-byte IDENTIFY block: the brief report of the
// kernel's cached copy and the full report of a block the drive returned.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr std::size_t IDENTIFY_WORDS = 256;
inline constexpr std::size_t IDENTIFY_BYTES = IDENTIFY_WORDS * 2;

// The block as the drive lays it out: 256 little-endian words. The raw bytes
// are kept beside them for the kernel's copy, whose text fields the kernel
// has already put in reading order.
struct identify_block {
    std::array<std::uint16_t, IDENTIFY_WORDS> word{};
    std::array<std::uint8_t, IDENTIFY_BYTES> raw{};
};

identify_block identify_from_bytes(std::span<const std::uint8_t, IDENTIFY_BYTES> bytes);

// The word of the current multiple-sector count: its low byte the count,
// bit 8 set when the count is valid.
inline constexpr std::size_t WORD_CURRENT_MULTSECT = 59;
inline constexpr std::uint16_t MULTSECT_VALID = 0x100;

// From the kernel's copy, in the short form.
void print_identify_brief(const identify_block& id);
// The drive's own answer in full; a device kind that is neither ATA nor
// ATAPI is fatal ("unknown device type").
void print_identify_full(const identify_block& id);
