// The DHCPv4 message and its options, shared by the client, the server and
// the relay: the message record, the table of known options with their value
// types, finding and adding options in a message, the lists of options that
// a program sends with every message (DHCPv4 and DHCPv6 alike), and the
// parser of an option setting written as text.
//
// Every routine logs through the message family under dhcp_verbosity; a
// line "at verbosity N" is written only when the counter is at least N.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/wire/byte_order.h"

// Raised by each "-v" of the DHCP programs.
extern unsigned dhcp_verbosity;

inline constexpr std::uint16_t DHCP_SERVER_PORT = 67;
inline constexpr std::uint16_t DHCP_CLIENT_PORT = 68;
inline constexpr std::uint32_t DHCP_MAGIC_COOKIE = 0x63825363;

inline constexpr std::size_t DHCP_SNAME_SIZE = 64;
inline constexpr std::size_t DHCP_FILE_SIZE = 128;
inline constexpr std::size_t DHCP_CHADDR_SIZE = 16;
inline constexpr std::size_t DHCP_OPTIONS_SIZE = 388;
// What the sender fills: the end marker stays within this part of the area.
inline constexpr std::size_t DHCP_OPTIONS_SENT_SIZE = 308;

// The message as it is on the wire; every multi-byte field in network order.
struct dhcp_message {
    std::uint8_t op;
    std::uint8_t htype;
    std::uint8_t hlen;
    std::uint8_t hops;
    be32 xid;
    be16 secs;
    be16 flags;
    be32 ciaddr;
    be32 yiaddr;
    be32 siaddr;
    be32 giaddr;
    std::uint8_t chaddr[DHCP_CHADDR_SIZE];
    std::uint8_t sname[DHCP_SNAME_SIZE];
    std::uint8_t file[DHCP_FILE_SIZE];
    be32 cookie;
    std::uint8_t options[DHCP_OPTIONS_SIZE];
};
static_assert(sizeof(dhcp_message) == 628);

// The fixed part before the option area, and the smallest and largest DHCP
// part of a datagram that is sent.
inline constexpr std::size_t DHCP_HEADER_SIZE = offsetof(dhcp_message, options);
inline constexpr std::size_t DHCP_MIN_SENT_SIZE = 300;
inline constexpr std::size_t DHCP_MAX_SENT_SIZE = DHCP_HEADER_SIZE + DHCP_OPTIONS_SENT_SIZE;
static_assert(DHCP_HEADER_SIZE == 240 && DHCP_MAX_SENT_SIZE == 548);

inline constexpr std::uint8_t BOOT_REQUEST = 1;
inline constexpr std::uint8_t BOOT_REPLY = 2;
inline constexpr std::uint16_t DHCP_FLAG_BROADCAST = 0x8000;

