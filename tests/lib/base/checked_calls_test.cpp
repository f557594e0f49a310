// Die-on-failure wrappers.

#include "lib/base/checked_calls.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/lib/test_files.h"

namespace {

// F_GETFD touches neither data nor position, so it fails just when the number is not an open
// descriptor.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A null result is not a sign of failure when the size is zero or the text is null, so none of
// these calls may warn or exit.
TEST(Allocation, ZeroSizesAndNullTextsAreNoFailure) {
    stderr_capture capture;
    void* block = alloc_or_die(16);
    // The C library frees the block when the new size is 0 and returns null, which is why the
    // block is not freed again here.
    EXPECT_EQ(realloc_or_die(block, 0), nullptr);
    // malloc(0) may give null or a small block, and free accepts both.
    std::free(alloc_or_warn(0));
    EXPECT_EQ(strdup_or_die(nullptr), nullptr);
    EXPECT_EQ(capture.text(), "");

    // Three characters are copied and a terminator is added after them.
    char* copy = strndup_or_die("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    auto* zeroed = static_cast<unsigned char*>(alloc_zeroed_or_die(64));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(zeroed[i], 0);
    std::free(zeroed);
    EXPECT_EQ(format_alloc_or_die("%s-%d", "x", 42), "x-42");
}

TEST(Environment, AssignmentsAndBareNamesAreUnset) {
    setenv_or_die("KORVANE_TEST_A", "1");
    setenv_or_die("KORVANE_TEST_B", "2");
    // The part before '=' names the variable. The value after it plays no role: the variable holds
    // "1", not "whatever", and is still removed.
    unset_env_assignment("KORVANE_TEST_A=whatever");
    unset_env_assignment("KORVANE_TEST_B");
    EXPECT_EQ(std::getenv("KORVANE_TEST_A"), nullptr);
    EXPECT_EQ(std::getenv("KORVANE_TEST_B"), nullptr);
}

TEST(WriteAll, ReturnsTheCountWhenTheReaderLeavesPartWay) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The reader takes this many bytes and leaves. The writer offers 1 MiB, more than a pipe holds
    // by default, so it is still writing when the reader goes.
    constexpr int READER_TAKES = 1000;
    const pid_t reader = fork();
    if (reader == 0) {
        close(fds[1]);
        char buffer[READER_TAKES];
        std::size_t got = 0;
        // A read from a pipe may return less than asked for, so the child loops until it has its
        // full share.
        while (got < sizeof buffer) {
            const ssize_t n = read(fds[0], buffer + got, sizeof buffer - got);
            if (n <= 0)
                break;
            got += n;
        }
        _exit(0);
    }
    // The child must be the sole reader. If the parent kept this end open, the write would block
    // for good after the child left, and not fail with EPIPE.
    close(fds[0]);
    // By default SIGPIPE would end the test program. Ignored, it lets write return an error.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    const std::string data(1 << 20, 'x');
    const ssize_t written = write_all(fds[1], data.data(), data.size());
    // Saved at once, because the signal and close calls below may change errno.
    const int error = errno;
    std::signal(SIGPIPE, old_handler);
    close(fds[1]);
    waitpid(reader, nullptr, 0);
    // The count covers bytes that the pipe accepted, also those that nobody read, so it can be
    // well above 1000 but stays below the full size.
    EXPECT_GE(written, READER_TAKES);
    EXPECT_LT(written, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(error, EPIPE);
}

TEST(WriteAllOrDieDeathTest, ReportsWriteErrorsAndShortWrites) {
    // Zero bytes count as written before the descriptor is looked at. Otherwise -1 would end the
    // process here.
    write_all_or_die(-1, "", 0);
    EXPECT_EXIT(
        {
            const int fd = open("/dev/full", O_WRONLY);
            write_all_or_die(fd, "abc", 3);
        },
        testing::ExitedWithCode(1), "^korvane: write error: No space left on device\n$");
    // Nobody reads, but both ends are open, so the non-blocking pipe fills up and then refuses
    // more. Some bytes were taken, which makes this a "short write", whereas /dev/full above takes
    // none and gives a "write error". The status 2 keeps a failed setup from passing as the
    // expected 1.
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe2(fds, O_NONBLOCK) != 0)
                _exit(2);
            const std::string data(1 << 20, 'x');
            write_all_or_die(fds[1], data.data(), data.size());
        },
        testing::ExitedWithCode(1), "^korvane: short write: Resource temporarily unavailable\n$");
}

