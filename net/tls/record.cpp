// Record framing.

#include "net/tls/record.h"

#include "lib/wire/byte_reader.h"

namespace {

// Finds whole records at the front of a byte stream and lays out the fixed bytes that are
// authenticated with each one.
constexpr std::uint8_t TLS_MAJOR_VERSION = 3;

bool known_type(std::uint8_t type) {
    return type >= TLS_CHANGE_CIPHER_SPEC && type <= TLS_APPLICATION_DATA;
}

} // namespace

record_scan scan_record(std::span<const std::uint8_t> received, tls_record& record) {
    byte_reader in(received);
    const auto header = in.record<tls_record_header>();
    if (!header)
        return record_scan::NEED_MORE;
    // The header is judged before its content has arrived, so garbage fails after five bytes
    // instead of waiting for a bogus length to fill.
    if (!known_type(header->type) || header->version.get() >> 8 != TLS_MAJOR_VERSION ||
        header->length.get() > TLS_MAX_CONTENT)
        return record_scan::BAD;
    if (!in.has(header->length))
        return record_scan::NEED_MORE;
    record.header = *header;
    record.content = in.bytes(header->length);
    return record_scan::COMPLETE;
}

void tls_additional_data(std::uint64_t sequence, std::uint8_t type, std::uint16_t length,
                         std::uint8_t* out) {
    // The fields take 8 + 1 + 2 + 2 = 13 bytes.
    store_be<std::uint64_t>(out, sequence);
    out[8] = type;
    store_be<std::uint16_t>(out + 9, TLS_VERSION_1_2);
    store_be<std::uint16_t>(out + 11, length);
}
