// route: show the kernel's routing tables, or add and delete routes with the
// classic routing ioctls.

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/line_reader.h"
#include "lib/net/resolver.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"
#include "net/routing/ipv4_route_table.h"

KORVANE_COMMAND("route", route_entry, sbin, drop,
                "[{add|del|delete}]\n"
                "\n"
                "Show or edit the kernel's routing table\n"
                "\n"
                "\t-n\tDon't resolve names\n"
                "\t-e\tDisplay other/more information\n"
                "\t-A inet|inet6\tSelect address family\n"
                "\n"
                "Changing routes:\n"
                "\troute add|del [-net|-host] TARGET[/N] [netmask MASK] [gw GATEWAY]\n"
                "\t\t[metric N] [mss N] [window N] [irtt MS] [reject] [mod] [dyn]\n"
                "\t\t[reinstate] [[dev] IFACE]\n"
                "\tTARGET is an address, a name or default;\n"
                "\twithout -net a TARGET that is an address makes a host route");

namespace {

constexpr const char* ROUTE_OPTIONS = "A:ne";
enum : std::uint32_t {
    OPT_FAMILY = option_bit(ROUTE_OPTIONS, 'A'),
    OPT_NUMERIC = option_bit(ROUTE_OPTIONS, 'n'),
    OPT_EXTENDED = option_bit(ROUTE_OPTIONS, 'e'),
};

// The words -net and -host, renamed so that the option parser leaves them.
constexpr const char* NET_WORD = "#net";
constexpr const char* HOST_WORD = "#host";

enum class route_word : std::uint8_t {
    metric,
    netmask,
    gateway,
    mss,
    window,
    irtt,
    device,
    reject,
    modified,
    dynamic,
    reinstate
};

struct route_keyword {
    const char* name;
    route_word word;
    bool takes_value;
};

constexpr route_keyword ROUTE_KEYWORDS[] = {
    {"metric", route_word::metric, true},
    {"netmask", route_word::netmask, true},
    {"gw", route_word::gateway, true},
    {"gateway", route_word::gateway, true},
    {"mss", route_word::mss, true},
    {"window", route_word::window, true},
    {"irtt", route_word::irtt, true},
    {"dev", route_word::device, true},
    {"device", route_word::device, true},
    {"reject", route_word::reject, false},
    {"mod", route_word::modified, false},
    {"dyn", route_word::dynamic, false},
    {"reinstate", route_word::reinstate, false},
};

constexpr std::uint32_t MSS_MIN = 64, MSS_MAX = 32768;
constexpr std::uint32_t WINDOW_MIN = 128, WINDOW_MAX = 2147483647;
constexpr unsigned IPV4_PREFIX_MAX = 32, IPV6_PREFIX_MAX = 128;
constexpr unsigned MILLISECONDS_PER_SECOND = 1000;

// The keyword at *argv, or null for a word that is none; a keyword that
// needs a value and has none shows the usage.
const route_keyword* find_route_keyword(char** argv) {
    for (const route_keyword& keyword : ROUTE_KEYWORDS) {
        if (std::strcmp(keyword.name, *argv) == 0) {
            if (keyword.takes_value && !argv[1])
                show_usage_and_exit();
            return &keyword;
        }
    }
    return nullptr;
}

sockaddr_in& as_ipv4(sockaddr& address) {
    return reinterpret_cast<sockaddr_in&>(address);
}

std::uint32_t prefix_mask(unsigned length) {
    return length == 0 ? 0 : htonl(~std::uint32_t{0} << (IPV4_PREFIX_MAX - length));
}

// Resolves the text into the address; a failure ends the command.
int resolve_ipv4_or_die(const char* text, sockaddr& address) {
    const int result = resolve_ipv4_name(text, as_ipv4(address));
    if (result < 0)
        fatal_error("resolving %s", text);
    return result;
}

struct ipv4_route {
    rtentry entry{};
    char device[IFNAMSIZ + 1] = {};
    bool mask_given = false;
    bool gateway_given = false;
};

void set_ipv4_device(ipv4_route& route, const char* name) {
    copy_string_bounded(route.device, name, sizeof(route.device));
    route.entry.rt_dev = route.device;
}

// Reads the options after the target.
void read_ipv4_route_words(ipv4_route& route, char** argv) {
    rtentry& entry = route.entry;
    for (; *argv; ++argv) {
        const route_keyword* keyword = find_route_keyword(argv);
        if (!keyword) {
            if (argv[1] || entry.rt_dev)
                show_usage_and_exit();
            set_ipv4_device(route, *argv);
            continue;
        }
        const char* value = keyword->takes_value ? *++argv : nullptr;
        switch (keyword->word) {
        case route_word::metric:
            entry.rt_metric = static_cast<short>(text_to_u32_or_die(value, 0, INT16_MAX - 1) + 1);
            break;
        case route_word::netmask:
            if (route.mask_given)
                show_usage_and_exit();
            resolve_ipv4_or_die(value, entry.rt_genmask);
            route.mask_given = true;
            break;
        case route_word::gateway:
            if (route.gateway_given)
                show_usage_and_exit();
            if (resolve_ipv4_or_die(value, entry.rt_gateway) == 1)
                fatal_error("gateway %s is a NETWORK", value);
            route.gateway_given = true;
            entry.rt_flags |= RTF_GATEWAY;
            break;
        case route_word::mss:
            entry.rt_mtu = text_to_u32_or_die(value, MSS_MIN, MSS_MAX);
            entry.rt_flags |= RTF_MSS;
            break;
        case route_word::window:
            entry.rt_window = text_to_u32_or_die(value, WINDOW_MIN, WINDOW_MAX);
            entry.rt_flags |= RTF_WINDOW;
            break;
        case route_word::irtt:
            entry.rt_irtt =
                static_cast<unsigned short>(text_to_u64_or_die(value, 0, UINT16_MAX) *
                                            clock_ticks_per_second() / MILLISECONDS_PER_SECOND);
            entry.rt_flags |= RTF_IRTT;
            break;
        case route_word::device: set_ipv4_device(route, value); break;
        case route_word::reject: entry.rt_flags |= RTF_REJECT; break;
        case route_word::modified: entry.rt_flags |= RTF_MODIFIED; break;
        case route_word::dynamic: entry.rt_flags |= RTF_DYNAMIC; break;
        case route_word::reinstate: entry.rt_flags |= RTF_REINSTATE; break;
        }
    }
}

void check_ipv4_netmask(const ipv4_route& route) {
    const std::uint32_t mask =
        ntohl(as_ipv4(const_cast<sockaddr&>(route.entry.rt_genmask)).sin_addr.s_addr);
    const std::uint32_t target =
        ntohl(as_ipv4(const_cast<sockaddr&>(route.entry.rt_dst)).sin_addr.s_addr);
    if ((route.entry.rt_flags & RTF_HOST) && mask != 0xFFFFFFFFu)
        fatal_error("netmask %.8x and host route conflict", mask);
    if (mask & (~mask >> 1))
        fatal_error("bogus netmask %s",
                    inet_ntoa(as_ipv4(const_cast<sockaddr&>(route.entry.rt_genmask)).sin_addr));
    if (target & ~mask)
        fatal_error_text("netmask and route address conflict");
}

void set_ipv4_route(bool add, char** argv) {
    ipv4_route route;
    rtentry& entry = route.entry;
    const char* type = nullptr;
    if (*argv && (std::strcmp(*argv, NET_WORD) == 0 || std::strcmp(*argv, HOST_WORD) == 0))
        type = *argv++;
    if (!*argv)
        show_usage_and_exit();
    std::string target = *argv++;
    as_ipv4(entry.rt_genmask).sin_family = AF_INET;
    if (const std::size_t slash = target.find('/'); slash != std::string::npos) {
        const auto length = text_to_u64_or_die(target.c_str() + slash + 1, 0, IPV4_PREFIX_MAX);
        as_ipv4(entry.rt_genmask).sin_addr.s_addr = prefix_mask(static_cast<unsigned>(length));
        route.mask_given = true;
        target.resize(slash);
    }
    const int resolved = resolve_ipv4_name(target.c_str(), as_ipv4(entry.rt_dst));
    if (resolved < 0)
        fatal_error("resolving %s", target.c_str());
    const bool host = type ? std::strcmp(type, HOST_WORD) == 0 : resolved == 0;
    entry.rt_flags = host ? RTF_UP | RTF_HOST : RTF_UP;

    read_ipv4_route_words(route, argv);
    if ((entry.rt_flags & RTF_REJECT) && !entry.rt_dev)
        set_ipv4_device(route, "lo");
    if (route.mask_given)
        check_ipv4_netmask(route);
    if (host)
        as_ipv4(entry.rt_genmask).sin_addr.s_addr = 0xFFFFFFFFu;

    const unique_fd fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    if (add)
        ioctl_or_die_named(fd.get(), SIOCADDRT, &entry, "SIOCADDRT");
    else
        ioctl_or_die_named(fd.get(), SIOCDELRT, &entry, "SIOCDELRT");
}

void resolve_ipv6_or_die(const char* text, in6_addr& out) {
    sockaddr_in6 address{};
    if (resolve_ipv6_name(text, address) != 0)
        fatal_error("resolving %s", text);
    out = address.sin6_addr;
}

void set_ipv6_route(bool add, char** argv) {
    if (!*argv)
        show_usage_and_exit();
    in6_rtmsg request{};
    std::string target = *argv++;
    if (target == "default") {
        request.rtmsg_dst_len = 0;
    } else {
        unsigned length = IPV6_PREFIX_MAX;
        if (const std::size_t slash = target.find('/'); slash != std::string::npos) {
            length = text_to_u32_or_die(target.c_str() + slash + 1, 0, IPV6_PREFIX_MAX);
            target.resize(slash);
        }
        resolve_ipv6_or_die(target.c_str(), request.rtmsg_dst);
        request.rtmsg_dst_len = static_cast<unsigned short>(length);
    }
    request.rtmsg_flags = RTF_UP | (request.rtmsg_dst_len == IPV6_PREFIX_MAX ? RTF_HOST : 0);
    request.rtmsg_metric = 1;

    const char* device = nullptr;
    bool gateway_given = false;
    for (; *argv; ++argv) {
        const route_keyword* keyword = find_route_keyword(argv);
        const route_word word = keyword ? keyword->word : route_word::device;
        const char* value = keyword ? (keyword->takes_value ? *++argv : nullptr) : *argv;
        if (!keyword && (argv[1] || device))
            show_usage_and_exit();
        if (word == route_word::metric) {
            request.rtmsg_metric = text_to_u32_or_die(value);
        } else if (word == route_word::gateway && !gateway_given) {
            resolve_ipv6_or_die(value, request.rtmsg_gateway);
            request.rtmsg_flags |= RTF_GATEWAY;
            gateway_given = true;
        } else if (word == route_word::modified || word == route_word::dynamic) {
            request.rtmsg_flags |= word == route_word::modified ? RTF_MODIFIED : RTF_DYNAMIC;
        } else if (word == route_word::device) {
            device = value;
        } else {
            show_usage_and_exit();
        }
    }

    const unique_fd fd = socket_or_die(AF_INET6, SOCK_DGRAM, 0);
    if (device) {
        ifreq interface {};
        copy_string_bounded(interface.ifr_name, device, IFNAMSIZ);
        ioctl_or_die_named(fd.get(), SIOCGIFINDEX, &interface, "SIOCGIFINDEX");
        request.rtmsg_ifindex = interface.ifr_ifindex;
    }
    if (add)
        ioctl_or_die_named(fd.get(), SIOCADDRT, &request, "SIOCADDRT");
    else
        ioctl_or_die_named(fd.get(), SIOCDELRT, &request, "SIOCDELRT");
}

constexpr std::uint32_t IPV6_SHOWN_FLAGS = 0x1250207;
constexpr int IPV6_ROUTE_FIELDS = 9;

// The 32 hexadecimal digits as an address, in the numeric form.
std::string ipv6_text(const char* digits) {
    std::string grouped;
    for (int i = 0; i < 32; i += 4) {
        if (i)
            grouped += ':';
        grouped.append(digits + i, 4);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, grouped.c_str(), &address.sin6_addr) != 1)
        fatal_error_text("read error");
    const auto text =
        ipv6_address_to_name(reinterpret_cast<const sockaddr*>(&address), NAME_IPV6_NUMERIC_MASK);
    return text ? *text : grouped;
}

