// The lease's course and the main loop of the DHCP clients, their script
// runs and their move to the background.

#include "net/dhcp/client_core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "net/dhcp/dhcp_io.h"
#include "net/dhcp/dhcp_message.h"
#include "net/dhcp/dns_name_list.h"

namespace {

constexpr long long RENEW_TIMEOUT_FLOOR = 60;
constexpr unsigned REFUSAL_PAUSE_SECONDS = 3;
constexpr long long WAIT_FOREVER = INT_MAX;
// INT_MAX / 1000: the most whole seconds whose milliseconds still fit the int that poll takes.
constexpr long long POLL_SECONDS_MAX = 2147483;
constexpr std::uint16_t SECS_MAX = 0xffff;

// The time left is always timeout less already_waited_ms, so a new wait has to set both; a stale
// count would cut it short.
void next_wait(dhcp_client_core& client, long long seconds) {
    client.timeout = seconds;
    client.already_waited_ms = 0;
}

void go_to_background(dhcp_client_core& client) {
    become_daemon(0);
    // A daemon has no terminal to report to, so stderr is dropped from the destinations while the
    // others stay.
    message_destination &= static_cast<std::uint8_t>(~MESSAGE_TO_STDERR);
    write_pid_to_path(client.pidfile);
    client.in_background = true;
}

// After a series of unanswered messages.
int lease_failed(dhcp_client_core& client) {
    client.run_plain_script("leasefail");
    if (client.flags & CLIENT_BACKGROUND_ON_FAILURE) {
        report_info("no lease, forking to background");
        go_to_background(client);
        // From here on a failed series just waits and tries again: the client neither forks a
        // second time nor exits.
        client.flags &= ~(CLIENT_EXIT_WITHOUT_LEASE | CLIENT_BACKGROUND_ON_FAILURE);
    } else if (client.flags & CLIENT_EXIT_WITHOUT_LEASE) {
        report_info("no lease, failing");
        return CLIENT_FAILED;
    }
    // Zero makes the next timeout in SELECTING start a new series with a new xid.
    client.packet_num = 0;
    next_wait(client, client.try_again_seconds);
    return CLIENT_GOES_ON;
}

// Called with timeout holding the wait that has just run out. Each call sends once and halves it,
// so 28 gives waits of 14, 7, 3 and 1 seconds, then 0, which ends the next wait at once and comes
// back here to give the lease up.
void rebind(dhcp_client_core& client) {
    set_listen_mode(client, listen_mode::RAW);
    if (client.timeout <= 0) {
        report_info("lease lost, entering init state");
        client.run_plain_script("deconfig");
        client.state = client_state::SELECTING;
        client.first_secs = 0;
        client.packet_num = 0;
        client.already_waited_ms = 0;
        return;
    }
    client.send_renew(false);
    next_wait(client, client.timeout / 2);
}

// A failed send moves to rebinding at once.
void renew_or_rebind(dhcp_client_core& client) {
    // Starting from 1800, renewals are followed by waits of 900, 450, 225, 112 and 56 seconds; 56
    // is under the floor, so the next timeout goes on to rebinding.
    if (client.timeout >= RENEW_TIMEOUT_FLOOR && client.send_renew(true) >= 0) {
        next_wait(client, client.timeout / 2);
        return;
    }
    if (dhcp_verbosity >= 1)
        report_info("entering rebinding state");
    client.state = client_state::REBINDING;
    rebind(client);
}

// A limit of 0 means no limit; a limit of 3 lets messages go out with 0, 1 and 2 already sent.
bool series_goes_on(unsigned limit, unsigned sent) {
    return limit == 0 || sent < limit;
}

// Does what the state calls for once its wait is over: sends the next message, or moves on when
// the series is used up. Each path that goes on leaves a new timeout behind, or a zero one that
// brings control straight back.
int handle_timeout(dhcp_client_core& client) {
    if (!client.requery_interface())
        return CLIENT_FAILED;
    switch (client.state) {
    case client_state::SELECTING:
        if (!series_goes_on(client.retries, client.packet_num))
            return lease_failed(client);
        // The xid is drawn once for a series, so a late answer to an earlier discover still
        // matches after a resend.
        if (client.packet_num == 0)
            client.xid = static_cast<std::uint32_t>(random());
        client.send_discover();
        ++client.packet_num;
        next_wait(client, client.retry_seconds);
        return CLIENT_GOES_ON;
    case client_state::REQUESTING:
        if (!series_goes_on(client.select_tries, client.packet_num)) {
            // lease_failed does not touch the socket or the state, so both are made ready here for
            // the discover that follows its pause.
            set_listen_mode(client, listen_mode::RAW);
            client.state = client_state::SELECTING;
            return lease_failed(client);
        }
        client.send_select();
        ++client.packet_num;
        next_wait(client, client.retry_seconds);
        return CLIENT_GOES_ON;
    case client_state::BOUND:
        client.state = client_state::RENEWING;
        client.first_secs = 0;
        // A bound client has no socket open, so one is opened before the renewal goes out and can
        // be answered.
        set_listen_mode(client, listen_mode::KERNEL);
        if (dhcp_verbosity >= 1)
            report_info("entering renew state");
        [[fallthrough]];
    case client_state::RENEWING:
    case client_state::RENEW_REQUESTED: renew_or_rebind(client); return CLIENT_GOES_ON;
    case client_state::REBINDING: rebind(client); return CLIENT_GOES_ON;
    // A released client has nothing to send; it sleeps until a signal comes.
    default: next_wait(client, WAIT_FOREVER); return CLIENT_GOES_ON;
    }
}

void release(dhcp_client_core& client) {
    // The state still tells whether a lease is held, so this test comes before the change to
    // RELEASED. A second release, as at exit after SIGUSR2, sends no message.
    if (holds_lease(client))
        client.send_release();
    report_info("entering released state");
    client.run_plain_script("deconfig");
    set_listen_mode(client, listen_mode::NONE);
    client.state = client_state::RELEASED;
}

// The first signal during a lease asks for a renewal; another one while that is still pending
// drops the lease and starts over with discovery. In the states without a lease it starts a new
// series at once.
int handle_renew_signal(dhcp_client_core& client) {
    client.first_secs = 0;
    report_info("performing DHCP renew");
    switch (client.state) {
    case client_state::BOUND:
        set_listen_mode(client, listen_mode::KERNEL);
        client.state = client_state::RENEW_REQUESTED;
        break;
    case client_state::RENEWING:
    case client_state::REBINDING: client.state = client_state::RENEW_REQUESTED; break;
    case client_state::RENEW_REQUESTED: client.run_plain_script("deconfig"); [[fallthrough]];
    case client_state::REQUESTING:
    case client_state::RELEASED:
        set_listen_mode(client, listen_mode::RAW);
        client.state = client_state::SELECTING;
        break;
    default: break;
    }
    if (client.state != client_state::RENEW_REQUESTED) {
        // A zero timeout makes the next wait_for_event call handle_timeout without polling.
        client.timeout = 0;
        client.packet_num = 0;
        client.already_waited_ms = 0;
        return CLIENT_GOES_ON;
    }
    // Caps a long wait, so that a server that no longer answers is given up within a minute: 1800
    // becomes 60, and the waits after it are 30, 15, 7, 3 and 1 seconds. 60 still meets the floor,
    // so one renewal is tried before rebinding.
    client.timeout = std::min(client.timeout, RENEW_TIMEOUT_FLOOR);
    if (!client.requery_interface())
        return CLIENT_FAILED;
    renew_or_rebind(client);
    return CLIENT_GOES_ON;
}

int handle_signal_or_input(dhcp_client_core& client, const pollfd (&waits)[2]) {
    // Signals go first. A reply that is ready at the same moment stays in the socket for the next
    // poll, unless handling the signal closes that socket.
    switch (read_signal_pipe()) {
    case SIGUSR1: return handle_renew_signal(client);
    case SIGUSR2:
        release(client);
        client.timeout = WAIT_FOREVER;
        return CLIENT_GOES_ON;
    case SIGTERM: report_info("received %s", "SIGTERM"); return CLIENT_DONE;
    default:
        if (waits[1].fd >= 0 && (waits[1].revents & (POLLIN | POLLERR | POLLHUP)))
            return client.receive_reply();
        return CLIENT_GOES_ON;
    }
}

// Waits out the time left, or until a signal or a reply comes.
int wait_for_event(dhcp_client_core& client) {
    for (;;) {
        pollfd waits[2];
        fill_signal_pollfds(waits, client.listen.get());
        // Worked out afresh on each pass, so time spent in an interrupted poll is not waited
        // again.
        const long long left_ms = client.timeout * 1000 - client.already_waited_ms;
        if (left_ms <= 0)
            return handle_timeout(client);
        // Rounded up for the message, so 1 ms left shows as 1 second and not 0.
        const long long seconds = (left_ms + 999) / 1000;
        if (dhcp_verbosity >= 1)
            report_info("waiting %u seconds", static_cast<unsigned>(seconds));
        const int wait_ms = seconds >= POLL_SECONDS_MAX ? INT_MAX : static_cast<int>(left_ms);
        const std::uint64_t start = monotonic_milliseconds();
        const int ready = poll(waits, 2, wait_ms);
        client.already_waited_ms += static_cast<long long>(monotonic_milliseconds() - start);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fatal_errno("poll");
        if (ready == 0)
            return handle_timeout(client);
        return handle_signal_or_input(client, waits);
    }
}

} // namespace

