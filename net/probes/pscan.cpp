// pscan: try a TCP connection to each port of a range and report which are
// open, closed or blocked, adapting the wait to the round trip measured.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"

KORVANE_COMMAND("pscan", pscan_entry, usr_bin, drop,
                "[-cb] [-p MIN_PORT] [-P MAX_PORT] [-t MAX_WAIT] [-T MIN_WAIT] HOST\n"
                "\n"
                "Scan HOST's TCP ports, print the open ones\n"
                "\n"
                "\t-c\tAlso show closed ports\n"
                "\t-b\tAlso show blocked ports\n"
                "\t-p PORT\tFirst port to scan (default 1)\n"
                "\t-P PORT\tLast port to scan (default 1024)\n"
                "\t-t MS\tLongest wait for a port, in milliseconds (default 5000)\n"
                "\t-T MS\tShortest wait for a port, in milliseconds (default 5)");

namespace {

constexpr const char* OPTIONS = "^cbp:P:t:T:\0=1";
enum : std::uint32_t {
    OPT_CLOSED = option_bit(OPTIONS, 'c'),
    OPT_BLOCKED = option_bit(OPTIONS, 'b'),
};

constexpr std::uint32_t LARGEST_PORT = 65535;
constexpr std::uint32_t LONGEST_WAIT_MS = 536870;
constexpr unsigned MICROSECONDS_PER_MILLISECOND = 1000;
// The wait limit for the next port, as a multiple of this one's time.
constexpr unsigned WAIT_FACTOR = 4;
// The pause between tests of a connection, as a share of the wait limit.
constexpr unsigned PAUSE_DIVISOR = 8;
constexpr char PROBE_BYTE = ' ';

enum class port_state { OPEN, CLOSED, BLOCKED };

// Tries one port; elapsed receives the time until the answer, or until the
// wait limit passed.
port_state probe_port(const socket_address_record& address, std::uint64_t limit_us,
                      std::uint64_t& elapsed) {
    const unique_fd fd(socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        fatal_errno_text("socket");
    set_nonblocking(fd.get());
    const std::uint64_t start = monotonic_microseconds();
    elapsed = 0;
    if (connect(fd.get(), address.get(), address.length) != 0) {
        if (errno == ECONNREFUSED)
            return port_state::CLOSED;
        if (errno != EINPROGRESS && errno != EAGAIN)
            fatal_errno_only();
    }
    for (;;) {
        elapsed = monotonic_microseconds() - start;
        if (write(fd.get(), &PROBE_BYTE, 1) == 1)
            return port_state::OPEN;
        if (errno == ECONNREFUSED)
            return port_state::CLOSED;
        if (elapsed > limit_us)
            return port_state::BLOCKED;
        usleep(static_cast<useconds_t>(limit_us / PAUSE_DIVISOR));
    }
}

void print_port(unsigned port, const char* state) {
    const auto service = service_of_port(static_cast<std::uint16_t>(port), nullptr);
    std::printf("%5u\ttcp\t%s\t%s\n", port, state, service ? service->c_str() : "unknown");
}

} // namespace

int pscan_entry(int, char** argv) {
    const char* first_text = "1";
    const char* last_text = "1024";
    const char* longest_text = "5000";
    const char* shortest_text = "5";
    const std::uint32_t options =
        parse_options(argv, OPTIONS, &first_text, &last_text, &longest_text, &shortest_text);
    const unsigned last = text_to_u32_or_die(last_text, 1, LARGEST_PORT);
    const unsigned first = text_to_u32_or_die(first_text, 1, last);
    const std::uint64_t longest =
        std::uint64_t{text_to_u32_or_die(longest_text, 1, LONGEST_WAIT_MS)} *
        MICROSECONDS_PER_MILLISECOND;
    const std::uint64_t shortest =
        std::uint64_t{text_to_u32_or_die(shortest_text, 1, LONGEST_WAIT_MS)} *
        MICROSECONDS_PER_MILLISECOND;
    const char* host = argv[optind];
    const address_record address =
        resolve_address(host, static_cast<std::uint16_t>(first), RESOLVE_DIE_ON_ERROR);
    std::printf("Scanning %s ports %u to %u\n Port\tProto\tState\tService\n", host, first, last);
    unsigned open_ports = 0;
    unsigned closed_ports = 0;
    std::uint64_t limit = longest;
    for (unsigned port = first; port <= last; ++port) {
        set_socket_address_port(address->get(), htons(static_cast<std::uint16_t>(port)));
        std::uint64_t elapsed = 0;
        const port_state state = probe_port(*address, limit, elapsed);
        if (state == port_state::OPEN) {
            ++open_ports;
            print_port(port, "open");
        } else if (state == port_state::CLOSED) {
            ++closed_ports;
            if (options & OPT_CLOSED)
                print_port(port, "closed");
        } else if (options & OPT_BLOCKED) {
            print_port(port, "blocked");
        }
        // The next port may take up to four times as long as this one did;
        // the longest wait bounds it even where the shortest is set above it.
        limit = std::min(std::max(elapsed * WAIT_FACTOR, shortest), longest);
    }
    std::printf("%u closed, %u open, %u timed out (or blocked) ports\n", closed_ports, open_ports,
                last - first + 1 - closed_ports - open_ports);
    return EXIT_SUCCESS;
}
