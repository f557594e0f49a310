// What the two DHCP clients share: the states and time-outs of a lease, the
// main loop that waits for replies, signals and time-outs, the script that
// configures the interface (run with the lease's values in its environment
// for that run only), and going to the background once a lease is held.
//
// Each client derives its state from dhcp_client_core and gives the steps
// that its protocol takes its own way: the messages it sends, its sockets,
// and how it reads and answers a reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include <bitset>

#include "lib/base/options.h"
#include "lib/io/unique_fd.h"
#include "net/dhcp/dhcp_message.h"

inline constexpr const char* DHCP_CLIENT_DEFAULT_SCRIPT = "/usr/share/varelc/default.script";

enum class client_state : std::uint8_t {
    SELECTING,
    REQUESTING,
    BOUND,
    RENEWING,
    REBINDING,
    RENEW_REQUESTED,
    RELEASED,
};

enum class listen_mode : std::uint8_t { NONE, KERNEL, RAW };

// What the options ask of the lease's course.
enum : std::uint8_t {
    CLIENT_EXIT_WITHOUT_LEASE = 1 << 0,
    CLIENT_QUIT_WITH_LEASE = 1 << 1,
    CLIENT_RELEASE_AT_EXIT = 1 << 2,
    CLIENT_FOREGROUND = 1 << 3,
    CLIENT_BACKGROUND_ON_FAILURE = 1 << 4,
};

// How a step ends the main loop: an exit status, or going on.
enum : int { CLIENT_DONE = 0, CLIENT_FAILED = 1, CLIENT_GOES_ON = -1 };

struct dhcp_client_core {
    const char* interface = "eth0";
    const char* script = DHCP_CLIENT_DEFAULT_SCRIPT;
    const char* pidfile = nullptr;
    std::uint8_t flags = 0;
    unsigned retry_seconds = 3;
    unsigned retries = 3;
    unsigned try_again_seconds = 20;
    // How many selects go out before the client starts anew; 0 for no end.
    unsigned select_tries = 3;
    // The options asked for, and those sent with every message.
    std::bitset<256> requested_options;
    dhcp_option_list client_options;

    client_state state = client_state::SELECTING;
    listen_mode mode = listen_mode::NONE;
    unique_fd listen;
    // Monotonic seconds of the exchange's first message, 0 before it.
    std::uint64_t first_secs = 0;
    bool in_background = false;
    std::uint32_t xid = 0;
    long long timeout = 0;
    // Kept in milliseconds, so that many short waits add up.
    long long already_waited_ms = 0;
    unsigned packet_num = 0;

    virtual ~dhcp_client_core() = default;

    // The interface's index and hardware address afresh; false when it is
    // gone.
    virtual bool requery_interface() = 0;
    // The script with the interface alone in its environment.
    virtual void run_plain_script(const char* command) = 0;
    virtual void send_discover() = 0;
    virtual void send_select() = 0;
    // To the server when to_server, else to all; the send's result.
    virtual ssize_t send_renew(bool to_server) = 0;
    // Logs what goes where, and sends it.
    virtual void send_release() = 0;
    virtual unique_fd open_listen_socket(listen_mode wanted) = 0;
    // Reads one message and acts on it; a CLIENT_ status.
    virtual int receive_reply() = 0;
};

// What both clients take from their options, as the parser leaves it.
struct client_arguments {
    option_list asked;
    option_list settings;
    int retry_seconds = 3;
    int retries = 3;
    int try_again_seconds = 20;
    int verbosity = 0;
};

// The retries, time-outs and verbosity; the options asked for by -O (with
// the table's default ones unless no_defaults) and those set by -x, with
// the option table of the client's protocol.
void apply_client_arguments(dhcp_client_core& client, const client_arguments& given,
                            const dhcp_option_row* table, const char* names, bool dhcpv6,
                            bool no_defaults);

// Opens the system log as a further destination when asked, writes the pid
// file and says that the client has started.
void announce_client_start(const dhcp_client_core& client, bool syslog);
// Runs the client until it ends; the exit status, after the release that
// CLIENT_RELEASE_AT_EXIT asks for and the removal of the pid file.
int run_dhcp_client(dhcp_client_core& client);

void set_listen_mode(dhcp_client_core& client, listen_mode mode);
bool holds_lease(const dhcp_client_core& client);
// Back to selecting at once, with nothing requested.
void restart_selecting(dhcp_client_core& client);
// After a reply that gives the lease: bound, waiting timeout seconds less
// the script's run, going to the background unless told otherwise.
int enter_bound(dhcp_client_core& client, long long timeout, unsigned long script_ms);
// After a failed read: a pause of the retry time, and the listen socket
// opened again.
void reopen_after_read_error(dhcp_client_core& client);
// Waits the pause that follows a refusal, and selects anew.
void pause_after_refusal(dhcp_client_core& client);

// The seconds since the exchange began, which starts it when it has not.
std::uint16_t seconds_of_exchange(dhcp_client_core& client);

// The code of an option that -O names: a number below 255, or a name of the
// table (an unknown name is fatal).
std::uint8_t requested_option_code(const char* text, const dhcp_option_row* table,
                                   const char* names);

// Runs "SCRIPT COMMAND" and waits for it, with each "NAME=VALUE" of the
// variables set for the run and removed after it; the script's status is
// not looked at. Returns the milliseconds the run took.
unsigned long run_client_script(const char* script, const char* command,
                                const std::vector<std::string>& variables);

// A decoded DNS name list when every name passes the host-name test, else
// "bad": the names reach a script as words of its variables. Nothing for
// malformed data.
std::string vetted_name_list(std::span<const std::uint8_t> data);