void apply_client_arguments(dhcp_client_core& client, const client_arguments& given,
                            const dhcp_option_row* table, const char* names, bool dhcpv6,
                            bool no_defaults) {
    client.retry_seconds = static_cast<unsigned>(given.retry_seconds);
    client.retries = static_cast<unsigned>(given.retries);
    client.try_again_seconds = static_cast<unsigned>(given.try_again_seconds);
    dhcp_verbosity = static_cast<unsigned>(given.verbosity);
    for (const char* text : given.asked)
        client.requested_options[requested_option_code(text, table, names)] = true;
    // The table ends at a row with code 0. Its default requests add to the codes asked for by name
    // or number and never remove one.
    for (const dhcp_option_row* row = table; row->code && !no_defaults; ++row) {
        if (row->flags & OPT_FLAG_REQUEST)
            client.requested_options[row->code] = true;
    }
    // A setting whose value does not convert is left out.
    for (const char* setting : given.settings)
        parse_option_setting(setting, client.client_options, table, names, dhcpv6);
}

void announce_client_start(const dhcp_client_core& client, bool syslog) {
    if (syslog) {
        openlog(current_applet_name, LOG_PID, LOG_DAEMON);
        message_destination |= MESSAGE_TO_SYSLOG;
    }
    write_pid_to_path(client.pidfile);
    report_info("started, v1.32.0");
}

