// Signals: handlers for sets of signals, masks, re-raising a fatal signal,
// and signal names and numbers.
//
// A signal set given as a mask is a u32 in which bit n stands for signal n.
#pragma once

#include <csignal>
#include <cstdint>

using signal_handler = void (*)(int);

// The number of the last signal caught by remember_last_signal; applets poll
// and clear it.
extern volatile std::uint8_t last_signal_received;

// The signals that end a process by default and that daemons and readers
// catch to leave in order: HUP, INT, QUIT, ABRT, USR1, USR2, PIPE, ALRM, TERM,
// XCPU, XFSZ and VTALRM.
inline constexpr std::uint32_t FATAL_SIGNALS_MASK =
    1u << SIGHUP | 1u << SIGINT | 1u << SIGQUIT | 1u << SIGABRT | 1u << SIGUSR1 | 1u << SIGUSR2 |
    1u << SIGPIPE | 1u << SIGALRM | 1u << SIGTERM | 1u << SIGXCPU | 1u << SIGXFSZ | 1u << SIGVTALRM;

// A handler that only records its signal in last_signal_received.
void remember_last_signal(int signal_number);

void install_sigaction(int signal_number, const struct sigaction& action);
// The handler with SA_RESTART and an empty mask.
void install_restarting_handler(int signal_number, signal_handler handler);
// The handler without flags, so that blocking calls are interrupted.
void install_interrupting_handler(int signal_number, signal_handler handler);
// signal (n, handler) for every bit n of the mask, from bit 0 up.
void install_handler_for_mask(std::uint32_t mask, signal_handler handler);
// The handler without flags and with an empty mask for every bit of the mask.
void install_handler_for_mask_no_restart(std::uint32_t mask, signal_handler handler);

void set_all_signals_mask(int how);
// sigprocmask (how, set); the previous mask is returned in the same set.
void change_signal_mask(int how, sigset_t& set);
void block_signal(int signal_number);
// Blocks the signals of the mask and returns the mask to wait with in
// pselect, ppoll or sigsuspend: the mask before, without them, so that they
// arrive only while the process waits. The mask before goes to previous.
sigset_t block_signals_until_waiting(std::uint32_t mask, sigset_t* previous = nullptr);
void unblock_signal(int signal_number);
// Waits with an empty mask until a handled signal arrives.
void suspend_until_signal();

// Restores the default action, unblocks and raises the signal; when the
// process survives it, ends it with 128 + the signal number.
[[noreturn]] void reraise_fatal_signal(int signal_number);

// A decimal 0..64, or a name with or without "SIG" in any case, "IO",
// "IOT", "RTMIN", "RTMIN+N", "RTMAX" and "RTMAX-N"; -1 when none fits.
int signal_number_of_text(const char* text);
// The name of 0..31 without "SIG", else the decimal text in a static buffer.
const char* signal_name_of_number(int signal_number);
// Prints "%2u) %s" for signals 1..31 and for the first and last real-time
// signal.
void print_signal_list();
