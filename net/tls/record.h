// TLS 1.2 records: the header, and finding whole records among the bytes
// received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/wire/byte_order.h"

enum : std::uint8_t {
    TLS_CHANGE_CIPHER_SPEC = 20,
    TLS_ALERT = 21,
    TLS_HANDSHAKE = 22,
    TLS_APPLICATION_DATA = 23,
};

inline constexpr std::uint16_t TLS_VERSION_1_2 = 0x0303;
inline constexpr std::size_t TLS_MAX_PLAINTEXT = 16384;
// Protection may add at most 2048 bytes to a record's content.
inline constexpr std::size_t TLS_MAX_CONTENT = TLS_MAX_PLAINTEXT + 2048;

struct tls_record_header {
    std::uint8_t type;
    be16 version;
    be16 length;
};
static_assert(sizeof(tls_record_header) == 5);

inline constexpr std::size_t TLS_HEADER_SIZE = sizeof(tls_record_header);
inline constexpr std::size_t TLS_MAX_RECORD = TLS_HEADER_SIZE + TLS_MAX_CONTENT;

enum class record_scan : std::uint8_t { NEED_MORE, COMPLETE, BAD };

struct tls_record {
    tls_record_header header;
    std::span<const std::uint8_t> content;
};

// Whether the received bytes start with a whole record, and if so that
// record (its content a view into them); NEED_MORE while they are only the
// start of one. A record is bad when its type is none of the four, its
// version is not of the TLS family (major 3), or its length passes the
// largest protected content.
record_scan scan_record(std::span<const std::uint8_t> received, tls_record& record);

// The 13 bytes that a record's protection authenticates beside its content:
// the sequence number, the type, the version and the plaintext length.
inline constexpr std::size_t TLS_ADDITIONAL_DATA_SIZE = 13;
void tls_additional_data(std::uint64_t sequence, std::uint8_t type, std::uint16_t length,
                         std::uint8_t* out);
