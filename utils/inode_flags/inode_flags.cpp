// The inode flags of chattr and lsattr.

#include "utils/inode_flags/inode_flags.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/io/unique_fd.h"

constinit const inode_flag inode_flag_table[] = {
    {'I', 0x1000, "Indexed_directory"},
    {'s', 0x1, "Secure_Deletion"},
    {'u', 0x2, "Undelete"},
    {'S', 0x8, "Synchronous_Updates"},
    {'D', DIRECTORY_SYNC_FLAG, "Synchronous_Directory_Updates"},
    {'i', 0x10, "Immutable"},
    {'a', 0x20, "Append_Only"},
    {'d', 0x40, "No_Dump"},
    {'A', 0x80, "No_Atime"},
    {'c', 0x4, "Compression_Requested"},
    {'j', 0x4000, "Journaled_Data"},
    {'t', 0x8000, "No_Tailmerging"},
    {'T', 0x20000, "Top_of_Directory_Hierarchies"},
};
constinit const std::size_t inode_flag_count = sizeof inode_flag_table / sizeof inode_flag_table[0];
constinit const char SETTABLE_FLAG_LETTERS[] = "suSDiadAcjtT";

namespace {

// The kernel reads and writes an int through these requests, whatever their
// encoded argument size says.
int flag_request(const char* path, bool any_type, unsigned long request, unsigned long* out,
                 unsigned long value) {
    if (!any_type) {
        struct stat status {};
        if (stat(path, &status) != 0)
            return -1;
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return -1;
    int word = static_cast<int>(value);
    const int result = ioctl(fd.get(), request, &word);
    const int error = errno;
    fd.reset();
    errno = error;
    if (result == 0 && out)
        *out = static_cast<unsigned int>(word);
    return result == 0 ? 0 : -1;
}

} // namespace

int get_set_file_flags(const char* path, unsigned long* flags, unsigned long value) {
    return flag_request(path, false, flags ? FS_IOC_GETFLAGS : FS_IOC_SETFLAGS, flags, value);
}

int get_set_file_version(const char* path, unsigned long* version, unsigned long value) {
    return flag_request(path, true, version ? FS_IOC_GETVERSION : FS_IOC_SETVERSION, version,
                        value);
}

int for_each_dir_entry(const char* directory, dir_entry_visitor* visit, void* user_data) {
    unique_dir stream(opendir(directory));
    if (!stream)
        return -1;
    while (const dirent* entry = readdir(stream.get()))
        visit(directory, entry->d_name, user_data);
    return 0;
}

void print_attribute_flags(std::FILE* stream, unsigned long flags, bool long_form) {
    if (!long_form) {
        for (const inode_flag& flag : inode_flag_table)
            std::fputc(flags & flag.bit ? flag.letter : '-', stream);
        return;
    }
    const char* separator = "";
    for (const inode_flag& flag : inode_flag_table) {
        if (!(flags & flag.bit))
            continue;
        std::fprintf(stream, "%s%s", separator, flag.long_name);
        separator = ", ";
    }
    if (!*separator)
        std::fputs("---", stream);
}
