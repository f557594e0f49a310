// The number-to-name tables of the ip commands: scopes, realms, dsfield
// values, routing tables and protocols, each from its defaults and the file
// /etc/iproute2/rt_KIND, built on first use and kept; and the route types.
//
// A from-name routine gives 0 with the number, or -1 for a text that is
// neither a name nor a number below 1024 (a route type: below 256). A
// to-name routine's numeric text lives in one buffer that the next call
// overwrites.
#pragma once

#include <cstdint>

int scope_from_name(std::uint32_t& number, const char* text);
int realm_from_name(std::uint32_t& number, const char* text);
int dsfield_from_name(std::uint32_t& number, const char* text);
int table_from_name(std::uint32_t& number, const char* text);
int protocol_from_name(std::uint32_t& number, const char* text);

const char* scope_name(std::uint32_t number);
const char* realm_name(std::uint32_t number);
const char* dsfield_name(std::uint32_t number);
const char* table_name(std::uint32_t number);
const char* protocol_name(std::uint32_t number);

int route_type_from_name(std::uint32_t& number, const char* text);
const char* route_type_name(std::uint32_t number);

// FROM/TO: FROM in the upper 16 bits, TO in the lower; without '/' the text
// is TO alone.
int parse_realms(std::uint32_t& realms, const char* text);