int run_dhcp_client(dhcp_client_core& client) {
    client.state = client_state::SELECTING;
    client.run_plain_script("deconfig");
    set_listen_mode(client, listen_mode::RAW);
    int status;
    while ((status = wait_for_event(client)) == CLIENT_GOES_ON) {
    }
    // Runs whichever way the loop ended, with failure as well as with SIGTERM.
    if (client.flags & CLIENT_RELEASE_AT_EXIT)
        release(client);
    if (client.pidfile && pidfile_written)
        unlink(client.pidfile);
    return status;
}

void set_listen_mode(dhcp_client_core& client, listen_mode mode) {
    // Indexed by the value of listen_mode, so the order must follow the enum.
    static constexpr const char* NAMES[] = {"none", "kernel", "raw"};
    if (dhcp_verbosity >= 1)
        report_info("entering listen mode: %s", NAMES[static_cast<int>(mode)]);
    client.mode = mode;
    // Closes the old socket first; the assignment alone would open the new one while the old was
    // still open.
    client.listen.reset();
    if (mode != listen_mode::NONE)
        client.listen = client.open_listen_socket(mode);
}

bool holds_lease(const dhcp_client_core& client) {
    return client.state == client_state::BOUND || client.state == client_state::RENEWING ||
           client.state == client_state::REBINDING || client.state == client_state::RENEW_REQUESTED;
}

void restart_selecting(dhcp_client_core& client) {
    set_listen_mode(client, listen_mode::RAW);
    client.state = client_state::SELECTING;
    client.first_secs = 0;
    client.timeout = 0;
    client.packet_num = 0;
    client.already_waited_ms = 0;
}

