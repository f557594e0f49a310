// The interface display: hardware-type and address-family tables, the
// interface list and the per-interface report.

#include "net/interfaces/interface_display.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/line_reader.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

namespace {

constexpr int LINK_TYPE_UNSPEC = -1;
constexpr int INFINIBAND_ADDRESS_LENGTH = 20;
constexpr int ETHERNET_ADDRESS_LENGTH = 6;
constexpr std::size_t HEX_DUMP_BYTES = 16;

// ---- Hardware types. ------------------------------------------------------

// "%02X-" for each of the first 16 bytes, without the last '-'.
const char* print_hex_dump(const std::uint8_t* address) {
    char text[HEX_DUMP_BYTES * 3];
    char* at = text;
    for (std::size_t i = 0; i < HEX_DUMP_BYTES; ++i)
        at += std::snprintf(at, text + sizeof(text) - at, "%02X-", address[i]);
    at[-1] = '\0';
    return keep_in_string_ring(text);
}

const char* print_ethernet_address(const std::uint8_t* a) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    return keep_in_string_ring(text);
}

bool parse_ethernet_address(const char* text, hardware_address& out) {
    sockaddr parsed{};
    if (parse_hardware_address(text, parsed) != 0)
        return false;
    out.family = ARPHRD_ETHER;
    out.length = ETHERNET_ADDRESS_LENGTH;
    std::memcpy(out.bytes, parsed.sa_data, ETHERNET_ADDRESS_LENGTH);
    return true;
}

bool parse_infiniband_address(const char* text, hardware_address& out) {
    char bytes[INFINIBAND_ADDRESS_LENGTH];
    const char* end = hex_to_bytes(bytes, text, sizeof(bytes));
    if (!end || errno != 0 || end != bytes + sizeof(bytes))
        return false;
    out.family = ARPHRD_INFINIBAND;
    out.length = INFINIBAND_ADDRESS_LENGTH;
    std::memcpy(out.bytes, bytes, sizeof(bytes));
    return true;
}

constexpr link_hardware_kind HARDWARE_KINDS[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", ARPHRD_ETHER, ETHERNET_ADDRESS_LENGTH, print_ethernet_address,
     parse_ethernet_address, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", LINK_TYPE_UNSPEC, 0, print_hex_dump, nullptr, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, nullptr, nullptr, true},
    {"infiniband", "InfiniBand", ARPHRD_INFINIBAND, INFINIBAND_ADDRESS_LENGTH, print_hex_dump,
     parse_infiniband_address, false},
};
constexpr const link_hardware_kind& UNSPEC_HARDWARE = HARDWARE_KINDS[3];

// ---- Address families. ----------------------------------------------------

bool family_is_unset(const sockaddr* address) {
    return address->sa_family == AF_UNSPEC || address->sa_family == 0xFFFF;
}

const char* print_ipv4(const sockaddr* address, bool numeric) {
    if (family_is_unset(address))
        return "[NONE SET]";
    const auto text =
        ipv4_address_to_name(address, numeric ? NAME_NUMERIC_MASK : NAME_AS_HOST, 0xFFFFFFFFu);
    return text ? keep_in_string_ring(*text) : "[UNKNOWN]";
}

int parse_ipv4(const char* text, sockaddr_storage& out) {
    auto& address = reinterpret_cast<sockaddr_in&>(out);
    address = {};
    address.sin_family = AF_INET;
    if (std::strcmp(text, "default") == 0)
        return 1;
    if (inet_aton(text, &address.sin_addr))
        return 0;
    const auto found = lookup_host_addresses(text, AF_INET);
    if (!found || found->addresses.empty())
        return -1;
    std::memcpy(&address.sin_addr, found->addresses.front().bytes, sizeof(address.sin_addr));
    return 0;
}

