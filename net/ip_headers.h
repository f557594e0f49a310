// The IPv4 and UDP headers as they are on the wire, shared by the programs
// that build or read whole packets (the DHCP programs, ping, traceroute).
// Checksums are kept in memory order, as internet_checksum gives them.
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
    std::uint8_t ttl;
    std::uint8_t protocol;
    std::uint8_t checksum[2];
    be32 source;
    be32 destination;

    // The header's own length in bytes, options included.
    std::size_t length() const { return std::size_t{version_and_length & 0x0fu} * 4; }
};
static_assert(sizeof(ipv4_header) == 20);

struct udp_header {
    be16 source_port;
    be16 destination_port;
    be16 length;
    std::uint8_t checksum[2];
};
static_assert(sizeof(udp_header) == 8);

inline constexpr std::uint8_t IP_PROTOCOL_ICMP = 1;
inline constexpr std::uint8_t IP_PROTOCOL_UDP = 17;
