// brctl: create and delete Ethernet bridges, add and remove their ports, and
// show and change their parameters through the bridge files of sysfs.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "lib/wire/byte_reader.h"

KORVANE_COMMAND("brctl", brctl_entry, usr_sbin, drop,
                "COMMAND [BRIDGE [ARGUMENTS]]\n"
                "\n"
                "Manage Ethernet bridges\n"
                "\n"
                "Commands:\n"
                "\taddbr BRIDGE\t\tCreate the bridge\n"
                "\tdelbr BRIDGE\t\tDelete the bridge\n"
                "\taddif BRIDGE IFACE\tAdd the interface to the bridge\n"
                "\tdelif BRIDGE IFACE\tRemove the interface from the bridge\n"
                "\tstp BRIDGE 1/yes/on|0/no/off\tTurn the spanning tree protocol on or off\n"
                "\tshowstp BRIDGE\t\tShow the bridge's spanning tree parameters\n"
                "\tsetageing BRIDGE SECONDS\tSet the ageing time\n"
                "\tsetfd BRIDGE SECONDS\tSet the forwarding delay\n"
                "\tsethello BRIDGE SECONDS\tSet the hello time\n"
                "\tsetmaxage BRIDGE SECONDS\tSet the maximum message age\n"
                "\tsetpathcost BRIDGE IFACE COST\tSet the port's path cost\n"
                "\tsetportprio BRIDGE IFACE PRIO\tSet the port's priority\n"
                "\tsetbridgeprio BRIDGE PRIO\tSet the bridge's priority\n"
                "\tshowmacs BRIDGE\t\tList the MAC addresses the bridge has learnt\n"
                "\tshow [BRIDGE]...\tList the bridges and their ports");