const char* print_ipv6(const sockaddr* address, bool numeric) {
    if (family_is_unset(address))
        return "[NONE SET]";
    const auto text = ipv6_address_to_name(address, numeric ? NAME_IPV6_NUMERIC_MASK : 0u);
    return text ? keep_in_string_ring(*text) : "[UNKNOWN]";
}

int parse_ipv6(const char* text, sockaddr_storage& out) {
    auto& address = reinterpret_cast<sockaddr_in6&>(out);
    address = {};
    return resolve_ipv6_name(text, address) == 0 ? 0 : -1;
}

const char* print_unspec_address(const sockaddr* address, bool) {
    if (family_is_unset(address))
        return "[NONE SET]";
    std::uint8_t bytes[HEX_DUMP_BYTES] = {};
    std::memcpy(bytes, address->sa_data, sizeof(address->sa_data));
    return print_hex_dump(bytes);
}

constexpr address_family_kind ADDRESS_FAMILIES[] = {
    {"inet", "DARPA Internet", AF_INET, 4, print_ipv4, parse_ipv4},
    {"inet6", "IPv6", AF_INET6, 16, print_ipv6, parse_ipv6},
    {"unspec", "UNSPEC", AF_UNSPEC, 0, print_unspec_address, nullptr},
};

const address_family_kind& address_family_of(int family) {
    for (const auto& kind : ADDRESS_FAMILIES) {
        if (kind.family == family)
            return kind;
    }
    for (const auto& kind : ADDRESS_FAMILIES) {
        if (kind.family == AF_UNSPEC)
            return kind;
    }
    return ADDRESS_FAMILIES[0];
}

// ---- The interface list. --------------------------------------------------

constexpr std::size_t PROC_NET_DEV_LINE_MAX = 512;
constexpr int IFCONF_FIRST_SIZE = 1200;
constexpr int IFCONF_GROWTH = 400;
constexpr int LINK_TYPE_SLIP_COMPRESSED = 257;
constexpr int LINK_TYPE_SLIP6_COMPRESSED = 259;
constexpr short FLAG_PORT_SELECT = 0x2000;
constexpr short FLAG_AUTOMATIC_MEDIA = 0x4000;

struct interface_statistics {
    unsigned long long rx_bytes, rx_packets;
    unsigned long rx_errors, rx_dropped, rx_fifo, rx_frame, rx_compressed, rx_multicast;
    unsigned long long tx_bytes, tx_packets;
    unsigned long tx_errors, tx_dropped, tx_fifo, collisions, tx_carrier, tx_compressed;
};

struct interface_record {
    char name[IFNAMSIZ] = {};
    int link_type = 0;
    short flags = 0;
    int queue_length = -1;
    int metric = 0;
    int mtu = 0;
    ifmap map{};
    sockaddr hardware{};
    sockaddr address{};
    sockaddr destination{};
    sockaddr broadcast{};
    sockaddr netmask{};
    bool has_ipv4 = false;
    bool statistics_valid = false;
    interface_statistics stats{};
};

// Interfaces by name; the list is put in name order before it is shown.
struct interface_list {
    std::vector<interface_record> records;
    std::unordered_map<std::string, std::size_t> index;

    interface_record& find_or_add(std::string_view name) {
        const auto [at, added] = index.try_emplace(std::string(name), records.size());
        if (added) {
            records.emplace_back();
            copy_string_bounded(records.back().name, at->first.c_str(), IFNAMSIZ);
        }
        return records[at->second];
    }
    void sort_by_name() {
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return std::strcmp(a.name, b.name) < 0; });
    }
};

enum class dev_format { full, without_compressed, without_bytes };

