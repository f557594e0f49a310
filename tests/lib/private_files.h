// A forked child with fresh, empty /etc, /var/run and /var/log of its own
// (tmpfs in a private mount namespace), for routines whose file names are
// fixed. GoogleTest failures inside the child are printed to its captured
// output and turn its status into 1.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/lib/forked_child.h"

inline constexpr int PRIVATE_FILES_UNAVAILABLE = 77;

inline child_result run_with_private_files(const std::function<void()>& body) {
    return run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return PRIVATE_FILES_UNAVAILABLE;
        for (const char* directory : {"/etc", "/var/run", "/var/log"}) {
            if (mount("tmpfs", directory, "tmpfs", 0, "mode=0755") != 0)
                return PRIVATE_FILES_UNAVAILABLE;
        }
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

// Runs the body with private files and reports what failed inside it.
#define EXPECT_PRIVATE_RUN(...)                                                                    \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root for a private mount namespace";                            \
        const child_result private_run = run_with_private_files(__VA_ARGS__);                      \
        if (private_run.status == PRIVATE_FILES_UNAVAILABLE)                                       \
            GTEST_SKIP() << "no private mount namespace here";                                     \
        EXPECT_EQ(private_run.status, 0) << private_run.out << private_run.err;                    \
    } while (0)
