// The link map and the texts of link-layer addresses and types.

#include "net/ip/link_map.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <strings.h>
#include <unordered_map>

#include "lib/base/messages.h"
#include "lib/text/strings.h"

namespace {

// The attributes a link message is indexed for.
constexpr std::size_t LINK_ATTRIBUTE_TABLE_SIZE = 55;
constexpr std::size_t KEPT_ADDRESS_SIZE = sizeof(link_map_entry{}.addr);
constexpr std::size_t IPV4_SIZE = 4;

// Filled by the first dump and kept until the applet exits.
constinit std::unordered_map<int, link_map_entry>* known_links = nullptr;

std::unordered_map<int, link_map_entry>& link_table() {
    if (!known_links)
        known_links = new std::unordered_map<int, link_map_entry>();
    return *known_links;
}

struct ether_protocol_name {
    const char* name;
    std::uint16_t number;
};

constexpr ether_protocol_name ETHER_PROTOCOLS[] = {
    {"loop", 0x0060},      {"pup", 0x0200},     {"pupat", 0x0201},     {"ip", 0x0800},
    {"x25", 0x0805},       {"arp", 0x0806},     {"bpq", 0x08FF},       {"ieeepup", 0x0A00},
    {"ieeepupat", 0x0A01}, {"dec", 0x6000},     {"dna_dl", 0x6001},    {"dna_rc", 0x6002},
    {"dna_rt", 0x6003},    {"lat", 0x6004},     {"diag", 0x6005},      {"cust", 0x6006},
    {"sca", 0x6007},       {"rarp", 0x8035},    {"atalk", 0x809B},     {"aarp", 0x80F3},
    {"ipx", 0x8137},       {"ipv6", 0x86DD},    {"ppp_disc", 0x8863},  {"ppp_ses", 0x8864},
    {"atmmpoa", 0x884C},   {"atmfate", 0x8884}, {"802_3", 0x0001},     {"ax25", 0x0002},
    {"all", 0x0003},       {"802_2", 0x0004},   {"snap", 0x0005},      {"ddcmp", 0x0006},
    {"wan_ppp", 0x0007},   {"ppp_mp", 0x0008},  {"localtalk", 0x0009}, {"ppptalk", 0x0010},
    {"tr_802_2", 0x0011},  {"mobitex", 0x0015}, {"control", 0x0016},   {"irda", 0x0017},
    {"econet", 0x0018},    {"802.1Q", 0x8100},  {"ipv4", 0x0800},
};
static_assert(std::size(ETHER_PROTOCOLS) == 43);

struct link_type_entry {
    std::uint16_t type;
    const char* name;
};

constexpr link_type_entry LINK_TYPES[] = {
    {0, "generic"},
    {ARPHRD_LOOPBACK, "loopback"},
    {ARPHRD_ETHER, "ether"},
    {ARPHRD_INFINIBAND, "infiniband"},
    {ARPHRD_IEEE802, "ieee802"},
    {ARPHRD_IEEE802_TR, "tr"},
    {ARPHRD_IEEE80211, "ieee802.11"},
    {ARPHRD_IEEE1394, "ieee1394"},
    {ARPHRD_IRDA, "irda"},
    {ARPHRD_SLIP, "slip"},
    {ARPHRD_CSLIP, "cslip"},
    {ARPHRD_SLIP6, "slip6"},
    {ARPHRD_CSLIP6, "cslip6"},
    {ARPHRD_PPP, "ppp"},
    {ARPHRD_TUNNEL, "ipip"},
    {ARPHRD_TUNNEL6, "tunnel6"},
    {ARPHRD_SIT, "sit"},
    {ARPHRD_IPGRE, "gre"},
    {ARPHRD_VOID, "void"},
};

bool is_tunnel_type(int type) {
    return type == ARPHRD_TUNNEL || type == ARPHRD_SIT || type == ARPHRD_IPGRE;
}

} // namespace

