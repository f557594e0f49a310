// The directory walker: order of the actions, skipping, links, depth.

#include "lib/files/directory_walk.h"

#include <string>
#include <unistd.h>

#include "tests/lib/forked_child.h"

namespace {

using directory_walk_test = scratch_tree;

// Gathers the visits in order as one string, each ending in a space, so that a single comparison
// checks order, paths and depths. A null skip refuses no directory.
struct visit_log {
    std::string text;
    const char* skip = nullptr;
};

// A visit to d/s/g at depth 2 adds "f:d/s/g@2 ".
int log_file(const char* path, const struct stat&, void* data, int depth) {
    static_cast<visit_log*>(data)->text +=
        std::string("f:") + path + "@" + std::to_string(depth) + " ";
    return 1;
}

// The visit is logged before the decision, so a skipped directory still shows up in the text. The
// skip is compared with the whole path as the walker built it, "d/s" and not "s".
int log_directory(const char* path, const struct stat&, void* data, int depth) {
    auto* log = static_cast<visit_log*>(data);
    log->text += std::string("d:") + path + "@" + std::to_string(depth) + " ";
    return log->skip && std::string(path) == log->skip ? WALK_SKIP_CONTENTS : WALK_DESCEND;
}

class walk_tree : public directory_walk_test {
  protected:
    void SetUp() override {
        // The base set-up has to come first, since the names made after it are relative to the
        // scratch directory.
        directory_walk_test::SetUp();
        make_directory("d");
        make_directory("d/s");
        write_file("d/s/g", "g");
    }
};

TEST_F(walk_tree, directory_action_before_or_after_the_contents) {
    visit_log before;
    EXPECT_EQ(walk_directory_tree("d", WALK_RECURSE, log_file, log_directory, &before, 0), 1);
    EXPECT_EQ(before.text, "d:d@0 d:d/s@1 f:d/s/g@2 ");
    visit_log after;
    // The last argument is the depth given to the top, so starting at 1 puts d at 1, d/s at 2 and
    // the file at 3.
    EXPECT_EQ(walk_directory_tree("d", WALK_RECURSE | WALK_DIRECTORY_AFTER, log_file, log_directory,
                                  &after, 1),
              1);
    EXPECT_EQ(after.text, "f:d/s/g@3 d:d/s@2 d:d@1 ");
}

TEST_F(walk_tree, skipped_directories_are_not_entered_and_no_recursion_stays_on_top) {
    visit_log skipping;
    skipping.skip = "d/s";
    // Skipping is no failure: the walk still returns 1.
    EXPECT_EQ(walk_directory_tree("d", WALK_RECURSE, log_file, log_directory, &skipping, 0), 1);
    EXPECT_EQ(skipping.text, "d:d@0 d:d/s@1 ");
    visit_log flat;
    EXPECT_EQ(walk_directory_tree("d", 0, log_file, log_directory, &flat, 0), 1);
    // Without WALK_RECURSE the top directory gets its action, but nothing inside it is visited.
    EXPECT_EQ(flat.text, "d:d@0 ");
}

TEST_F(walk_tree, symbolic_links_followed_on_request_and_dangling_ones) {
    // The target is taken from the link's own directory, so d/to-s leads to d/s.
    ASSERT_EQ(symlink("s", "d/to-s"), 0);
    visit_log plain;
    walk_directory_tree("d/to-s", WALK_RECURSE, log_file, log_directory, &plain, 0);
    // A link that is not followed goes to the file action, even though it points to a directory.
    EXPECT_EQ(plain.text, "f:d/to-s@0 ");
    visit_log top;
    walk_directory_tree("d/to-s", WALK_RECURSE | WALK_FOLLOW_TOP_LINK, log_file, log_directory,
                        &top, 0);
    // Paths keep the name of the link; the target's path d/s does not appear.
    EXPECT_EQ(top.text, "d:d/to-s@0 f:d/to-s/g@1 ");

    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    visit_log as_file;
    EXPECT_EQ(walk_directory_tree("dangling", WALK_FOLLOW_LINKS | WALK_DANGLING_AS_FILE, log_file,
                                  log_directory, &as_file, 0),
              1);
    EXPECT_EQ(as_file.text, "f:dangling@0 ");
    // Both walks return 0, but the quiet one prints nothing, so one line is expected for the two.
    // Null actions are accepted.
    const auto printed = capture([] {
        EXPECT_EQ(walk_directory_tree("dangling", WALK_FOLLOW_LINKS, nullptr, nullptr, nullptr, 0),
                  0);
        EXPECT_EQ(walk_directory_tree("dangling", WALK_FOLLOW_LINKS | WALK_QUIET, nullptr, nullptr,
                                      nullptr, 0),
                  0);
    });
    EXPECT_EQ(printed.err, "korvane: dangling: No such file or directory\n");
}

TEST_F(walk_tree, a_followed_link_back_to_an_ancestor_is_reported_not_walked_forever) {
    // d/s/up resolves to d, an ancestor that is still being walked.
    ASSERT_EQ(symlink("..", "d/s/up"), 0);
    visit_log seen;
    const auto printed = capture([&] {
        EXPECT_EQ(walk_directory_tree("d", WALK_RECURSE | WALK_FOLLOW_LINKS, log_file,
                                      log_directory, &seen, 0),
                  0);
    });
    EXPECT_EQ(printed.err, "korvane: d/s/up: Too many levels of symbolic links\n");
    // The directory action has already seen the link when the loop is found; what must not happen
    // is a visit to a path below it.
    EXPECT_NE(seen.text.find("d:d/s/up@2 "), std::string::npos) << seen.text;
    EXPECT_EQ(seen.text.find("d/s/up/"), std::string::npos) << seen.text;
}

} // namespace

namespace {

TEST_F(walk_tree, the_gate_holds_in_either_order) {
    visit_log before;
    before.skip = "d/s";
    EXPECT_EQ(walk_directory_tree_gated("d", WALK_RECURSE | WALK_DIRECTORY_AFTER, log_file,
                                        log_directory, log_directory, &before, 0),
              1);
    // Asked once before the contents (refused for d/s), then after them.
    EXPECT_EQ(before.text, "d:d@0 d:d/s@1 d:d/s@1 d:d@0 ");
}

// The size shows whether an entry was really examined: a status filled in from the type alone has
// size 0.
int record_size(const char* path, const struct stat& status, void* data, int) {
    static_cast<visit_log*>(data)->text += std::string(path) + "=" +
                                           (S_ISREG(status.st_mode) ? "reg" : "other") + "," +
                                           std::to_string(status.st_size) + " ";
    return 1;
}

TEST_F(walk_tree, type_only_entries_are_not_examined_below_the_top) {
    visit_log typed;
    EXPECT_EQ(walk_directory_tree("d/s/g", WALK_RECURSE | WALK_TYPE_ONLY, record_size, nullptr,
                                  &typed, 0),
              1);
    // The top is examined in spite of WALK_TYPE_ONLY, which gives the true size of 1.
    EXPECT_EQ(typed.text, "d/s/g=reg,1 ");
    visit_log below;
    EXPECT_EQ(
        walk_directory_tree("d", WALK_RECURSE | WALK_TYPE_ONLY, record_size, nullptr, &below, 0),
        1);
    // The same one-byte file met below the top is known as regular, but its size stays 0. The null
    // directory action does not stop the descent.
    EXPECT_EQ(below.text, "d/s/g=reg,0 ");
}

} // namespace
