// CRC-32 tables and update loops in both bit orders.
//
// The reflected order (polynomial 0xEDB88320) serves gzip, zip, lzop and xz;
// the MSB-first order (polynomial 0x04C11DB7) serves bzip2 and cksum. The
// update routines neither invert the value before nor after: callers that
// need the usual inversion start from 0xFFFFFFFF and invert the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t CRC32_TABLE_ENTRIES = 256;

// The process-wide reflected table, set by init_crc32_lookup_table.
extern const std::uint32_t* crc32_lookup_table;

// Fills table with the 256 entries of the chosen order and returns it; for a
// NULL table returns the built-in table of that order, which is shared and
// never freed.
const std::uint32_t* fill_crc32_table(std::uint32_t* table, bool msb_first);
const std::uint32_t* new_crc32_table_lsb_first();
void init_crc32_lookup_table();

// Per byte: crc = (crc << 8) ^ table[(crc >> 24) ^ byte]. Several bytes go in
// each step when table is the built-in MSB-first table.
std::uint32_t crc32_update_msb_first(std::uint32_t crc, std::span<const std::uint8_t> data,
                                     const std::uint32_t* table);
// Per byte: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]. Several bytes go in
// each step when table is the built-in reflected table.
std::uint32_t crc32_update_lsb_first(std::uint32_t crc, std::span<const std::uint8_t> data,
                                     const std::uint32_t* table);
