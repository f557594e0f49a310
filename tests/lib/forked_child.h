// Runs a test body in a forked child with its standard output and error
// captured, so that routines which exit or write to the standard descriptors
// can be tested from GoogleTest.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

struct child_result {
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

namespace forked_child_detail {

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    close(fd);
    return text;
}

} // namespace forked_child_detail

// The body's return value is the child's exit status unless it exits itself.
inline child_result run_in_child(const std::function<int()>& body) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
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
    // Small outputs only: the child's error output is read after its output.
    result.out = forked_child_detail::drain(out[0]);
    result.err = forked_child_detail::drain(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
