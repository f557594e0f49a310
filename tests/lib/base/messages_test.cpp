/*
 * Checks what the message functions print, where they send it and how the fatal ones end the
 * process. Each case runs in a child, since the settings are global variables and a fatal call
 * exits; the parent compares the captured standard error and status. as_applet sets the name that
 * starts each line, and the body then adjusts errno, line end, destination or exit hook before it
 * reports. The syslog case puts its own socket at /dev/log and reads back the datagrams.
 */
#include "lib/base/messages.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/lib/forked_child.h"

namespace {

// Runs body under the given applet name and returns status 0 if it comes back. A fatal call inside
// body ends the child first, so its own status is seen. Changes to the globals die with the child
// and need no reset.
child_result as_applet(const char* name, const std::function<void()>& body) {
    return run_in_child([&] {
        current_applet_name = name;
        body();
        return 0;
    });
}

TEST(Messages, ErrnoFormAddsTheSystemText) {
    const auto result = as_applet("cat", [] {
        // errno is set right before the call because the function takes it from there, and any
        // library call in between could change it.
        errno = ENOENT;
        fatal_errno_text("open");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("cat: open: ") + std::strerror(ENOENT) + "\n");
}

TEST(Messages, ErrnoZeroAddsNothing) {
    const auto result = as_applet("ls", [] {
        // With errno at 0 the line ends after the text. Appending the system text would add a
        // misleading note of success.
        errno = 0;
        report_errno("bad %d", 7);
    });
    EXPECT_EQ(result.err, "ls: bad 7\n");
}

TEST(Messages, ErrnoOnlyLeavesOutTheSeparator) {
    const auto result = as_applet("ls", [] {
        errno = EACCES;
        report_errno_only();
    });
    EXPECT_EQ(result.err, std::string("ls: ") + std::strerror(EACCES) + "\n");
}

TEST(Messages, LongMessagesArePrintedWhole) {
    const std::string long_text(500, 'x');
    const auto result = as_applet("sort", [&] {
        errno = EIO;
        report_errno("%s", long_text.c_str());
    });
    EXPECT_EQ(result.err, "sort: " + long_text + ": " + std::strerror(EIO) + "\n");
}

// Lines on either side of the stack buffer of short lines, and a name that
// alone overflows it, come out whole.
TEST(Messages, LinesAroundTheShortLineLimitArePrintedWhole) {
    const std::string error = std::string(": ") + std::strerror(EIO);
    // The prefix "ab: " takes 4 characters and the line end 2, so the plain lines are 66 to 96
    // long. The errno text lengthens the others further, so the limit is crossed at different
    // points of message, errno text and line end.
    for (std::size_t length = 60; length <= 90; ++length) {
        for (const bool with_errno : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (with_errno ? " with errno" : ""));
            const std::string text(length, 'm');
            const auto result = as_applet("ab", [&] {
                message_line_end = "\r\n";
                // The zero is set explicitly so that no errno left over from earlier calls adds
                // its text.
                errno = with_errno ? EIO : 0;
                report_errno("%s", text.c_str());
            });
            EXPECT_EQ(result.err, "ab: " + text + (with_errno ? error : "") + "\r\n");
        }
    }
    const std::string long_name(100, 'n');
    const auto result = as_applet(long_name.c_str(), [] {
        errno = EIO;
        report_errno_only();
    });
    EXPECT_EQ(result.err, long_name + ": " + std::strerror(EIO) + "\n");
}

TEST(Messages, LineEndAndSilence) {
    const auto result = as_applet("getty", [] {
        message_line_end = "\r\n";
        report_error_text("one");
        // With no destination bit set a message is dropped silently, so "two" must not appear.
        message_destination = 0;
        report_error_text("two");
    });
    EXPECT_EQ(result.err, "getty: one\r\n");
}

TEST(Messages, OutputIsFlushedBeforeTheMessage) {
    const auto result = run_in_child([] {
        // Both streams now lead to the same place, so the captured text shows their order. "output
        // " has no newline and waits in the stdio buffer; unless the report flushes it, it would
        // come out after the message, at exit.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("output ", stdout);
        report_error_text("message");
        return 0;
    });
    EXPECT_EQ(result.err, "output korvane: message\n");
}

TEST(Messages, FatalExitRunsTheHookThenExitsWithTheCode) {
    const auto result = as_applet("sed", [] {
        // The hook runs after the message is printed and before the exit, and the status is the
        // one set in fatal_exit_code, not the usual 1.
        fatal_exit_hook = [] { write_text_stderr("hook\n"); };
        fatal_exit_code = 4;
        fatal_error("bad %s", "script");
    });
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, "sed: bad script\nhook\n");
}

TEST(Messages, LoggingEnvironment) {
    const auto result = as_applet("zcip", [] {
        // The variable is read by apply_logging_environment, so it has to be set before that call.
        setenv("LOGGING", "none", 1);
        apply_logging_environment();
        report_error_text("hidden");
    });
    EXPECT_EQ(result.err, "");
}

} // namespace

namespace {

// Binds a datagram socket at /dev/log inside a private mount namespace, so
// that the C library's syslog client reaches it.
int private_log_socket() {
    // The order matters: first a mount namespace of its own, then private propagation for the
    // whole tree, then the tmpfs over /dev. Without the second step the new mount could spread to
    // the namespace the process came from and hide the real /dev there.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
        return -1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

// One recv takes one datagram, so each call yields one message, cut at 512 bytes. It waits if none
// has arrived and returns an empty string on failure.
std::string next_datagram(int fd) {
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, got) : std::string();
}

TEST(Messages, SyslogGetsTheMessageWithoutThePrefixAndWithItsPriority) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    const auto result = run_in_child([] {
        // The socket has to be bound before the first report, when the syslog client looks for
        // /dev/log.
        const int log = private_log_socket();
        if (log < 0)
            return 2;
        current_applet_name = "syslogd";
        message_destination = MESSAGE_TO_SYSLOG;
        report_info("started %d", 1);
        report_error_text("failed");
        // Both reports were sent before anything is read. The kernel queues them, and a datagram
        // socket keeps them as separate messages.
        const std::string first = next_datagram(log);
        const std::string second = next_datagram(log);
        std::printf("%s\n%s\n", first.c_str(), second.c_str());
        return 0;
    });
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // A syslog priority is facility times 8 plus level. The user facility is 1, so info is 8 + 6 =
    // 14 and error is 8 + 3 = 11.
    const std::string info = "<14>", error = "<11>";
    const auto first_line = result.out.substr(0, result.out.find('\n'));
    EXPECT_EQ(first_line.substr(0, 4), info);
    EXPECT_NE(first_line.find(": started 1"), std::string::npos);
    // The "name: " prefix of standard error lines must not be put in front of the text as well.
    EXPECT_EQ(first_line.find("syslogd: started"), std::string::npos);
    EXPECT_NE(result.out.find(error), std::string::npos);
    EXPECT_NE(result.out.find("failed\n"), std::string::npos);
}

} // namespace
