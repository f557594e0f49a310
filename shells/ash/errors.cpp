// Errors, interrupts and the shell-wide status.

#include "shells/ash/errors.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

namespace ash {

constinit shell_globals g = {};

const option_row option_table[OPTION_COUNT] = {
    {'e', "errexit"}, {'f', "noglob"},  {'I', "ignoreeof"}, {'i', nullptr},
    {'m', "monitor"}, {'n', "noexec"},  {'s', nullptr},     {'c', nullptr},
    {'x', "xtrace"},  {'v', "verbose"}, {'C', "noclobber"}, {'a', "allexport"},
    {'b', "notify"},  {'u', "nounset"}, {0, "vi"},          {0, "pipefail"},
};

void flush_all() {
    std::fflush(stdout);
    std::fflush(stderr);
}

namespace {

void vprint_error(const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", g.shell_name ? g.shell_name : "sh");
    if (g.command_name) {
        if (!g.shell_name || std::string_view(g.command_name) != g.shell_name)
            std::fprintf(stderr, "%s: ", g.command_name);
        if (!interactive() || g.reading_file_input)
            std::fprintf(stderr, "line %d: ", g.error_line);
    }
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void print_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint_error(format, args);
    va_end(args);
}

void raise_error(const char* format, ...) {
    g.exit_status = 2;
    va_list args;
    va_start(args, format);
    vprint_error(format, args);
    va_end(args);
    raise_exception(EXCEPTION_ERROR);
}

void raise_end(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint_error(format, args);
    va_end(args);
    flush_all();
    raise_exception(EXCEPTION_END);
}

void init_stack_guard(const char* base) {
    constexpr rlim_t DEFAULT_STACK = 8 << 20;
    constexpr rlim_t MARGIN = 512 << 10;
    rlimit limit;
    rlim_t size = DEFAULT_STACK;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size)
        size = limit.rlim_cur;
    g.stack_base = base;
    g.stack_room = size > 2 * MARGIN ? size - MARGIN : size / 2;
}

void raise_exception(exception_type type) {
    throw shell_exception{type};
}

void raise_interrupt() {
    g.pending_interrupt = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (g.subshell_level > 0 || !interactive()) {
        std::signal(SIGINT, SIG_DFL);
        flush_all();
        raise(SIGINT);
    }
    g.exit_status = 130;
    raise_exception(EXCEPTION_INTERRUPT);
}

} // namespace ash
