#include "lib/text/numbered_lines.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Runs print_file_numbered on a file of the given text with standard output
// sent to a temporary file, and returns what it printed.
std::string numbered(numbering_settings& settings, const std::string& text) {
    char input[] = "/tmp/numbered-input-XXXXXX";
    const int in = mkstemp(input);
    EXPECT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(in);
    char output[] = "/tmp/numbered-output-XXXXXX";
    const int out = mkstemp(output);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    EXPECT_EQ(print_file_numbered(settings, input), 0);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string printed(4096, '\0');
    printed.resize(pread(out, printed.data(), printed.size(), 0));
    close(out);
    unlink(input);
    unlink(output);
    return printed;
}

TEST(NumberedLines, UnnumberedLinesAreReplacedOrPadded) {
    numbering_settings cat_b{6, 1, 1, "\t", "\n", false, false, true};
    EXPECT_EQ(numbered(cat_b, "a\n\nb\n"), "     1\ta\n\n     2\tb\n");
    EXPECT_EQ(cat_b.next_number, 3);

    // As nl -b n -w 3 -s ": " -i 5 pads every line.
    numbering_settings padded{3, 10, 5, ": ", "     ", true, false, false};
    EXPECT_EQ(numbered(padded, "x\n\ny"), "     x\n     \n     y\n");
    numbering_settings every{3, 10, 5, ": ", "", false, true, false};
    EXPECT_EQ(numbered(every, "x\n\n"), " 10: x\n 15: \n");
    EXPECT_EQ(every.next_number, 20);
}

} // namespace
