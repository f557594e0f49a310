// Low-level I/O routines.

#include "lib/io/io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/base/checked_calls.h"
#include "tests/lib/test_files.h"

namespace {

// Bytes of every value in a pattern that shows misplaced or lost blocks.
std::string patterned(std::size_t length) {
    std::string data(length, '\0');
    // The factor 7 is odd, so 256 steps pass through all byte values. The term i / 251 shifts the
    // pattern, so that blocks a power of two apart differ: byte 0 is 0, byte 256 is 1 and byte
    // 4096 is 16.
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

// A child that writes data into a new pipe and exits; the read end is
// returned.
struct pipe_writer {
    explicit pipe_writer(const std::string& data) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // The writing is done by another process because data larger than the pipe's capacity
        // would block a single process before it came to read.
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            _exit(write_all(fds[1], data.data(), data.size()) == ssize_t(data.size()) ? 0 : 3);
        }
        // The parent must give up its copy of the write end, or the reader would never see the end
        // of input.
        close(fds[1]);
        read_end.reset(fds[0]);
    }
    ~pipe_writer() {
        // The read end goes first: a child still blocked in a write then fails and ends, where
        // waiting first could hang.
        read_end.reset();
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    unique_fd read_end;
    pid_t pid = -1;
};

// A socket from which "partial" is read and then a reset: the peer leaves
// with data of ours unread.
unique_fd socket_failing_after_data() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return unique_fd();
    // The "x" stays unread at the other end, so closing that end resets the connection: the reader
    // gets 7 bytes, then ECONNRESET.
    if (write(pair[1], "partial", 7) != 7 || write(pair[0], "x", 1) != 1)
        return unique_fd();
    close(pair[1]);
    return unique_fd(pair[0]);
}

