// The shared buffered line reader.

#include "lib/io/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/io/io.h"
#include "tests/lib/test_files.h"

namespace {

struct line {
    std::string text;
    bool delimited;
    bool operator==(const line&) const = default;
};

std::vector<line> all_lines(line_reader& input) {
    std::vector<line> lines;
    while (auto text = input.next())
        lines.push_back({std::string(*text), input.ended_with_delimiter()});
    return lines;
}

TEST(LineReader, HandsOutEveryLine) {
    temp_file file(std::string("one\n\nthr\0ee\nlast", 16));
    auto input = line_reader::open_or_warn(file.path());
    ASSERT_TRUE(input);
    const std::vector<line> expected = {
        {"one", true}, {"", true}, {std::string("thr\0ee", 6), true}, {"last", false}};
    EXPECT_EQ(all_lines(*input), expected);
    EXPECT_FALSE(input->next());
    EXPECT_TRUE(input->finish());
}

TEST(LineReader, LinesLongerThanTheBufferAndOtherDelimiters) {
    const std::string long_line(200000, 'x');
    temp_file file(long_line + "\nshort\n" + long_line);
    auto input = line_reader::open_or_warn(file.path());
    ASSERT_TRUE(input);
    const std::vector<line> lines = all_lines(*input);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].text == long_line);
    EXPECT_EQ(lines[1], (line{"short", true}));
    EXPECT_TRUE(lines[2].text == long_line && !lines[2].delimited);

    temp_file records(std::string("a\nb\0c\0", 6));
    auto zero_separated = line_reader::open_or_warn(records.path(), '\0');
    ASSERT_TRUE(zero_separated);
    EXPECT_EQ(all_lines(*zero_separated), (std::vector<line>{{"a\nb", true}, {"c", true}}));
}

TEST(LineReader, OpeningAndReadErrorsAreReported) {
    stderr_capture capture;
    EXPECT_FALSE(line_reader::open_or_warn("/nonexistent/input"));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "whole\ncut", 9), 9);
    ASSERT_EQ(write(pair[0], "x", 1), 1);
    close(pair[1]);
    line_reader input(pair[0], "the socket");
    EXPECT_EQ(all_lines(input), (std::vector<line>{{"whole", true}}));
    EXPECT_FALSE(input.finish());
    close(pair[0]);
    EXPECT_EQ(capture.text(),
              "korvane: can't open '/nonexistent/input': No such file or directory\n"
              "korvane: can't read 'the socket': Connection reset by peer\n");
}

TEST(LineReaderDeathTest, StandardInputByNameOrLabel) {
    temp_file file("from standard input\n");
    const auto read_standard_input = [&](const char* name) {
        dup2(open(file.path(), O_RDONLY), STDIN_FILENO);
        auto input = line_reader::open_or_warn(name);
        const auto text = input ? input->next() : std::nullopt;
        _exit(text == "from standard input" ? 0 : 2);
    };
    EXPECT_EXIT(read_standard_input("-"), testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(read_standard_input(STANDARD_INPUT_LABEL), testing::ExitedWithCode(0), "^$");
}

} // namespace