namespace {

constexpr const char* SYSFS_NET = "/sys/class/net";
constexpr std::size_t ATTRIBUTE_BUFFER_SIZE = 1024;
constexpr unsigned TIMER_HUNDREDTHS = 100;
constexpr std::size_t FORWARD_RECORD_SIZE = 16;
constexpr std::size_t MAC_SIZE = 6;

constexpr const char* PORT_STATES[] = {"disabled", "listening", "learning", "forwarding",
                                       "blocking"};

// One attribute file's text without its trailing newline; empty, and not
// ok, when it cannot be read.
struct attribute_text {
    std::string text;
    bool ok = false;
};

attribute_text read_attribute(const std::string& path) {
    char buffer[ATTRIBUTE_BUFFER_SIZE];
    const ssize_t got = read_file_into_buffer(path.c_str(), buffer, sizeof buffer - 1);
    attribute_text result;
    if (got < 0)
        return result;
    result.ok = true;
    result.text.assign(buffer, static_cast<std::size_t>(got));
    if (!result.text.empty() && result.text.back() == '\n')
        result.text.pop_back();
    return result;
}

std::string bridge_path(const char* bridge, const char* attribute) {
    return format_alloc_or_die("%.16s/bridge/%s", bridge, attribute);
}
std::string port_path(const char* port, const char* attribute) {
    return format_alloc_or_die("%.16s/brport/%s", port, attribute);
}

unsigned attribute_number(const std::string& path) {
    return static_cast<unsigned>(std::strtoul(read_attribute(path).text.c_str(), nullptr, 0));
}

void print_timer(const char* label, const std::string& path) {
    const unsigned value = attribute_number(path);
    std::printf("%s%4u.%.2u", label, value / TIMER_HUNDREDTHS, value % TIMER_HUNDREDTHS);
}

void print_flag(const std::string& path, const char* name) {
    if (read_attribute(path).text != "0")
        std::printf("%s ", name);
}

// The entries of a directory but "." and "..", in the directory's order.
std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    const unique_dir directory(opendir(path.c_str()));
    if (!directory)
        return names;
    while (const dirent* entry = readdir(directory.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    return names;
}

std::vector<std::string> bridge_ports(const char* bridge) {
    return directory_names(format_alloc_or_die("%.16s/brif", bridge));
}

// ---- show -----------------------------------------------------------------

// Prints one bridge's summary line, with the header before the first; false
// when the name is not a bridge.
bool show_bridge(const char* bridge, bool& header_printed) {
    const attribute_text id = read_attribute(bridge_path(bridge, "bridge_id"));
    if (!id.ok)
        return false;
    if (!header_printed)
        std::puts("bridge name\tbridge id\t\tSTP enabled\tinterfaces");
    header_printed = true;
    std::printf("%s\t\t%s\t", bridge, id.text.c_str());
    const std::string stp = read_attribute(bridge_path(bridge, "stp_state")).text;
    std::fputs(stp == "0" ? "no" : stp == "1" ? "yes" : stp.c_str(), stdout);
    const std::vector<std::string> ports = bridge_ports(bridge);
    if (ports.empty())
        std::putchar('\n');
    for (std::size_t i = 0; i < ports.size(); ++i)
        std::printf("%s\t\t%s\n", i == 0 ? "" : "\t\t\t\t\t", ports[i].c_str());
    return true;
}

int show_bridges(char** names) {
    bool header_printed = false;
    int status = EXIT_SUCCESS;
    if (!*names) {
        for (const std::string& name : directory_names("."))
            show_bridge(name.c_str(), header_printed);
        return status;
    }
    for (; *names; ++names) {
        if (!show_bridge(*names, header_printed)) {
            report_error("bridge %s does not exist", *names);
            status = EXIT_FAILURE;
        }
    }
    return status;
}

// ---- showmacs ---------------------------------------------------------------

struct forward_entry {
    std::uint8_t mac[MAC_SIZE];
    std::uint8_t port;
    bool local;
    std::uint32_t ageing;
};

std::vector<forward_entry> read_forward_database(const char* bridge) {
    const std::string path = format_alloc_or_die("%.16s/brforward", bridge);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fatal_error("bridge %s does not exist", bridge);
    std::optional<std::string> data = read_fd_alloc(fd);
    close(fd);
    if (!data || data->size() % FORWARD_RECORD_SIZE != 0)
        fatal_error("can't read bridge %s forward db", bridge);
    std::vector<forward_entry> entries;
    byte_reader reader({reinterpret_cast<const std::uint8_t*>(data->data()), data->size()});
    while (reader.has(FORWARD_RECORD_SIZE)) {
        byte_reader record = reader.sub(FORWARD_RECORD_SIZE);
        forward_entry entry;
        std::memcpy(entry.mac, record.bytes(MAC_SIZE).data(), MAC_SIZE);
        entry.port = record.u8();
        entry.local = record.u8() != 0;
        // The kernel writes the timer in the processor's order.
        std::memcpy(&entry.ageing, record.bytes(sizeof entry.ageing).data(), sizeof entry.ageing);
        entries.push_back(entry);
    }
    return entries;
}

void show_macs(const char* bridge) {
    std::vector<forward_entry> entries = read_forward_database(bridge);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::memcmp(a.mac, b.mac, MAC_SIZE) < 0;
    });
    std::printf("port no\tmac addr\t\tis local?\tageing timer\n");
    for (const forward_entry& e : entries) {
        std::printf("%3u\t%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\t%s\t\t%4u.%.2u\n", e.port, e.mac[0],
                    e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5], e.local ? "yes" : "no",
                    e.ageing / TIMER_HUNDREDTHS, e.ageing % TIMER_HUNDREDTHS);
    }
}

// ---- showstp ----------------------------------------------------------------

const char* port_state_name(unsigned state) {
    return state < std::size(PORT_STATES) ? PORT_STATES[state] : unsigned_to_static_text(state);
}