TEST(Descriptors, DuplicatingOntoItselfAndRelocating) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // With equal numbers both calls must leave the descriptor open. A relocation that duplicated
    // and then closed its source would lose it here.
    dup2_or_die(fd, fd);
    relocate_fd(fd, fd);
    EXPECT_TRUE(is_open(fd));

    // F_DUPFD returns the lowest free number from 100 up. Closing it straight away leaves a number
    // known to be unused as the target.
    const int target = fcntl(fd, F_DUPFD, 100);
    close(target);
    relocate_fd(fd, target);
    // Relocating is a move: the source is closed once the target refers to the same file.
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(is_open(target));
    close_or_die(target);

    pipe_ends ends = pipe_or_die();
    // The ends are owned by the pipe_ends object, and get() lends the bare number without giving
    // up ownership.
    write_text_or_die(ends.write.get(), "hi");
    char got[2];
    EXPECT_EQ(read(ends.read.get(), got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
}

// EXPECT_EXIT runs each statement in a child, so the exit does not end the test program. The
// pattern is matched against that child's standard error.
TEST(DescriptorsDeathTest, CloseAndDupFailuresAreFatal) {
    EXPECT_EXIT(close_or_die(-1), testing::ExitedWithCode(1),
                "^korvane: close failed: Bad file descriptor\n$");
    EXPECT_EXIT(dup2_or_die(-1, 5), testing::ExitedWithCode(1),
                "^korvane: can't duplicate file descriptor: Bad file descriptor\n$");
    // The message shows the offset and then the numeric origin, and SEEK_SET is 0. The parentheses
    // are escaped because the expectation is a regular expression.
    EXPECT_EXIT(lseek_or_die(-1, 7, SEEK_SET), testing::ExitedWithCode(1),
                "^korvane: lseek\\(7, 0\\): Bad file descriptor\n$");
}

TEST(FilesDeathTest, FailuresNameThePath) {
    EXPECT_EXIT(open_path_or_die("/nonexistent/x", O_RDONLY), testing::ExitedWithCode(1),
                "^korvane: can't open '/nonexistent/x': No such file or directory\n$");
    EXPECT_EXIT(open_stream_read_or_die("/nonexistent/y"), testing::ExitedWithCode(1),
                "^korvane: can't open '/nonexistent/y': No such file or directory\n$");
    EXPECT_EXIT(chdir_or_die("/nonexistent"), testing::ExitedWithCode(1),
                "^korvane: can't change directory to '/nonexistent': No such file");
    EXPECT_EXIT(opendir_or_die("/nonexistent"), testing::ExitedWithCode(1),
                "^korvane: can't open '/nonexistent': No such file");
    EXPECT_EXIT(move_path_or_die("/nonexistent/a", "/nonexistent/b"), testing::ExitedWithCode(1),
                "^korvane: can't move '/nonexistent/a' to '/nonexistent/b': No such file");
    // The pattern leaves the end of the name open, so it holds whether or not the X characters
    // have been replaced by the time of the message.
    EXPECT_EXIT(
        {
            std::string path_template = "/nonexistent/tmpXXXXXX";
            make_temp_file_or_die(path_template);
        },
        testing::ExitedWithCode(1),
        "^korvane: can't create temp file '/nonexistent/tmp.*': No such file");
    EXPECT_EXIT(
        {
            struct stat record;
            stat_or_die("/nonexistent", &record);
        },
        testing::ExitedWithCode(1), "^korvane: can't stat '/nonexistent': No such file");
}

// The same failures as in the fatal forms, but the caller goes on and must look at the result: an
// empty owner, or a non-zero number from the move.
TEST(Files, WarningFormsReportAndReturnTheFailure) {
    stderr_capture capture;
    EXPECT_FALSE(open_path_or_warn("/nonexistent/x", O_RDONLY));
    EXPECT_FALSE(open_stream_or_warn("/nonexistent/y", "r"));
    EXPECT_NE(move_path_or_warn("/nonexistent/a", "/nonexistent/b"), 0);
    EXPECT_FALSE(opendir_or_warn("/nonexistent/d"));
    // The lines come in call order. The stream form prints the path and the reason without "can't
    // open", unlike the other two open calls.
    EXPECT_EQ(capture.text(),
              "korvane: can't open '/nonexistent/x': No such file or directory\n"
              "korvane: /nonexistent/y: No such file or directory\n"
              "korvane: can't move '/nonexistent/a' to '/nonexistent/b': No such file or "
              "directory\n"
              "korvane: can't open '/nonexistent/d': No such file or directory\n");
}

TEST(Files, TempFileAndMoveSucceed) {
    const char* dir = std::getenv("TMPDIR");
    std::string path_template = std::string(dir ? dir : "/tmp") + "/korvane-move-XXXXXX";
    // The template is rewritten in place and afterwards holds the real name, which the move below
    // depends on.
    unique_fd fd = make_temp_file_or_die(path_template);
    EXPECT_TRUE(fd);
    EXPECT_EQ(path_template.find("XXXXXX"), std::string::npos);
    // The new name is in the same directory, so a plain rename within one file system is enough.
    const std::string moved = path_template + ".moved";
    move_path_or_die(path_template.c_str(), moved.c_str());
    struct stat record;
    stat_or_die(moved.c_str(), &record);
    unlink_or_die(moved.c_str());
    // A failing stat proves that the file is gone under its new name.
    EXPECT_NE(stat(moved.c_str(), &record), 0);
}

TEST(IdentityDeathTest, ChrootLeavesTheProcessInTheNewRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs root";
    // A writable array, since mkdtemp replaces the X characters in it.
    char dir[] = "/tmp/korvane-root-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/marker";
    close(open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
    // A process cannot simply undo chroot, so it happens in the child, and the parent can still
    // remove the directory by its old path. The relative name "marker" is found just when the
    // working directory has moved into the new root along with it.
    EXPECT_EXIT(
        {
            chroot_or_die(dir);
            char cwd[16];
            const bool at_root = getcwd(cwd, sizeof cwd) && std::strcmp(cwd, "/") == 0;
            _exit(at_root && access("marker", F_OK) == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    unlink(marker.c_str());
    rmdir(dir);
}

// With mode 0600 a root process could open the file itself, so the refusal shows that the open
// runs under the ids passed in. With 0644 the open succeeds, and the effective ids must then be
// back at 0.
TEST(IdentityDeathTest, OpenAsUserUsesAndRestoresTheIds) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching ids needs root";
    temp_file secret("x");
    ASSERT_EQ(chmod(secret.path(), 0600), 0);
    constexpr uid_t NOBODY = 65534;
    EXPECT_EXIT(open_as_user_or_die(secret.path(), O_RDONLY, NOBODY, NOBODY),
                testing::ExitedWithCode(1), "can't open '.*': Permission denied");
    EXPECT_EXIT(
        {
            ASSERT_EQ(chmod(secret.path(), 0644), 0);
            unique_fd fd = open_as_user_or_die(secret.path(), O_RDONLY, NOBODY, NOBODY);
            _exit(fd && geteuid() == 0 && getegid() == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// A regular file has no terminal modes, so TCGETS fails on it with ENOTTY. The three fatal cases
// differ in what comes before the system text: nothing for a null format, a formatted text, or the
// name of the request.
TEST(IoctlDeathTest, MessagesOfTheIoctlWrappers) {
    temp_file file;
    termios modes;
    EXPECT_EXIT(
        {
            const int fd = open(file.path(), O_RDONLY);
            ioctl_or_die_fmt(fd, TCGETS, &modes, nullptr);
        },
        testing::ExitedWithCode(1), "^korvane: Inappropriate ioctl for device\n$");
    EXPECT_EXIT(
        {
            const int fd = open(file.path(), O_RDONLY);
            ioctl_or_die_fmt(fd, TCGETS, &modes, "can't get modes of %s", "x");
        },
        testing::ExitedWithCode(1), "^korvane: can't get modes of x: Inappropriate ioctl");
    EXPECT_EXIT(
        {
            const int fd = open(file.path(), O_RDONLY);
            ioctl_or_die_named(fd, TCGETS, &modes, "TCGETS");
        },
        testing::ExitedWithCode(1), "^korvane: TCGETS: Inappropriate ioctl for device\n$");

    // The warning form runs in this process, so its text is captured here and the negative result
    // reaches the caller.
    stderr_capture capture;
    const unique_fd fd(open(file.path(), O_RDONLY));
    EXPECT_LT(ioctl_or_warn_named(fd.get(), TCGETS, &modes, "TCGETS"), 0);
    EXPECT_EQ(capture.text(), "korvane: TCGETS: Inappropriate ioctl for device\n");
}

TEST(StreamsDeathTest, ErrorIndicatorIsFatal) {
    // Writing to a stream opened for reading sets its error indicator, which is an easy way to get
    // a stream in the failed state. The text is a plain "I/O error", as the indicator does not
    // keep an errno.
    EXPECT_EXIT(
        {
            temp_file file;
            unique_stream stream = open_stream_read_or_die(file.path());
            std::fputc('x', stream.get());
            check_stream_error_or_die(stream.get(), "the file");
        },
        testing::ExitedWithCode(1), "^korvane: the file: I/O error\n$");
}

// A regular file has no terminal name, and the result is empty without the process ending.
TEST(Terminals, NoNameForAFile) {
    temp_file file;
    const unique_fd fd(open(file.path(), O_RDONLY));
    EXPECT_FALSE(tty_name_alloc(fd.get()));
}

} // namespace
