// DNS messages as the resolver, nslookup and dnsd read and build them: the
// fixed header, names in label form (compressed names followed on reading,
// with a bound on the jumps), queries, and the records of a message's
// sections. Everything is read through a byte_reader over the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"

inline constexpr std::uint16_t DNS_PORT = 53;
inline constexpr std::size_t DNS_MESSAGE_SIZE = 512;
inline constexpr std::size_t DNS_HEADER_SIZE = 12;
inline constexpr std::size_t DNS_MAX_LABEL_LENGTH = 63;
inline constexpr std::size_t DNS_MAX_NAME_LENGTH = 253;

enum : std::uint16_t {
    DNS_TYPE_A = 1,
    DNS_TYPE_NS = 2,
    DNS_TYPE_CNAME = 5,
    DNS_TYPE_SOA = 6,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_MX = 15,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
    DNS_TYPE_ANY = 255,
};
inline constexpr std::uint16_t DNS_CLASS_IN = 1;

// Bits and fields of the header's flag word.
inline constexpr std::uint16_t DNS_FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t DNS_OPCODE_MASK = 0x7800;
inline constexpr std::uint16_t DNS_FLAG_AUTHORITATIVE = 0x0400;
inline constexpr std::uint16_t DNS_FLAG_TRUNCATED = 0x0200;
inline constexpr std::uint16_t DNS_FLAG_RECURSION_DESIRED = 0x0100;
inline constexpr std::uint16_t DNS_FLAG_RECURSION_AVAILABLE = 0x0080;
inline constexpr std::uint16_t DNS_RCODE_MASK = 0x000f;
inline constexpr std::uint16_t DNS_RCODE_SERVER_FAILURE = 2;
inline constexpr std::uint16_t DNS_RCODE_NAME_ERROR = 3;
inline constexpr std::uint16_t DNS_RCODE_NOT_IMPLEMENTED = 4;

struct dns_header {
    be16 id;
    be16 flags;
    be16 questions;
    be16 answers;
    be16 authorities;
    be16 additionals;
};
static_assert(sizeof(dns_header) == DNS_HEADER_SIZE);

// How read_dns_name gives the labels: joined by dots as they are, or in the
// presentation form, where a dot or backslash inside a label is escaped with
// a backslash and a byte outside printable ASCII is written "\DDD".
enum class dns_name_form { RAW, PRESENTATION };

// A possibly compressed name at the reader's position; the reader moves past
// its first appearance. None for a name that runs past the data, points too
// often or grows beyond the longest name. The root name is "".
std::optional<std::string> read_dns_name(byte_reader& reader,
                                         dns_name_form form = dns_name_form::RAW);

// A query for the name (dotted, an optional final dot) and type, class IN,
// with recursion desired; none for a name that no label form can hold.
std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name,
                                                         std::uint16_t type);

// One resource record of a message, its data still in the message.
struct dns_record {
    std::string owner;
    std::uint16_t type = 0;
    std::uint16_t record_class = 0;
    std::uint32_t ttl = 0;
    std::size_t data_at = 0;
    std::uint16_t data_length = 0;
};

// Reads the records of the answer section into records; false when the
// message is malformed before that section ends, with the records read
// before the fault kept.
bool dns_answer_records(std::span<const std::uint8_t> message, std::vector<dns_record>& records,
                        dns_name_form form = dns_name_form::RAW);

// A reader over the message up to the end of the record's data, placed at
// its start: names in the data may point back into the message, never past
// the record.
byte_reader dns_record_data(std::span<const std::uint8_t> message, const dns_record& record);

// A query id from the kernel's random source.
std::uint16_t random_dns_query_id();

// The name of the reverse zone for an address: "4.3.2.1.in-addr.arpa" for
// 1.2.3.4, nibbles under "ip6.arpa" for 16 bytes.
std::string dns_reverse_name(std::span<const std::uint8_t> address);
