// ip tunnel: adds, changes, deletes and shows IPv4 tunnels (ipip, gre and
// sit) through the kernel's tunnel ioctls.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tunnel.h>
#include <linux/ip.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/line_reader.h"
#include "lib/text/strings.h"
#include "net/ip/inet_prefix.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/name_tables.h"

namespace {

// The kernel's flag words, here in the processor's order; the record
// holds them in network order.
constexpr std::uint16_t FLAG_KEY = 0x2000;
constexpr std::uint16_t FLAG_SEQUENCE = 0x1000;
constexpr std::uint16_t FLAG_CHECKSUM = 0x8000;
constexpr std::uint16_t DONT_FRAGMENT = 0x4000;
constexpr std::uint8_t IPV4_HEADER_START = 0x45;
constexpr std::uint8_t TOS_INHERIT = 1;
constexpr unsigned TTL_MAXIMUM = 255;

constexpr std::uint8_t PROTOCOL_IPIP = 4;
constexpr std::uint8_t PROTOCOL_GRE = 47;
constexpr std::uint8_t PROTOCOL_SIT = 41;

constexpr std::uint8_t MULTICAST_FIRST = 224;
constexpr std::uint8_t MULTICAST_LAST = 239;

constexpr std::size_t PROC_NET_DEV_LINE = 512;
constexpr int PROC_NET_DEV_NUMBERS = 14;

constexpr const char* TUNNEL_COMMANDS = "add\0change\0delete\0show\0list\0lst\0";
enum { T_ADD, T_CHANGE, T_DELETE, T_SHOW, T_LIST, T_LST };

constexpr const char* TUNNEL_WORDS = "mode\0key\0ikey\0okey\0seq\0iseq\0oseq\0csum\0icsum\0ocsum\0"
                                     "nopmtudisc\0pmtudisc\0remote\0local\0dev\0ttl\0tos\0"
                                     "dsfield\0name\0";
enum {
    W_MODE,
    W_KEY,
    W_IKEY,
    W_OKEY,
    W_SEQ,
    W_ISEQ,
    W_OSEQ,
    W_CSUM,
    W_ICSUM,
    W_OCSUM,
    W_NOPMTUDISC,
    W_PMTUDISC,
    W_REMOTE,
    W_LOCAL,
    W_DEV,
    W_TTL,
    W_TOS,
    W_DSFIELD,
    W_NAME,
};

constexpr const char* MODE_WORDS = "ipip\0ip/ip\0gre\0gre/ip\0sit\0ipv6/ip\0";
constexpr std::uint8_t MODE_PROTOCOLS[] = {PROTOCOL_IPIP, PROTOCOL_IPIP, PROTOCOL_GRE,
                                           PROTOCOL_GRE,  PROTOCOL_SIT,  PROTOCOL_SIT};

struct tunnel_request {
    ip_tunnel_parm parameters{};
    // The underlying device's name ("dev"), or none.
    const char* device = nullptr;
};

std::uint16_t host16(std::uint16_t network) {
    return be16toh(network);
}
std::uint16_t network16(std::uint16_t host) {
    return htobe16(host);
}
std::uint32_t network32(std::uint32_t host) {
    return htobe32(host);
}

void name_request(ifreq& request, const char* name) {
    std::memset(&request, 0, sizeof request);
    copy_string_bounded(request.ifr_name, name, IFNAMSIZ);
}

// The tunnel request on the device; false after the warning.
bool tunnel_ioctl_or_warn(int fd, unsigned long command, const char* command_name,
                          const char* device, ip_tunnel_parm& parameters) {
    ifreq request;
    name_request(request, device);
    request.ifr_ifru.ifru_data = reinterpret_cast<char*>(&parameters);
    return ioctl_or_warn_named(fd, command, &request, command_name) >= 0;
}

void tunnel_ioctl_or_die(int fd, unsigned long command, const char* command_name,
                         const char* device, ip_tunnel_parm& parameters) {
    ifreq request;
    name_request(request, device);
    request.ifr_ifru.ifru_data = reinterpret_cast<char*>(&parameters);
    ioctl_or_die_named(fd, command, &request, command_name);
}

const char* base_device(std::uint8_t protocol) {
    switch (protocol) {
    case PROTOCOL_IPIP: return "tunl0";
    case PROTOCOL_GRE: return "gre0";
    case PROTOCOL_SIT: return "sit0";
    default: return nullptr;
    }
}

// A key: a number, or with a '.' a dotted IPv4 address; in network order.
std::uint32_t parse_key(const char* text, const char* keyword) {
    if (std::strchr(text, '.'))
        return parse_ipv4_address_or_die(text);
    return network32(parse_unsigned_or_die(text, keyword));
}

void parse_mode(ip_tunnel_parm& parameters, const char* text) {
    const int mode = packed_list_index(MODE_WORDS, text);
    if (mode < 0)
        fatal_error("%s tunnel mode", "can't guess");
    const std::uint8_t protocol = MODE_PROTOCOLS[mode];
    if (parameters.iph.protocol && parameters.iph.protocol != protocol)
        fatal_error("%s tunnel mode", "you managed to ask for more than one");
    parameters.iph.protocol = protocol;
}

void set_key(ip_tunnel_parm& parameters, bool input, bool output, std::uint32_t key) {
    if (input) {
        parameters.i_flags |= network16(FLAG_KEY);
        parameters.i_key = key;
    }
    if (output) {
        parameters.o_flags |= network16(FLAG_KEY);
        parameters.o_key = key;
    }
}

void set_flag(ip_tunnel_parm& parameters, bool input, bool output, std::uint16_t flag) {
    if (input)
        parameters.i_flags |= network16(flag);
    if (output)
        parameters.o_flags |= network16(flag);
}

void parse_ttl(ip_tunnel_parm& parameters, const char* text) {
    if (std::strcmp(text, "inherit") == 0) {
        parameters.iph.ttl = 0;
        return;
    }
    const std::uint32_t ttl = parse_unsigned_or_die(text, "TTL");
    if (ttl > TTL_MAXIMUM)
        invalid_argument_or_die(text, "TTL");
    parameters.iph.ttl = static_cast<std::uint8_t>(ttl);
}

void parse_tos(ip_tunnel_parm& parameters, const char* text) {
    if (std::strcmp(text, "inherit") == 0) {
        parameters.iph.tos = TOS_INHERIT;
        return;
    }
    std::uint32_t tos = 0;
    if (dsfield_from_name(tos, text) != 0)
        invalid_argument_or_die(text, "TOS");
    parameters.iph.tos = static_cast<std::uint8_t>(tos);
}

std::uint32_t parse_endpoint(const char* text) {
    return std::strcmp(text, "any") == 0 ? 0 : parse_ipv4_address_or_die(text);
}

// Reads the word at argv and its value; returns the last word used.
char** parse_tunnel_word(tunnel_request& tunnel, char** argv) {
    ip_tunnel_parm& parameters = tunnel.parameters;
    const int word = packed_list_index(TUNNEL_WORDS, *argv);
    switch (word) {
    case W_MODE:
        argv = next_argument_or_die(argv);
        parse_mode(parameters, *argv);
        return argv;
    case W_KEY:
    case W_IKEY:
    case W_OKEY: {
        argv = next_argument_or_die(argv);
        const char* keyword = packed_list_item(TUNNEL_WORDS, word);
        set_key(parameters, word != W_OKEY, word != W_IKEY, parse_key(*argv, keyword));
        return argv;
    }
    case W_SEQ:
    case W_ISEQ:
    case W_OSEQ: set_flag(parameters, word != W_OSEQ, word != W_ISEQ, FLAG_SEQUENCE); return argv;
    case W_CSUM:
    case W_ICSUM:
    case W_OCSUM:
        set_flag(parameters, word != W_OCSUM, word != W_ICSUM, FLAG_CHECKSUM);
        return argv;
    case W_NOPMTUDISC: parameters.iph.frag_off = 0; return argv;
    case W_PMTUDISC: parameters.iph.frag_off = network16(DONT_FRAGMENT); return argv;
    case W_REMOTE:
    case W_LOCAL: {
        argv = next_argument_or_die(argv);
        const std::uint32_t address = parse_endpoint(*argv);
        (word == W_REMOTE ? parameters.iph.daddr : parameters.iph.saddr) = address;
        return argv;
    }
    case W_DEV:
        argv = next_argument_or_die(argv);
        tunnel.device = interface_name_or_die(*argv, "dev");
        return argv;
    case W_TTL:
        argv = next_argument_or_die(argv);
        parse_ttl(parameters, *argv);
        return argv;
    case W_TOS:
    case W_DSFIELD:
        argv = next_argument_or_die(argv);
        parse_tos(parameters, *argv);
        return argv;
    case W_NAME: argv = next_argument_or_die(argv); [[fallthrough]];
    default:
        if (parameters.name[0])
            duplicate_or_garbage_or_die("name", *argv);
        copy_string_bounded(parameters.name, interface_name_or_die(*argv, "name"), IFNAMSIZ);
        return argv;
    }
}

bool has_key(std::uint16_t network_flags) {
    return host16(network_flags) & FLAG_KEY;
}

void infer_mode_from_name(ip_tunnel_parm& parameters) {
    if (parameters.iph.protocol)
        return;
    if (std::strncmp(parameters.name, "gre", 3) == 0)
        parameters.iph.protocol = PROTOCOL_GRE;
    else if (std::strncmp(parameters.name, "ipip", 4) == 0)
        parameters.iph.protocol = PROTOCOL_IPIP;
    else if (std::strncmp(parameters.name, "sit", 3) == 0)
        parameters.iph.protocol = PROTOCOL_SIT;
}

int device_index_or_die(int fd, const char* name) {
    ifreq request;
    name_request(request, name);
    ioctl_or_die_named(fd, SIOCGIFINDEX, &request, "SIOCGIFINDEX");
    return request.ifr_ifru.ifru_ivalue;
}

// A multicast remote is its own key, in each direction that has none.
void apply_multicast_remote(ip_tunnel_parm& parameters) {
    const auto* remote = reinterpret_cast<const std::uint8_t*>(&parameters.iph.daddr);
    if (remote[0] < MULTICAST_FIRST || remote[0] > MULTICAST_LAST)
        return;
    if (!parameters.i_key)
        set_key(parameters, true, false, parameters.iph.daddr);
    if (!parameters.o_key)
        set_key(parameters, false, true, parameters.iph.daddr);
    if (!parameters.iph.saddr)
        fatal_error("broadcast tunnel requires a source address");
}

tunnel_request parse_tunnel(int fd, char** argv, bool changing) {
    tunnel_request tunnel;
    ip_tunnel_parm& parameters = tunnel.parameters;
    parameters.iph.version = 4;
    parameters.iph.ihl = IPV4_HEADER_START & 0x0F;
    parameters.iph.frag_off = network16(DONT_FRAGMENT);
    // A change that names the tunnel first starts from its settings.
    if (changing && *argv && packed_list_index(TUNNEL_WORDS, *argv) < 0) {
        interface_name_or_die(*argv, "name");
        if (!tunnel_ioctl_or_warn(fd, SIOCGETTUNNEL, "SIOCGETTUNNEL", *argv, parameters))
            fatal_exit();
        copy_string_bounded(parameters.name, *argv, IFNAMSIZ);
        ++argv;
    }
    for (; *argv; ++argv)
        argv = parse_tunnel_word(tunnel, argv);
    infer_mode_from_name(parameters);
    if ((parameters.iph.protocol == PROTOCOL_IPIP || parameters.iph.protocol == PROTOCOL_SIT) &&
        (has_key(parameters.i_flags) || has_key(parameters.o_flags)))
        fatal_error("keys are not allowed with ipip and sit");
    if (tunnel.device)
        parameters.link = device_index_or_die(fd, tunnel.device);
    apply_multicast_remote(parameters);
    return tunnel;
}

int add_or_change_tunnel(int fd, char** argv, bool changing) {
    tunnel_request tunnel = parse_tunnel(fd, argv, changing);
    ip_tunnel_parm& parameters = tunnel.parameters;
    if (parameters.iph.ttl && parameters.iph.frag_off == 0)
        fatal_error("ttl != 0 and noptmudisc are incompatible");
    const char* base = base_device(parameters.iph.protocol);
    if (!base)
        fatal_error("can't determine tunnel mode (ipip, gre or sit)");
    const char* target = changing && parameters.name[0] ? parameters.name : base;
    if (changing)
        tunnel_ioctl_or_die(fd, SIOCCHGTUNNEL, "SIOCCHGTUNNEL", target, parameters);
    else
        tunnel_ioctl_or_die(fd, SIOCADDTUNNEL, "SIOCADDTUNNEL", target, parameters);
    return EXIT_SUCCESS;
}

int delete_tunnel(int fd, char** argv) {
    tunnel_request tunnel = parse_tunnel(fd, argv, false);
    ip_tunnel_parm& parameters = tunnel.parameters;
    // A named tunnel is asked to go itself: its kind's base device looks
    // the tunnel up by its addresses and keys, and with only a name it
    // would find itself and refuse.
    const char* base = base_device(parameters.iph.protocol);
    const char* target = parameters.name[0] || !base ? parameters.name : base;
    tunnel_ioctl_or_die(fd, SIOCDELTUNNEL, "SIOCDELTUNNEL", target, parameters);
    return EXIT_SUCCESS;
}

const char* endpoint_text(std::uint32_t address) {
    return address ? format_route_address(AF_INET, &address) : "any";
}

const char* mode_word(std::uint8_t protocol) {
    switch (protocol) {
    case PROTOCOL_IPIP: return "ip";
    case PROTOCOL_GRE: return "gre";
    case PROTOCOL_SIT: return "ipv6";
    default: return "unknown";
    }
}

void print_tunnel_keys(const ip_tunnel_parm& parameters) {
    const bool input = has_key(parameters.i_flags);
    const bool output = has_key(parameters.o_flags);
    if (input && output && parameters.i_key == parameters.o_key) {
        std::printf(" key %s", format_route_address(AF_INET, &parameters.i_key));
        return;
    }
    if (input)
        std::printf(" ikey %s ", format_route_address(AF_INET, &parameters.i_key));
    if (output)
        std::printf(" okey %s ", format_route_address(AF_INET, &parameters.o_key));
}

void print_tunnel(int fd, const ip_tunnel_parm& parameters) {
    const char separator = ip_settings.line_separator;
    std::printf("%s: %s/ip  remote %s  local %s ", parameters.name,
                mode_word(parameters.iph.protocol), endpoint_text(parameters.iph.daddr),
                endpoint_text(parameters.iph.saddr));
    if (parameters.link) {
        ifreq request;
        std::memset(&request, 0, sizeof request);
        request.ifr_ifru.ifru_ivalue = parameters.link;
        if (ioctl_or_warn_named(fd, SIOCGIFNAME, &request, "SIOCGIFNAME") >= 0)
            std::printf(" dev %s ", request.ifr_name);
    }
    if (parameters.iph.ttl)
        std::printf(" ttl %d ", parameters.iph.ttl);
    else
        std::fputs(" ttl inherit ", stdout);
    if (parameters.iph.tos) {
        std::fputs(" tos", stdout);
        if (parameters.iph.tos & TOS_INHERIT)
            std::fputs(" inherit", stdout);
        if (parameters.iph.tos & ~TOS_INHERIT)
            std::printf("%c%s ", parameters.iph.tos & TOS_INHERIT ? '/' : ' ',
                        dsfield_name(parameters.iph.tos & ~TOS_INHERIT));
    }
    if (!(host16(parameters.iph.frag_off) & DONT_FRAGMENT))
        std::fputs(" nopmtudisc", stdout);
    print_tunnel_keys(parameters);
    const std::uint16_t input = host16(parameters.i_flags);
    const std::uint16_t output = host16(parameters.o_flags);
    if (input & FLAG_SEQUENCE)
        std::printf("%c  Drop packets out of sequence.\n", separator);
    if (input & FLAG_CHECKSUM)
        std::printf("%c  Checksum in received packet is required.", separator);
    if (output & FLAG_SEQUENCE)
        std::printf("%c  Sequence packets on output.", separator);
    if (output & FLAG_CHECKSUM)
        std::printf("%c  Checksum output packets.", separator);
}

// Whether a listed tunnel has every setting that the words gave.
bool tunnel_matches(const ip_tunnel_parm& wanted, const ip_tunnel_parm& found) {
    return (!wanted.link || wanted.link == found.link) &&
           (!wanted.name[0] || std::strcmp(wanted.name, found.name) == 0) &&
           (!wanted.iph.daddr || wanted.iph.daddr == found.iph.daddr) &&
           (!wanted.iph.saddr || wanted.iph.saddr == found.iph.saddr) &&
           (!wanted.i_key || wanted.i_key == found.i_key);
}

bool is_tunnel_type(int type) {
    return type == ARPHRD_TUNNEL || type == ARPHRD_SIT || type == ARPHRD_IPGRE;
}

// The interface name of a /proc/net/dev line, when the line has one.
std::optional<std::string_view> proc_net_dev_name(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    if (name.empty() || name.size() >= IFNAMSIZ)
        return std::nullopt;
    return name;
}

bool has_counters(std::string_view line) {
    std::string numbers(line.substr(line.find(':') + 1));
    unsigned long values[PROC_NET_DEV_NUMBERS];
    return std::sscanf(numbers.c_str(), "%lu%lu%lu%lu%lu%lu%lu%*d%lu%lu%lu%lu%lu%lu%lu", &values[0],
                       &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                       &values[7], &values[8], &values[9], &values[10], &values[11], &values[12],
                       &values[13]) == PROC_NET_DEV_NUMBERS;
}

void list_tunnels(int fd, const ip_tunnel_parm& wanted) {
    auto lines = line_reader::open_or_warn("/proc/net/dev");
    if (!lines)
        return;
    lines->next();
    lines->next();
    while (const auto line = lines->next()) {
        const std::string_view text = line->substr(0, PROC_NET_DEV_LINE - 1);
        const auto name = proc_net_dev_name(text);
        if (!name) {
            report_error("wrong format of /proc/net/dev");
            return;
        }
        if (!has_counters(text))
            continue;
        const std::string device(*name);
        if (wanted.name[0] && device != wanted.name)
            continue;
        ifreq request;
        name_request(request, device.c_str());
        if (ioctl_or_warn_named(fd, SIOCGIFHWADDR, &request, "SIOCGIFHWADDR") < 0) {
            report_error("can't get type of [%s]", device.c_str());
            continue;
        }
        if (!is_tunnel_type(request.ifr_ifru.ifru_hwaddr.sa_family))
            continue;
        ip_tunnel_parm found{};
        if (!tunnel_ioctl_or_warn(fd, SIOCGETTUNNEL, "SIOCGETTUNNEL", device.c_str(), found))
            continue;
        if (tunnel_matches(wanted, found)) {
            print_tunnel(fd, found);
            std::putchar('\n');
        }
    }
}

int show_tunnels(int fd, char** argv) {
    tunnel_request tunnel = parse_tunnel(fd, argv, false);
    ip_tunnel_parm& parameters = tunnel.parameters;
    const char* base = base_device(parameters.iph.protocol);
    if (!base) {
        list_tunnels(fd, parameters);
        return EXIT_SUCCESS;
    }
    const char* target = parameters.name[0] ? parameters.name : base;
    if (!tunnel_ioctl_or_warn(fd, SIOCGETTUNNEL, "SIOCGETTUNNEL", target, parameters))
        return -1;
    print_tunnel(fd, parameters);
    std::putchar('\n');
    return EXIT_SUCCESS;
}

} // namespace

int ip_tunnel_command(char** argv) {
    const unique_fd socket = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    const int fd = socket.get();
    if (!*argv)
        return show_tunnels(fd, argv);
    switch (packed_list_index_by_prefix(TUNNEL_COMMANDS, *argv)) {
    case T_ADD: return add_or_change_tunnel(fd, argv + 1, false);
    case T_CHANGE: return add_or_change_tunnel(fd, argv + 1, true);
    case T_DELETE: return delete_tunnel(fd, argv + 1);
    case T_SHOW:
    case T_LIST:
    case T_LST: return show_tunnels(fd, argv + 1);
    default: invalid_argument_or_die(*argv, current_applet_name);
    }
}
