/*
 * Compiles a good and a bad pattern with both forms, one returning the error text and one ending
 * the process.
 */
#include "lib/text/regex_compile.h"

#include <gtest/gtest.h>

namespace {

TEST(RegexCompile, ErrorTextAndFatalForm) {
    regex_t compiled;
    ASSERT_EQ(compile_regex_error_text(compiled, "a+b", REG_EXTENDED), std::nullopt);
    EXPECT_EQ(regexec(&compiled, "xaab", 0, nullptr, 0), 0);
    regfree(&compiled);
    const auto error = compile_regex_error_text(compiled, "a(", REG_EXTENDED);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    // regerror counts the terminating NUL in its size; the text must not include it.
    EXPECT_NE(error->back(), '\0');
    EXPECT_EXIT(compile_regex_or_die(compiled, "a(", REG_EXTENDED), ::testing::ExitedWithCode(1),
                "bad regex 'a\\(': ");
}

} // namespace
