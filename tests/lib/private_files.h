// A forked child with fresh, empty /etc, /var/run and /var/log of its own
// (tmpfs in private namespaces), for routines whose file names are fixed.
// GoogleTest failures inside the child fail the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/lib/forked_child.h"

inline void run_with_private_files(const std::function<void()>& body) {
    run_isolated([&] {
        for (const char* directory : {"/etc", "/var/run", "/var/log"})
            mount_tmpfs(directory);
        body();
    });
}

// Runs the body with private files; skipped without root.
#define EXPECT_PRIVATE_RUN(...)                                                                    \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            GTEST_SKIP() << "needs root for a private mount namespace";                            \
        run_with_private_files(__VA_ARGS__);                                                       \
    } while (0)
