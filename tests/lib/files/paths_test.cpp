/*
 * Checks the path helpers in two groups: those that work on the text of a path alone, and those
 * that ask the file system. The text tests compare results with literals, including what two
 * helpers leave in the caller's own buffer. The disk tests share a fixture that builds one
 * directory and several links under a fresh root, and every expected path is formed from that
 * root. They run in the test process itself, so the one that changes the working directory has to
 * change it back.
 */
#include "lib/files/paths.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(Paths, BaseNames) {
    EXPECT_STREQ(base_name_of("/a/b"), "b");
    EXPECT_STREQ(base_name_of("/"), "");
    EXPECT_STREQ(base_name_or_root("/"), "/");
    // Only the root itself is special: any other path ending in a slash has an empty base name.
    EXPECT_STREQ(base_name_or_root("/a/"), "");
    // A writable array is needed because the trailing slashes are cut off in place, which the
    // check on the array shows.
    char trailing[] = "/a/b///";
    EXPECT_STREQ(base_name_trimmed(trailing), "b");
    EXPECT_STREQ(trailing, "/a/b");
    char slashes[] = "///";
    EXPECT_STREQ(base_name_trimmed(slashes), "/");
}

TEST(Paths, Joining) {
    // A null directory acts like an empty one, and exactly one slash ends up between the parts
    // however many either side brings.
    EXPECT_EQ(join_path_alloc(nullptr, "x"), "/x");
    EXPECT_EQ(join_path_alloc("/bin/", "ls"), "/bin/ls");
    EXPECT_EQ(join_path_alloc("a", "/b"), "a/b");
    EXPECT_EQ(join_path_alloc("/usr", "//bin"), "/usr/bin");
    EXPECT_EQ(join_path_unless_dot_entry("/d", ".."), std::nullopt);
    // Only "." and ".." count as dot entries; a longer name that starts with dots is joined as
    // usual.
    EXPECT_EQ(join_path_unless_dot_entry("/d", "..x"), "/d/..x");
}

TEST(Paths, Normalising) {
    struct row {
        const char* path;
        const char* normal;
    };
    // In the first row "c" is cancelled by "..", while the doubled slash, the "." and the final
    // slash vanish, leaving /a/b/d. A ".." at the root has nothing to remove and is dropped.
    const row rows[] = {{"/a//b/./c/../d/", "/a/b/d"},
                        {"/..", "/"},
                        {"/", "/"},
                        {"//", "/"},
                        {"/a/..", "/"},
                        {"/../a/../../b", "/b"},
                        {"/a/.b/..c/.", "/a/.b/..c"}};
    for (const auto& r : rows) {
        // Each path is copied into a string because the function shortens it where it stands.
        std::string path = r.path;
        char* end = normalize_path_in_place(path.data());
        EXPECT_STREQ(path.c_str(), r.normal) << r.path;
        // The returned pointer stands at the new terminating null, so the caller gets the length
        // without counting. The string object still has its old size.
        EXPECT_EQ(end, path.data() + std::string(r.normal).size()) << r.path;
    }
}

// A scratch directory with a file, links and a dangling link.
class PathsOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/paths-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The temporary directory may itself be reached through a link, and the resolving
        // functions return real paths, so root must be one as well. realpath allocates the result,
        // which is freed after the copy.
        char* real = realpath(pattern, nullptr);
        root = real;
        std::free(real);
        ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
        ASSERT_EQ(symlink("dir", (root + "/to_dir").c_str()), 0);
        ASSERT_EQ(symlink("to_dir", (root + "/to_to_dir").c_str()), 0);
        ASSERT_EQ(symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
        ASSERT_EQ(symlink(std::string(200, 'x').c_str(), (root + "/long").c_str()), 0);
    }
    void TearDown() override {
        // The links have to go before the root, as rmdir removes only empty directories. A test
        // that adds an entry must remove it itself.
        for (const char* name : {"to_dir", "to_to_dir", "dangling", "loop", "long"})
            unlink((root + "/" + name).c_str());
        rmdir((root + "/dir").c_str());
        rmdir(root.c_str());
    }
    std::string root;
};

TEST_F(PathsOnDisk, ReadsLinks) {
    EXPECT_EQ(read_link_alloc((root + "/to_dir").c_str()), "dir");
    EXPECT_EQ(read_link_alloc((root + "/long").c_str()), std::string(200, 'x'));
    EXPECT_EQ(read_link_alloc((root + "/dir").c_str()), std::nullopt);
    EXPECT_EQ(follow_symlink_chain((root + "/to_to_dir").c_str()), root + "/dir");
    // The end of the chain need not exist; a chain that never ends gives no value.
    EXPECT_EQ(follow_symlink_chain((root + "/dangling").c_str()), root + "/nowhere");
    EXPECT_EQ(follow_symlink_chain((root + "/loop").c_str()), std::nullopt);
}

TEST_F(PathsOnDisk, ResolvesWithAMissingLastComponent) {
    EXPECT_EQ(real_path_alloc((root + "/to_to_dir/.").c_str()), root + "/dir");
    EXPECT_EQ(real_path_alloc((root + "/missing").c_str()), std::nullopt);
    EXPECT_EQ(resolve_path_allow_missing((root + "/to_dir/new").c_str()), root + "/dir/new");
    // Only the last component may be missing, so a missing directory before it gives no value.
    EXPECT_EQ(resolve_path_allow_missing((root + "/none/new").c_str()), std::nullopt);
    // A missing name right under the root.
    EXPECT_EQ(resolve_path_allow_missing("/no-such-name-korvane"), "/no-such-name-korvane");

    // The working directory is shared with the other tests in this process, so it is saved here
    // and restored at the end.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // The link exists but its target does not: the result is the target's path, not the link's.
    EXPECT_EQ(resolve_path_allow_missing("dangling"), root + "/nowhere");
    EXPECT_EQ(resolve_path_allow_missing("unknown"), std::nullopt);
    EXPECT_EQ(current_directory_alloc(), root);
    // The work is done on the text alone: neither x nor y exists. The relative path is put behind
    // the current directory, and an absolute one ignores it.
    EXPECT_EQ(normalized_absolute_path_alloc("dir/../x/./y/"), root + "/x/y");
    EXPECT_EQ(normalized_absolute_path_alloc("/abs/../p"), "/p");
    ASSERT_EQ(chdir(saved), 0);
}

TEST(Paths, ArgumentSpaceIsCapped) {
    EXPECT_GT(argument_space_limit(), 0);
    // The cap is 67,108,864, and the limit may equal it.
    EXPECT_LE(argument_space_limit(), 0x4000000);
}

} // namespace
