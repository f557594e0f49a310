// The directory chain's reading of names: directories that take several
// reads of the kernel's records, the types it hands out, and a level read
// again.

#include "lib/files/directory_chain.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/files/directory_walk.h"
#include "tests/lib/forked_child.h"

namespace {

using directory_chain_test = scratch_tree;

// Each name has 31 to 34 characters, which makes a 56-byte record in the kernel's 64-bit format,
// so 3000 of them come to about 168,000 bytes.
constexpr int MANY_NAMES = 3000;

std::string long_name(int n) {
    return "entry-with-a-rather-long-name-" + std::to_string(n);
}

TEST_F(directory_chain_test, every_name_of_a_large_directory_is_read_once) {
    ASSERT_EQ(mkdir("big", 0755), 0);
    for (int n = 0; n < MANY_NAMES; ++n) {
        const int fd = open(("big/" + long_name(n)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(mkdir("big/sub", 0755), 0);
    directory_chain chain;
    ASSERT_TRUE(chain.enter("big", false));
    std::vector<std::string> names;
    std::vector<unsigned char> types;
    // The second round reads the same open level again with the same vectors. It must start from
    // the first name and replace the old results: appending would give 6002 names.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(chain.read_entry_names(names, &types), directory_chain::NAMES_READ);
        // The extra one is "sub"; "." and ".." are not handed out.
        ASSERT_EQ(names.size(), static_cast<std::size_t>(MANY_NAMES + 1));
        ASSERT_EQ(types.size(), names.size());
        // Sorting is done on a copy, because names[i] and types[i] belong together and the lookup
        // of "sub" below uses its index in both.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        const auto sub = std::find(names.begin(), names.end(), "sub");
        ASSERT_NE(sub, names.end());
        const unsigned char sub_type = types[static_cast<std::size_t>(sub - names.begin())];
        // Some file systems do not report a type in their records, so DT_UNKNOWN is a valid
        // answer.
        EXPECT_TRUE(sub_type == DT_DIR || sub_type == DT_UNKNOWN);
        EXPECT_EQ(std::count(names.begin(), names.end(), long_name(MANY_NAMES - 1)), 1);
    }
    chain.leave();
}

// Returns 1, the value for success, so that a walk's result of 0 does not stem from the action.
int count_file(const char*, const struct stat&, void* data, int) {
    ++*static_cast<int*>(data);
    return 1;
}

int count_directory_after(const char*, const struct stat&, void* data, int) {
    *static_cast<int*>(data) += 1000;
    return 1;
}

// Run by an unprivileged user, to whom a directory without permissions stays
// shut: the directory action after the contents counts 1000, a file 1.
TEST_F(directory_chain_test, an_unopened_directory_can_be_left_out_after_its_contents) {
    // The user taken on below must be able to pass through the scratch directory.
    ASSERT_EQ(chmod(".", 0755), 0);
    ASSERT_EQ(mkdir("top", 0755), 0);
    ASSERT_EQ(mkdir("top/closed", 0), 0);
    const child_result result = run_in_child([] {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. Status 2 tells a failed set-up from wrong counts, which give 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        int with_flag = 0;
        int without_flag = 0;
        constexpr unsigned AFTER = WALK_RECURSE | WALK_DIRECTORY_AFTER | WALK_QUIET;
        const int first = walk_directory_tree("top", AFTER | WALK_UNOPENED_NOT_AFTER, count_file,
                                              count_directory_after, &with_flag, 0);
        const int second =
            walk_directory_tree("top", AFTER, count_file, count_directory_after, &without_flag, 0);
        // Both walks return 0 because top/closed cannot be opened, flag or not. There are no
        // files, so the totals count directories: 1000 is top alone, 2000 is top and top/closed.
        return first == 0 && second == 0 && with_flag == 1000 && without_flag == 2000 ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

} // namespace
