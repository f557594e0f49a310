// The interface display shared by ifconfig, arp and ifenslave: the tables of
// link-layer hardware types and address families with their printers and
// parsers, the list of interfaces from /proc/net/dev and SIOCGIFCONF, and the
// multi-line report of one interface.
#pragma once

#include <cstdint>
#include <sys/socket.h>

// A parsed hardware address: its family (the link type) and its bytes.
struct hardware_address {
    std::uint16_t family = 0;
    std::uint8_t length = 0;
    std::uint8_t bytes[20] = {};
};

struct link_hardware_kind {
    const char* name;
    const char* title;
    int link_type;
    int address_length;
    // The text of an address of address_length bytes, kept in the string
    // ring; null for a type shown by its title only.
    const char* (*print)(const std::uint8_t* address);
    // Reads the text into out; false when it is no address of the type.
    bool (*parse)(const char* text, hardware_address& out);
    // An all-zero address is not shown.
    bool hide_zero_address;
};

struct address_family_kind {
    const char* name;
    const char* title;
    int family;
    int address_length;
    // The text of the address, numeric or by name, kept in the string ring.
    const char* (*print)(const sockaddr* address, bool numeric);
    // Reads the text into out (a sockaddr_in or sockaddr_in6): 0 for an
    // address, 1 for a network name such as "default", -1 when unknown.
    // Null for a family without a parser.
    int (*parse)(const char* text, sockaddr_storage& out);
};

const address_family_kind* find_address_family_by_name(const char* name);
const link_hardware_kind* find_hardware_type_by_name(const char* name);
const link_hardware_kind* find_hardware_type_by_number(int link_type);

enum class interface_selection { up, all, named };

// Shows the interfaces that are up, all of them, or the one named (shown
// whether up or not). Returns 0, or 1 when showing one failed.
int display_interfaces(interface_selection which, const char* name = nullptr);
