// Signals: handlers for sets of signals, masks, re-raising a fatal signal,
// and signal names and numbers.

#include "lib/process/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "lib/text/numbers.h"

constinit volatile std::uint8_t last_signal_received = 0;

namespace {

constexpr int NAMED_SIGNALS = 32;
constexpr unsigned LARGEST_SIGNAL_NUMBER = 64;
constexpr int SIGNAL_EXIT_BASE = 128;
constexpr std::size_t SIGNAL_NAME_SIZE = 7;

constexpr char signal_name_table[NAMED_SIGNALS][SIGNAL_NAME_SIZE] = {
    "EXIT", "HUP",  "INT",  "QUIT", "ILL",    "TRAP",   "ABRT",  "BUS",  "FPE",  "KILL", "USR1",
    "SEGV", "USR2", "PIPE", "ALRM", "TERM",   "STKFLT", "CHLD",  "CONT", "STOP", "TSTP", "TTIN",
    "TTOU", "URG",  "XCPU", "XFSZ", "VTALRM", "PROF",   "WINCH", "POLL", "PWR",  "SYS"};

constexpr int SIGNAL_IO = 29;
constexpr int SIGNAL_IOT = 6;

// The number of a text that must be all decimal digits; -1 otherwise.
int decimal_offset(const char* text) {
    if (*text < '0' || *text > '9')
        return -1;
    const std::uint32_t value = text_to_u32_checked(text, nullptr, 10);
    if (errno || value > LARGEST_SIGNAL_NUMBER)
        return -1;
    return static_cast<int>(value);
}

int real_time_signal_of_text(const char* name) {
    const int first = SIGRTMIN;
    const int last = SIGRTMAX;
    const int span = last - first;
    if (strncasecmp(name, "RTMIN", 5) == 0) {
        if (name[5] == '\0')
            return first;
        const int offset = name[5] == '+' ? decimal_offset(name + 6) : -1;
        return offset >= 0 && offset <= span ? first + offset : -1;
    }
    if (strncasecmp(name, "RTMAX", 5) == 0) {
        if (name[5] == '\0')
            return last;
        const int offset = name[5] == '-' ? decimal_offset(name + 6) : -1;
        return offset >= 0 && offset <= span ? last - offset : -1;
    }
    return -1;
}

} // namespace

void remember_last_signal(int signal_number) {
    last_signal_received = static_cast<std::uint8_t>(signal_number);
}

void install_sigaction(int signal_number, const struct sigaction& action) {
    sigaction(signal_number, &action, nullptr);
}

void install_restarting_handler(int signal_number, signal_handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    install_sigaction(signal_number, action);
}

void install_interrupting_handler(int signal_number, signal_handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    install_sigaction(signal_number, action);
}

void install_handler_for_mask(std::uint32_t mask, signal_handler handler) {
    for (int n = 0; mask; ++n, mask >>= 1) {
        if (mask & 1)
            std::signal(n, handler);
    }
}

void install_handler_for_mask_no_restart(std::uint32_t mask, signal_handler handler) {
    for (int n = 0; mask; ++n, mask >>= 1) {
        if (mask & 1)
            install_interrupting_handler(n, handler);
    }
}

void set_all_signals_mask(int how) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(how, &all, nullptr);
}

sigset_t block_signals_until_waiting(std::uint32_t mask, sigset_t* previous) {
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int number = 1; number < 32; ++number) {
        if (mask & 1u << number)
            sigaddset(&blocked, number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &before);
    if (previous)
        *previous = before;
    for (int number = 1; number < 32; ++number) {
        if (mask & 1u << number)
            sigdelset(&before, number);
    }
    return before;
}

void change_signal_mask(int how, sigset_t& set) {
    sigset_t previous;
    sigprocmask(how, &set, &previous);
    set = previous;
}

void block_signal(int signal_number) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

void unblock_signal(int signal_number) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

void suspend_until_signal() {
    sigset_t none;
    sigemptyset(&none);
    sigsuspend(&none);
}

void reraise_fatal_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    unblock_signal(signal_number);
    raise(signal_number);
    _exit(SIGNAL_EXIT_BASE + signal_number);
}

int signal_number_of_text(const char* text) {
    if (*text >= '0' && *text <= '9')
        return decimal_offset(text);
    const char* name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (int n = 0; n < NAMED_SIGNALS; ++n) {
        if (strcasecmp(name, signal_name_table[n]) == 0)
            return n;
    }
    if (strcasecmp(name, "IO") == 0)
        return SIGNAL_IO;
    if (strcasecmp(name, "IOT") == 0)
        return SIGNAL_IOT;
    return real_time_signal_of_text(name);
}

const char* signal_name_of_number(int signal_number) {
    if (signal_number >= 0 && signal_number < NAMED_SIGNALS)
        return signal_name_table[signal_number];
    return signed_to_static_text(signal_number);
}

void print_signal_list() {
    for (unsigned n = 1; n < NAMED_SIGNALS; ++n)
        std::printf("%2u) %s\n", n, signal_name_table[n]);
    std::printf("%2u) %s\n", static_cast<unsigned>(SIGRTMIN), "RTMIN");
    std::printf("%2u) %s\n", static_cast<unsigned>(SIGRTMAX), "RTMAX");
}