void show_port_parameters(const char* port) {
    const auto path = [port](const char* attribute) { return port_path(port, attribute); };
    std::printf("%s (%u)\n", port, attribute_number(path("port_no")));
    std::printf(" port id\t\t%.4x", attribute_number(path("port_id")));
    std::printf("\t\t\tstate\t\t%15s\n", port_state_name(attribute_number(path("state"))));
    std::printf(" designated root\t%s", read_attribute(path("designated_root")).text.c_str());
    std::printf("\tpath cost\t\t%4u\n", attribute_number(path("path_cost")));
    std::printf(" designated bridge\t%s", read_attribute(path("designated_bridge")).text.c_str());
    print_timer("\tmessage age timer\t", path("message_age_timer"));
    std::printf("\n designated port\t%.4x", attribute_number(path("designated_port")));
    print_timer("\t\t\tforward delay timer\t", path("forward_delay_timer"));
    std::printf("\n designated cost\t%4u", attribute_number(path("designated_cost")));
    print_timer("\t\t\thold timer\t\t", path("hold_timer"));
    std::printf("\n flags\t\t\t");
    print_flag(path("config_pending"), "CONFIG_PENDING");
    print_flag(path("change_ack"), "TOPOLOGY_CHANGE_ACK");
    if (const unsigned hairpin = attribute_number(path("hairpin_mode")); hairpin != 0)
        std::printf("\n hairpin mode\t\t%4u", hairpin);
    std::printf("\n\n");
}

void show_bridge_parameters(const char* bridge) {
    const auto path = [bridge](const char* attribute) { return bridge_path(bridge, attribute); };
    const attribute_text id = read_attribute(path("bridge_id"));
    if (!id.ok)
        fatal_error("bridge %s does not exist", bridge);
    std::printf("%s\n bridge id\t\t%s", bridge, id.text.c_str());
    std::printf("\n designated root\t%s", read_attribute(path("root_id")).text.c_str());
    std::printf("\n root port\t\t%4u\t\t\t", attribute_number(path("root_port")));
    std::printf("path cost\t\t%4u\n", attribute_number(path("root_path_cost")));
    print_timer(" max age\t\t", path("max_age"));
    print_timer("\t\t\tbridge max age\t\t", path("max_age"));
    print_timer("\n hello time\t\t", path("hello_time"));
    print_timer("\t\t\tbridge hello time\t", path("hello_time"));
    print_timer("\n forward delay\t\t", path("forward_delay"));
    print_timer("\t\t\tbridge forward delay\t", path("forward_delay"));
    print_timer("\n ageing time\t\t", path("ageing_time"));
    print_timer("\n hello timer\t\t", path("hello_timer"));
    print_timer("\t\t\ttcn timer\t\t", path("tcn_timer"));
    print_timer("\n topology change timer\t", path("topology_change_timer"));
    print_timer("\t\t\tgc timer\t\t", path("gc_timer"));
    std::printf("\n flags\t\t\t");
    print_flag(path("topology_change"), "TOPOLOGY_CHANGE");
    print_flag(path("topology_change_detected"), "TOPOLOGY_CHANGE_DETECTED");
    std::printf("\n\n\n");
    for (const std::string& port : bridge_ports(bridge))
        show_port_parameters(port.c_str());
}

// ---- changes --------------------------------------------------------------

