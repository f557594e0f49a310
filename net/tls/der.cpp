// DER elements.

#include "net/tls/der.h"

#include <algorithm>

namespace {

constexpr std::uint8_t LONG_LENGTH = 0x80;
constexpr std::uint8_t HIGH_TAG_NUMBER = 0x1f;
// Four bytes hold lengths up to 2^32 - 1; a larger count is refused before any of its bytes are
// read.
constexpr unsigned MAX_LENGTH_BYTES = 4;

// The length after the tag, in its shortest form only.
bool read_length(byte_reader& in, std::size_t& length) {
    const std::uint8_t first = in.u8();
    if (!in.ok())
        return false;
    if (first < LONG_LENGTH) {
        length = first;
        return true;
    }
    const unsigned count = first & ~LONG_LENGTH;
    // A count of zero marks the indefinite form, which DER forbids.
    if (count == 0 || count > MAX_LENGTH_BYTES)
        return false;
    const auto bytes = in.bytes(count);
    if (!in.ok() || bytes[0] == 0)
        return false;
    length = 0;
    for (const std::uint8_t byte : bytes)
        length = length << 8 | byte;
    // A length that fits the short form must use it: 81 7f is refused here and 82 00 90 above for
    // its zero byte, while 82 01 00 gives 256.
    return length >= LONG_LENGTH;
}

// There is no bounds check here: the caller must know that the text reaches at + count, as
// der_time does from its exact sizes.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
    // Years start in March, so that the leap day comes last. 1970-01-01 is then in year 1969, era
    // 4, year 369 of the era, day 306; the days sum to 719468 and the result is 0.
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = year - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return std::int64_t{era} * 146097 + day_of_era - 719468;
}

} // namespace

bool der_next(byte_reader& in, der_element& element) {
    const std::size_t start = in.offset();
    element.tag = in.u8();
    std::size_t length = 0;
    if (!in.ok() || (element.tag & HIGH_TAG_NUMBER) == HIGH_TAG_NUMBER ||
        !read_length(in, length) || !in.has(length)) {
        // Skipping past the end leaves the reader failed, so later reads cannot carry on from the
        // middle of a bad element.
        in.skip(in.remaining() + 1);
        return false;
    }
    element.content = in.bytes(length);
    element.whole = in.data().subspan(start, in.offset() - start);
    return true;
}

bool der_expect(byte_reader& in, std::uint8_t tag, der_element& element) {
    if (!der_next(in, element))
        return false;
    // A mismatch fails the reader as well, so an optional element has to be tested with
    // der_peek_tag first.
    if (element.tag != tag) {
        in.skip(in.remaining() + 1);
        return false;
    }
    return true;
}

bool der_peek_tag(const byte_reader& in, std::uint8_t tag) {
    byte_reader copy = in;
    return copy.u8() == tag && copy.ok();
}

std::span<const std::uint8_t> der_bit_string_bytes(const der_element& element) {
    // The first content byte counts the unused bits at the end; only 0 is taken, and that byte is
    // dropped.
    if (element.tag != DER_BIT_STRING || element.content.empty() || element.content[0] != 0)
        return {};
    return element.content.subspan(1);
}

std::span<const std::uint8_t> der_unsigned_integer(const der_element& element) {
    auto value = element.content;
    if (element.tag != DER_INTEGER || value.empty() || value[0] & 0x80)
        return {};
    if (value[0] == 0) {
        if (value.size() == 1)
            return value;
        // 00 80 yields 80, but 00 7f is refused because its zero is not needed. A lone 00 was
        // returned above as one zero byte.
        if (!(value[1] & 0x80))
            return {};
        value = value.subspan(1);
    }
    return value;
}

bool der_time(const der_element& element, std::int64_t& seconds) {
    const std::string_view text(reinterpret_cast<const char*>(element.content.data()),
                                element.content.size());
    int year = 0;
    std::size_t at = 0;
    if (element.tag == DER_UTC_TIME && text.size() == 13) {
        if (!digits(text, 0, 2, year))
            return false;
        // Two-digit years split at 50: 49 is 2049 and 50 is 1950.
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else if (element.tag == DER_GENERALIZED_TIME && text.size() == 15) {
        if (!digits(text, 0, 4, year))
            return false;
        at = 4;
    } else {
        return false;
    }
    int month, day, hour, minute, second;
    if (text.back() != 'Z' || !digits(text, at, 2, month) || !digits(text, at + 2, 2, day) ||
        !digits(text, at + 4, 2, hour) || !digits(text, at + 6, 2, minute) ||
        !digits(text, at + 8, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}
