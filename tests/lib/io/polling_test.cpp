#include "lib/io/polling.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int wake_pipe[2];

void write_wake_byte(int) {
    const char byte = 'x';
    [[maybe_unused]] ssize_t written = write(wake_pipe[1], &byte, 1);
}

TEST(Polling, TimesOut) {
    pollfd none{-1, POLLIN, 0};
    EXPECT_EQ(poll_retry(&none, 1, 0), 0);
}

// The signal interrupts the wait before its handler's byte can be seen, so
// only a retry finds the pipe readable.
TEST(Polling, GoesOnWaitingAfterASignal) {
    ASSERT_EQ(pipe(wake_pipe), 0);
    struct sigaction action {};
    action.sa_handler = write_wake_byte;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 20000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    pollfd readable{wake_pipe[0], POLLIN, 0};
    EXPECT_EQ(poll_retry(&readable, 1, -1), 1);
    EXPECT_TRUE(readable.revents & POLLIN);
    sigaction(SIGALRM, &saved, nullptr);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
}

} // namespace
