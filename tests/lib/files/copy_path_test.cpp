// The copy engine, on small trees in a scratch directory; device nodes and
// second file systems only inside private namespaces.

#include "lib/files/copy_path.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/lib/forked_child.h"

namespace {

// The seen-inode table lives as long as the process: every copy runs in a
// child of its own, so that no test meets inodes another test remembered.
using copy_path_test = scratch_tree;

// Any id but 0 will do: a plain copy made by the test ends up owned by 0, so an owner of 1000 on a
// copy proves that it was carried over.
constexpr uid_t SOME_USER = 1000;

// Looks only at the current directory and does not descend, so callers must stand in the directory
// whose leftovers they count. Names with a leading dot are counted too, since readdir returns them
// like others.
int entries_starting_with(const char* prefix) {
    int count = 0;
    DIR* directory = opendir(".");
    while (const dirent* entry = readdir(directory))
        count += std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0;
    closedir(directory);
    return count;
}

TEST_F(copy_path_test, copies_data_with_permission_bits_only_unless_preserving) {
    run_isolated([] {
        write_file("tool", "#!/bin/sh\n", 0755);
        ASSERT_EQ(chown("tool", SOME_USER, SOME_USER), 0);
        // The mode comes after the chown because Linux clears the set-id bits of an executable
        // when its owner changes, even for root. In the other order the source would be 0755 and
        // the checks on 06000 would prove nothing.
        ASSERT_EQ(chmod("tool", 06755), 0);
        const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        // The times are set last, as a write would move the modification time. A second long past
        // cannot be mistaken for the time of the copy itself.
        ASSERT_EQ(utimensat(AT_FDCWD, "tool", old_times, 0), 0);

        EXPECT_EQ(copy_path("tool", "plain", 0), 0);
        EXPECT_EQ(read_file("plain"), "#!/bin/sh\n");
        // 06755 loses its 06000 set-id bits and keeps 0755.
        EXPECT_EQ(status_of("plain").st_mode & 07777, 0755u);
        EXPECT_EQ(status_of("plain").st_uid, 0u);

        EXPECT_EQ(copy_path("tool", "kept", COPY_PRESERVE), 0);
        const struct stat kept = status_of("kept");
        // Mode and owner are checked together for the same reason of order: a copy that set the
        // mode first and the owner second would show 0755 here.
        EXPECT_EQ(kept.st_mode & 07777, 06755u);
        EXPECT_EQ(kept.st_uid, SOME_USER);
        EXPECT_EQ(kept.st_gid, SOME_USER);
        EXPECT_EQ(kept.st_mtime, 1000000000);
    });
}

TEST_F(copy_path_test, recursive_copy_keeps_hard_links_symbolic_links_and_fifos) {
    run_isolated([] {
        make_directory("src");
        make_directory("src/sub", 0750);
        write_file("src/one", "1");
        // The two names lie in different directories, so the second is met at another level of the
        // walk and has to be matched by its inode with the file already copied.
        ASSERT_EQ(link("src/one", "src/sub/also-one"), 0);
        ASSERT_EQ(symlink("one", "src/link"), 0);
        ASSERT_EQ(mkfifo("src/pipe", 0600), 0);

        const auto printed = capture([] { EXPECT_EQ(copy_path("src", "dst", COPY_RECURSIVE), 0); });
        EXPECT_EQ(printed.err, "");
        EXPECT_EQ(read_file("dst/one"), "1");
        EXPECT_EQ(status_of("dst/one").st_ino, status_of("dst/sub/also-one").st_ino);
        // The copy must be a new file: linking dst/one to src/one would satisfy the check above as
        // well.
        EXPECT_NE(status_of("dst/one").st_ino, status_of("src/one").st_ino);
        EXPECT_TRUE(S_ISLNK(status_of("dst/link").st_mode));
        char target[16] = {};
        // readlink writes no terminating null. The zeroed array and the size less one leave room
        // for it, and 3 is the length of "one".
        EXPECT_EQ(readlink("dst/link", target, sizeof target - 1), 3);
        EXPECT_STREQ(target, "one");
        // The fifo has to be made anew, not read: opening one for reading with no writer would
        // block the copy.
        EXPECT_TRUE(S_ISFIFO(status_of("dst/pipe").st_mode));
        EXPECT_EQ(status_of("dst/sub").st_mode & 0777, 0750u);
    });
}

TEST_F(copy_path_test, following_links_stops_at_a_link_back_into_the_source) {
    run_isolated([] {
        make_directory("src");
        write_file("src/one", "1");
        // The link resolves to src itself, so a copy that follows it would find src/again/again
        // and so on without end.
        ASSERT_EQ(symlink(".", "src/again"), 0);
        const auto printed = capture(
            [] { EXPECT_EQ(copy_path("src", "dst", COPY_RECURSIVE | COPY_FOLLOW_LINKS), -1); });
        EXPECT_EQ(printed.err,
                  "korvane: can't open 'src/again': Too many levels of symbolic links\n");
        // The refusal fails the whole call with -1 but does not end the copy: its sibling is there
        // whichever of the two names the directory yields first.
        EXPECT_EQ(read_file("dst/one"), "1");
        EXPECT_FALSE(file_exists("dst/again/again"));
    });
}

TEST_F(copy_path_test, refusals_are_reported_and_leave_the_destination) {
    run_isolated([] {
        make_directory("dir");
        write_file("dir/f", "f");
        make_directory("dir/sub");
        write_file("file", "data");
        ASSERT_EQ(symlink("file", "link-to-file"), 0);
        write_file("plain", "x");

        struct refusal {
            const char* source;
            const char* destination;
            unsigned flags;
            const char* message;
        };
        // The rows run in turn on one tree, so each refusal must leave its source and destination
        // as they were for the rows after it.
        const refusal refusals[] = {
            {"dir", "copy", 0, "korvane: omitting directory 'dir'\n"},
            {"dir", "plain", COPY_RECURSIVE, "korvane: target 'plain' is not a directory\n"},
            {"file", "file", 0, "korvane: 'file' and 'file' are the same file\n"},
            {"missing", "new", 0, "korvane: can't stat 'missing': No such file or directory\n"},
            // a link not followed that leads to its own destination
            {"link-to-file", "file", 0, "korvane: 'link-to-file' and 'file' are the same file\n"},
            {"dir", "dir/sub/copy", COPY_RECURSIVE,
             "korvane: recursion detected, omitting directory 'dir/sub/copy'\n"},
        };
        for (const refusal& r : refusals) {
            const auto printed =
                capture([&] { EXPECT_EQ(copy_path(r.source, r.destination, r.flags), -1); });
            EXPECT_EQ(printed.err, r.message) << r.source << " -> " << r.destination;
        }
        EXPECT_EQ(read_file("file"), "data");
        // Had the link been copied over its target, 'file' would now be a link to its own name and
        // the data would be gone.
        EXPECT_TRUE(S_ISREG(status_of("file").st_mode));
        EXPECT_EQ(read_file("plain"), "x");
        EXPECT_FALSE(file_exists("copy"));
    });
}

TEST_F(copy_path_test, replaces_a_regular_destination_unless_it_is_not_older) {
    run_isolated([] {
        write_file("new", "new");
        write_file("old", "old");
        // Equal times are the edge of COPY_UPDATE: a tie counts as not older, so the copy is left
        // out and the call still returns 0.
        const struct timespec same[2] = {{2000000000, 0}, {2000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "new", same, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, "old", same, 0), 0);
        EXPECT_EQ(copy_path("new", "old", COPY_UPDATE), 0);
        EXPECT_EQ(read_file("old"), "old");

        // A second name for the old inode tells replacement from rewriting: if the copy wrote into
        // the existing file, the alias would read "new" too.
        ASSERT_EQ(link("old", "old-alias"), 0);
        EXPECT_EQ(copy_path("new", "old", 0), 0);
        EXPECT_EQ(read_file("old"), "new");
        EXPECT_EQ(read_file("old-alias"), "old") << "a regular file is replaced, not written into";

        const auto printed =
            capture([] { EXPECT_EQ(copy_path("new", "old", COPY_INTERACTIVE), 0); }, "n\n");
        // The question goes to standard error without a newline, and a declined copy is no
        // failure: the call above returns 0.
        EXPECT_EQ(printed.err, "korvane: overwrite 'old'? ");
    });
}

TEST_F(copy_path_test, verbose_names_each_copied_entry_directory_after_its_contents) {
    run_isolated([] {
        make_directory("d");
        write_file("d/f", "f");
        const auto printed =
            capture([] { EXPECT_EQ(copy_path("d", "e", COPY_RECURSIVE | COPY_VERBOSE), 0); });
        // The line for 'd' comes last although e must exist before e/f can be made in it.
        EXPECT_EQ(printed.out, "'d/f' -> 'e/f'\n'd' -> 'e'\n");
    });
}

TEST_F(copy_path_test, a_failing_link_leaves_the_existing_destination) {
    run_isolated([] {
        write_file("dest", "keep");
        // The source does not exist, so the link cannot be made. The old destination may therefore
        // not be removed ahead of the attempt.
        const auto printed =
            capture([] { EXPECT_EQ(copy_path("gone", "dest", COPY_HARD_LINK), -1); });
        EXPECT_EQ(printed.err, "korvane: can't create link 'dest': No such file or directory\n");
        EXPECT_EQ(read_file("dest"), "keep");

        write_file("source", "new");
        // With a source that exists, the same call replaces dest without COPY_REMOVE_FIRST.
        EXPECT_EQ(copy_path("source", "dest", COPY_HARD_LINK), 0);
        EXPECT_EQ(status_of("dest").st_ino, status_of("source").st_ino);
        EXPECT_EQ(copy_path("source", "dest2", COPY_SYMBOLIC_LINK), 0);
        write_file("dest3", "old");
        EXPECT_EQ(copy_path("source", "dest3", COPY_SYMBOLIC_LINK), 0);
        // Reading goes through the new link to 'source', hence "new" and not the "old" that dest3
        // held.
        EXPECT_EQ(read_file("dest3"), "new");
        EXPECT_TRUE(S_ISLNK(status_of("dest3").st_mode));
        EXPECT_EQ(entries_starting_with(".link-"), 0) << "no temporary names are left behind";
    });
}

TEST_F(copy_path_test, a_hard_link_across_file_systems_keeps_the_destination) {
    run_isolated([] {
        make_directory("other");
        // Mounted before the files are written, so that other/dest lies on the tmpfs; a file put
        // there earlier would be hidden beneath the mount.
        mount_tmpfs("other");
        write_file("source", "s");
        write_file("other/dest", "keep");
        const auto printed =
            capture([] { EXPECT_EQ(copy_path("source", "other/dest", COPY_HARD_LINK), -1); });
        EXPECT_EQ(printed.err,
                  "korvane: can't create link 'other/dest': Invalid cross-device link\n");
        EXPECT_EQ(read_file("other/dest"), "keep");
        // a plain copy across the two works
        EXPECT_EQ(copy_path("source", "other/copy", 0), 0);
        EXPECT_EQ(read_file("other/copy"), "s");
    });
}

TEST_F(copy_path_test, writes_into_an_existing_device_or_fifo) {
    const std::string root = root_;
    run_isolated([&] {
        mount_tmpfs(root.c_str());
        // The working directory still refers to the directory under the mount. Entering the path
        // again leads onto the tmpfs, where the nodes below are made.
        ASSERT_EQ(chdir(root.c_str()), 0);
        write_file("data", "payload");
        ASSERT_EQ(mknod("null", S_IFCHR | 0666, makedev(1, 3)), 0);
        // mknod's mode is cut by the umask; chmod's is not.
        ASSERT_EQ(chmod("null", 0666), 0);
        ASSERT_EQ(symlink("null", "null-link"), 0);
        ASSERT_EQ(mkfifo("fifo", 0644), 0);
        // Holding both ends keeps the copy from blocking when it opens the fifo for writing, and
        // keeps the written bytes in the pipe. It also means an empty pipe gives -1 and not an end
        // of file, which the check after the declined copy needs.
        const int reader = open("fifo", O_RDWR | O_NONBLOCK);
        ASSERT_GE(reader, 0);

        for (const char* device : {"null", "null-link"}) {
            EXPECT_EQ(copy_path("data", device, 0), 0) << device;
            // Both rounds look at the node itself: written through directly or by way of the link,
            // it must keep its type, device number and mode.
            const struct stat node = status_of("null");
            EXPECT_TRUE(S_ISCHR(node.st_mode));
            EXPECT_EQ(node.st_rdev, makedev(1, 3));
            EXPECT_EQ(node.st_mode & 07777, 0666u);
        }
        EXPECT_TRUE(S_ISLNK(status_of("null-link").st_mode));

        EXPECT_EQ(copy_path("data", "fifo", 0), 0);
        char got[16] = {};
        // 7 is the length of "payload"; the rest of the zeroed array ends the string.
        EXPECT_EQ(read(reader, got, sizeof got), 7);
        EXPECT_STREQ(got, "payload");
        EXPECT_TRUE(S_ISFIFO(status_of("fifo").st_mode));

        const auto printed =
            capture([] { EXPECT_EQ(copy_path("data", "fifo", COPY_INTERACTIVE), 0); }, "no\n");
        EXPECT_EQ(printed.err, "korvane: overwrite 'fifo'? ");
        EXPECT_EQ(read(reader, got, sizeof got), -1) << "declined, so nothing was written";

        // removing first still replaces the node
        EXPECT_EQ(copy_path("data", "fifo", COPY_REMOVE_FIRST), 0);
        EXPECT_TRUE(S_ISREG(status_of("fifo").st_mode));
        close(reader);
    });
}

TEST_F(copy_path_test, copies_device_nodes_when_recursive) {
    const std::string root = root_;
    run_isolated([&] {
        mount_tmpfs(root.c_str());
        ASSERT_EQ(chdir(root.c_str()), 0);
        make_directory("d");
        ASSERT_EQ(mknod("d/zero", S_IFCHR | 04666, makedev(1, 5)), 0);
        EXPECT_EQ(copy_path("d", "e", COPY_RECURSIVE), 0);
        const struct stat node = status_of("e/zero");
        EXPECT_TRUE(S_ISCHR(node.st_mode));
        EXPECT_EQ(node.st_rdev, makedev(1, 5));
        // 04666 drops 04000, and 0666 under a umask of 022 becomes 0644.
        EXPECT_EQ(node.st_mode & 07777, 0644u) << "no set-id bit without preserving";
    });
}

} // namespace