int remember_link(const netlink_message& message) {
    if (message.type != RTM_NEWLINK)
        return 0;
    byte_reader body(message.body());
    const auto header = body.record<ifinfomsg>();
    if (!header)
        return -1;
    netlink_attribute attributes[LINK_ATTRIBUTE_TABLE_SIZE];
    index_attributes(attributes, body);
    if (!attributes[IFLA_IFNAME])
        return 0;
    link_map_entry& entry = link_table()[header->ifi_index];
    entry.index = header->ifi_index;
    entry.type = header->ifi_type;
    entry.flags = header->ifi_flags;
    const netlink_attribute& address = attributes[IFLA_ADDRESS];
    entry.alen = static_cast<int>(address.data.size());
    std::memset(entry.addr, 0, sizeof entry.addr);
    if (!address.data.empty())
        std::memcpy(entry.addr, address.data.data(),
                    std::min(address.data.size(), KEPT_ADDRESS_SIZE));
    const std::string_view name = attributes[IFLA_IFNAME].text();
    entry.name.assign(name.substr(0, IFNAMSIZ - 1));
    return 0;
}

void load_link_map(route_netlink_handle& handle) {
    route_netlink_request_dump(handle, AF_UNSPEC, RTM_GETLINK);
    route_netlink_walk_dump(
        handle, [](const netlink_message& message, void*) { return remember_link(message); },
        nullptr);
}

const link_map_entry* find_link(int index) {
    if (!known_links)
        return nullptr;
    const auto found = known_links->find(index);
    return found == known_links->end() ? nullptr : &found->second;
}

const char* link_index_to_name(int index) {
    if (index == 0)
        return "*";
    if (const link_map_entry* entry = find_link(index))
        return entry->name.c_str();
    return keep_in_string_ring("if" + std::to_string(index));
}

std::uint32_t link_index_to_flags(int index) {
    const link_map_entry* entry = find_link(index);
    return entry ? entry->flags : 0;
}

int link_name_to_index_or_die(const char* name) {
    const unsigned index = if_nametoindex(name);
    if (index < 1)
        fatal_error("can't find device '%s'", name);
    return static_cast<int>(index);
}

std::string format_link_address(const std::uint8_t* address, std::size_t length, int type) {
    if (length == IPV4_SIZE && is_tunnel_type(type)) {
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, address, text, sizeof text) ? text : "";
    }
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", address[i]);
        text += part;
    }
    return text;
}

int parse_link_address(std::uint8_t* buffer, int maximum, const char* text) {
    if (std::strchr(text, '.')) {
        if (maximum < static_cast<int>(IPV4_SIZE))
            return -1;
        in_addr address;
        if (inet_pton(AF_INET, text, &address) <= 0) {
            report_error("\"%s\" is invalid lladdr", text);
            return -1;
        }
        std::memcpy(buffer, &address, IPV4_SIZE);
        return static_cast<int>(IPV4_SIZE);
    }
    int count = 0;
    for (const char* part = text;; ++count) {
        char* end = nullptr;
        const bool is_hex = std::isxdigit(static_cast<unsigned char>(*part)) != 0;
        const unsigned long value = is_hex ? std::strtoul(part, &end, 16) : 0;
        if (!is_hex || (*end && *end != ':') || value > 0xff) {
            report_error("\"%s\" is invalid lladdr", part);
            return -1;
        }
        if (count >= maximum)
            return maximum + 1;
        buffer[count] = static_cast<std::uint8_t>(value);
        if (!*end)
            return count + 1;
        part = end + 1;
    }
}

int ether_protocol_from_name(std::uint16_t& protocol, const char* text) {
    for (const ether_protocol_name& entry : ETHER_PROTOCOLS) {
        if (strcasecmp(text, entry.name) == 0) {
            protocol = htons(entry.number);
            return 0;
        }
    }
    if (*text < '0' || *text > '9')
        return -1;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (*end || errno || value > 0xffff)
        return -1;
    protocol = htons(static_cast<std::uint16_t>(value));
    return 0;
}

std::string link_type_name(int type) {
    for (const link_type_entry& entry : LINK_TYPES) {
        if (entry.type == type)
            return entry.name;
    }
    return "[" + std::to_string(type) + "]";
}
