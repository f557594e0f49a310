// ip link: create and delete links (VLAN and VRF among them), change an
// interface's state, name, queue length, MTU, hardware address, master and
// flags, and list links.

#include <arpa/inet.h>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/terminal/terminal.h"
#include "lib/text/strings.h"
#include "net/ip/ip_arguments.h"
#include "net/ip/ip_objects.h"
#include "net/ip/link_map.h"
#include "net/ip/route_netlink.h"

namespace {

constexpr std::uint8_t LINK_COMMAND_EXIT_CODE = 2;
constexpr int NETLINK_ADDRESS_MAXIMUM = 32;
constexpr int ETHER_ADDRESS_MAXIMUM = 14;
constexpr int OTHER_ADDRESS_MAXIMUM = 19;
constexpr std::uint16_t VLAN_PROTOCOL_8021Q = 0x8100;
constexpr std::uint16_t VLAN_PROTOCOL_8021AD = 0x88A8;
constexpr std::uint16_t ETHERNET_LOOPBACK_PROTOCOL = 0x0060;
// The bytes of a packet socket's address that say its link's type and
// address length.
constexpr socklen_t PACKET_ADDRESS_SIZE = 20;

constexpr const char LINK_COMMANDS[] = "add\0delete\0set\0show\0lst\0list\0";
enum { CMD_ADD, CMD_DELETE, CMD_SET, CMD_SHOW, CMD_LST, CMD_LIST };

constexpr const char CREATE_WORDS[] = "link\0name\0type\0dev\0address\0";
enum { WORD_LINK, WORD_NAME, WORD_TYPE, WORD_DEV, WORD_ADDRESS };

constexpr const char VLAN_WORDS[] = "id\0protocol\0reorder_hdr\0gvrp\0mvrp\0loose_binding\0";
enum { VLAN_ID, VLAN_PROTOCOL, VLAN_REORDER_HDR, VLAN_GVRP, VLAN_MVRP, VLAN_LOOSE_BINDING };
constexpr std::uint32_t VLAN_FLAG_BITS[] = {0, 0, 0x1, 0x2, 0x8, 0x4};

constexpr const char VLAN_PROTOCOL_WORDS[] = "802.1q\0802.1ad\0";
constexpr std::uint16_t VLAN_PROTOCOL_NUMBERS[] = {VLAN_PROTOCOL_8021Q, VLAN_PROTOCOL_8021AD};

constexpr const char SET_WORDS[] =
    "up\0down\0name\0mtu\0qlen\0multicast\0arp\0promisc\0address\0master\0nomaster\0dev\0";
enum {
    SET_UP,
    SET_DOWN,
    SET_NAME,
    SET_MTU,
    SET_QLEN,
    SET_MULTICAST,
    SET_ARP,
    SET_PROMISC,
    SET_ADDRESS,
    SET_MASTER,
    SET_NOMASTER,
    SET_DEV
};

struct link_creation {
    const char* parent = nullptr;
    const char* name = nullptr;
    const char* kind = nullptr;
    char** kind_words = nullptr;
    const char* device = nullptr;
    const char* address = nullptr;
};

struct vlan_flags {
    std::uint32_t flags;
    std::uint32_t mask;
};
static_assert(sizeof(vlan_flags) == 8);

void parse_creation(link_creation& link, char** argv) {
    for (; *argv; ++argv) {
        switch (packed_list_index_by_prefix(CREATE_WORDS, *argv)) {
        case WORD_LINK:
            argv = next_argument_or_die(argv);
            link.parent = *argv;
            break;
        case WORD_NAME:
            argv = next_argument_or_die(argv);
            link.name = *argv;
            break;
        case WORD_TYPE:
            argv = next_argument_or_die(argv);
            link.kind = *argv;
            link.kind_words = argv + 1;
            return;
        case WORD_ADDRESS:
            argv = next_argument_or_die(argv);
            link.address = *argv;
            break;
        case WORD_DEV: argv = next_argument_or_die(argv); [[fallthrough]];
        default:
            if (link.device)
                duplicate_argument_or_die("dev", *argv);
            link.device = *argv;
        }
    }
}

void append_vlan_protocol(netlink_request& request, const char* text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int protocol = packed_list_index_by_prefix(VLAN_PROTOCOL_WORDS, lower);
    if (protocol < 0)
        fatal_error("unknown VLAN encapsulation protocol '%s'", text);
    request.append_attribute_u16(IFLA_VLAN_PROTOCOL, htons(VLAN_PROTOCOL_NUMBERS[protocol]));
}

void append_vlan_data(netlink_request& request, char** argv) {
    vlan_flags flags{0, 0};
    for (; *argv; ++argv) {
        const int word = packed_list_index_by_prefix(VLAN_WORDS, *argv);
        if (word < 0)
            invalid_argument_or_die(*argv, "type vlan");
        const char* keyword = *argv;
        argv = next_argument_or_die(argv);
        if (word == VLAN_ID) {
            request.append_attribute_u16(IFLA_VLAN_ID, parse_u16_or_die(*argv, "id"));
        } else if (word == VLAN_PROTOCOL) {
            append_vlan_protocol(request, *argv);
        } else {
            const std::uint32_t bit = VLAN_FLAG_BITS[word];
            flags.mask |= bit;
            if (parse_on_off_or_die(*argv, keyword))
                flags.flags |= bit;
        }
    }
    if (flags.mask) {
        std::uint8_t bytes[sizeof flags];
        std::memcpy(bytes, &flags, sizeof flags);
        request.append_attribute(IFLA_VLAN_FLAGS, bytes);
    }
}

void append_vrf_data(netlink_request& request, char** argv) {
    if (std::strcmp(*argv, "table") != 0)
        invalid_argument_or_die(*argv, "type vrf");
    argv = next_argument_or_die(argv);
    request.append_attribute_u32(IFLA_VRF_TABLE, parse_u32_or_die(*argv, "table"));
    if (argv[1])
        invalid_argument_or_die(argv[1], "type vrf");
}

void append_link_info(netlink_request& request, const link_creation& link) {
    const auto info = request.begin_nest(IFLA_LINKINFO);
    request.append_attribute(IFLA_INFO_KIND, std::string_view(link.kind));
    // Other kinds carry their kind's name alone.
    const bool vlan = std::strcmp(link.kind, "vlan") == 0;
    const bool vrf = std::strcmp(link.kind, "vrf") == 0;
    if (*link.kind_words && (vlan || vrf)) {
        const auto data = request.begin_nest(IFLA_INFO_DATA);
        if (vlan)
            append_vlan_data(request, link.kind_words);
        else
            append_vrf_data(request, link.kind_words);
        request.end_nest(data);
    }
    request.end_nest(info);
}

void append_link_name(netlink_request& request, const char* name) {
    request.append_attribute_text(IFLA_IFNAME, interface_name_or_die(name, "name"));
}

int add_or_delete_link(char** argv, bool adding) {
    link_creation link;
    parse_creation(link, argv);
    if (!adding && !link.device && !link.name)
        return EXIT_FAILURE;
    route_netlink_handle handle;
    route_netlink_open(handle);
    load_link_map(handle);
    netlink_request request(adding ? RTM_NEWLINK : RTM_DELLINK,
                            NLM_F_REQUEST | (adding ? NLM_F_CREATE | NLM_F_EXCL : 0),
                            LINK_REQUEST_SPACE);
    ifinfomsg header{};
    header.ifi_family = ip_settings.preferred_family;
    if (link.kind)
        append_link_info(request, link);
    if (adding) {
        if (link.parent)
            request.append_attribute_u32(
                IFLA_LINK, static_cast<std::uint32_t>(link_name_to_index_or_die(link.parent)));
        if (link.address) {
            std::uint8_t address[NETLINK_ADDRESS_MAXIMUM];
            const int length = parse_link_address(address, NETLINK_ADDRESS_MAXIMUM, link.address);
            // A longer address than the request holds is refused aloud, as
            // one that does not parse.
            if (length > NETLINK_ADDRESS_MAXIMUM)
                report_error("\"%s\" is invalid lladdr", link.address);
            if (length < 0 || length > NETLINK_ADDRESS_MAXIMUM)
                return -1;
            request.append_attribute(IFLA_ADDRESS, std::span<const std::uint8_t>(
                                                       address, static_cast<std::size_t>(length)));
        }
    } else {
        header.ifi_index = link_name_to_index_or_die(link.device ? link.device : link.name);
    }
    if (const char* name = link.name ? link.name : link.device)
        append_link_name(request, name);
    request.family_header(header);
    return route_netlink_transact(handle, request, nullptr) < 0 ? 2 : EXIT_SUCCESS;
}

struct link_change {
    const char* device = nullptr;
    const char* new_name = nullptr;
    const char* address = nullptr;
    long mtu = -1;
    long qlen = -1;
    int master = -1;
    std::uint16_t mask = 0;
    std::uint16_t flags = 0;
};

void set_flag(link_change& change, std::uint16_t bit, bool on) {
    change.mask |= bit;
    if (on)
        change.flags |= bit;
    else
        change.flags &= static_cast<std::uint16_t>(~bit);
}

// The words of "set" that take a value.
void take_set_value(link_change& change, int word, const char* value) {
    switch (word) {
    case SET_NAME: change.new_name = value; break;
    case SET_MTU:
        if (change.mtu != -1)
            duplicate_argument_or_die("mtu", value);
        change.mtu = parse_unsigned_or_die(value, "mtu");
        break;
    case SET_QLEN:
        if (change.qlen != -1)
            duplicate_argument_or_die("qlen", value);
        change.qlen = parse_unsigned_or_die(value, "qlen");
        break;
    case SET_MULTICAST:
        set_flag(change, IFF_MULTICAST, parse_on_off_or_die(value, "multicast"));
        break;
    case SET_ARP: set_flag(change, IFF_NOARP, !parse_on_off_or_die(value, "arp")); break;
    case SET_PROMISC: set_flag(change, IFF_PROMISC, parse_on_off_or_die(value, "promisc")); break;
    case SET_ADDRESS: change.address = value; break;
    case SET_MASTER: change.master = link_name_to_index_or_die(value); break;
    }
}

void parse_set(link_change& change, char** argv) {
    for (; *argv; ++argv) {
        const int word = packed_list_index_by_prefix(SET_WORDS, *argv);
        if (word == SET_UP || word == SET_DOWN) {
            set_flag(change, IFF_UP, word == SET_UP);
        } else if (word == SET_NOMASTER) {
            change.master = 0;
        } else if (word >= SET_NAME && word <= SET_MASTER) {
            argv = next_argument_or_die(argv);
            take_set_value(change, word, *argv);
        } else {
            if (word == SET_DEV)
                argv = next_argument_or_die(argv);
            if (change.device)
                duplicate_or_garbage_or_die("dev", *argv);
            change.device = *argv;
        }
    }
}

// A socket for the interface ioctls: IPv4, else packet, else IPv6.
unique_fd ioctl_socket() {
    for (const int family : {AF_INET, AF_PACKET}) {
        unique_fd fd(socket(family, SOCK_DGRAM, 0));
        if (fd)
            return fd;
    }
    return socket_or_die(AF_INET6, SOCK_DGRAM, 0);
}

void interface_ioctl(unsigned long request, ifreq& record, const char* name) {
    const unique_fd fd = ioctl_socket();
    ioctl_or_die_named(fd.get(), request, &record, name);
}

ifreq request_for(const char* device) {
    ifreq record{};
    copy_string_bounded(record.ifr_name, device, IFNAMSIZ);
    return record;
}

struct link_hardware {
    int type = 0;
    int length = 0;
};

// The link's hardware type and address length, from a packet socket
// bound to it.
link_hardware read_link_hardware(const char* device) {
    const unique_fd fd = socket_or_die(AF_PACKET, SOCK_DGRAM, 0);
    ifreq record = request_for(device);
    ioctl_or_die_named(fd.get(), SIOCGIFINDEX, &record, "SIOCGIFINDEX");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETHERNET_LOOPBACK_PROTOCOL);
    address.sll_ifindex = record.ifr_ifindex;
    bind_or_die(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    sockaddr_ll bound{};
    static_assert(sizeof bound >= PACKET_ADDRESS_SIZE);
    get_socket_name(fd.get(), reinterpret_cast<sockaddr*>(&bound), PACKET_ADDRESS_SIZE);
    return {bound.sll_hatype, bound.sll_halen};
}

// False when the text is no hardware address (after the report).
bool set_hardware_address(const char* device, const char* text) {
    const link_hardware hardware = read_link_hardware(device);
    const int maximum =
        hardware.type == ARPHRD_ETHER ? ETHER_ADDRESS_MAXIMUM : OTHER_ADDRESS_MAXIMUM;
    std::uint8_t parsed[OTHER_ADDRESS_MAXIMUM + 1];
    const int length = parse_link_address(parsed, maximum, text);
    if (length < 0)
        return false;
    ifreq record = request_for(device);
    // The address may run past sa_data into the rest of the request's union.
    constexpr std::size_t room = sizeof record.ifr_ifru - offsetof(sockaddr, sa_data);
    if (length != hardware.length || static_cast<std::size_t>(length) > room)
        fatal_error("wrong address (%s) length: expected %d bytes", text, hardware.length);
    record.ifr_hwaddr.sa_family = static_cast<sa_family_t>(hardware.type);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&record.ifr_hwaddr) + offsetof(sockaddr, sa_data),
                parsed, static_cast<std::size_t>(length));
    interface_ioctl(SIOCSIFHWADDR, record, "SIOCSIFHWADDR");
    return true;
}

