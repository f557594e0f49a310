// Mount option words: the kernel flags they set or clear, and the words that
// go to the file system as its data.
#pragma once

#include <cstdint>
#include <string>

// Flags of mount's own above the kernel's bits 0..26; cleared before the
// kernel sees the word.
inline constexpr std::uint64_t MOUNT_FLAG_USERS = 1u << 27;
inline constexpr std::uint64_t MOUNT_FLAG_NOFAIL = 1u << 28;
inline constexpr std::uint64_t MOUNT_FLAG_NOAUTO = 1u << 29;
inline constexpr std::uint64_t MOUNT_FLAG_SWAP = 1u << 30;
inline constexpr std::uint64_t MOUNT_PRIVATE_FLAGS = 0x78000000;

// The flags of a comma-separated option text, starting from MS_SILENT; words
// that name no flag are appended (comma-joined) to data when it is given.
// Words are matched ignoring case; a table word ending in "=" matches any
// word it begins.
std::uint64_t parse_mount_options(const char* text, std::string* data);

// Appends the comma-separated words (empty ones skipped) to the option text.
// Every word is kept, so that of two contrary words the one given last
// decides.
void append_mount_option(std::string& text, const char* words);
