// ifplugd: watch one interface's link and run an action script with "up" or
// "down" when it changes, after the configured delays.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "core/usage.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/net/socket_address.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/time/date_time.h"
#include "lib/wire/byte_reader.h"

KORVANE_COMMAND("ifplugd", ifplugd_entry, usr_sbin, drop,
                "[-ansfFIMpqlk] [-i IFACE] [-r PROG] [-x ARG] [-t SECS] [-u SECS] [-d SECS] "
                "[-m MODE]\n"
                "\n"
                "Run a script when the link of a network interface goes up or down\n"
                "\n"
                "\t-n\tStay in the foreground\n"
                "\t-s\tDo not log to syslog\n"
                "\t-i IFACE\tThe interface to watch (default eth0)\n"
                "\t-f\tCount a failed link detection as down\n"
                "\t-F\tCount a failed link detection as up\n"
                "\t-a\tDo not bring the interface up\n"
                "\t-M\tFollow the interface appearing and disappearing\n"
                "\t-r PROG\tThe script to run (default /etc/ifplugd/ifplugd.action),\n"
                "\t\tas PROG IFACE up|down [ARG]\n"
                "\t-x ARG\tAn extra last argument for the script\n"
                "\t-I\tGo on when the script fails\n"
                "\t-p\tDo not run the script at start-up\n"
                "\t-q\tDo not run the script when ending\n"
                "\t-l\tRun the script at start-up even when the link is down\n"
                "\t-t SECS\tPoll the link every SECS seconds (default 1)\n"
                "\t-u SECS\tDelay before running the script for up (default 0)\n"
                "\t-d SECS\tDelay before running the script for down (default 5)\n"
                "\t-m MODE\tHow to detect the link: a(uto), e(thtool), m(ii), p(rivate),\n"
                "\t\tw(ireless extension) or i(ff_running)\n"
                "\t-k\tEnd the daemon that watches IFACE");

