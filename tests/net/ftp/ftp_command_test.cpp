#include "net/ftp/ftp_command.h"

#include <gtest/gtest.h>
#include <string>

TEST(FtpCommand, WordsArgumentsAndEscapes) {
    using namespace std::string_literals;
    const struct {
        std::string line;
        const char* word;
        bool has_argument;
        std::string argument;
    } cases[] = {
        {"USER alice\r", "USER", true, "alice"},
        {"retr a b", "RETR", true, "a b"},
        {"XPWD", "XPWD", false, ""},
        {"NOOP ", "NOOP", true, ""},
        {"\xff\xf4\xff\xf2"
         "ABOR",
         "ABOR", false, ""},
        {"STOR a\xff\xff"
         "b",
         "STOR", true,
         "a\xff"
         "b"},
        {"MKD a\0b"s, "MKD", true, "a\0b"s},
        {"MKD \xff\xf1"
         "a\0b"s,
         "MKD", true, "a\nb"},
        {"LIST \xff", "LIST", true, ""},
        {"", "", false, ""},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        const ftp_command command = decode_ftp_command(line);
        EXPECT_EQ(command.code, ftp_command_code(c.word)) << c.line;
        EXPECT_EQ(command.has_argument, c.has_argument) << c.line;
        EXPECT_EQ(std::string(command.argument), c.argument) << c.line;
    }
}

TEST(FtpCommand, OnlyTheLastFourLettersCount) {
    EXPECT_EQ(ftp_command_code("pwd"), ftp_command_code("PWD"));
    EXPECT_EQ(ftp_command_code("XLIST"), ftp_command_code("list"));
    EXPECT_NE(ftp_command_code("XPWD"), ftp_command_code("PWD"));
    EXPECT_EQ(ftp_command_code("USER"), 0x55534552u);
}
