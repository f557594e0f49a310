// IPv4 and IPv6 addresses and prefixes as the ip commands read them from
// their words, and as they print them; and the kernel's clock rate for
// timer values.
#pragma once

#include <cstdint>

struct ip_prefix_value {
    // 0 none, AF_INET, AF_INET6 (AF_PACKET is refused by the parsers).
    std::uint8_t family = 0;
    // 4 or 16, 0 for "any".
    std::uint8_t bytelen = 0;
    // -1 when no prefix length was given.
    std::int16_t bitlen = -1;
    // The address bytes in network order.
    std::uint32_t data[4] = {};
};

// An address, or "default", "all" or "any"; -1 when the text is none, or
// of another family than a requested one. An IPv4 text may leave out
// trailing parts ("10.1" is 10.1.0.0).
int parse_inet_address_any(ip_prefix_value& result, const char* text, int family);
void parse_inet_address_or_die(ip_prefix_value& result, const char* text, int family);
// ADDRESS[/LENGTH or /NETMASK], or "default", "all" or "any" (length 0).
void parse_inet_prefix_or_die(ip_prefix_value& result, const char* text, int family);
// An IPv4 address in network order.
std::uint32_t parse_ipv4_address_or_die(const char* text);
// 0 when the first bits of the two addresses are equal.
int inet_prefix_matches(const ip_prefix_value& a, const ip_prefix_value& b, int bits);
// The text of an IPv4 or IPv6 address (kept in the string ring), else "???".
const char* format_route_address(int family, const void* data);

// The rate of the kernel's clock, from /proc/net/psched, else the clock
// ticks per second; read once.
unsigned kernel_hz();
