// The NTP message on the wire, its timestamps and 16.16 fields as seconds,
// the digest of authenticated messages and the keys file.
//
// Times inside ntpd are seconds counted from 1900-01-01 as doubles. The
// 32-bit seconds of a timestamp wrap in 2036; a timestamp is read as the
// time nearest to a reference time, so that differences stay right across
// the wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/wire/byte_order.h"

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
inline constexpr double NTP_UNIX_EPOCH_OFFSET = 2208988800.0;

inline constexpr std::size_t NTP_MESSAGE_SIZE = 48;
inline constexpr std::size_t NTP_MD5_MESSAGE_SIZE = 68;
inline constexpr std::size_t NTP_SHA1_MESSAGE_SIZE = 72;
inline constexpr std::size_t NTP_LARGEST_MESSAGE_SIZE = NTP_SHA1_MESSAGE_SIZE;
inline constexpr std::size_t NTP_KEY_ID_SIZE = 4;
inline constexpr std::size_t NTP_LONGEST_DIGEST = 20;
inline constexpr std::size_t NTP_LONGEST_KEY = 40;

// The first byte: leap indicator, version and mode.
enum : std::uint8_t {
    NTP_MODE_MASK = 0x07,
    NTP_VERSION_MASK = 0x38,
    NTP_LEAP_MASK = 0xc0,
    NTP_LEAP_UNSYNCHRONISED = 0xc0,
    NTP_LEAP_INSERT = 0x40,
    NTP_LEAP_DELETE = 0x80,
    NTP_MODE_SYMMETRIC_ACTIVE = 1,
    NTP_MODE_SYMMETRIC_PASSIVE = 2,
    NTP_MODE_CLIENT = 3,
    NTP_MODE_SERVER = 4,
    // Version 4, client mode.
    NTP_CLIENT_QUERY_STATUS = 0x23,
};

struct ntp_timestamp {
    be32 seconds;
    be32 fraction;
};

struct ntp_header {
    std::uint8_t status;
    std::uint8_t stratum;
    std::uint8_t poll_exponent;
    std::int8_t precision;
    be32 root_delay;
    be32 root_dispersion;
    be32 refid;
    ntp_timestamp reference;
    ntp_timestamp origin;
    ntp_timestamp receive;
    ntp_timestamp transmit;
};
static_assert(sizeof(ntp_header) == NTP_MESSAGE_SIZE);

enum class ntp_key_type : std::uint8_t { MD5, SHA1 };

struct ntp_key {
    std::uint32_t id = 0;
    ntp_key_type type = ntp_key_type::MD5;
    // The size of a message that carries this key's digest: 68 or 72.
    std::uint8_t message_size = 0;
    std::uint8_t length = 0;
    std::uint8_t bytes[NTP_LONGEST_KEY] = {};
};

// 48, 68 and 72 bytes are the only sizes of a message.
bool is_ntp_message_size(std::size_t size);

// The wall clock as NTP seconds.
double ntp_current_time();
// A time as a timestamp: the seconds modulo 2^32 and the fraction.
ntp_timestamp ntp_timestamp_of(double time);
// The time of a timestamp that lies nearest to `near` (within 68 years).
double ntp_time_of(const ntp_timestamp& stamp, double near);
// A 16.16 field as seconds, and seconds as one (the fraction × 65535).
double ntp_short_seconds(std::uint32_t field);
std::uint32_t ntp_short_field(double seconds);

// The digest of a message's first 48 bytes under the key, written into out;
// returns its size (16 for MD5, 20 for SHA1).
std::size_t ntp_digest(const ntp_key& key, std::span<const std::uint8_t> header,
                       std::span<std::uint8_t, NTP_LONGEST_DIGEST> out);

// Reads the keys file; every fault in it is fatal, as ntpd's users expect
// of a file that decides whom to trust.
std::vector<ntp_key> read_ntp_keys(const char* path);
const ntp_key* find_ntp_key(const std::vector<ntp_key>& keys, std::uint32_t id);