// Message types (option 53).
enum : std::uint8_t {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

// Option codes the programs use by number.
enum : std::uint8_t {
    DHCP_PADDING = 0x00,
    DHCP_SUBNET = 0x01,
    DHCP_HOST_NAME = 0x0c,
    DHCP_REQUESTED_IP = 0x32,
    DHCP_LEASE_TIME = 0x33,
    DHCP_OPTION_OVERLOAD = 0x34,
    DHCP_MESSAGE_TYPE = 0x35,
    DHCP_SERVER_ID = 0x36,
    DHCP_PARAM_REQUEST = 0x37,
    DHCP_MAX_SIZE = 0x39,
    DHCP_VENDOR = 0x3c,
    DHCP_CLIENT_ID = 0x3d,
    DHCP_FQDN = 0x51,
    DHCP_END = 0xff,
};

// Bits of option 52.
enum : std::uint8_t {
    OVERLOAD_FILE = 0x01,
    OVERLOAD_SNAME = 0x02,
};

// Value types: the low four bits of an option row's flags.
enum : std::uint8_t {
    OPT_IPV4,
    OPT_IPV4_PAIR,
    OPT_TEXT,
    OPT_HOST_NAME,
    OPT_UINT8,
    OPT_UINT16,
    OPT_UINT32,
    OPT_INT32,
    OPT_BINARY,
    OPT_STATIC_ROUTES,
    OPT_6RD,
    OPT_DNS_NAMES,
    OPT_SIP_SERVERS,
    OPT_TYPE_MASK = 0x0f,
    OPT_FLAG_REQUEST = 0x10,
    OPT_FLAG_LIST = 0x20,
};

struct dhcp_option_row {
    std::uint8_t flags;
    std::uint8_t code;
};

// The DHCPv4 option table, ended by a row of code 0; dhcp_option_names
// names its first rows in order (a packed list, ended by an empty name).
extern const dhcp_option_row DHCP_OPTION_TABLE[];
extern const char dhcp_option_names[];
// The length of one element of a value type when an option is built from
// one value: 4 for an address, 1 for text, 0 for binary.
extern const std::uint8_t DHCP_OPTION_ELEMENT_LENGTH[];
// The row of a code in DHCP_OPTION_TABLE, or null.
const dhcp_option_row* dhcp_option_row_of(std::uint8_t code);

// Clears the message, fills op (a reply for OFFER, ACK and NAK), the
// hardware type and length and the cookie, and adds option 53 with the type.
void init_dhcp_header(dhcp_message& message, std::uint8_t type);

// The value of the first option with the code in a message of which length
// bytes were received (the whole record for one built here), following
// option 52 into file and sname; empty when it is absent or malformed
// ("bad packet, malformed option field"). The scan never passes the bytes
// received.
std::span<const std::uint8_t> find_dhcp_option(const dhcp_message& message, std::size_t length,
                                               std::uint8_t code);
// The value of each code present, as find_dhcp_option gives it, in one
// scan; a malformed field is reported once and ends the scan.
using dhcp_option_values = std::array<std::span<const std::uint8_t>, 256>;
dhcp_option_values collect_dhcp_options(const dhcp_message& message, std::size_t length);
// The same value read as a big-endian 32-bit number, when it has 4 bytes.
std::optional<std::uint32_t> find_dhcp_option32(const dhcp_message& message, std::size_t length,
                                                std::uint8_t code);

// The offset of the end marker in an option area (its size when it has none).
std::size_t end_of_options(std::span<const std::uint8_t> options);
// Appends the prepared option {code, length, value...}, unless it would not
// fit before the last byte that is sent ("option 0x%02x did not fit into the
// packet").
void add_dhcp_option(dhcp_message& message, std::span<const std::uint8_t> option);
// Appends an option of a code of the table from a number, written big-endian
// in the element length of the code's type ("can't add option 0x%02x" for a
// code the table lacks).
void add_simple_dhcp_option(dhcp_message& message, std::uint8_t code, std::uint32_t value);

// At verbosity 2: "LABEL: 0xCODE HEX-VALUE" of a prepared option.
void log_dhcp_option(const char* label, std::span<const std::uint8_t> option);
// At verbosity 2: the addresses and the hardware address of the message.
void log_dhcp_message(const dhcp_message& message);

// The index of the name in a packed name list; an unknown name is fatal,
// listing the names that are known.
unsigned option_index_or_die(const char* name, const char* names);

// One option of a list: its header ({code, length} for DHCPv4, {code u16,
// length u16} for DHCPv6) and value.
struct dhcp_option_item {
    std::vector<std::uint8_t> data;

    std::uint8_t code(bool dhcpv6) const { return data[dhcpv6 ? 1 : 0]; }
};
// Sorted by code, each code once.
using dhcp_option_list = std::vector<dhcp_option_item>;

// The item of the code, or null.
const dhcp_option_item* find_option_in_list(const dhcp_option_list& list, std::uint8_t code,
                                            bool dhcpv6);
// Adds a value of a row to the list: binary values are hexadecimal text
// (malformed text is fatal), DNS names are encoded; a second value of a list
// row is appended to its item while the item stays within 254 bytes, and a
// second value of any other row is dropped. Returns false when the value is
// not acceptable (a DNS name that cannot be encoded).
bool attach_option_to_list(dhcp_option_list& list, const dhcp_option_row& row,
                           std::span<const std::uint8_t> value, bool dhcpv6);
// Parses "NAME VALUE..." or "CODE:HEX" (separators " ", tab, "=", ":") with
// a table and its names, and attaches the values; false on a bad value.
bool parse_option_setting(const char* text, dhcp_option_list& list, const dhcp_option_row* table,
                          const char* names, bool dhcpv6);

// An IPv4 address text or host name, in host order.
std::optional<std::uint32_t> parse_ipv4_text(const char* text);
// Eight groups of four lower-case hexadecimal digits joined by ":".
std::string format_ipv6_groups(std::span<const std::uint8_t, 16> address);
// Whether a text may stand for a host name in a script's environment: only
// letters, digits, "-", "." and "_", and no "-" first.
bool is_safe_host_name(std::string_view text);