namespace {

constexpr const char* IFPLUGD_OPTIONS = "+ansfFi:r:It:+u:+d:+m:pqlx:Mk";
enum : std::uint32_t {
    OPT_NO_UP = option_bit(IFPLUGD_OPTIONS, 'a'),
    OPT_FOREGROUND = option_bit(IFPLUGD_OPTIONS, 'n'),
    OPT_NO_SYSLOG = option_bit(IFPLUGD_OPTIONS, 's'),
    OPT_FAIL_DOWN = option_bit(IFPLUGD_OPTIONS, 'f'),
    OPT_FAIL_UP = option_bit(IFPLUGD_OPTIONS, 'F'),
    OPT_IGNORE_RESULT = option_bit(IFPLUGD_OPTIONS, 'I'),
    OPT_NO_STARTUP_SCRIPT = option_bit(IFPLUGD_OPTIONS, 'p'),
    OPT_NO_SHUTDOWN_SCRIPT = option_bit(IFPLUGD_OPTIONS, 'q'),
    OPT_ALWAYS_STARTUP_SCRIPT = option_bit(IFPLUGD_OPTIONS, 'l'),
    OPT_MONITOR = option_bit(IFPLUGD_OPTIONS, 'M'),
    OPT_KILL = option_bit(IFPLUGD_OPTIONS, 'k'),
};

constexpr int IOCTL_FD = 3;
constexpr int NETLINK_FD = 4;
constexpr std::size_t PID_TEXT_LIMIT = 127;
constexpr int MILLISECONDS_PER_SECOND = 1000;
constexpr unsigned MII_STATUS_REGISTER = 1;
constexpr unsigned MII_LINK_UP = 0x4;
constexpr std::size_t ACCESS_POINT_SIZE = 6;
constexpr std::uint8_t NO_ACCESS_POINT[] = {0x00, 0x44, 0xff};

// The wireless-extension request for the access point's address: the
// interface name, then the address (the kernel's request is 32 bytes).
constexpr unsigned long SIOCGIWAP_REQUEST = 0x8B15;
struct access_point_request {
    char name[IFNAMSIZ];
    sockaddr address;
};
static_assert(sizeof(access_point_request) == 32);

enum link_status : std::int8_t { LINK_ERROR = -1, LINK_DOWN = 0, LINK_UP = 1 };

const char* status_name(link_status status) {
    return status == LINK_UP ? "up" : status == LINK_DOWN ? "down" : "error";
}

struct ifplugd_state {
    std::uint32_t options = 0;
    link_status last = LINK_DOWN;
    link_status previous = LINK_DOWN;
    bool interface_exists = true;
    int method = -1; // an index of DETECTION_METHODS; -1 while automatic
    int poll_seconds = 1;
    int up_delay = 0;
    int down_delay = 5;
    const char* interface = "eth0";
    const char* method_letter = "a";
    const char* script = "/etc/ifplugd/ifplugd.action";
    const char* extra_argument = nullptr;
    std::string pid_file;
    bool pid_file_written = false;
};

ifreq interface_request(const ifplugd_state& state) {
    ifreq request{};
    std::strncpy(request.ifr_name, state.interface, IFNAMSIZ - 1);
    return request;
}

// The ioctl on the daemon's socket; a failure is reported with the
// request's name (unless messages are silenced) and gives false.
bool network_ioctl(unsigned long request, void* argument, const char* name) {
    if (ioctl(IOCTL_FD, request, argument) == 0)
        return true;
    report_errno("%s failed", name);
    return false;
}

// ---- Detection methods ----------------------------------------------------

link_status detect_by_ethtool(ifplugd_state& state) {
    ifreq request = interface_request(state);
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    request.ifr_data = reinterpret_cast<char*>(&link);
    if (!network_ioctl(SIOCETHTOOL, &request, "SIOCETHTOOL"))
        return LINK_ERROR;
    return link.data ? LINK_UP : LINK_DOWN;
}

// The PHY's status register through a pair of requests: the PHY's address,
// then the register.
link_status detect_by_phy_register(ifplugd_state& state, unsigned long get_phy,
                                   const char* phy_name, unsigned long get_register,
                                   const char* register_name) {
    ifreq request = interface_request(state);
    auto* mii = reinterpret_cast<mii_ioctl_data*>(&request.ifr_ifru);
    if (!network_ioctl(get_phy, &request, phy_name))
        return LINK_ERROR;
    mii->reg_num = MII_STATUS_REGISTER;
    if (!network_ioctl(get_register, &request, register_name))
        return LINK_ERROR;
    return (mii->val_out & MII_LINK_UP) ? LINK_UP : LINK_DOWN;
}

link_status detect_by_mii(ifplugd_state& state) {
    return detect_by_phy_register(state, SIOCGMIIPHY, "SIOCGMIIPHY", SIOCGMIIREG, "SIOCGMIIREG");
}

link_status detect_by_private(ifplugd_state& state) {
    return detect_by_phy_register(state, SIOCDEVPRIVATE, "SIOCDEVPRIVATE", SIOCDEVPRIVATE + 1,
                                  "SIOCDEVPRIVATE+1");
}

link_status detect_by_wireless(ifplugd_state& state) {
    access_point_request request{};
    std::strncpy(request.name, state.interface, IFNAMSIZ - 1);
    if (!network_ioctl(SIOCGIWAP_REQUEST, &request, "SIOCGIWAP"))
        return LINK_ERROR;
    const auto* ap = reinterpret_cast<const std::uint8_t*>(request.address.sa_data);
    for (const std::uint8_t none : NO_ACCESS_POINT) {
        bool all = true;
        for (std::size_t i = 0; i < ACCESS_POINT_SIZE; ++i)
            all &= ap[i] == none;
        if (all)
            return LINK_DOWN;
    }
    return LINK_UP;
}

link_status detect_by_running_flag(ifplugd_state& state) {
    ifreq request = interface_request(state);
    if (!network_ioctl(SIOCGIFFLAGS, &request, "SIOCGIFFLAGS"))
        return LINK_ERROR;
    if (!(request.ifr_flags & IFF_UP) && state.last != LINK_ERROR)
        return state.last;
    return (request.ifr_flags & IFF_RUNNING) ? LINK_UP : LINK_DOWN;
}

struct detection_method {
    char letter;
    const char* name;
    link_status (*detect)(ifplugd_state&);
};

constexpr detection_method DETECTION_METHODS[] = {
    {'e', "SIOCETHTOOL", detect_by_ethtool},      {'m', "SIOCGMIIPHY", detect_by_mii},
    {'p', "SIOCDEVPRIVATE", detect_by_private},   {'w', "wireless extension", detect_by_wireless},
    {'i', "IFF_RUNNING", detect_by_running_flag},
};
constexpr const char* METHOD_LETTERS = "empwia";

// The method of a letter; -1 for automatic.
int method_of_letter(const char* text) {
    const char* found = std::strchr(METHOD_LETTERS, text[0]);
    if (!text[0] || !found)
        fatal_error("unknown API mode '%s'", text);
    const int index = static_cast<int>(found - METHOD_LETTERS);
    return index < static_cast<int>(std::size(DETECTION_METHODS)) ? index : -1;
}

// ---- Interface and link ---------------------------------------------------

void bring_interface_up(ifplugd_state& state) {
    if (!state.interface_exists || (state.options & OPT_NO_UP))
        return;
    ifreq request = interface_request(state);
    if (!network_ioctl(SIOCGIFFLAGS, &request, "getting interface flags")) {
        state.interface_exists = false;
        return;
    }
    if (request.ifr_flags & IFF_UP)
        return;
    report_info_text("upping interface");
    request.ifr_flags |= IFF_UP;
    if (ioctl(IOCTL_FD, SIOCSIFFLAGS, &request) != 0) {
        if (errno != ENODEV && errno != EADDRNOTAVAIL)
            fatal_errno("%s failed", "setting interface flags");
        report_errno("%s failed", "setting interface flags");
        state.interface_exists = false;
    }
    if (state.method_letter[0] == 'a')
        state.method = -1;
}

link_status detect_automatically(ifplugd_state& state) {
    const std::uint8_t destination = message_destination;
    message_destination = 0;
    link_status status = LINK_ERROR;
    for (int i = 0; i < static_cast<int>(std::size(DETECTION_METHODS)); ++i) {
        status = DETECTION_METHODS[i].detect(state);
        if (status != LINK_ERROR) {
            state.method = i;
            break;
        }
    }
    message_destination = destination;
    if (state.method >= 0)
        report_info("using %s detection mode", DETECTION_METHODS[state.method].name);
    return status;
}

link_status detect_link(ifplugd_state& state) {
    if (!state.interface_exists)
        return (state.options & OPT_MONITOR) ? LINK_DOWN : LINK_ERROR;
    bring_interface_up(state);
    link_status status = state.method < 0 ? detect_automatically(state)
                                          : DETECTION_METHODS[state.method].detect(state);
    if (status == LINK_ERROR) {
        if (state.options & OPT_FAIL_DOWN)
            status = LINK_DOWN;
        else if (state.options & OPT_FAIL_UP)
            status = LINK_UP;
        else if (state.method_letter[0] == 'a')
            report_error_text("can't detect link status");
    }
    if (status != state.last) {
        state.previous = state.last;
        state.last = status;
    }
    return status;
}

// ---- Script and ending ------------------------------------------------------

int run_script(const ifplugd_state& state, const char* action) {
    report_info("executing '%s %s %s'", state.script, state.interface, action);
    const std::string previous_entry =
        format_alloc_or_die("IFPLUGD_PREVIOUS=%s", status_name(state.previous));
    const std::string current_entry =
        format_alloc_or_die("IFPLUGD_CURRENT=%s", status_name(state.last));
    setenv_or_die("IFPLUGD_PREVIOUS", status_name(state.previous));
    setenv_or_die("IFPLUGD_CURRENT", status_name(state.last));
    char* argv[] = {const_cast<char*>(state.script), const_cast<char*>(state.interface),
                    const_cast<char*>(action), const_cast<char*>(state.extra_argument), nullptr};
    int result = launch_program_and_wait(argv);
    unset_env_assignment(previous_entry.c_str());
    unset_env_assignment(current_entry.c_str());
    report_info("exit code: %d", result & 0xff);
    if (state.options & OPT_IGNORE_RESULT)
        result = 0;
    return result;
}

[[noreturn]] void end_daemon(const ifplugd_state& state) {
    if (state.pid_file_written)
        unlink(state.pid_file.c_str());
    fatal_error_text("exiting");
}

// ---- Start ----------------------------------------------------------------

// The pid in the daemon's pid file, or 0.
pid_t pid_in_file(const std::string& path) {
    char text[PID_TEXT_LIMIT + 1];
    const ssize_t got = read_file_into_buffer(path.c_str(), text, PID_TEXT_LIMIT);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

void start_daemon(ifplugd_state& state) {
    if (!(state.options & OPT_FOREGROUND))
        become_daemon(DAEMON_CHDIR_ROOT);
    relocate_fd(socket_or_die(AF_INET, SOCK_DGRAM, 0).release(), IOCTL_FD);
    if (state.options & OPT_MONITOR)
        relocate_fd(netlink_socket_or_die(NETLINK_ROUTE, RTMGRP_LINK, 0), NETLINK_FD);
    write_pid_to_path(state.pid_file.c_str());
    state.pid_file_written = true;
    if (!(state.options & OPT_NO_SYSLOG)) {
        openlog(current_applet_name, 0, LOG_DAEMON);
        message_destination |= MESSAGE_TO_SYSLOG;
    }
    for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        install_interrupting_handler(number, remember_last_signal);
    report_info("started: %s", KORVANE_BANNER);
}

// ---- Main loop --------------------------------------------------------------

// Whether a link message names the watched interface: its IFLA_IFNAME
// attribute compared over the attribute's length, at most an interface name.
bool link_message_names(byte_reader message, const char* interface) {
    if (!message.skip(sizeof(ifinfomsg)))
        return false;
    const std::size_t name_length = std::strlen(interface);
    while (message.has(sizeof(rtattr))) {
        const std::optional<rtattr> attribute = message.record<rtattr>();
        if (!attribute || attribute->rta_len < sizeof(rtattr))
            return false;
        const std::size_t payload = attribute->rta_len - sizeof(rtattr);
        byte_reader value = message.sub(payload);
        if (!value.ok())
            return false;
        message.skip(NLMSG_ALIGN(attribute->rta_len) - attribute->rta_len);
        if (attribute->rta_type != IFLA_IFNAME)
            continue;
        const std::size_t compared = std::min<std::size_t>(payload, IFNAMSIZ);
        if (compared < name_length)
            return false;
        const auto bytes = value.bytes(compared);
        return strncmp(reinterpret_cast<const char*>(bytes.data()), interface, compared) == 0;
    }
    return false;
}

// Reads what the netlink socket holds and follows the interface's
// appearance and disappearance.
void read_link_messages(ifplugd_state& state) {
    std::vector<std::uint8_t> buffer;
    for (;;) {
        // The buffer takes the whole datagram: a link message cut short
        // would read as a broken one.
        ssize_t got = recv(NETLINK_FD, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
        if (got >= 0) {
            buffer.resize(std::max<std::size_t>(static_cast<std::size_t>(got), 1));
            got = recv(NETLINK_FD, buffer.data(), buffer.size(), MSG_DONTWAIT);
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got < 0) {
            report_errno_text("netlink: recv");
            end_daemon(state);
        }
        byte_reader input({buffer.data(), static_cast<std::size_t>(got)});
        while (!input.at_end()) {
            const std::optional<nlmsghdr> header = input.at(input.offset()).record<nlmsghdr>();
            if (!header || header->nlmsg_len < sizeof(nlmsghdr) ||
                header->nlmsg_len > input.remaining()) {
                report_error_text("netlink packet too small or truncated");
                end_daemon(state);
            }
            byte_reader message = input.sub(header->nlmsg_len);
            input.skip(std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len) - header->nlmsg_len,
                                             input.remaining()));
            const bool new_link = header->nlmsg_type == RTM_NEWLINK;
            if ((!new_link && header->nlmsg_type != RTM_DELLINK) ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            message.skip(sizeof(nlmsghdr));
            if (!link_message_names(message, state.interface) || new_link == state.interface_exists)
                continue;
            state.interface_exists = new_link;
            report_info("interface %sappeared", new_link ? "" : "dis");
            if (new_link)
                bring_interface_up(state);
        }
    }
}

// Acts on a remembered signal; returns when the daemon goes on.
void handle_signal(ifplugd_state& state, bool action_pending) {
    const int number = last_signal_received;
    last_signal_received = 0;
    if (number == SIGQUIT)
        end_daemon(state);
    if (number != SIGTERM && number != SIGINT)
        return;
    if (!(state.options & OPT_NO_SHUTDOWN_SCRIPT) &&
        (state.last == LINK_UP || (state.last == LINK_DOWN && action_pending))) {
        // The entries name the status before the ending and "error" after it.
        state.previous = state.last;
        state.last = LINK_ERROR;
        run_script(state, "down");
    }
    end_daemon(state);
}

[[noreturn]] void watch_link(ifplugd_state& state) {
    pollfd watched{NETLINK_FD, POLLIN, 0};
    const bool monitor = state.options & OPT_MONITOR;
    std::uint64_t action_time = 0;
    const int poll_timeout =
        std::min(state.poll_seconds, INT32_MAX / MILLISECONDS_PER_SECOND) * MILLISECONDS_PER_SECOND;
    for (;;) {
        if (last_signal_received)
            handle_signal(state, action_time != 0);
        const int ready = poll(&watched, monitor ? 1 : 0, poll_timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            report_errno_text("poll");
            end_daemon(state);
        }
        if (monitor && ready > 0 && (watched.revents & POLLIN))
            read_link_messages(state);

        const link_status before = state.last;
        link_status status = detect_link(state);
        if (status == LINK_ERROR) {
            if (!monitor)
                end_daemon(state);
            status = LINK_DOWN;
            state.last = LINK_DOWN;
        }
        if (status != before) {
            report_info("link is %s", status_name(status));
            // A change while an action waits means the link went back.
            if (action_time != 0)
                action_time = 0;
            else
                action_time =
                    monotonic_seconds() +
                    static_cast<unsigned>(status == LINK_UP ? state.up_delay : state.down_delay);
        }
        if (action_time != 0 && monotonic_seconds() >= action_time) {
            if (run_script(state, status_name(status)) != 0)
                end_daemon(state);
            action_time = 0;
        }
    }
}

} // namespace

int ifplugd_entry(int, char** argv) {
    ifplugd_state state;
    state.options = parse_options(argv, IFPLUGD_OPTIONS, &state.interface, &state.script,
                                  &state.poll_seconds, &state.up_delay, &state.down_delay,
                                  &state.method_letter, &state.extra_argument);
    const std::string applet_name = format_alloc_or_die("ifplugd(%s)", state.interface);
    current_applet_name = applet_name.c_str();
    interface_name_fits_or_die(state.interface);

    state.pid_file = format_alloc_or_die("/var/run/ifplugd.%s.pid", state.interface);
    const pid_t running = pid_in_file(state.pid_file);
    if (state.options & OPT_KILL) {
        if (running)
            kill(running, SIGINT);
        return EXIT_SUCCESS;
    }
    if (running && kill(running, 0) == 0)
        fatal_error_text("daemon already running");

    state.method = method_of_letter(state.method_letter);
    start_daemon(state);

    if (state.options & OPT_MONITOR) {
        ifreq request = interface_request(state);
        state.interface_exists = ioctl(IOCTL_FD, SIOCGIFINDEX, &request) == 0;
        if (state.interface_exists)
            bring_interface_up(state);
    }
    const link_status status = detect_link(state);
    if (status == LINK_ERROR)
        end_daemon(state);
    if (state.options & OPT_MONITOR)
        report_info("interface %s", state.interface_exists ? "exists" : "doesn't exist, waiting");
    if (state.interface_exists)
        report_info("link is %s", status_name(status));
    if ((status == LINK_UP && !(state.options & OPT_NO_STARTUP_SCRIPT)) ||
        (state.options & OPT_ALWAYS_STARTUP_SCRIPT)) {
        if (run_script(state, status_name(status)) != 0)
            end_daemon(state);
    }
    watch_link(state);
}
