// The remove engine; the unremovable entry sits under a read-only bind mount
// in a private mount namespace.

#include "lib/files/remove_path.h"

#include <string>
#include <sys/mount.h>

#include "tests/lib/forked_child.h"

namespace {

using remove_path_test = scratch_tree;

TEST_F(remove_path_test, missing_paths_and_directories_without_recursion) {
    struct row {
        const char* path;
        unsigned flags;
        int result;
        const char* message;
    };
    make_directory("d");
    // REMOVE_FORCE turns a missing path into a silent success, but it doesn't stand in for
    // REMOVE_RECURSIVE: a directory still fails and is reported.
    const row rows[] = {
        {"nope", REMOVE_FORCE, 0, ""},
        {"nope", 0, -1, "korvane: can't remove 'nope': No such file or directory\n"},
        {"d", REMOVE_FORCE, -1, "korvane: 'd' is a directory\n"},
    };
    for (const row& r : rows) {
        const auto printed = capture([&] { EXPECT_EQ(remove_path(r.path, r.flags), r.result); });
        EXPECT_EQ(printed.err, r.message) << r.path;
    }
    EXPECT_TRUE(file_exists("d"));
}

TEST_F(remove_path_test, removes_a_tree_and_reports_what_it_removed) {
    make_directory("t");
    make_directory("t/sub");
    write_file("t/sub/f", "f");
    // The link's target doesn't exist, so the entry must be removed as a link, without following
    // it.
    ASSERT_EQ(symlink("/nonexistent", "t/dangling"), 0);
    const auto printed =
        capture([] { EXPECT_EQ(remove_path("t", REMOVE_RECURSIVE | REMOVE_VERBOSE), 0); });
    EXPECT_FALSE(file_exists("t"));
    // Both lines are sought as one string because a directory can go only after its contents. The
    // place of t/dangling among them depends on the order in which the directory is read, so it is
    // sought separately.
    EXPECT_NE(printed.out.find("removed 't/sub/f'\nremoved directory: 't/sub'\n"),
              std::string::npos)
        << printed.out;
    EXPECT_NE(printed.out.find("removed 't/dangling'\n"), std::string::npos);
    EXPECT_TRUE(printed.out.ends_with("removed directory: 't'\n"));
}

TEST_F(remove_path_test, interactive_answers_decide) {
    make_directory("t");
    write_file("t/keep", "k");
    write_file("t/drop", "d");
    const auto printed =
        capture([] { EXPECT_EQ(remove_path("t/drop", REMOVE_INTERACTIVE), 0); }, "y\n");
    EXPECT_EQ(printed.err, "korvane: remove 't/drop'? ");
    EXPECT_FALSE(file_exists("t/drop"));
    // Declining is no failure: the result stays 0 although the tree remains.
    capture([] { EXPECT_EQ(remove_path("t", REMOVE_RECURSIVE | REMOVE_INTERACTIVE), 0); }, "n\n");
    EXPECT_TRUE(file_exists("t/keep"));
}

TEST_F(remove_path_test, an_unremovable_entry_keeps_its_directories_and_the_rest_goes) {
    run_isolated([] {
        make_directory("t");
        write_file("t/x", "x");
        make_directory("t/d");
        write_file("t/d/f", "f");
        make_directory("t/ro");
        write_file("t/ro/k", "k");
        // The mount is made in two steps because a first bind mount ignores MS_RDONLY; the remount
        // makes it read-only. Both happen in the child's namespace, so the clean-up in the parent
        // sees a plain writable directory.
        ASSERT_EQ(mount("t/ro", "t/ro", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, "t/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        const auto printed = capture([] {
            EXPECT_EQ(remove_path("t", REMOVE_RECURSIVE | REMOVE_FORCE | REMOVE_VERBOSE), -1);
        });
        // REMOVE_FORCE doesn't hide this error. The one message names the entry that failed; t/ro
        // and t stay behind without messages of their own.
        EXPECT_EQ(printed.err, "korvane: can't remove 't/ro/k': Read-only file system\n");
        EXPECT_FALSE(file_exists("t/x"));
        EXPECT_FALSE(file_exists("t/d"));
        EXPECT_TRUE(file_exists("t/ro/k"));
        // The failure in t/ro must not stop the work on its siblings, whichever is visited first.
        EXPECT_NE(printed.out.find("removed directory: 't/d'\n"), std::string::npos);
        EXPECT_EQ(printed.out.find("removed directory: 't/ro'"), std::string::npos);
        EXPECT_EQ(printed.out.find("removed directory: 't'"), std::string::npos);
        umount("t/ro");
    });
}

} // namespace
