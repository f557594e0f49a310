// DER, the distinguished encoding of ASN.1 that certificates use: elements
// read one at a time from a bounded reader.
//
// Only what DER allows is accepted: one-byte tags, definite lengths in
// their shortest form, and contents that end within the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/wire/byte_reader.h"

enum : std::uint8_t {
    DER_BOOLEAN = 0x01,
    DER_INTEGER = 0x02,
    DER_BIT_STRING = 0x03,
    DER_OCTET_STRING = 0x04,
    DER_NULL = 0x05,
    DER_OID = 0x06,
    DER_UTC_TIME = 0x17,
    DER_GENERALIZED_TIME = 0x18,
    DER_SEQUENCE = 0x30,
    DER_SET = 0x31,
    DER_CONTEXT_0 = 0xa0, // [0] constructed
    DER_CONTEXT_3 = 0xa3, // [3] constructed
};

struct der_element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> whole; // tag and length included
};

// Reads the next element. Returns false, the reader failed, when the bytes
// do not hold a whole well-formed element.
bool der_next(byte_reader& in, der_element& element);
// der_next that also wants the given tag.
bool der_expect(byte_reader& in, std::uint8_t tag, der_element& element);
// Whether the next element has the tag (nothing is read).
bool der_peek_tag(const byte_reader& in, std::uint8_t tag);

// The content of a BIT STRING with no unused bits, or an empty span.
std::span<const std::uint8_t> der_bit_string_bytes(const der_element& element);

// The magnitude of a non-negative INTEGER without its leading zero bytes;
// empty for a negative, zero-length or not minimally encoded one.
std::span<const std::uint8_t> der_unsigned_integer(const der_element& element);

// An object identifier written in its encoded bytes, for comparisons.
inline bool der_oid_is(const der_element& element, std::span<const std::uint8_t> oid) {
    return element.tag == DER_OID && element.content.size() == oid.size() &&
           std::equal(oid.begin(), oid.end(), element.content.begin());
}

// Seconds since the epoch of a UTCTime or GeneralizedTime in the form
// certificates use (seconds given, "Z"); false for any other form.
bool der_time(const der_element& element, std::int64_t& seconds);
