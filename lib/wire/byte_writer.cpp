// The growing writer's length fields.

#include "lib/wire/byte_writer.h"

#include <cstring>

namespace {

constexpr std::size_t MAX_WIDTH = 8;

// Byte i of the value, counted from the lowest, lands at i in little-endian order and at width - 1
// - i in big-endian: with width 3, 0x010203 becomes 01 02 03 in big-endian.
void store(std::uint8_t* to, std::uint64_t value, std::size_t width, std::endian order) {
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t at = order == std::endian::big ? width - 1 - i : i;
        to[at] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

void byte_writer::append(const void* bytes, std::size_t count) {
    const std::size_t at = data_.size();
    data_.resize(at + count);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (count != 0)
        std::memcpy(data_.data() + at, bytes, count);
}

void byte_writer::put(std::uint64_t value, std::size_t width, std::endian order) {
    std::uint8_t field[MAX_WIDTH];
    store(field, value, width, order);
    append(field, width);
}

byte_writer::length_field byte_writer::begin_length(std::size_t width, std::endian order,
                                                    length_start start) {
    if (width == 0 || width > MAX_WIDTH) {
        failed_ = true;
        // With width 0 no field is written, and end_length refuses it as well.
        width = 0;
    }
    const std::size_t at = data_.size();
    zeros(width);
    const std::size_t counted_from = start == length_start::AT_FIELD ? at : at + width;
    return {at, counted_from, static_cast<std::uint8_t>(width), order};
}

bool byte_writer::end_length(const length_field& field) {
    // Each bound is tested before it is subtracted, so the unsigned differences cannot wrap.
    if (field.width == 0 || field.width > MAX_WIDTH || field.at > data_.size() ||
        field.width > data_.size() - field.at || field.counted_from > data_.size()) {
        failed_ = true;
        return false;
    }
    const std::uint64_t count = data_.size() - field.counted_from;
    // Shifting 64 bits by 64 is undefined, so width 8 skips the test. With width 1, 255 fits, but
    // 256 >> 8 is 1 and fails.
    if (field.width < MAX_WIDTH && count >> (8 * field.width) != 0) {
        failed_ = true;
        return false;
    }
    store(data_.data() + field.at, count, field.width, field.order);
    return true;
}
