// Name resolution of our own, needing no file but /etc/hosts,
// /etc/resolv.conf and /etc/services: numeric addresses are parsed
// directly, names are looked up in /etc/hosts and then asked of the DNS
// servers of /etc/resolv.conf (127.0.0.1 when it names none) over UDP,
// and addresses are turned back into names the same way.
//
// The failures set h_errno (HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY) for the
// resolver's error text.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <optional>
#include <string>
#include <vector>

#include "lib/net/socket_address.h"

// One address of a host: AF_INET with 4 bytes or AF_INET6 with 16.
struct host_address {
    int family = 0;
    std::uint8_t bytes[16] = {};
};

struct host_lookup {
    std::string canonical_name;
    std::vector<host_address> addresses;
};

// The addresses of a name for the family (0 for both); none when the name is
// unknown or no server answered.
std::optional<host_lookup> lookup_host_addresses(const char* name, int family);
// The name of an address, from /etc/hosts or a PTR query; none when unknown.
std::optional<std::string> lookup_address_name(const host_address& address);

// Flags of resolve_address.
enum : unsigned {
    RESOLVE_DIE_ON_ERROR = 1 << 1,
    RESOLVE_NUMERIC_HOST = 1 << 2,
};

// "[v6]:port", "host:port" (exactly one ":") or a bare host of the family
// (AF_UNSPEC: either); a numeric host is taken as it is, a name is looked up
// preferring its IPv4 address, unless RESOLVE_NUMERIC_HOST allows numeric
// hosts only. Errors ("bad address '%s'", "bad port spec '%s'") are reported
// and give none, or are fatal with RESOLVE_DIE_ON_ERROR.
address_record resolve_address(const char* text, std::uint16_t default_port, unsigned flags = 0,
                               int family = AF_UNSPEC);

// The host entry of a name, kept until the next call; an unknown name is
// fatal with the resolver's error text.
const hostent* lookup_host_or_die(const char* name);

// The port in host order of a number or a service name of /etc/services for
// the protocol; the default for none or an unknown name. errno is kept.
std::uint16_t port_of_service(const char* text, const char* protocol, std::uint16_t default_port);
// The name that /etc/services gives the port (host order) for the protocol,
// or for any protocol when it is null; none when it names none.
std::optional<std::string> service_of_port(std::uint16_t port, const char* protocol);

// "default" gives 0.0.0.0 and 1; a dotted address 0; a known name its first
// IPv4 address and 0; else -1.
int resolve_ipv4_name(const char* text, sockaddr_in& address);
// Flags of ipv4_address_to_name and ipv6_address_to_name.
enum : unsigned {
    NAME_NUMERIC_MASK = 0x0fff,
    NAME_IPV6_NUMERIC_MASK = 0x7fff,
    NAME_AS_HOST = 0x4000,
    NAME_AS_NETWORK = 0x8000,
};
// The text of an IPv4 address for route and interface displays: numeric for
// any NAME_NUMERIC_MASK bit; 0.0.0.0 is "default" as a network and "*"
// otherwise; else the looked-up name, cached for the process, or the
// numeric form. None with errno EAFNOSUPPORT for another family.
std::optional<std::string> ipv4_address_to_name(const sockaddr* address, unsigned flags,
                                                std::uint32_t netmask);
// An IPv6 address: "getaddrinfo: %s: %d" and -1 when the text is unknown.
int resolve_ipv6_name(const char* text, sockaddr_in6& address);
// The numeric text for any NAME_IPV6_NUMERIC_MASK bit; the unspecified
// address as "default" under NAME_AS_NETWORK, else "*"; else the host name.
std::optional<std::string> ipv6_address_to_name(const sockaddr* address, unsigned flags);
