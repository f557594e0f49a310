#include "lib/process/spawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child whose standard output is captured; returns what it
// wrote and its wait status.
template <typename Body>
std::pair<std::string, int> run_captured(Body body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {"", -1};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        body();
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    ssize_t count;
    while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(count));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {out, status};
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

TEST(LaunchProgramAndWait, ExitStatusSignalAndMissingProgram) {
    std::vector<std::string> exits = {"sh", "-c", "exit 3"};
    EXPECT_EQ(launch_program_and_wait(argv_of(exits).data()), 3);
    std::vector<std::string> killed = {"sh", "-c", "kill -KILL $$"};
    EXPECT_EQ(launch_program_and_wait(argv_of(killed).data()), WAIT_KILLED_BASE + SIGKILL);

    // Another child must not be reaped by the failed start.
    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    std::vector<std::string> missing = {"no-such-program-anywhere"};
    errno = 0;
    EXPECT_EQ(launch_program_and_wait(argv_of(missing).data()), -1);
    EXPECT_EQ(errno, ENOENT);
    kill(other, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(WaitExitCode, NotPositivePidIsNotWaitedFor) {
    EXPECT_EQ(wait_exit_code(-1), -1);
    EXPECT_EQ(wait_exit_code(0), -1);
}

TEST(ExecArgvOrDie, NotFoundIs127OtherFailures126) {
    std::vector<std::string> missing = {"no-such-program-anywhere"};
    EXPECT_EXIT(exec_argv_or_die(argv_of(missing).data()), testing::ExitedWithCode(127),
                "can't execute 'no-such-program-anywhere'");
    char path[] = "/tmp/noexec-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<std::string> not_executable = {path};
    EXPECT_EXIT(exec_argv_or_die(argv_of(not_executable).data()), testing::ExitedWithCode(126),
                "can't execute '.*': Permission denied");
    unlink(path);
}

TEST(ExecShellOrDie, LoginShellGetsADashedBaseName) {
    std::string dash_c = "-c", command = "echo \"$0\"";
    char* extra[] = {dash_c.data(), command.data(), nullptr};
    auto [login_out, login_status] = run_captured([&] { exec_shell_or_die(nullptr, true, extra); });
    EXPECT_EQ(login_out, "-sh\n");
    EXPECT_EQ(login_status, 0);
    auto [plain_out, plain_status] = run_captured([&] { exec_shell_or_die("", false, extra); });
    EXPECT_EQ(plain_out, "sh\n");
}

TEST(ExecArgvOrUserShell, AnEmptyVectorRunsTheUsersLoginShell) {
    auto [out, status] = run_captured([] {
        int commands[2];
        if (pipe(commands) != 0)
            _exit(2);
        const char text[] = "echo \"$0\"\n";
        if (write(commands[1], text, sizeof text - 1) != sizeof text - 1)
            _exit(2);
        close(commands[1]);
        dup2(commands[0], STDIN_FILENO);
        close(commands[0]);
        setenv("SHELL", "/bin/sh", 1);
        setenv("HOME", "/nonexistent", 1);
        char* none[] = {nullptr};
        exec_argv_or_user_shell(none);
    });
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), "-sh\n");
    EXPECT_EQ(status, 0);
}

TEST(SearchPathNext, EmptyEntryIsTheWorkingDirectoryAndTheCursorMoves) {
    char directory[] = "/tmp/search-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string program = std::string(directory) + "/tool";
    close(open(program.c_str(), O_CREAT | O_WRONLY, 0755));
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    ASSERT_EQ(chdir(directory), 0);

    const std::string path_text = std::string(":/nonexistent:") + directory;
    const char* cursor = path_text.c_str();
    EXPECT_EQ(search_path_next("tool", cursor), "./tool");
    EXPECT_STREQ(cursor, std::string(std::string("/nonexistent:") + directory).c_str());
    EXPECT_EQ(search_path_next("tool", cursor), program);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(search_path_next("tool", cursor), std::nullopt);

    ASSERT_EQ(chdir(saved), 0);
    unlink(program.c_str());
    rmdir(directory);
}

TEST(BecomeDaemon, NoForkFillsClosedStandardDescriptorsOnly) {
    auto [out, status] = run_captured([] {
        const int kept = dup(STDOUT_FILENO);
        const int extra = open("/dev/null", O_RDONLY);
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        ensure_standard_fds_open();
        struct stat in_info {
        }, out_info{}, null_info{};
        stat("/dev/null", &null_info);
        const bool on_null =
            fstat(STDIN_FILENO, &in_info) == 0 && fstat(STDOUT_FILENO, &out_info) == 0 &&
            in_info.st_rdev == null_info.st_rdev && out_info.st_rdev == null_info.st_rdev;
        const bool extra_open = fcntl(extra, F_GETFD) >= 0;
        dprintf(kept, "%d %d\n", on_null, extra_open);
    });
    EXPECT_EQ(out, "1 1\n");
}

TEST(BecomeDaemon, CloseFlagClosesEveryDescriptorAboveTwo) {
    auto [out, status] = run_captured([] {
        char report[16];
        const int low = open("/dev/null", O_RDONLY);
        const int high = dup2(low, 40);
        become_daemon(DAEMON_NO_FORK | DAEMON_CLOSE_EXTRA_FDS);
        const int length = std::snprintf(report, sizeof report, "%d%d\n", fcntl(low, F_GETFD) >= 0,
                                         fcntl(high, F_GETFD) >= 0);
        if (write(STDOUT_FILENO, report, static_cast<std::size_t>(length)) != length)
            _exit(1);
    });
    EXPECT_EQ(out, "00\n");
}

TEST(VforkParentRelaysExit, ParentEndsAsTheChildEnded) {
    pid_t relay = fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        vfork_parent_relays_exit();
        _exit(7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(relay, &status, 0), relay);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);

    relay = fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        vfork_parent_relays_exit();
        raise(SIGTERM);
        _exit(0);
    }
    ASSERT_EQ(waitpid(relay, &status, 0), relay);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(PidFile, RegularFileIsWrittenAndRemovableOthersAreNot) {
    char directory[] = "/tmp/pidfile-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string file = std::string(directory) + "/d.pid";
    write_pid_to_path(file.c_str());
    EXPECT_EQ(pidfile_written, 1);
    char text[32] = {};
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GT(read(fd, text, sizeof text - 1), 0);
    close(fd);
    EXPECT_EQ(std::string(text), std::to_string(getpid()) + "\n");

    const std::string fifo = std::string(directory) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    write_pid_to_path(fifo.c_str());
    EXPECT_EQ(pidfile_written, 0);
    close(reader);

    pidfile_written = 1;
    write_pid_to_path((std::string(directory) + "/missing/x.pid").c_str());
    EXPECT_EQ(pidfile_written, 1);
    write_pid_to_path(nullptr);
    EXPECT_EQ(pidfile_written, 1);

    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(directory);
}
