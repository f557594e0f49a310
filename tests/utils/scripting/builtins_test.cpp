// The shells run echo, test, printf and kill as builtins in their own
// process: every call returns its status (a syntax error included), leaves
// nothing behind for the next one, and names itself in its messages while
// the shell's own name is restored after it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/base/messages.h"
#include "tests/lib/forked_child.h"

int echo_entry(int argc, char** argv);
int kill_entry(int argc, char** argv);
int printf_entry(int argc, char** argv);
int test_entry(int argc, char** argv);

namespace {

using entry_function = int (*)(int, char**);

// Calls the entry the way a shell does, with a fresh copy of the words, and
// prints its status after flushing what it wrote.
void call_builtin(entry_function entry, std::initializer_list<const char*> words) {
    std::vector<std::string> copies(words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int status = entry(static_cast<int>(copies.size()), argv.data());
    std::fflush(stdout);
    std::printf("[%d]\n", status);
    std::fflush(stdout);
}

TEST(builtins_in_process, return_their_status_and_can_be_called_again) {
    const child_result result = run_in_child([] {
        current_applet_name = "sh";
        call_builtin(test_entry, {"test", "1x", "-eq", "1"});
        call_builtin(test_entry, {"test", "x", "-a"});
        call_builtin(test_entry, {"[", "a"});
        call_builtin(test_entry, {"[", "a", "]"});
        call_builtin(printf_entry, {"printf"});
        call_builtin(printf_entry, {"printf", "%d|", "x"});
        call_builtin(printf_entry, {"printf", "%s|%s\\n", "ok"});
        call_builtin(echo_entry, {"echo", "-n", "a"});
        call_builtin(echo_entry, {"echo", "b"});
        call_builtin(kill_entry, {"kill", "-NOSUCH", "1"});
        call_builtin(kill_entry, {"kill", "-l", "9"});
        // The shell's name is back after every call.
        std::printf("%s\n", current_applet_name);
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[2]\n[2]\n[2]\n[0]\n[2]\n0|[1]\nok|\n[0]\na[0]\nb\n[0]\n[1]\n"
                          "KILL\n[0]\nsh\n");
    EXPECT_EQ(result.err, "test: 1x: bad number\n"
                          "test: argument expected\n"
                          "[: missing ]\n"
                          "printf: usage: printf FORMAT [ARGUMENT...]\n"
                          "printf: invalid number 'x'\n"
                          "kill: bad signal name 'NOSUCH'\n");
}

} // namespace