void set_master(const char* device, int master) {
    route_netlink_handle handle;
    route_netlink_open(handle);
    load_link_map(handle);
    netlink_request request(RTM_NEWLINK, NLM_F_REQUEST, LINK_REQUEST_SPACE);
    ifinfomsg header{};
    header.ifi_family = ip_settings.preferred_family;
    header.ifi_index = link_name_to_index_or_die(device);
    request.family_header(header);
    request.append_attribute_u32(IFLA_MASTER, static_cast<std::uint32_t>(master));
    if (route_netlink_transact(handle, request, nullptr) < 0)
        fatal_exit();
}

void set_flags(const char* device, const link_change& change) {
    ifreq record = request_for(device);
    interface_ioctl(SIOCGIFFLAGS, record, "SIOCGIFFLAGS");
    const auto current = static_cast<std::uint16_t>(record.ifr_flags);
    if (((current ^ change.flags) & change.mask) == 0)
        return;
    record.ifr_flags = static_cast<short>((current & ~change.mask) | (change.flags & change.mask));
    interface_ioctl(SIOCSIFFLAGS, record, "SIOCSIFFLAGS");
}

int set_link(char** argv) {
    link_change change;
    parse_set(change, argv);
    if (!change.device)
        fatal_error("%s requires an argument", "\"dev\"");
    const char* device = interface_name_or_die(change.device, "dev");
    if (change.new_name)
        interface_name_or_die(change.new_name, "name");
    if (change.address && !set_hardware_address(device, change.address))
        return EXIT_FAILURE;
    if (change.new_name && std::strcmp(change.new_name, device) != 0) {
        ifreq record = request_for(device);
        copy_string_bounded(record.ifr_newname, change.new_name, IFNAMSIZ);
        interface_ioctl(SIOCSIFNAME, record, "SIOCSIFNAME");
        device = change.new_name;
    }
    if (change.qlen != -1) {
        ifreq record = request_for(device);
        record.ifr_qlen = static_cast<int>(change.qlen);
        interface_ioctl(SIOCSIFTXQLEN, record, "SIOCSIFTXQLEN");
    }
    if (change.mtu != -1) {
        ifreq record = request_for(device);
        record.ifr_mtu = static_cast<int>(change.mtu);
        interface_ioctl(SIOCSIFMTU, record, "SIOCSIFMTU");
    }
    if (change.master != -1)
        set_master(device, change.master);
    if (change.mask)
        set_flags(device, change);
    return EXIT_SUCCESS;
}

} // namespace

int ip_link_command(char** argv) {
    fatal_exit_code = LINK_COMMAND_EXIT_CODE;
    const int command = *argv ? packed_list_index_by_prefix(LINK_COMMANDS, *argv) : CMD_SHOW;
    if (command < 0)
        invalid_argument_or_die(*argv, current_applet_name);
    char** rest = *argv ? argv + 1 : argv;
    switch (command) {
    case CMD_ADD: return add_or_delete_link(rest, true);
    case CMD_DELETE: return add_or_delete_link(rest, false);
    case CMD_SET: return set_link(rest);
    default: ip_settings.preferred_family = AF_PACKET; return ip_address_list(rest);
    }
}
