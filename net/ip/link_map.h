// The map of interface indexes to names and link details, filled from a
// netlink link dump and kept until the applet exits; and the texts of
// hardware addresses, Ethernet protocols and link-layer types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ip/route_netlink.h"

struct link_map_entry {
    int index = 0;
    // Link-layer type (ARPHRD_*).
    std::uint16_t type = 0;
    // The hardware address's length as reported; addr holds at most 8 bytes.
    int alen = 0;
    std::uint32_t flags = 0;
    std::uint8_t addr[8] = {};
    std::string name;
};

// Dumps every link and remembers it.
void load_link_map(route_netlink_handle& handle);
// Remembers the link of an RTM_NEWLINK message; other messages are
// ignored. -1 for a message too short for its header.
int remember_link(const netlink_message& message);
// The entry for an index, or null.
const link_map_entry* find_link(int index);
// "*" for 0, the name of a known link, else "if%d" (kept in the string ring).
const char* link_index_to_name(int index);
// The link's flags, 0 when it is unknown.
std::uint32_t link_index_to_flags(int index);
// Dies with "can't find device '%s'" when there is no such interface.
int link_name_to_index_or_die(const char* name);

// A hardware address as text: a tunnel's 4 bytes as a dotted IPv4
// address, else hexadecimal bytes joined by ':'.
std::string format_link_address(const std::uint8_t* address, std::size_t length, int type);
// Parses a hardware address into at most maximum bytes: the count of bytes,
// maximum + 1 for a text with more parts, or -1 after "\"%s\" is invalid
// lladdr".
int parse_link_address(std::uint8_t* buffer, int maximum, const char* text);
// An Ethernet protocol's number in network order from its name or a number
// below 65536; -1 when neither.
int ether_protocol_from_name(std::uint16_t& protocol, const char* text);
// The name of a link-layer type, or "[%d]".
std::string link_type_name(int type);
