// ifconfig: show network interfaces, or configure one through the classic
// interface ioctls.

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/if_slip.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/net/resolver.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "net/interfaces/interface_display.h"

KORVANE_COMMAND("ifconfig", ifconfig_entry, sbin, drop,
                "[-a] [IFACE [ADDRESS[/PREFIX]] [OPTIONS]]\n"
                "\n"
                "Show interfaces that are up, or configure IFACE\n"
                "\n"
                "\t-a\t\t\tShow all interfaces, also those that are down\n"
                "\tADDRESS[/PREFIX]\tSet the address (a prefix for IPv6 only)\n"
                "\t\t\t\tand bring the interface up, unless IFACE is NAME:N-\n"
                "\tadd|del ADDRESS\t\tAdd or delete an address (IPv6 with /PREFIX)\n"
                "\tnetmask MASK\t\tSet the network mask\n"
                "\t[-]broadcast [ADDR]\tSet the broadcast address (+: from address\n"
                "\t\t\t\tand netmask given before), or clear the flag\n"
                "\t[-]pointopoint [ADDR]\tSet the peer address, or clear the flag\n"
                "\tdstaddr ADDR\t\tSet the destination address\n"
                "\thw ether|infiniband ADDR\tSet the hardware address\n"
                "\tmetric N\t\tSet the routing metric\n"
                "\tmtu N\t\t\tSet the largest packet size\n"
                "\ttxqueuelen N\t\tSet the transmit queue length\n"
                "\tkeepalive N, outfill N\tSet the serial line keepalive and outfill\n"
                "\tmem_start N, io_addr N, irq N\tSet the device's memory, port, interrupt\n"
                "\t[-]arp, [-]trailers\tUse ARP, trailers (- for not)\n"
                "\t[-]promisc, [-]allmulti\tReceive all packets, all multicast\n"
                "\t[-]multicast, [-]dynamic\tSet or clear these flags\n"
                "\tup, down\t\tBring the interface up or down\n"
                "\tA value of \"none\" leaves an address unchanged");