void read_statistics(const char* numbers, dev_format format, interface_statistics& s) {
    s = {};
    int unused;
    switch (format) {
    case dev_format::full:
        std::sscanf(numbers, "%llu%llu%lu%lu%lu%lu%lu%lu%llu%llu%lu%lu%lu%lu%lu%lu", &s.rx_bytes,
                    &s.rx_packets, &s.rx_errors, &s.rx_dropped, &s.rx_fifo, &s.rx_frame,
                    &s.rx_compressed, &s.rx_multicast, &s.tx_bytes, &s.tx_packets, &s.tx_errors,
                    &s.tx_dropped, &s.tx_fifo, &s.collisions, &s.tx_carrier, &s.tx_compressed);
        break;
    case dev_format::without_compressed:
        std::sscanf(numbers, "%llu%llu%lu%lu%lu%lu%n%n%llu%llu%lu%lu%lu%lu%lu", &s.rx_bytes,
                    &s.rx_packets, &s.rx_errors, &s.rx_dropped, &s.rx_fifo, &s.rx_frame, &unused,
                    &unused, &s.tx_bytes, &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo,
                    &s.collisions, &s.tx_carrier);
        break;
    case dev_format::without_bytes:
        std::sscanf(numbers, "%n%llu%lu%lu%lu%lu%n%n%n%llu%lu%lu%lu%lu%lu", &unused, &s.rx_packets,
                    &s.rx_errors, &s.rx_dropped, &s.rx_fifo, &s.rx_frame, &unused, &unused, &unused,
                    &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo, &s.collisions,
                    &s.tx_carrier);
        break;
    }
}

// The interface name of a /proc/net/dev line and where its numbers start: an
// empty name, and the numbers from the start, for a name that is too long
// or holds a blank or control character.
std::string_view split_dev_line(std::string_view line, const char*& numbers) {
    std::size_t start = 0;
    while (start < line.size() && is_blank_char(line[start]))
        ++start;
    const std::size_t colon = line.find(':', start);
    numbers = line.data();
    if (colon == std::string_view::npos || colon - start >= IFNAMSIZ)
        return {};
    for (std::size_t i = start; i < colon; ++i) {
        if (static_cast<unsigned char>(line[i]) <= ' ')
            return {};
    }
    numbers = line.data() + colon + 1;
    return line.substr(start, colon - start);
}

// Fills the list and the statistics from /proc/net/dev; true when the line
// of stop_name was reached, which ends the reading.
bool read_proc_net_dev(interface_list& list, const char* stop_name) {
    auto lines = line_reader::open_or_warn("/proc/net/dev");
    if (!lines)
        return false;
    lines->next();
    const auto header = lines->next();
    if (!header)
        return false;
    const dev_format format =
        header->find("compressed") != std::string_view::npos ? dev_format::full
        : header->find("bytes") != std::string_view::npos    ? dev_format::without_compressed
                                                             : dev_format::without_bytes;
    while (auto line = lines->next()) {
        if (line->size() > PROC_NET_DEV_LINE_MAX)
            line = line->substr(0, PROC_NET_DEV_LINE_MAX);
        const std::string text(*line);
        const char* numbers;
        const std::string_view name = split_dev_line(text, numbers);
        interface_record& record = list.find_or_add(name);
        read_statistics(numbers, format, record.stats);
        record.statistics_valid = true;
        if (stop_name && name == stop_name)
            return true;
    }
    return false;
}

// Adds the names that SIOCGIFCONF reports, asking with a larger buffer as
// long as the kernel fills the one offered.
void read_interface_configuration(int socket_fd, interface_list& list) {
    std::vector<ifreq> requests;
    ifconf configuration{};
    for (int size = IFCONF_FIRST_SIZE;; size += IFCONF_GROWTH) {
        requests.assign(size / sizeof(ifreq) + 1, ifreq{});
        configuration.ifc_len = size;
        configuration.ifc_req = requests.data();
        ioctl_or_die_named(socket_fd, SIOCGIFCONF, &configuration, "SIOCGIFCONF");
        if (configuration.ifc_len != size)
            break;
    }
    const std::size_t count = configuration.ifc_len / sizeof(ifreq);
    for (std::size_t i = 0; i < count; ++i)
        list.find_or_add(
            std::string_view(requests[i].ifr_name, strnlen(requests[i].ifr_name, IFNAMSIZ)));
}