void show_ipv6_routes() {
    auto lines = line_reader::open_or_warn("/proc/net/ipv6_route");
    if (!lines)
        fatal_exit();
    std::printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n",
                "Destination", "Next Hop");
    while (const auto line = lines->next()) {
        char destination[33], next_hop[33], interface[64];
        unsigned destination_length, source_length, metric, references, use, flags;
        if (std::sscanf(line->data(), "%32s%x%*s%x%32s%x%x%x%x%63s", destination,
                        &destination_length, &source_length, next_hop, &metric, &references, &use,
                        &flags, interface) != IPV6_ROUTE_FIELDS ||
            std::strlen(destination) != 32 || std::strlen(next_hop) != 32)
            fatal_error_text("read error");
        const std::string target =
            ipv6_text(destination) + "/" + std::to_string(destination_length);
        std::printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", target.c_str(),
                    ipv6_text(next_hop).c_str(),
                    route_flag_letters(flags, IPV6_SHOWN_FLAGS).c_str(), static_cast<int>(metric),
                    static_cast<int>(references), static_cast<int>(use), interface);
    }
    if (!lines->finish())
        fatal_error_text("read error");
}

// Renames -net and -host so that they reach the route words.
void rename_route_types(char** argv) {
    for (; *argv; ++argv) {
        if (std::strcmp(*argv, "-net") == 0)
            *argv = const_cast<char*>(NET_WORD);
        else if (std::strcmp(*argv, "-host") == 0)
            *argv = const_cast<char*>(HOST_WORD);
    }
}

} // namespace

int route_entry(int, char** argv) {
    rename_route_types(argv);
    const char* family = "inet";
    const std::uint32_t options = parse_options(argv, ROUTE_OPTIONS, &family);
    argv += optind;
    const bool ipv6 = std::strcmp(family, "inet6") == 0;
    if (!ipv6 && std::strcmp(family, "inet") != 0)
        show_usage_and_exit();
    (void)OPT_FAMILY;

    if (!*argv) {
        if (ipv6)
            show_ipv6_routes();
        else
            show_ipv4_routes(options & OPT_NUMERIC, options & OPT_EXTENDED);
        return EXIT_SUCCESS;
    }
    const bool add = std::strcmp(*argv, "add") == 0;
    if ((!add && std::strcmp(*argv, "del") != 0 && std::strcmp(*argv, "delete") != 0) || !argv[1])
        show_usage_and_exit();
    if (ipv6)
        set_ipv6_route(add, argv + 1);
    else
        set_ipv4_route(add, argv + 1);
    return EXIT_SUCCESS;
}
