// The records of the packets that ping and traceroute send and read beside
// the IPv4 and UDP headers: the IPv6 and ICMP headers, and the ICMP types
// they handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/wire/byte_order.h"
#include "net/ip_headers.h"

struct ipv6_header {
    be32 version_class_flow;
    be16 payload_length;
    std::uint8_t next_header;
    std::uint8_t hop_limit;
    std::uint8_t source[16];
    std::uint8_t destination[16];
};
static_assert(sizeof(ipv6_header) == 40);

// An IPv6 fragment header, as it may follow the fixed header.
struct ipv6_fragment_header {
    std::uint8_t next_header;
    std::uint8_t reserved;
    be16 offset_and_flags;
    be32 identification;
};
static_assert(sizeof(ipv6_fragment_header) == 8);

// The ICMP header of echo messages; in error messages the last four bytes
// are unused, or hold the next hop's MTU.
struct icmp_header {
    std::uint8_t type;
    std::uint8_t code;
    be16 checksum;
    be16 identifier;
    be16 sequence;
};
static_assert(sizeof(icmp_header) == 8);

inline constexpr std::uint8_t IPV6_NEXT_FRAGMENT = 44;

inline constexpr std::uint8_t ICMP4_TYPE_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP4_TYPE_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP4_TYPE_ECHO_REQUEST = 8;
inline constexpr std::uint8_t ICMP4_TYPE_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP6_TYPE_UNREACHABLE = 1;
inline constexpr std::uint8_t ICMP6_TYPE_TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO_REQUEST = 128;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO_REPLY = 129;