// ---- Fetching. ------------------------------------------------------------

bool interface_ioctl(int fd, unsigned long request, const char* name, ifreq& out) {
    out = {};
    copy_string_bounded(out.ifr_name, name, IFNAMSIZ);
    return ioctl(fd, request, &out) >= 0;
}

void fetch_addresses(int fd, interface_record& record) {
    ifreq request;
    if (!interface_ioctl(fd, SIOCGIFADDR, record.name, request))
        return;
    record.has_ipv4 = true;
    record.address = request.ifr_addr;
    if (interface_ioctl(fd, SIOCGIFDSTADDR, record.name, request))
        record.destination = request.ifr_dstaddr;
    if (interface_ioctl(fd, SIOCGIFBRDADDR, record.name, request))
        record.broadcast = request.ifr_broadaddr;
    if (interface_ioctl(fd, SIOCGIFNETMASK, record.name, request))
        record.netmask = request.ifr_netmask;
}

// Fills the record by ioctls; false after reporting that the interface
// could not be asked.
bool fetch_interface(int fd, interface_record& record) {
    ifreq request;
    if (!interface_ioctl(fd, SIOCGIFFLAGS, record.name, request)) {
        report_error("%s: error fetching interface information: %s", record.name,
                     errno == ENODEV ? "Device not found" : std::strerror(errno));
        return false;
    }
    record.flags = request.ifr_flags;
    if (interface_ioctl(fd, SIOCGIFHWADDR, record.name, request)) {
        record.hardware = request.ifr_hwaddr;
        record.link_type = request.ifr_hwaddr.sa_family;
    }
    if (interface_ioctl(fd, SIOCGIFMETRIC, record.name, request))
        record.metric = request.ifr_metric;
    if (interface_ioctl(fd, SIOCGIFMTU, record.name, request))
        record.mtu = request.ifr_mtu;
    if (interface_ioctl(fd, SIOCGIFMAP, record.name, request))
        record.map = request.ifr_map;
    record.queue_length =
        interface_ioctl(fd, SIOCGIFTXQLEN, record.name, request) ? request.ifr_qlen : -1;
    fetch_addresses(fd, record);
    return true;
}

// ---- Printing. ------------------------------------------------------------

constexpr const char* INDENT = "          ";

struct flag_name {
    short bit;
    const char* name;
};
constexpr flag_name FLAG_NAMES[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_DEBUG, "DEBUG"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_NOTRAILERS, "NOTRAILERS"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_SLAVE, "SLAVE"},
    {IFF_MASTER, "MASTER"},
    {IFF_MULTICAST, "MULTICAST"},
};

constexpr const char* MEDIA_NAMES[] = {"unknown",  "10base2",   "10baseT",  "AUI",
                                       "100baseT", "100baseTX", "100baseFX"};

const char* numeric_ipv4(const sockaddr& address) {
    return address_family_of(AF_INET).print(&address, true);
}

