// The inode flags of chattr and lsattr: the table of their letters and
// names, reading and writing them and the version number, and printing them.
#pragma once

#include <cstdint>
#include <cstdio>

struct inode_flag {
    char letter;
    std::uint32_t bit;
    const char* long_name;
};

// In the order of printing.
extern const inode_flag inode_flag_table[];
extern const std::size_t inode_flag_count;
// The letters that chattr may set: all of the table but I.
extern const char SETTABLE_FLAG_LETTERS[];

inline constexpr std::uint32_t DIRECTORY_SYNC_FLAG = 0x10000;

// Reads the flags into *flags, or with flags null writes value. The path is
// followed; anything but a regular file or a directory fails with
// EOPNOTSUPP. 0, or -1 with errno.
int get_set_file_flags(const char* path, unsigned long* flags, unsigned long value);
// The same for the inode's version number, for files of any type.
int get_set_file_version(const char* path, unsigned long* version, unsigned long value);

// Calls visit (directory, name, user data) for every entry of the
// directory, "." and ".." included; -1 when it cannot be opened, else 0.
using dir_entry_visitor = void(const char* directory, const char* name, void* user_data);
int for_each_dir_entry(const char* directory, dir_entry_visitor* visit, void* user_data);

// One letter or "-" for each flag of the table, or with long_form the long
// names of the flags that are set, joined by ", " ("---" for none).
void print_attribute_flags(std::FILE* stream, unsigned long flags, bool long_form);
