// The records of the packets that ping and traceroute send and read: IPv4
// and IPv6 headers, ICMP and UDP headers, and the ICMP types they handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/wire/byte_order.h"

struct ipv4_header {
    std::uint8_t version_and_length;
    std::uint8_t type_of_service;
    be16 total_length;
    be16 identification;
    be16 fragment;
    std::uint8_t time_to_live;
    std::uint8_t protocol;
    be16 checksum;
    std::uint8_t source[4];
    std::uint8_t destination[4];

    // The header's own length in bytes, options included.
    std::size_t length() const { return std::size_t{version_and_length & 0x0fu} * 4; }
};
static_assert(sizeof(ipv4_header) == 20);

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

struct udp_header {
    be16 source_port;
    be16 destination_port;
    be16 length;
    be16 checksum;
};
static_assert(sizeof(udp_header) == 8);

inline constexpr std::uint8_t IP_PROTOCOL_ICMP = 1;
inline constexpr std::uint8_t IP_PROTOCOL_UDP = 17;
inline constexpr std::uint8_t IPV6_NEXT_FRAGMENT = 44;

inline constexpr std::uint8_t ICMP4_TYPE_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP4_TYPE_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP4_TYPE_ECHO_REQUEST = 8;
inline constexpr std::uint8_t ICMP4_TYPE_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP6_TYPE_UNREACHABLE = 1;
inline constexpr std::uint8_t ICMP6_TYPE_TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO_REQUEST = 128;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO_REPLY = 129;