bool all_zero(const std::uint8_t* bytes, int length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

void print_link_line(const interface_record& record) {
    const link_hardware_kind* hardware = find_hardware_type_by_number(record.link_type);
    if (!hardware)
        hardware = &UNSPEC_HARDWARE;
    std::printf("%-9s Link encap:%s  ", record.name, hardware->title);
    std::uint8_t bytes[HEX_DUMP_BYTES] = {};
    std::memcpy(bytes, record.hardware.sa_data, sizeof(record.hardware.sa_data));
    if (hardware->print &&
        !(hardware->hide_zero_address && all_zero(bytes, hardware->address_length)))
        std::printf("HWaddr %s  ", hardware->print(bytes));
    if (record.flags & FLAG_PORT_SELECT) {
        const unsigned port = record.map.port;
        std::printf("Media:%s", port < std::size(MEDIA_NAMES) ? MEDIA_NAMES[port] : "unknown");
        if (record.flags & FLAG_AUTOMATIC_MEDIA)
            std::printf("(auto)");
    }
    std::putchar('\n');
}

void print_ipv4_line(const interface_record& record) {
    std::printf("%s%s addr:%s ", INDENT, address_family_of(record.address.sa_family).name,
                numeric_ipv4(record.address));
    if (record.flags & IFF_POINTOPOINT)
        std::printf(" P-t-P:%s ", numeric_ipv4(record.destination));
    if (record.flags & IFF_BROADCAST)
        std::printf(" Bcast:%s ", numeric_ipv4(record.broadcast));
    std::printf(" Mask:%s\n", numeric_ipv4(record.netmask));
}

const char* ipv6_scope_name(unsigned scope) {
    switch (scope & 0xF0) {
    case 0x00: return "Global";
    case 0x10: return "Host";
    case 0x20: return "Link";
    case 0x40: return "Site";
    case 0x80: return "Compat";
    default: return "Unknown";
    }
}

// One address of /proc/net/if_inet6, kept for the interface it belongs to.
struct ipv6_entry {
    in6_addr address;
    unsigned prefix_length;
    unsigned scope;
};
using ipv6_table = std::unordered_map<std::string, std::vector<ipv6_entry>>;

// Reads /proc/net/if_inet6 once for the whole display.
ipv6_table read_ipv6_addresses() {
    ipv6_table table;
    const auto stream = open_stream_read("/proc/net/if_inet6");
    if (!stream)
        return table;
    char groups[8][5], device[21];
    unsigned index, prefix, scope, flags;
    while (std::fscanf(stream.get(), "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s\n",
                       groups[0], groups[1], groups[2], groups[3], groups[4], groups[5], groups[6],
                       groups[7], &index, &prefix, &scope, &flags, device) == 13) {
        char text[40];
        std::snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", groups[0], groups[1],
                      groups[2], groups[3], groups[4], groups[5], groups[6], groups[7]);
        ipv6_entry entry{};
        if (inet_pton(AF_INET6, text, &entry.address) != 1)
            continue;
        entry.prefix_length = prefix;
        entry.scope = scope;
        table[device].push_back(entry);
    }
    return table;
}

void print_ipv6_lines(const interface_record& record, const ipv6_table& addresses) {
    const auto found = addresses.find(record.name);
    if (found == addresses.end())
        return;
    for (const ipv6_entry& entry : found->second) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &entry.address, text, sizeof(text));
        std::printf("%sinet6 addr: %s/%u Scope:%s\n", INDENT, text, entry.prefix_length,
                    ipv6_scope_name(entry.scope));
    }
}

void print_flags_line(const interface_record& record) {
    std::printf("%s", INDENT);
    if (record.flags == 0)
        std::printf("[NO FLAGS] ");
    for (const flag_name& flag : FLAG_NAMES) {
        if (record.flags & flag.bit)
            std::printf("%s ", flag.name);
    }
    std::printf(" MTU:%d  Metric:%d\n", record.mtu, record.metric ? record.metric : 1);
}

// "X bytes:COUNT (SCALED.TENTH UNITB)" and the suffix, X being R or T.
void print_byte_count(unsigned long long count, const char* suffix) {
    static constexpr const char* UNITS[] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long value = count;
    unsigned tenth = 0;
    std::size_t unit = 0;
    while (unit + 1 < std::size(UNITS) && value >= 1024) {
        tenth = static_cast<unsigned>(((value & 1023) * 5) >> 9);
        value >>= 10;
        ++unit;
    }
    std::printf("X bytes:%llu (%llu.%u %sB)%s", count, value, tenth, UNITS[unit], suffix);
}

