// Fixtures of the library tests: a forked child whose standard output and
// error are captured (for routines that exit or write to the standard
// descriptors); the same child in private mount, network, IPC and UTS
// namespaces, optionally as pid 1 of a pid namespace with its own /proc (for
// bodies that mount, make device nodes or need a process table of their own);
// a scratch directory that is the working directory of a test; and small
// file helpers. A failed assertion inside a child fails the calling test.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio_ext.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

namespace forked_child_detail {

constexpr int FIXTURE_FAILED = 2;

inline std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    return text;
}

// Reads both pipes as the child writes them, so that neither fills up.
inline void drain_both(int out, int err, child_result& result) {
    pollfd ends[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open_ends = 2;
    while (open_ends > 0) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int end = 0; end < 2; ++end) {
            if (ends[end].fd < 0 || !ends[end].revents)
                continue;
            char buffer[4096];
            const ssize_t got = read(ends[end].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[end]->append(buffer, got);
            } else if (got == 0 || errno != EINTR) {
                close(ends[end].fd);
                ends[end].fd = -1;
                --open_ends;
            }
        }
    }
}

inline int wait_for_exit_code(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int finish_body(const std::function<void()>& body) {
    body();
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Runs the body as pid 1 of the pid namespace just made, with its /proc.
inline int run_as_first_process(const std::function<void()>& body) {
    const pid_t first = fork();
    if (first == 0) {
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::perror("mount /proc");
            _exit(FIXTURE_FAILED);
        }
        _exit(finish_body(body));
    }
    return first < 0 ? FIXTURE_FAILED : wait_for_exit_code(first);
}

} // namespace forked_child_detail

// The body's return value is the child's exit status unless it exits itself.
inline child_result run_in_child(const std::function<int()>& body) {
    int out[2], err[2];
    if (pipe(out) != 0)
        return {};
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    }
    close(out[1]);
    close(err[1]);
    child_result result;
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    forked_child_detail::drain_both(out[0], err[0], result);
    result.status = forked_child_detail::wait_for_exit_code(pid);
    return result;
}

// Runs the body in a child with private namespaces (and with own_pids as pid
// 1 of a pid namespace); what it printed is shown when it failed.
inline void run_isolated(const std::function<void()>& body, bool own_pids = false) {
    const child_result result = run_in_child([&] {
        const int namespaces = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                               (own_pids ? CLONE_NEWPID : 0);
        if (unshare(namespaces) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("unshare");
            return forked_child_detail::FIXTURE_FAILED;
        }
        return own_pids ? forked_child_detail::run_as_first_process(body)
                        : forked_child_detail::finish_body(body);
    });
    EXPECT_EQ(result.status, 0) << "the isolated part of the test failed:\n"
                                << result.out << result.err;
}

// Mounts a fresh tmpfs on the directory (inside run_isolated only).
inline void mount_tmpfs(const char* directory) {
    ASSERT_EQ(mount("tmpfs", directory, "tmpfs", 0, "mode=0755"), 0) << directory;
}

// Writes the file anew with exactly the given mode.
inline void write_file(const char* path, const std::string& content, mode_t mode = 0644) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod(path, mode), 0);
}

// The file's content, or "<missing>" when it cannot be opened.
inline std::string read_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string content = forked_child_detail::read_to_end(fd);
    close(fd);
    return content;
}

inline bool file_exists(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0;
}

inline struct stat status_of(const char* path) {
    struct stat status {};
    EXPECT_EQ(lstat(path, &status), 0) << path;
    return status;
}

inline void make_directory(const char* path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path, mode), 0) << path;
}

struct captured_output {
    std::string out;
    std::string err;
};

// Runs the call in this process with standard output and error going to
// files and standard input reading the given answer text, so that what it
// leaves behind in the process stays visible to the test.
inline captured_output capture(const std::function<void()>& call, const std::string& input = "") {
    std::fflush(nullptr);
    FILE* files[3] = {std::tmpfile(), std::tmpfile(), std::tmpfile()};
    std::fputs(input.c_str(), files[STDIN_FILENO]);
    std::fflush(files[STDIN_FILENO]);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        saved[fd] = dup(fd);
        lseek(fileno(files[fd]), 0, SEEK_SET);
        dup2(fileno(files[fd]), fd);
    }
    std::clearerr(stdin);
    call();
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    __fpurge(stdin);
    std::clearerr(stdin);
    captured_output result;
    lseek(fileno(files[STDOUT_FILENO]), 0, SEEK_SET);
    result.out = forked_child_detail::read_to_end(fileno(files[STDOUT_FILENO]));
    lseek(fileno(files[STDERR_FILENO]), 0, SEEK_SET);
    result.err = forked_child_detail::read_to_end(fileno(files[STDERR_FILENO]));
    for (FILE* file : files)
        std::fclose(file);
    return result;
}

// Each test runs inside a new directory under /tmp, its working directory
// while it runs (umask 022), removed after.
class scratch_tree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        old_umask_ = umask(022);
        ASSERT_EQ(getcwd(old_directory_, sizeof old_directory_), old_directory_);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        umask(old_umask_);
        ASSERT_EQ(chdir(old_directory_), 0);
        const std::string remove = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(remove.c_str()), 0);
    }

    std::string root_;

  private:
    mode_t old_umask_ = 022;
    char old_directory_[4096] = {};
};
