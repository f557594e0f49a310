/*
 * Tests two ways of giving a file new contents: replace_file_contents, which leaves the old text
 * whole if the new can't be stored, and write_file_contents, which writes into the existing file
 * so that its other hard links see the change. The bodies run through EXPECT_PRIVATE_RUN and work
 * on an /etc of their own. Small tmpfs mounts provoke full disks, and counts of directory entries
 * show leftovers.
 */
#include "lib/io/file_replace.h"

#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/lib/private_files.h"

namespace {

int entries_in(const char* directory) {
    int count = 0;
    DIR* dir = opendir(directory);
    // Names that begin with a dot are not counted, which also leaves out "." and "..".
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

TEST(FileReplace, ReplacesKeepingModeAndOwner) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/file", "old\n", 0640);
        ASSERT_EQ(chown("/etc/file", 12, 34), 0);
        EXPECT_EQ(replace_file_contents("/etc/file", "new text\n"), 9);
        EXPECT_EQ(read_file("/etc/file"), "new text\n");
        const struct stat info = status_of("/etc/file");
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(info.st_uid, 12u);
        EXPECT_EQ(info.st_gid, 34u);
        EXPECT_EQ(entries_in("/etc"), 1);
    });
}

TEST(FileReplace, AFullDiskLeavesTheFile) {
    EXPECT_PRIVATE_RUN([] {
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
        const std::string old_text(40 * 1024, 'o');
        write_file("/etc/file", old_text);
        errno = 0;
        // The old 40 KiB and the new 50 KiB can't both fit in 64 KiB, so storing the new text
        // beside the old runs out of space.
        EXPECT_EQ(replace_file_contents("/etc/file", std::string(50 * 1024, 'n')), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(read_file("/etc/file"), old_text);
        EXPECT_EQ(entries_in("/etc"), 1);
    });
}

TEST(FileReplace, FollowsASymbolicLink) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/file", "old\n");
        ASSERT_EQ(symlink("file", "/etc/link"), 0);
        EXPECT_EQ(replace_file_contents("/etc/link", "new\n"), 4);
        EXPECT_EQ(read_file("/etc/file"), "new\n");
        struct stat info;
        ASSERT_EQ(lstat("/etc/link", &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    });
}

TEST(FileReplace, LeavesOtherFilesToTheCaller) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/file", "old\n");
        ASSERT_EQ(link("/etc/file", "/etc/other"), 0);
        // No value differs from the -1 of a failed attempt: a file with a second hard link, or a
        // missing one, is left for the caller to handle.
        EXPECT_FALSE(replace_file_contents("/etc/file", "new\n").has_value());
        EXPECT_FALSE(replace_file_contents("/etc/missing", "new\n").has_value());
        EXPECT_EQ(read_file("/etc/file"), "old\n");
    });
}

TEST(FileReplace, InPlaceKeepsAFileThatWouldNotFit) {
    EXPECT_PRIVATE_RUN([] {
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
        const std::string old_text(40 * 1024, 'o');
        write_file("/etc/file", old_text);
        ASSERT_EQ(link("/etc/file", "/etc/other"), 0);
        errno = 0;
        // Here 80 KiB exceeds the whole file system, so even overwriting the old text couldn't
        // make it fit. The old text must survive, as read through the second name.
        EXPECT_EQ(write_file_contents("/etc/file", std::string(80 * 1024, 'n')),
                  file_write_result::failed);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(read_file("/etc/other"), old_text);
        EXPECT_EQ(write_file_contents("/etc/file", "short\n"), file_write_result::written);
        // The second name shows the new text, so the write went into the same inode.
        EXPECT_EQ(read_file("/etc/other"), "short\n");
        EXPECT_EQ(write_file_contents("/nodir/file", "x"), file_write_result::not_opened);
    });
}

} // namespace
