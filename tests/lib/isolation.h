// Test bodies that mount, make device nodes or need a process table of their
// own run in a forked child with private mount, network, IPC and UTS
// namespaces (and optionally as pid 1 of a new pid namespace with its own
// /proc). A failed assertion in the child fails the calling test.
#pragma once

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

inline int finish_isolated_body(const std::function<void()>& body) {
    body();
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

inline int wait_for_exit_code(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void run_isolated(const std::function<void()>& body, bool own_pids = false) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int namespaces = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                               (own_pids ? CLONE_NEWPID : 0);
        if (unshare(namespaces) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("unshare");
            _exit(2);
        }
        if (!own_pids)
            _exit(finish_isolated_body(body));
        const pid_t first = fork();
        if (first == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                std::perror("mount /proc");
                _exit(2);
            }
            _exit(finish_isolated_body(body));
        }
        _exit(first < 0 ? 2 : wait_for_exit_code(first));
    }
    EXPECT_EQ(wait_for_exit_code(child), 0) << "the isolated part of the test failed";
}

// Mounts a fresh tmpfs on the directory (inside run_isolated only).
inline void mount_tmpfs(const char* directory) {
    ASSERT_EQ(mount("tmpfs", directory, "tmpfs", 0, "mode=0755"), 0) << directory;
}