namespace {

// What a keyword does with its value.
enum class word_kind : std::uint8_t {
    number,      // an ifreq number field
    data_number, // a number passed in ifr_data
    address,     // a protocol address
    hardware,    // a hardware class and address
    map_memory,  // the device map's memory start
    map_io,      // the device map's base address
    map_irq,     // the device map's interrupt
    flags,       // flag bits only
};

enum class number_field : std::uint8_t { none, metric, mtu, queue_length };

constexpr short FLAG_DYNAMIC = static_cast<short>(0x8000);

struct keyword {
    const char* word;
    word_kind kind;
    bool negatable;
    unsigned long request;
    const char* request_name; // the request's name after "SIOC"
    number_field field;
    short set_flags;   // set after the request (or alone); cleared by the '-' form
    short clear_flags; // cleared by the positive form; set by the '-' form
};

constexpr keyword KEYWORDS[] = {
    {"metric", word_kind::number, false, SIOCSIFMETRIC, "SIFMETRIC", number_field::metric, 0, 0},
    {"mtu", word_kind::number, false, SIOCSIFMTU, "SIFMTU", number_field::mtu, 0, 0},
    {"txqueuelen", word_kind::number, false, SIOCSIFTXQLEN, "SIFTXQLEN", number_field::queue_length,
     0, 0},
    {"dstaddr", word_kind::address, false, SIOCSIFDSTADDR, "SIFDSTADDR", number_field::none, 0, 0},
    {"netmask", word_kind::address, false, SIOCSIFNETMASK, "SIFNETMASK", number_field::none, 0, 0},
    {"broadcast", word_kind::address, true, SIOCSIFBRDADDR, "SIFBRDADDR", number_field::none,
     IFF_BROADCAST, 0},
    {"hw", word_kind::hardware, false, SIOCSIFHWADDR, "SIFHWADDR", number_field::none, 0, 0},
    {"pointopoint", word_kind::address, true, SIOCSIFDSTADDR, "SIFDSTADDR", number_field::none,
     IFF_POINTOPOINT, 0},
    {"keepalive", word_kind::data_number, false, SIOCSKEEPALIVE, "SKEEPALIVE", number_field::none,
     0, 0},
    {"outfill", word_kind::data_number, false, SIOCSOUTFILL, "SOUTFILL", number_field::none, 0, 0},
    {"mem_start", word_kind::map_memory, false, SIOCSIFMAP, "SIFMAP", number_field::none, 0, 0},
    {"io_addr", word_kind::map_io, false, SIOCSIFMAP, "SIFMAP", number_field::none, 0, 0},
    {"irq", word_kind::map_irq, false, SIOCSIFMAP, "SIFMAP", number_field::none, 0, 0},
    {"add", word_kind::address, false, SIOCSIFADDR, "SIFADDR", number_field::none, 0, 0},
    {"del", word_kind::address, false, SIOCDIFADDR, "DIFADDR", number_field::none, 0, 0},
    {"arp", word_kind::flags, true, 0, nullptr, number_field::none, 0, IFF_NOARP},
    {"trailers", word_kind::flags, true, 0, nullptr, number_field::none, 0, IFF_NOTRAILERS},
    {"promisc", word_kind::flags, true, 0, nullptr, number_field::none, IFF_PROMISC, 0},
    {"multicast", word_kind::flags, true, 0, nullptr, number_field::none, IFF_MULTICAST, 0},
    {"allmulti", word_kind::flags, true, 0, nullptr, number_field::none, IFF_ALLMULTI, 0},
    {"dynamic", word_kind::flags, true, 0, nullptr, number_field::none, FLAG_DYNAMIC, 0},
    {"up", word_kind::flags, false, 0, nullptr, number_field::none, IFF_UP | IFF_RUNNING, 0},
    {"down", word_kind::flags, false, 0, nullptr, number_field::none, 0, IFF_UP},
};
static_assert(std::size(KEYWORDS) == 23);

// The word for a plain address.
constexpr keyword ADDRESS_WORD = {"",        word_kind::address, false, SIOCSIFADDR,
                                  "SIFADDR", number_field::none, 0,     0};

// A value that leaves an address as it is.
constexpr const char* UNCHANGED_ADDRESS = "none";
constexpr std::uint32_t MAX_PREFIX_LENGTH = 128;
constexpr std::uint32_t IO_ADDRESS_MAX = 0xFFFF;
constexpr std::uint32_t INTERRUPT_MAX = 0xFF;

// The kernel's request for an IPv6 interface address.
struct ipv6_interface_request {
    in6_addr address;
    std::uint32_t prefix_length;
    std::int32_t interface_index;
};
static_assert(sizeof(ipv6_interface_request) == 24);

struct ifconfig_state {
    const char* interface_name;
    unique_fd fd;
    bool address_given = false;
    bool netmask_given = false;
    in_addr address{};
    in_addr netmask{};
};

ifreq request_for(const ifconfig_state& state) {
    ifreq request{};
    copy_string_bounded(request.ifr_name, state.interface_name, IFNAMSIZ);
    return request;
}

void change_flags(const ifconfig_state& state, short set, short clear) {
    ifreq request = request_for(state);
    ioctl_or_die_named(state.fd.get(), SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
    request.ifr_flags = static_cast<short>((request.ifr_flags & ~clear) | set);
    ioctl_or_die_named(state.fd.get(), SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
}

void set_request(const ifconfig_state& state, const keyword& word, ifreq& request) {
    ioctl_or_die_fmt(state.fd.get(), word.request, &request, "SIOC%s", word.request_name);
}

void set_number(const ifconfig_state& state, const keyword& word, const char* value) {
    ifreq request = request_for(state);
    if (word.kind == word_kind::data_number) {
        const std::uint32_t number = text_to_u32_or_die(value, 0, UINT32_MAX, nullptr, 0);
        request.ifr_data = reinterpret_cast<char*>(static_cast<std::uintptr_t>(number));
    } else {
        const int number = static_cast<int>(text_to_u32_or_die(value, 0, INT32_MAX, nullptr, 0));
        switch (word.field) {
        case number_field::metric: request.ifr_metric = number; break;
        case number_field::mtu: request.ifr_mtu = number; break;
        case number_field::queue_length:
        case number_field::none: request.ifr_qlen = number; break;
        }
    }
    set_request(state, word, request);
}

void set_map_field(const ifconfig_state& state, const keyword& word, const char* value) {
    ifreq request = request_for(state);
    ioctl_or_die_named(state.fd.get(), SIOCGIFMAP, &request, "SIOCGIFMAP");
    if (word.kind == word_kind::map_memory)
        request.ifr_map.mem_start = text_to_u64_or_die(value, 0, ULONG_MAX, nullptr, 0);
    else if (word.kind == word_kind::map_io)
        request.ifr_map.base_addr =
            static_cast<unsigned short>(text_to_u32_or_die(value, 0, IO_ADDRESS_MAX, nullptr, 0));
    else
        request.ifr_map.irq =
            static_cast<unsigned char>(text_to_u32_or_die(value, 0, INTERRUPT_MAX, nullptr, 0));
    set_request(state, word, request);
}

// The bytes of an ifreq from the hardware address's data to the end of the
// request: a hardware address longer than a sockaddr still fits there.
constexpr std::size_t HARDWARE_DATA_ROOM = sizeof(ifreq) - offsetof(ifreq, ifr_hwaddr.sa_data);
static_assert(HARDWARE_DATA_ROOM >= sizeof(hardware_address::bytes));

void set_hardware_address(const ifconfig_state& state, const keyword& word, const char* kind,
                          const char* text) {
    const int which = packed_list_index_by_prefix("ether\0infiniband\0", kind ? kind : "");
    if (which < 0 || !text)
        show_usage_and_exit();
    const link_hardware_kind* hardware =
        find_hardware_type_by_name(which == 0 ? "ether" : "infiniband");
    hardware_address parsed;
    if (!hardware->parse(text, parsed))
        fatal_error("invalid hw-addr %s", text);
    ifreq request = request_for(state);
    request.ifr_hwaddr.sa_family = parsed.family;
    std::memcpy(request.ifr_hwaddr.sa_data, parsed.bytes, parsed.length);
    set_request(state, word, request);
}

void set_ipv6_address(const ifconfig_state& state, const keyword& word, const sockaddr_in6& ipv6,
                      std::uint32_t prefix_length) {
    const unique_fd fd6 = socket_or_die(AF_INET6, SOCK_DGRAM, 0);
    ifreq index_request = request_for(state);
    ioctl_or_die_named(fd6.get(), SIOCGIFINDEX, &index_request, "SIOCGIFINDEX");
    ipv6_interface_request request{};
    request.address = ipv6.sin6_addr;
    request.prefix_length = prefix_length;
    request.interface_index = index_request.ifr_ifindex;
    ioctl_or_die_fmt(fd6.get(), word.request, &request, "SIOC%s", word.request_name);
}

// The address "+" stands for after broadcast: the address given before
// with every host bit of the netmask given before set.
bool broadcast_from_earlier(const ifconfig_state& state, const keyword& word, const char* value,
                            sockaddr_in& out) {
    if (word.request != SIOCSIFBRDADDR || std::strcmp(value, "+") != 0 || !state.address_given ||
        !state.netmask_given)
        return false;
    out.sin_addr.s_addr = state.address.s_addr | ~state.netmask.s_addr;
    return true;
}

void remember_address(ifconfig_state& state, const keyword& word, const sockaddr_in& ipv4) {
    if (word.request == SIOCSIFADDR) {
        state.address = ipv4.sin_addr;
        state.address_given = true;
    } else if (word.request == SIOCSIFNETMASK) {
        state.netmask = ipv4.sin_addr;
        state.netmask_given = true;
    }
}

// Resolves the value, sets it with the word's request and returns whether
// it was an IPv4 address (after which the word's flags follow).
bool set_address(ifconfig_state& state, const keyword& word, const char* value) {
    if (std::strcmp(value, UNCHANGED_ADDRESS) == 0)
        return false;
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    if (std::strcmp(value, "default") != 0 && !broadcast_from_earlier(state, word, value, ipv4)) {
        std::string host = value;
        const std::size_t slash = host.find('/');
        std::uint32_t prefix_length = MAX_PREFIX_LENGTH;
        if (slash != std::string::npos) {
            prefix_length = text_to_u32_or_die(host.c_str() + slash + 1, 0, MAX_PREFIX_LENGTH);
            host.resize(slash);
        }
        const address_record resolved = resolve_address(host.c_str(), 0, RESOLVE_DIE_ON_ERROR);
        if (resolved->family() == AF_INET6) {
            set_ipv6_address(state, word, resolved->address.ipv6, prefix_length);
            return false;
        }
        if (slash != std::string::npos)
            resolve_address(value, 0, RESOLVE_DIE_ON_ERROR);
        ipv4.sin_addr = resolved->address.ipv4.sin_addr;
    }
    remember_address(state, word, ipv4);
    ifreq request = request_for(state);
    std::memcpy(&request.ifr_addr, &ipv4, sizeof(ipv4));
    set_request(state, word, request);
    return true;
}

bool is_alias_without_flags(const char* name) {
    return std::strchr(name, ':') && ends_with_char(name, '-');
}

const keyword* find_keyword(const char* word) {
    for (const keyword& candidate : KEYWORDS) {
        if (std::strcmp(candidate.word, word) == 0)
            return &candidate;
    }
    return nullptr;
}

// Handles the word at argv (and its values); returns the next word.
char** configure_word(ifconfig_state& state, char** argv) {
    const char* written = *argv;
    const bool negative = *written == '-';
    const keyword* word = find_keyword(written + negative);
    if (!word)
        word = &ADDRESS_WORD;
    else if (negative && !word->negatable)
        fatal_error("bad: '%s'", written);
    if (word == &ADDRESS_WORD && negative)
        fatal_error("bad: '%s'", written);

    if (word->kind == word_kind::flags || negative) {
        if (negative)
            change_flags(state, word->clear_flags, word->set_flags);
        else
            change_flags(state, word->set_flags, word->clear_flags);
        return argv + 1;
    }
    if (word == &ADDRESS_WORD) {
        if (set_address(state, *word, written) && !is_alias_without_flags(state.interface_name))
            change_flags(state, IFF_UP | IFF_RUNNING, 0);
        return argv + 1;
    }
    const char* value = argv[1];
    if (!value) {
        if (word->request == SIOCSIFADDR || word->request == SIOCDIFADDR)
            return argv + 1;
        show_usage_and_exit();
    }
    switch (word->kind) {
    case word_kind::number:
    case word_kind::data_number: set_number(state, *word, value); break;
    case word_kind::map_memory:
    case word_kind::map_io:
    case word_kind::map_irq: set_map_field(state, *word, value); break;
    case word_kind::hardware:
        set_hardware_address(state, *word, value, argv[2]);
        return argv + 2 + (argv[2] != nullptr);
    case word_kind::address:
        if (set_address(state, *word, value) && word->set_flags)
            change_flags(state, word->set_flags, 0);
        break;
    case word_kind::flags: break;
    }
    return argv + 2;
}

} // namespace

int ifconfig_entry(int, char** argv) {
    ++argv;
    bool all = false;
    if (*argv && std::strcmp(*argv, "-a") == 0) {
        all = true;
        ++argv;
    }
    if (!*argv)
        return display_interfaces(all ? interface_selection::all : interface_selection::up);
    if (!argv[1])
        return display_interfaces(interface_selection::named, *argv);

    ifconfig_state state{*argv, socket_or_die(AF_INET, SOCK_DGRAM, 0)};
    for (char** word = argv + 1; *word;)
        word = configure_word(state, word);
    return EXIT_SUCCESS;
}
