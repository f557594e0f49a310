// Isolating the word to complete, escaping, user names, and the history limit.

#include "lib/terminal/completion.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/accounts/accounts.h"
#include "lib/terminal/line_editor.h"
#include "lib/terminal/line_editor_work.h"
#include "tests/lib/private_files.h"

namespace {

struct token_case {
    const char* line;
    const char* word;
    completion_kind kind;
};

constexpr token_case TOKEN_CASES[] = {
    {"ls", "ls", COMPLETE_COMMAND},          {"  ls /us", "/us", COMPLETE_FILE},
    {"cd sr", "sr", COMPLETE_DIRECTORY},     {"cd a b", "b", COMPLETE_FILE},
    {"cdx a", "a", COMPLETE_FILE},           {"a; b", "b", COMPLETE_COMMAND},
    {"a && b", "b", COMPLETE_COMMAND},       {"a | b", "b", COMPLETE_COMMAND},
    {"cat x >&f", "f", COMPLETE_FILE},       {"cat x >|f", "f", COMPLETE_FILE},
    {"echo $(ls fo", "fo", COMPLETE_FILE},   {"echo ${HO", "HO", COMPLETE_COMMAND},
    {"echo `ls` fi", "fi", COMPLETE_FILE},   {"echo `ls fo", "fo", COMPLETE_FILE},
    {"cat my\\ fi", "my fi", COMPLETE_FILE}, {"cat 'a;b c", "a;b c", COMPLETE_FILE},
    {"cat \"it's", "it's", COMPLETE_FILE},   {"cat <in", "in", COMPLETE_FILE},
    {";ls", "ls", COMPLETE_COMMAND},
};

TEST(Completion, FindsTheWordAndItsKind) {
    for (const token_case& row : TOKEN_CASES) {
        std::string text = row.line;
        EXPECT_EQ(find_completion_token(text), row.kind) << row.line;
        EXPECT_EQ(text, row.word) << row.line;
    }
}

TEST(Completion, EscapesEverySpecialCharacter) {
    EXPECT_EQ(escape_special_chars("a b?c*d'e\\f"), "a\\ b\\?c\\*d\\'e\\\\f");
    EXPECT_EQ(escape_special_chars("plain-name_1.txt"), "plain-name_1.txt");
}

TEST(Completion, UserNamesComeFromTheWholeAccountFile) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", "alice:x:1000:100::/home/alice:/bin/sh\n"
                                  "bob:x:1001:100::/home/bob:/bin/sh\n"
                                  "alex:x:1002:100::/home/alex:/bin/sh\n");
        // A scan that another caller left half done hides no account.
        ASSERT_NE(next_passwd_entry(), nullptr);
        line_editor_work_state work;
        EXPECT_EQ(complete_user_name(work, "~al"), 3u);
        EXPECT_EQ(work.matches, (std::vector<std::string>{"~alice/", "~alex/"}));
    });
}

TEST(LineEditor, HistoryLimitFromText) {
    EXPECT_EQ(history_limit_from_text(nullptr), 255);
    EXPECT_EQ(history_limit_from_text("0"), 1);
    EXPECT_EQ(history_limit_from_text("-5"), 1);
    EXPECT_EQ(history_limit_from_text("300"), 255);
    EXPECT_EQ(history_limit_from_text("42"), 42);
}

} // namespace