TEST(ReadFdAppending, AReadErrorAfterSomeBytesGivesNothing) {
    unique_fd plain = socket_failing_after_data();
    char buffer[64];
    // This reader returns the 7 bytes it got before the error, which proves that the error comes
    // late; read_all_or_fail must turn the same input into -1.
    EXPECT_EQ(read_all(plain.get(), buffer, sizeof buffer), 7) << "the fixture must fail late";
    unique_fd strict = socket_failing_after_data();
    EXPECT_EQ(read_all_or_fail(strict.get(), buffer, sizeof buffer), -1);

    unique_fd input = socket_failing_after_data();
    EXPECT_FALSE(read_fd_alloc(input.get()));
    // The cause must still be in errno after the partial data is given up.
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(ReadFdAppending, ReadsWholeInputsAndHonoursTheLimit) {
    const std::string data = patterned(300000);
    temp_file file(data);
    // The length goes in as the limit and comes back as the number of bytes obtained.
    std::size_t length = DEFAULT_READ_LIMIT;
    EXPECT_TRUE(read_file_alloc(file.path(), &length) == data);
    EXPECT_EQ(length, data.size());

    pipe_writer writer(data);
    EXPECT_TRUE(read_fd_alloc(writer.read_end.get()) == data);

    length = 10;
    EXPECT_EQ(read_file_alloc(file.path(), &length), data.substr(0, 10));
    EXPECT_EQ(length, 10u);

    const unique_fd fd(open(file.path(), O_RDONLY));
    length = 5;
    // The limit of 5 covers just the newly read bytes, but the length returned counts the prefix
    // too: 5 for "head:" and 5 read make 10.
    EXPECT_EQ(read_fd_appending(fd.get(), &length, "head:"), "head:" + data.substr(0, 5));
    EXPECT_EQ(length, 10u);

    temp_file empty;
    // An empty file gives an empty string, which differs from the missing value of a file that
    // can't be opened.
    EXPECT_EQ(read_file_alloc(empty.path()), "");
    EXPECT_FALSE(read_file_alloc("/nonexistent/file"));
}

TEST(ReadFileAllocDeathTest, AFileThatCannotBeReadIsFatal) {
    EXPECT_EXIT(read_file_alloc_or_die("/nonexistent/file"), testing::ExitedWithCode(1),
                "^korvane: can't read '/nonexistent/file': No such file or directory\n$");
    // A directory opens for reading and fails at the read itself, so this covers a later failure
    // than the missing file does.
    EXPECT_EXIT(read_file_alloc_or_die("/"), testing::ExitedWithCode(1),
                "^korvane: can't read '/': Is a directory\n$");
}

TEST(SmallReads, IntoBuffers) {
    char buffer[16];
    // This device has no end, so the size of the buffer is what stops the read.
    EXPECT_EQ(read_file_into_buffer("/dev/zero", buffer, sizeof buffer), 16);
    EXPECT_LT(read_file_into_buffer("/nonexistent", buffer, sizeof buffer), 0);
    temp_file file("abc");
    // A plain int holds the descriptor because read_all_and_close takes over closing it; the
    // failing fcntl shows that it did.
    const int fd = open(file.path(), O_RDONLY);
    EXPECT_EQ(read_all_and_close(fd, buffer, sizeof buffer), 3);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(ReadExactDeathTest, ShortInputIsFatal) {
    EXPECT_EXIT(
        {
            temp_file file("ab");
            const int fd = open(file.path(), O_RDONLY);
            char buffer[3];
            read_exact_or_die(fd, buffer, 3);
        },
        testing::ExitedWithCode(1), "^korvane: short read\n$");
}

TEST(CopyFdData, CopiesFilesAndPipesWhole) {
    const std::string data = patterned(200000);
    temp_file source(data);
    temp_file target;
    {
        const unique_fd in(open(source.path(), O_RDONLY));
        const unique_fd out(open(target.path(), O_WRONLY | O_TRUNC));
        EXPECT_EQ(copy_fd_to_eof(in.get(), out.get()), int64_t(data.size()));
    }
    EXPECT_TRUE(target.contents() == data);

    pipe_writer writer(data);
    {
        // Truncating the target again keeps the first copy from passing for the second.
        const unique_fd out(open(target.path(), O_WRONLY | O_TRUNC));
        EXPECT_EQ(copy_fd_to_eof(writer.read_end.get(), out.get()), int64_t(data.size()));
    }
    EXPECT_TRUE(target.contents() == data);

    const unique_fd in(open(source.path(), O_RDONLY));
    {
        const unique_fd out(open(target.path(), O_WRONLY | O_TRUNC));
        EXPECT_EQ(copy_fd_data(in.get(), out.get(), 100), 100);
        // The copies go on from the current offsets: 100 bytes, then 50 for the size -50, then
        // none, 150 in all. Zero means no bytes to copy_fd_size, but everything up to the end to
        // copy_fd_data.
        EXPECT_EQ(copy_fd_size(in.get(), out.get(), -50), 50);
        EXPECT_EQ(copy_fd_size(in.get(), out.get(), 0), 0);
    }
    EXPECT_EQ(target.contents(), data.substr(0, 150));
    EXPECT_EQ(copy_fd_data(-1, 1, 0), -1);
}

TEST(CopyFdData, ADestinationOfMinusOneDiscards) {
    const std::string data = patterned(1000);
    temp_file source(data);
    const unique_fd in(open(source.path(), O_RDONLY));
    stderr_capture capture;
    EXPECT_EQ(copy_fd_size(in.get(), -1, 7), 7);
    // Discarded bytes are still consumed from the source, so its offset moves on.
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 7);
    EXPECT_EQ(copy_fd_size(in.get(), -1, -3), 3);
    // Of 1000 bytes, 7 and 3 are gone, and size 0 takes the remaining 990.
    EXPECT_EQ(copy_fd_data(in.get(), -1, 0), 990);
    EXPECT_EQ(capture.text(), "");
}

TEST(CopyFdData, WriteFailures) {
    temp_file source(patterned(100));
    const unique_fd full(open("/dev/full", O_WRONLY));
    {
        const unique_fd in(open(source.path(), O_RDONLY));
        stderr_capture capture;
        // A negative size makes write errors silent: the source is still read and the 10 bytes
        // count as copied. The same size without the sign, below, gives -1 and a message.
        EXPECT_EQ(copy_fd_data(in.get(), full.get(), -10), 10);
        EXPECT_EQ(capture.text(), "");
    }
    {
        const unique_fd in(open(source.path(), O_RDONLY));
        stderr_capture capture;
        EXPECT_EQ(copy_fd_data(in.get(), full.get(), 10), -1);
        EXPECT_EQ(capture.text(), "korvane: write error: No space left on device\n");
    }
    // Opening a directory read-only succeeds but reading from it fails, so the read error is met
    // before anything is written to the full device.
    const unique_fd directory(open("/", O_RDONLY | O_DIRECTORY));
    stderr_capture capture;
    EXPECT_EQ(copy_fd_to_eof(directory.get(), full.get()), -1);
    EXPECT_EQ(capture.text(), "korvane: read error: Is a directory\n");
}

TEST(CopyFdExactDeathTest, FewerBytesThanAskedIsFatal) {
    EXPECT_EXIT(
        {
            temp_file source(patterned(50));
            const int in = open(source.path(), O_RDONLY);
            copy_fd_exact_or_die(in, -1, 100);
        },
        testing::ExitedWithCode(1), "^korvane: short read\n$");
}

TEST(ReadLineFromFd, ReadsNoFurtherThanTheLine) {
    temp_file file("ab\n\ncdefgh");
    const unique_fd fd(open(file.path(), O_RDONLY));
    std::size_t length = DEFAULT_READ_LIMIT;
    EXPECT_EQ(read_line_from_fd(fd.get(), &length), "ab");
    EXPECT_EQ(length, 2u);
    // The offset is 3, two letters and the newline, although the length of 2 leaves the newline
    // out. Nothing after the line is consumed, so another reader of the descriptor can go on from
    // there.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 3);
    EXPECT_EQ(read_line_from_fd(fd.get()), "");
    length = 3;
    // The limit cuts the line at "cde" and the next call goes on with "fgh"; the end of input then
    // gives no value, unlike the blank line before.
    EXPECT_EQ(read_line_from_fd(fd.get(), &length), "cde");
    EXPECT_EQ(read_line_from_fd(fd.get()), "fgh");
    EXPECT_FALSE(read_line_from_fd(fd.get()));
}

// The writer waits until the reader sleeps in its wait for input.
TEST(ReadLineFromFd, WaitsOnANonBlockingDescriptor) {
    int fds[2];
    // On this empty pipe a plain read would fail at once with EAGAIN, so the reader has to wait
    // for input itself.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const pid_t reader_pid = getpid();
    const pid_t writer = fork();
    if (writer == 0) {
        const std::string stat_path = "/proc/" + std::to_string(reader_pid) + "/stat";
        for (;;) {
            char text[512] = {};
            const int fd = open(stat_path.c_str(), O_RDONLY);
            const ssize_t got = read(fd, text, sizeof text - 1);
            close(fd);
            // The command name stands in parentheses and may contain some itself, so the last ")"
            // is the one to find. In "12 (name) S", the state letter is two places after it.
            const char* state = got > 0 ? std::strrchr(text, ')') : nullptr;
            if (state && state[2] == 'S')
                break;
        }
        _exit(write(fds[1], "late\n", 5) == 5 ? 0 : 3);
    }
    // With the parent's write end closed, a writer that dies early ends the input instead of
    // leaving the reader waiting.
    close(fds[1]);
    EXPECT_EQ(read_line_from_fd(fds[0]), "late");
    close(fds[0]);
    waitpid(writer, nullptr, 0);
}

unique_stream memory_stream(const std::string& text) {
    // The size is passed along, so NUL bytes in the text count as content; mode "r" doesn't write
    // through the cast pointer.
    return unique_stream(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
}

TEST(StreamReaders, LinesKeepEveryByte) {
    // The length of 8 is given because the literal contains a NUL, at which the constructor would
    // otherwise stop.
    const std::string text("a\0b\nlast", 8);
    unique_stream stream = memory_stream(text);
    EXPECT_EQ(read_line_alloc(stream.get()), std::string("a\0b\n", 4));
    EXPECT_EQ(read_line_alloc(stream.get()), "last");
    EXPECT_FALSE(read_line_alloc(stream.get()));

    unique_stream again = memory_stream(text);
    EXPECT_EQ(read_line_alloc_no_newline(again.get()), std::string("a\0b", 3));
    EXPECT_EQ(read_line_alloc_no_newline(again.get()), "last");
    EXPECT_FALSE(read_line_alloc_no_newline(again.get()));
}

TEST(StreamReaders, Records) {
    const std::string text("a\nb\0c\nd", 7);
    unique_stream stream = memory_stream(text);
    // A null length pointer makes the NUL byte end the record and the newline ordinary data. With
    // a pointer, as below, the newline ends it. The terminator is kept both ways.
    EXPECT_EQ(read_stream_record_alloc(stream.get(), nullptr), std::string("a\nb\0", 4));
    std::size_t length = 0;
    EXPECT_EQ(read_stream_record_alloc(stream.get(), &length), "c\n");
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(read_stream_record_alloc(stream.get(), &length), "d");
    EXPECT_EQ(length, 1u);
    EXPECT_FALSE(read_stream_record_alloc(stream.get(), &length));
}

TEST(StreamReaders, UpToATerminator) {
    const std::string text = "one\ntwo\n\nthree\r\nfour";
    unique_stream stream = memory_stream(text);
    // The single newline after "one" doesn't match the two-byte terminator, so reading goes on to
    // the blank line.
    EXPECT_EQ(read_until_terminator_stripped(stream.get(), "\n\n"), "one\ntwo");
    EXPECT_EQ(read_until_terminator(stream.get(), "\r\n"), "three\r\n");
    std::size_t limit = 2;
    // The limit of 2 stops inside "four"; the next call returns "ur", ended by the end of input
    // rather than by a terminator.
    EXPECT_EQ(read_until_terminator_limited(stream.get(), "\r\n", &limit), "fo");
    EXPECT_EQ(limit, 2u);
    EXPECT_EQ(read_until_terminator(stream.get(), "\r\n"), "ur");
    EXPECT_FALSE(read_until_terminator(stream.get(), "\r\n"));

    unique_stream blank_first = memory_stream("\n\nrest");
    // A terminator right at the start gives an empty text, not the end of input.
    EXPECT_EQ(read_until_terminator_stripped(blank_first.get(), "\n\n"), "");
    EXPECT_EQ(read_until_terminator_stripped(blank_first.get(), "\n\n"), "rest");
}

TEST(NamedInputs, StandardInputByNameOrLabel) {
    EXPECT_EQ(open_input_stream_or_warn("-").get(), stdin);
    EXPECT_EQ(open_input_stream_or_warn(STANDARD_INPUT_LABEL).get(), stdin);
    EXPECT_EQ(open_input_path_or_warn("-"), STDIN_FILENO);
    EXPECT_EQ(open_input_path_or_warn(STANDARD_INPUT_LABEL), STDIN_FILENO);

    // An equal text elsewhere names a file.
    char same_text[] = "standard input";
    stderr_capture capture;
    // The two openers word their reports differently: the stream one gives the name and the error,
    // the descriptor one adds "can't open".
    EXPECT_FALSE(open_input_stream_or_warn(same_text));
    EXPECT_LT(open_input_path_or_warn(same_text), 0);
    EXPECT_EQ(capture.text(), "korvane: standard input: No such file or directory\n"
                              "korvane: can't open 'standard input': No such file or directory\n");
}

// The inputs of a command line, or standard input alone: a file's descriptor
// is closed with its input, standard input's never, and a name that cannot be
// opened gives a false input after the report.
TEST(NamedInputs, InputsOrStdinOwnFilesAndBorrowStandardInput) {
    temp_file file("x");
    std::string path = file.path();
    std::string missing = path + ".missing";
    char command[] = "cmd", dash[] = "-";
    char* argv[] = {command, path.data(), dash, missing.data(), nullptr};
    // The operands start at the global optind, which is set here so that earlier use of it doesn't
    // matter.
    optind = 1;
    std::vector<int> opened;
    std::vector<std::string> labels;
    stderr_capture capture;
    // Each input lives for one pass of the loop, so by the checks below the file's descriptor must
    // already be closed. The numbers are kept to ask the kernel about them.
    for (const command_input input : inputs_or_stdin(argv)) {
        opened.push_back(input.fd());
        labels.push_back(input ? input.label() : input.name());
    }
    EXPECT_EQ(capture.text(), "korvane: can't open '" + missing + "': No such file or directory\n");
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_GT(opened[0], STDERR_FILENO);
    EXPECT_EQ(fcntl(opened[0], F_GETFD), -1);
    EXPECT_EQ(opened[1], STDIN_FILENO);
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    EXPECT_LT(opened[2], 0);
    EXPECT_EQ(labels, (std::vector<std::string>{path, STANDARD_INPUT_LABEL, missing}));

    char* no_operands[] = {command, nullptr};
    // Without operands the result is a single "-", so callers needn't treat that case separately.
    const std::span<char* const> names = operands_or_stdin(no_operands);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names[0], "-");
}

TEST(NamedInputsDeathTest, CopyFilesToStdout) {
    temp_file a("first\n");
    temp_file out;
    // An empty list of names stands for standard input. The child exits with 0 only if the copy
    // succeeded and descriptor 0 is still open afterwards.
    EXPECT_EXIT(
        {
            temp_file in("from standard input\n");
            dup2(open(in.path(), O_RDONLY), STDIN_FILENO);
            dup2(open(out.path(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
            const int status = copy_files_to_stdout({});
            _exit(status == 0 && fcntl(STDIN_FILENO, F_GETFD) != -1 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(out.contents(), "from standard input\n");

    const auto copy_with_a_missing_file = [&] {
        dup2(open(out.path(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
        char missing[] = "/nonexistent";
        // The missing name stands between two good ones: both must still be copied, while the exit
        // status becomes 1.
        char* names[] = {const_cast<char*>(a.path()), missing, const_cast<char*>(a.path())};
        _exit(copy_files_to_stdout(names));
    };
    EXPECT_EXIT(copy_with_a_missing_file(), testing::ExitedWithCode(1),
                "^korvane: can't open '/nonexistent': No such file");
    EXPECT_EQ(out.contents(), "first\nfirst\n");
}

TEST(NamedInputsDeathTest, DrainCopiesWhatTheStreamHasBuffered) {
    temp_file in("header\nbody one\nbody two\n");
    temp_file out;
    // Reading the header through stdio pulls more of the file into the stream's buffer, so copying
    // from the descriptor alone would lose the body. As _exit flushes nothing, the drain must have
    // written all its output itself.
    EXPECT_EXIT(
        {
            dup2(open(out.path(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
            unique_stream stream = open_stream_read_or_die(in.path());
            char header[16];
            if (!std::fgets(header, sizeof header, stream.get()))
                _exit(2);
            drain_stream_to_stdout(std::move(stream));
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(out.contents(), "body one\nbody two\n");
}

TEST(TextFiles, WriteIntoExistingFilesOnly) {
    temp_file file("old contents");
    // The file isn't truncated: three bytes replace "old" and " contents" stays. The failure below
    // shows that a missing file isn't created either.
    write_text_file_or_die(file.path(), "new");
    EXPECT_EQ(file.contents(), "new contents");
    EXPECT_EXIT(write_text_file_or_die("/nonexistent", "x"), testing::ExitedWithCode(1),
                "^korvane: can't open '/nonexistent': No such file");

    stderr_capture capture;
    // A null argument prints nothing, so the one message expected comes from "extra".
    warn_arguments_ignored(nullptr);
    warn_arguments_ignored("extra");
    EXPECT_EQ(capture.text(), "korvane: ignoring all arguments\n");
}

TEST(CloseStream, ReportsTheErrorIndicatorAndFailedCloses) {
    temp_file file("x");
    unique_stream reading = open_stream_read_or_die(file.path());
    std::fputc('y', reading.get());
    // Writing to a read-only stream sets its error indicator and errno. With errno cleared, the
    // indicator is what remains to report, and it must come out as EIO.
    errno = 0;
    EXPECT_NE(close_stream_report_error(std::move(reading)), 0);
    EXPECT_EQ(errno, EIO);

    unique_stream full = open_stream_write_or_die("/dev/full");
    // The text waits in the stream's buffer, so the full device is first noticed when closing
    // flushes it.
    std::fputs("pending", full.get());
    EXPECT_NE(close_stream_report_error(std::move(full)), 0);

    EXPECT_EQ(close_stream_report_error(open_stream_read_or_die(file.path())), 0);
    EXPECT_EQ(close_stream_report_error(unique_stream(stdin)), 0);
    EXPECT_EQ(std::ferror(stdin), 0);
}

TEST(ExitAfterFlushingDeathTest, AFailedFlushIsNeverSuccess) {
    EXPECT_EXIT(exit_after_flushing_stdout(3), testing::ExitedWithCode(3), "^$");
    // The text is still buffered when the exit is requested; its failed flush must turn the
    // requested status 0 into 1.
    EXPECT_EXIT(
        {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
            std::fputs("lost", stdout);
            exit_after_flushing_stdout(0);
        },
        testing::ExitedWithCode(1), "^korvane: standard output: No space left on device\n$");
}

TEST(AskYes, TheFirstNonBlankDecides) {
    const struct {
        const char* reply;
        bool yes;
    } cases[] = {{"  yes\n", true}, {"Y", true}, {"\tyup\n", true}, {"no\n", false},
                 {"\n", false},     {"", false}, {" n y\n", false}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string text = c.reply;
        unique_stream stream = memory_stream(text.empty() ? std::string(" ", 0) : text);
        // Blanks before the answer are skipped and the case is ignored. In " n y" the n decides
        // and the later y has no say; a blank line or no input counts as no.
        EXPECT_EQ(ask_yes_from_stream(stream.get()), c.yes);
    }
    unique_stream two_lines = memory_stream("y\nrest\n");
    EXPECT_TRUE(ask_yes_from_stream(two_lines.get()));
    // The rest of the answer's line is consumed with its newline, so the next reader starts on a
    // fresh line.
    EXPECT_EQ(read_line_alloc(two_lines.get()), "rest\n");
}

} // namespace
