// The tree engines on a tree whose paths are far longer than PATH_MAX: they
// reach every entry, report the long names, and keep only a few directories
// open however deep they go.

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "lib/files/copy_path.h"
#include "lib/files/directory_walk.h"
#include "lib/files/remove_path.h"
#include "tests/lib/forked_child.h"

namespace {

constexpr int DEPTH = 300;
const char LEVEL[] = "level-with-a-long-name";
// Descriptors the engines may hold open beyond those of the test itself.
constexpr int OPEN_DESCRIPTOR_ALLOWANCE = 24;

int open_descriptor_count() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (readdir(directory))
        ++count;
    closedir(directory);
    return count;
}

// Builds top/LEVEL/LEVEL/.../leaf through descriptors.
void build_deep_tree(const char* top) {
    ASSERT_EQ(mkdir(top, 0755), 0);
    int fd = open(top, O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < DEPTH; ++level) {
        ASSERT_EQ(mkdirat(fd, LEVEL, 0755), 0);
        const int next = openat(fd, LEVEL, O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    const int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(leaf, "deep", 4), 4);
    close(leaf);
    close(fd);
}

std::string read_deep_leaf(const char* top) {
    int fd = open(top, O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < DEPTH && fd >= 0; ++level) {
        const int next = openat(fd, LEVEL, O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd < 0)
        return "<missing>";
    const int leaf = openat(fd, "leaf", O_RDONLY);
    close(fd);
    char text[8] = {};
    const ssize_t got = read(leaf, text, sizeof text - 1);
    close(leaf);
    return got > 0 ? text : "<empty>";
}

struct deepest {
    std::string path;
    int most_open = 0;
};

int note_file(const char* path, const struct stat&, void* data, int) {
    auto* seen = static_cast<deepest*>(data);
    seen->path = path;
    seen->most_open = std::max(seen->most_open, open_descriptor_count());
    return 1;
}

class deep_tree_test : public scratch_tree {
  protected:
    void check_deep_tree();
};

void deep_tree_test::check_deep_tree() {
    build_deep_tree("top");
    const int open_before = open_descriptor_count();

    deepest seen;
    EXPECT_EQ(walk_directory_tree("top", WALK_RECURSE, note_file, nullptr, &seen, 0), 1);
    std::string expected = "top";
    for (int level = 0; level < DEPTH; ++level)
        expected += std::string("/") + LEVEL;
    expected += "/leaf";
    ASSERT_GT(expected.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_EQ(seen.path, expected);
    EXPECT_LE(seen.most_open, open_before + OPEN_DESCRIPTOR_ALLOWANCE);

    const auto printed = capture([] { EXPECT_EQ(copy_path("top", "copy", COPY_RECURSIVE), 0); });
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(read_deep_leaf("copy"), "deep");

    EXPECT_EQ(remove_path("copy", REMOVE_RECURSIVE), 0);
    EXPECT_FALSE(file_exists("copy"));
    EXPECT_EQ(remove_path("top", REMOVE_RECURSIVE), 0);
    EXPECT_FALSE(file_exists("top"));
    EXPECT_EQ(open_descriptor_count(), open_before);
}

// In a child of its own, as the copy's seen-inode table lasts for the process.
TEST_F(deep_tree_test, copy_walk_and_remove_go_past_path_max) {
    run_isolated([this] { check_deep_tree(); });
}

} // namespace