void write_value(const std::string& path, unsigned value) {
    const unique_fd fd = open_path_or_die(path.c_str(), O_WRONLY);
    const std::string text = format_alloc_or_die("%u\n", value);
    if (write_retry(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fatal_errno_only();
}

unsigned stp_value(const char* text) {
    for (const char* off : {"0", "off", "n", "no"}) {
        if (std::strcmp(text, off) == 0)
            return 0;
    }
    for (const char* on : {"1", "on", "y", "yes"}) {
        if (std::strcmp(text, on) == 0)
            return 1;
    }
    fatal_error("invalid argument '%s' to '%s'", text, current_applet_name);
}

// Seconds as hundredths.
unsigned timer_value(const char* text) {
    char* end;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end || !(seconds >= 0) || seconds * TIMER_HUNDREDTHS > UINT32_MAX)
        fatal_error("invalid argument '%s' to '%s'", text, "timespec");
    return static_cast<unsigned>(seconds * TIMER_HUNDREDTHS);
}

void bridge_ioctl(unsigned long request, const char* bridge, const char* port) {
    interface_name_fits_or_die(bridge);
    const unique_fd socket = socket_or_die(AF_INET, SOCK_STREAM, 0);
    if (!port) {
        char name[IFNAMSIZ] = {};
        std::strncpy(name, bridge, IFNAMSIZ - 1);
        ioctl_or_die_fmt(socket.get(), request, name, "bridge %s", bridge);
        return;
    }
    ifreq record{};
    std::strncpy(record.ifr_name, bridge, IFNAMSIZ - 1);
    record.ifr_ifindex = static_cast<int>(if_nametoindex(port));
    if (record.ifr_ifindex == 0)
        fatal_errno("iface %s", port);
    ioctl_or_die_fmt(socket.get(), request, &record, "bridge %s", bridge);
}

enum class brctl_action : std::uint8_t {
    BRIDGE_IOCTL,
    PORT_IOCTL,
    SET_STP,
    SET_TIMER,
    SET_BRIDGE_NUMBER,
    SET_PORT_NUMBER,
    SHOW_PARAMETERS,
    SHOW_MACS,
    SHOW,
};

// A command word, what it does, the words it needs after itself, and the
// attribute it writes or the ioctl it sends.
struct brctl_command {
    const char* word;
    brctl_action action;
    int arguments;
    const char* attribute;
    unsigned long request;
};

constexpr brctl_command BRCTL_COMMANDS[] = {
    {"addbr", brctl_action::BRIDGE_IOCTL, 1, nullptr, SIOCBRADDBR},
    {"delbr", brctl_action::BRIDGE_IOCTL, 1, nullptr, SIOCBRDELBR},
    {"addif", brctl_action::PORT_IOCTL, 2, nullptr, SIOCBRADDIF},
    {"delif", brctl_action::PORT_IOCTL, 2, nullptr, SIOCBRDELIF},
    {"stp", brctl_action::SET_STP, 2, "stp_state", 0},
    {"showstp", brctl_action::SHOW_PARAMETERS, 1, nullptr, 0},
    {"setageing", brctl_action::SET_TIMER, 2, "ageing_time", 0},
    {"setfd", brctl_action::SET_TIMER, 2, "forward_delay", 0},
    {"sethello", brctl_action::SET_TIMER, 2, "hello_time", 0},
    {"setmaxage", brctl_action::SET_TIMER, 2, "max_age", 0},
    {"setpathcost", brctl_action::SET_PORT_NUMBER, 3, "path_cost", 0},
    {"setportprio", brctl_action::SET_PORT_NUMBER, 3, "priority", 0},
    {"setbridgeprio", brctl_action::SET_BRIDGE_NUMBER, 2, "priority", 0},
    {"showmacs", brctl_action::SHOW_MACS, 1, nullptr, 0},
    {"show", brctl_action::SHOW, 0, nullptr, 0},
};

const brctl_command& find_command(const char* word) {
    for (const brctl_command& command : BRCTL_COMMANDS) {
        if (std::strcmp(command.word, word) == 0)
            return command;
    }
    fatal_error("invalid argument '%s' to '%s'", word, current_applet_name);
}

unsigned number_value(const char* text) {
    return static_cast<unsigned>(text_to_nonnegative_int_or_die(text));
}

} // namespace

int brctl_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    const brctl_command& command = find_command(argv[1]);
    char** words = argv + 2;
    for (int i = 0; i < command.arguments; ++i) {
        if (!words[i])
            show_usage_and_exit();
    }
    chdir_or_die(SYSFS_NET);
    switch (command.action) {
    case brctl_action::BRIDGE_IOCTL: bridge_ioctl(command.request, words[0], nullptr); break;
    case brctl_action::PORT_IOCTL: bridge_ioctl(command.request, words[0], words[1]); break;
    case brctl_action::SET_STP:
        write_value(bridge_path(words[0], command.attribute), stp_value(words[1]));
        break;
    case brctl_action::SET_TIMER:
        write_value(bridge_path(words[0], command.attribute), timer_value(words[1]));
        break;
    case brctl_action::SET_BRIDGE_NUMBER:
        write_value(bridge_path(words[0], command.attribute), number_value(words[1]));
        break;
    case brctl_action::SET_PORT_NUMBER:
        write_value(port_path(words[1], command.attribute), number_value(words[2]));
        break;
    case brctl_action::SHOW_PARAMETERS: show_bridge_parameters(words[0]); break;
    case brctl_action::SHOW_MACS: show_macs(words[0]); break;
    case brctl_action::SHOW: return show_bridges(words);
    }
    return EXIT_SUCCESS;
}
