// The kernel's IPv4 routing table as route and netstat -r print it, and the
// letters that show a route's flags.
#pragma once

#include <cstdint>
#include <string>

// The letters of the flag bits of mask that are set in flags, in the
// order U G H R D M D A C ! n.
std::string route_flag_letters(std::uint32_t flags, std::uint32_t mask);

// Prints /proc/net/route with numeric addresses or names, and with the MSS,
// Window and irtt columns (extended) or the Metric, Ref and Use columns. A
// line that does not read ends the command with "read error".
void show_ipv4_routes(bool numeric, bool extended);
