// The file server runs ls_entry in a forked child: argc 0, its own name as
// argv[0], and directories first in every listing.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/base/messages.h"
#include "tests/lib/forked_child.h"

// Calls ls_entry directly inside forked children and compares the status and the text they print.
// Each test first fills the scratch directory, and what a child changes, such as
// current_applet_name, stays in that child.
int ls_entry(int argc, char** argv);

namespace {

class ls_entry_test : public scratch_tree {};

TEST_F(ls_entry_test, serves_the_file_server_with_directories_first) {
    write_file("a", "");
    write_file(".hidden", "");
    make_directory("z");
    const child_result result = run_in_child([&] {
        current_applet_name = "ftpd";
        char* argv[] = {const_cast<char*>("ftpd"), const_cast<char*>("-1A"),
                        const_cast<char*>("--"), const_cast<char*>(root_.c_str()), nullptr};
        const int status = ls_entry(0, argv);
        std::fflush(stdout);
        return status;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    // By name alone z would come last; it leads because it is a directory.
    EXPECT_EQ(result.out, "z\n.hidden\na\n");
}

TEST_F(ls_entry_test, can_be_called_again_in_one_process) {
    write_file("one", "");
    const child_result result = run_in_child([&] {
        current_applet_name = "ls";
        for (const char* operand : {"nosuch", "one"}) {
            char* argv[] = {const_cast<char*>("ls"), const_cast<char*>(operand), nullptr};
            // The call is evaluated before printf writes, so each listing comes ahead of its
            // status. The 1 from the missing file must not carry over into the second call.
            std::printf("[%d]\n", ls_entry(2, argv));
        }
        return 0;
    });
    EXPECT_EQ(result.out, "[1]\none\n[0]\n");
}

} // namespace
