// smemcap: the memory figures of /proc, captured as a tar stream.

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/wire/tar_block.h"

KORVANE_COMMAND("smemcap", smemcap_entry, usr_bin, drop,
                ">SMEMDATA.TAR\n"
                "\n"
                "Collect memory usage data in /proc and write it to stdout");

namespace {

// The stream goes straight to the descriptor: a lost write ends it.
void put_stream(const void* bytes, std::size_t length) {
    if (write_all(STDOUT_FILENO, bytes, length) < 0)
        fatal_errno("write error");
}

constexpr unsigned TAR_MODE_BITS = 07777;
constexpr unsigned TAR_ID_LIMIT = 07777777;
constexpr unsigned long long TAR_TIME_LIMIT = 077777777777ull;
// The magic and version of the old form, which leaves the names of the owners out.
constexpr char OLD_TAR_MAGIC[] = "ustar ";
constexpr char OLD_TAR_VERSION[] = " ";

void write_tar_header(const std::string& name, const struct stat& status, std::size_t size,
                      char type) {
    tar_header_block header{};
    std::snprintf(header.name, sizeof header.name, "%s", name.c_str());
    std::snprintf(header.mode, sizeof header.mode, "%o",
                  static_cast<unsigned>(status.st_mode & TAR_MODE_BITS));
    std::snprintf(header.uid, sizeof header.uid, "%o",
                  static_cast<unsigned>(status.st_uid & TAR_ID_LIMIT));
    std::snprintf(header.gid, sizeof header.gid, "%o",
                  static_cast<unsigned>(status.st_gid & TAR_ID_LIMIT));
    std::snprintf(header.size, sizeof header.size, "%o", static_cast<unsigned>(size));
    std::snprintf(header.mtime, sizeof header.mtime, "%llo",
                  static_cast<unsigned long long>(status.st_mtime) & TAR_TIME_LIMIT);
    header.typeflag = type;
    std::memcpy(header.magic, OLD_TAR_MAGIC, sizeof header.magic);
    std::memcpy(header.version, OLD_TAR_VERSION, sizeof OLD_TAR_VERSION - 1);
    std::snprintf(header.checksum, sizeof header.checksum, "%06o",
                  tar_header_checksums(header).unsigned_sum);
    header.checksum[sizeof header.checksum - 1] = ' ';
    put_stream(&header, sizeof header);
}

void archive_file(const char* path, const std::string& name) {
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    std::string content;
    char buffer[65536];
    ssize_t got;
    while ((got = read_retry(fd.get(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    struct stat status;
    fstat(fd.get(), &status);
    write_tar_header(name, status, content.size(), TAR_REGULAR);
    put_stream(content.data(), content.size());
    const std::size_t padding = (TAR_BLOCK_SIZE - content.size() % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
    static const char zeros[TAR_BLOCK_SIZE] = {};
    put_stream(zeros, padding);
}

} // namespace

int smemcap_entry(int, char**) {
    for (const char* name : {"meminfo", "version"})
        archive_file((std::string("/proc/") + name).c_str(), name);
    const unique_dir proc(opendir("/proc"));
    if (!proc)
        fatal_errno("can't open '%s'", "/proc");
    while (const dirent* entry = readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string directory = std::string("/proc/") + entry->d_name;
        struct stat status;
        if (stat(directory.c_str(), &status) != 0)
            continue;
        status.st_mode = (status.st_mode & ~07777u) | 0555;
        write_tar_header(entry->d_name, status, 0, TAR_DIRECTORY);
        for (const char* file : {"smaps", "cmdline", "stat"})
            archive_file((directory + "/" + file).c_str(), std::string(entry->d_name) + "/" + file);
    }
    return 0;
}
