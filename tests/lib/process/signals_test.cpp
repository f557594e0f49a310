#include "lib/process/signals.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(SignalNumberOfText, NumbersNamesAndRealTimeForms) {
    const std::string rtmin_plus_too_far = "RTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN + 1);
    const std::string rtmax_minus_one = "rtmax-1";
    const struct {
        std::string text;
        int number;
    } cases[] = {
        {"0", 0},
        {"64", 64},
        {"65", -1},
        {"sigterm", 15},
        {"SIGIO", 29},
        {"io", 29},
        {"IOT", 6},
        {"EXIT", 0},
        {"Winch", 28},
        {"RTMIN", SIGRTMIN},
        {"RTMIN+0", SIGRTMIN},
        {rtmin_plus_too_far, -1},
        {"RTMAX", SIGRTMAX},
        {rtmax_minus_one, SIGRTMAX - 1},
        {"12x", -1},
        {"SIG", -1},
        {"nosuch", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signal_number_of_text(c.text.c_str()), c.number) << c.text;
}

TEST(SignalNameOfNumber, TableNamesAndDecimalBeyond) {
    EXPECT_STREQ(signal_name_of_number(0), "EXIT");
    EXPECT_STREQ(signal_name_of_number(16), "STKFLT");
    EXPECT_STREQ(signal_name_of_number(31), "SYS");
    EXPECT_STREQ(signal_name_of_number(40), "40");
}

TEST(PrintSignalList, ThirtyOneNamedLinesAndTheRealTimeEnds) {
    testing::internal::CaptureStdout();
    print_signal_list();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 33);
    EXPECT_EQ(out.substr(0, 7), " 1) HUP");
    EXPECT_NE(out.find("31) SYS\n"), std::string::npos);
    EXPECT_NE(out.find(std::to_string(SIGRTMIN) + ") RTMIN\n"), std::string::npos);
    EXPECT_NE(out.find(std::to_string(SIGRTMAX) + ") RTMAX\n"), std::string::npos);
}

TEST(ReraiseFatalSignal, EndsByTheSignalOrWith128PlusIt) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        block_signal(SIGINT);
        signal(SIGINT, SIG_IGN);
        reraise_fatal_signal(SIGINT);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);

    // SIGCHLD's default action ignores it, so the process survives the raise.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        reraise_fatal_signal(SIGCHLD);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGCHLD);
}

TEST(RememberLastSignal, HandlersForAMaskRecordTheSignal) {
    last_signal_received = 0;
    install_handler_for_mask_no_restart(1u << SIGUSR1 | 1u << SIGUSR2, remember_last_signal);
    raise(SIGUSR2);
    EXPECT_EQ(last_signal_received, SIGUSR2);
    raise(SIGUSR1);
    EXPECT_EQ(last_signal_received, SIGUSR1);
    install_handler_for_mask(1u << SIGUSR1 | 1u << SIGUSR2, SIG_DFL);
}
