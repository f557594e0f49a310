// rdate: get the time from a time server (RFC 868), set the clock to it or
// print it.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/wire/byte_order.h"

KORVANE_COMMAND("rdate", rdate_entry, usr_sbin, drop,
                "[-s/-p] HOST\n"
                "\n"
                "Set and print time from HOST using RFC 868\n"
                "\n"
                "\t-s\tOnly set system time\n"
                "\t-p\tOnly print time");

namespace {

constexpr const char* RDATE_OPTIONS = "^sp\0-1";

enum : unsigned {
    OPT_SET_ONLY = option_bit(RDATE_OPTIONS, 's'),
    OPT_PRINT_ONLY = option_bit(RDATE_OPTIONS, 'p'),
};

constexpr std::uint16_t TIME_PORT = 37;
constexpr unsigned EXCHANGE_TIMEOUT = 10;
// Seconds from 1900 to 1970, modulo 2^32 (the protocol counts from 1900).
constexpr std::uint32_t UNIX_EPOCH_OFFSET = 0x7C558180;

// The text the alarm handler writes: formatted before the alarm is set, since
// a handler may only call what is safe in one.
char timeout_message[128];
std::size_t timeout_message_length;

void exchange_timed_out(int) {
    (void)!write(STDERR_FILENO, timeout_message, timeout_message_length);
    _exit(EXIT_FAILURE);
}

// The remote time, read as the time nearest to ours that has its low 32 bits.
std::time_t remote_time(const char* host) {
    const int length =
        std::snprintf(timeout_message, sizeof timeout_message,
                      "%s: timeout connecting to time server\n", current_applet_name);
    timeout_message_length =
        std::min(static_cast<std::size_t>(length < 0 ? 0 : length), sizeof timeout_message - 1);
    install_restarting_handler(SIGALRM, exchange_timed_out);
    alarm(EXCHANGE_TIMEOUT);
    const unique_fd connection(connect_stream_to_host_or_die(host, TIME_PORT));
    std::uint8_t bytes[4];
    if (read_all(connection.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        fatal_error("%s: %s", host, "short read");
    alarm(0);

    const std::uint32_t since_1970 = load_be32(bytes) + UNIX_EPOCH_OFFSET;
    const std::time_t now = std::time(nullptr);
    const auto difference = static_cast<std::int32_t>(since_1970 - static_cast<std::uint32_t>(now));
    return now + difference;
}

void set_clock(std::time_t when) {
    if (when == std::time(nullptr)) {
        report_error_text("current time matches remote time");
        return;
    }
    const timespec value{when, 0};
    if (clock_settime(CLOCK_REALTIME, &value) != 0)
        fatal_errno_text("can't set time of day");
}

} // namespace

int rdate_entry(int, char** argv) {
    const unsigned options = parse_options(argv, RDATE_OPTIONS);
    const std::time_t when = remote_time(argv[optind]);
    if (!(options & OPT_PRINT_ONLY))
        set_clock(when);
    if (!(options & OPT_SET_ONLY) || (options & OPT_PRINT_ONLY))
        std::printf("%s", std::ctime(&when));
    return EXIT_SUCCESS;
}
