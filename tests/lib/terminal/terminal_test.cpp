/*
 * Checks the terminal helpers against real kernel objects: a pseudo-terminal pair, a pipe,
 * /dev/null and a temporary file. The size query reads LINES and COLUMNS as well as the
 * descriptor, so the tests set or clear these variables before querying. Such changes stay in the
 * process environment after a test ends, so a test that depends on them must set its own starting
 * state.
 */
#include "lib/terminal/terminal.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

TEST(SpeedTable, CodesAndRates) {
    EXPECT_EQ(speed_code_of_baud(57600), B57600);
    EXPECT_EQ(speed_code_of_baud(134), B134);
    EXPECT_EQ(speed_code_of_baud(12345), -1);
    EXPECT_EQ(baud_of_speed_code(B4000000), 4000000u);
    EXPECT_EQ(baud_of_speed_code(B38400), 38400u);
    EXPECT_EQ(baud_of_speed_code(B0), 0u);
}

TEST(TerminalSize, EnvironmentAndDefaults) {
    // /dev/null has no window size, so the results can come only from the environment and the
    // defaults of 80 by 24.
    const int null_fd = open("/dev/null", O_RDONLY);
    unsetenv("LINES");
    setenv("COLUMNS", "100", 1);
    unsigned width = 0, height = 0;
    EXPECT_EQ(query_terminal_size(null_fd, &width, &height), 0);
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 24u);
    // A width of 1 is refused and replaced by 80. A null pointer is accepted for a dimension the
    // caller does not want.
    setenv("COLUMNS", "1", 1);
    query_terminal_size(null_fd, &width, nullptr);
    EXPECT_EQ(width, 80u);
    unsetenv("COLUMNS");
    // The result is 1 only here, where neither the descriptor nor a variable gave a dimension. One
    // usable variable was enough for 0 above.
    EXPECT_EQ(query_terminal_size(null_fd, &width, &height), 1);
    EXPECT_EQ(width, 80u);
    EXPECT_EQ(height, 24u);
    close(null_fd);
}

TEST(PseudoTerminal, RawModesAndWindowSize) {
    char name[PTY_NAME_SIZE];
    const int master = open_pty_master_or_die(name);
    ASSERT_EQ(std::string(name).rfind("/dev/pts/", 0), 0u);
    const int slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    winsize size{};
    size.ws_row = 33;
    size.ws_col = 111;
    // Both ends of a pseudo-terminal share one window size, so setting it on the master is visible
    // through the slave.
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    unsigned width = 0, height = 0;
    EXPECT_EQ(query_terminal_size(slave, &width, &height), 0);
    EXPECT_EQ(width, 111u);
    EXPECT_EQ(height, 33u);

    termios old{}, raw{};
    EXPECT_EQ(enter_raw_mode(slave, old, 0), 0);
    tcgetattr(slave, &raw);
    // With no flags, raw mode keeps signal keys working; RAW_NO_SIGNALS below is what clears ISIG.
    EXPECT_TRUE(raw.c_lflag & ISIG);
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_TRUE(old.c_lflag & ICANON);

    EXPECT_EQ(prepare_raw_termios(slave, raw, old, RAW_NO_SIGNALS | RAW_NO_OUTPUT_NEWLINE), 0);
    EXPECT_FALSE(raw.c_lflag & ISIG);
    EXPECT_FALSE(raw.c_oflag & ONLCR);
    EXPECT_EQ(prepare_raw_termios(-1, raw, old, 0), -1);
    close(slave);
    close(master);
}

TEST(Descriptors, NonblockingFlagsReturnTheOldOnes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(set_nonblocking(fds[0]) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(clear_nonblocking(fds[0]) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    set_close_on_exec(fds[1]);
    EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    close(fds[0]);
    close(fds[1]);

    const int fd = open_nonblocking_with_retries("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Despite the function's name, the descriptor comes back in blocking mode.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    EXPECT_EQ(open_nonblocking_with_retries("/nonexistent/device", O_RDONLY), -1);
}

TEST(IssueFile, EscapesAndLineEnds) {
    char path[] = "/tmp/issue-XXXXXX";
    const int fd = mkstemp(path);
    const char text[] = "Welcome to \\s on %l\n100%% \\z\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    testing::internal::CaptureStdout();
    print_issue_file(path, "ttyS0");
    // Each newline is followed by a carriage return, and an unknown escape such as \z loses just
    // its backslash. The leading "\r\n" does not depend on the file: it is still printed below,
    // once the file is gone.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\r\nWelcome to Linux on ttyS0\n\r100% z\n\r");
    unlink(path);
    testing::internal::CaptureStdout();
    print_issue_file(path, "ttyS0");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n");
}