// The script's run counts as part of the wait: a timeout of 1800 after a script of 5000 ms leaves
// 1795 seconds. A script that outlasts the timeout sets both to 0, so the next wait ends at once.
int enter_bound(dhcp_client_core& client, long long timeout, unsigned long script_ms) {
    client.timeout = timeout;
    client.already_waited_ms = static_cast<long long>(script_ms);
    if (client.already_waited_ms > client.timeout * 1000)
        client.timeout = client.already_waited_ms = 0;
    client.state = client_state::BOUND;
    // Nothing is expected from a server until renewal, so only signals can end the bound wait
    // early.
    set_listen_mode(client, listen_mode::NONE);
    if (client.flags & CLIENT_QUIT_WITH_LEASE)
        return CLIENT_DONE;
    if (!(client.flags & CLIENT_FOREGROUND) && !client.in_background)
        go_to_background(client);
    // Once a lease has been had, a later failed series no longer ends the client.
    client.flags &= ~CLIENT_EXIT_WITHOUT_LEASE;
    return CLIENT_GOES_ON;
}

void reopen_after_read_error(dhcp_client_core& client) {
    report_error("read error: %s, reopening socket", std::strerror(errno));
    sleep(client.retry_seconds);
    // The pause counts towards the current wait, so repeated read errors do not put off the next
    // resend or renewal.
    client.already_waited_ms += 1000LL * client.retry_seconds;
    set_listen_mode(client, client.mode);
}

void pause_after_refusal(dhcp_client_core& client) {
    set_listen_mode(client, listen_mode::NONE);
    // restart_selecting leaves a zero timeout, so without this pause a server that keeps refusing
    // would be asked again immediately.
    sleep(REFUSAL_PAUSE_SECONDS);
    restart_selecting(client);
}

std::uint16_t seconds_of_exchange(dhcp_client_core& client) {
    const std::uint64_t now = monotonic_seconds();
    // Zero means that no exchange has begun: the first call notes the time and returns 0. Later
    // calls return the seconds since then, held at 65535 instead of wrapping.
    if (client.first_secs == 0)
        client.first_secs = now;
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(now - client.first_secs, SECS_MAX));
}

std::uint8_t requested_option_code(const char* text, const dhcp_option_row* table,
                                   const char* names) {
    char* end;
    // A successful conversion need not clear errno, so an old error would make a good number look
    // bad.
    errno = 0;
    const std::uint32_t code = text_to_u32_checked(text, &end, 10);
    if (!errno && !*end && *text && code < DHCP_END)
        return static_cast<std::uint8_t>(code);
    // What is not a whole decimal number below DHCP_END is looked up as a name. The position in
    // names is used as the row, so the two must keep the same order.
    return table[option_index_or_die(text, names)].code;
}

unsigned long run_client_script(const char* script, const char* command,
                                const std::vector<std::string>& variables) {
    if (dhcp_verbosity >= 1)
        report_info("executing %s %s", script, command);
    // putenv keeps the texts themselves, so they live here until removed.
    std::vector<std::string> environment = variables;
    for (std::string& variable : environment)
        putenv(variable.data());
    const std::uint64_t start = monotonic_milliseconds();
    char* const argv[] = {const_cast<char*>(script), const_cast<char*>(command), nullptr};
    launch_program_and_wait(argv);
    const std::uint64_t took = monotonic_milliseconds() - start;
    for (const std::string& variable : environment) {
        if (dhcp_verbosity >= 2)
            report_info(" %s", variable.c_str());
        // Each variable leaves the environment before its string is destroyed, or environ would
        // point at freed memory.
        unset_env_assignment(variable.c_str());
    }
    return static_cast<unsigned long>(took);
}

// Gives the names parted by spaces, nothing when they cannot be decoded, or "bad" for the whole
// list when a single name fails the check.
std::string vetted_name_list(std::span<const std::uint8_t> data) {
    const auto names = decode_dns_name_list(data, "");
    if (!names)
        return {};
    std::string_view rest = *names;
    while (!rest.empty()) {
        // For "a.com b.com" this is 5, and 6 characters are dropped below. The last name has no
        // space after it, so its length is used and the drop stops at the end.
        const std::size_t space = std::min(rest.find(' '), rest.size());
        if (!is_safe_host_name(rest.substr(0, space)))
            return "bad";
        rest.remove_prefix(std::min(space + 1, rest.size()));
    }
    return *names;
}