void print_statistics(const interface_record& record) {
    const interface_statistics& s = record.stats;
    const bool compressed = record.link_type == LINK_TYPE_SLIP_COMPRESSED ||
                            record.link_type == LINK_TYPE_SLIP6_COMPRESSED;
    std::printf("%sRX packets:%llu errors:%lu dropped:%lu overruns:%lu frame:%lu\n", INDENT,
                s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo, s.rx_frame);
    if (compressed)
        std::printf("             compressed:%lu\n", s.rx_compressed);
    std::printf("%sTX packets:%llu errors:%lu dropped:%lu overruns:%lu carrier:%lu\n", INDENT,
                s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo, s.tx_carrier);
    std::printf("%scollisions:%lu ", INDENT, s.collisions);
    if (compressed)
        std::printf("compressed:%lu ", s.tx_compressed);
    if (record.queue_length != -1)
        std::printf("txqueuelen:%d ", record.queue_length);
    std::printf("\n%sR", INDENT);
    print_byte_count(s.rx_bytes, "  T");
    print_byte_count(s.tx_bytes, "\n");
}

constexpr unsigned long LOWEST_BASE_ADDRESS = 0x100;

void print_device_map(const ifmap& map) {
    if (!map.irq && !map.mem_start && !map.base_addr && !map.dma)
        return;
    std::printf("%s", INDENT);
    if (map.irq)
        std::printf("Interrupt:%d ", map.irq);
    if (map.base_addr >= LOWEST_BASE_ADDRESS)
        std::printf("Base address:0x%lx ", static_cast<unsigned long>(map.base_addr));
    if (map.mem_start)
        std::printf("Memory:%lx-%lx ", map.mem_start, map.mem_end);
    if (map.dma)
        std::printf("DMA chan:%x ", map.dma);
    std::putchar('\n');
}

void print_interface(const interface_record& record, const ipv6_table& ipv6) {
    print_link_line(record);
    if (record.has_ipv4)
        print_ipv4_line(record);
    print_ipv6_lines(record, ipv6);
    print_flags_line(record);
    if (record.statistics_valid)
        print_statistics(record);
    print_device_map(record.map);
    std::putchar('\n');
}

// Fetches and prints the record (an interface that is down only with
// show_all); false after an error message.
bool fetch_and_print_interface(int fd, interface_record& record, bool show_all,
                               const ipv6_table& ipv6) {
    if (!fetch_interface(fd, record))
        return false;
    if (show_all || (record.flags & IFF_UP))
        print_interface(record, ipv6);
    return true;
}

} // namespace

const address_family_kind* find_address_family_by_name(const char* name) {
    for (const auto& kind : ADDRESS_FAMILIES) {
        if (std::strcmp(kind.name, name) == 0)
            return &kind;
    }
    return nullptr;
}

const link_hardware_kind* find_hardware_type_by_name(const char* name) {
    for (const auto& kind : HARDWARE_KINDS) {
        if (std::strcmp(kind.name, name) == 0)
            return &kind;
    }
    return nullptr;
}

const link_hardware_kind* find_hardware_type_by_number(int link_type) {
    for (const auto& kind : HARDWARE_KINDS) {
        if (kind.link_type == link_type)
            return &kind;
    }
    return nullptr;
}

int display_interfaces(interface_selection which, const char* name) {
    const unique_fd fd = socket_or_die(AF_INET, SOCK_DGRAM, 0);
    interface_list list;
    const bool named = which == interface_selection::named;
    if (!read_proc_net_dev(list, named ? name : nullptr))
        read_interface_configuration(fd.get(), list);
    const ipv6_table ipv6 = read_ipv6_addresses();
    if (named) {
        interface_record record;
        copy_string_bounded(record.name, name, IFNAMSIZ);
        if (const auto found = list.index.find(record.name); found != list.index.end())
            record = list.records[found->second];
        return fetch_and_print_interface(fd.get(), record, true, ipv6) ? 0 : 1;
    }
    list.sort_by_name();
    for (interface_record& record : list.records) {
        if (!fetch_and_print_interface(fd.get(), record, which == interface_selection::all, ipv6))
            return 1;
    }
    return 0;
}
