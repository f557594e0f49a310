// The applet tables, generated at build time from the command declarations.
// All are indexed by the applet number, the position of the name in
// applet_name_table, which holds the names sorted in byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "applet_table_sizes.h"

using applet_entry_fn = int (*)(int argc, char** argv);

enum suid_class : std::uint8_t { SUID_DROP = 0, SUID_KEEP = 1, SUID_MUST_BE_SUID = 2 };

inline constexpr int APPLET_SAMPLE_COUNT = 7;
inline constexpr int APPLET_BLOCK_COUNT = APPLET_SAMPLE_COUNT + 1;
inline constexpr int INSTALL_DIR_COUNT = 5;

// The names end to end, each ended by a NUL, the whole ended by an empty name.
extern const char applet_name_table[];
extern const applet_entry_fn applet_entry_table[APPLET_COUNT];
// Byte offsets into applet_name_table of the first name of blocks 1 to 7.
extern const std::uint16_t applet_name_samples[APPLET_SAMPLE_COUNT];
// Four bits an applet, two a byte, low nibble first: an index into install_dir_table.
extern const std::uint8_t applet_install_dir_index[(APPLET_COUNT + 1) / 2];
extern const char* const install_dir_table[INSTALL_DIR_COUNT];
// Two bits an applet, four a byte, lowest bits first: a suid_class.
extern const std::uint8_t applet_suid_policy[(APPLET_COUNT + 3) / 4];

// The usage texts in applet order and the embedded scripts, each block
// NUL-separated and stored as one bzip2 stream without its "BZ" signature.
extern const unsigned char packed_usage_texts[PACKED_USAGE_SIZE];
extern const unsigned char packed_script_texts[PACKED_SCRIPTS_SIZE];
// The names of the embedded scripts in script order, each ended by a NUL.
extern const char script_name_table[];

// The first applet number of block k (0 <= k <= APPLET_BLOCK_COUNT).
constexpr int applet_block_start(int k) {
    return APPLET_COUNT * k / APPLET_BLOCK_COUNT;
}

inline const char* install_dir_of(int applet) {
    const unsigned byte = applet_install_dir_index[applet / 2];
    return install_dir_table[(applet % 2 ? byte >> 4 : byte) & 0x0f];
}

inline suid_class suid_class_of(int applet) {
    const unsigned byte = applet_suid_policy[applet / 4];
    return static_cast<suid_class>((byte >> (2 * (applet % 4))) & 0x03);
}
