// The writer for bytes that go outside: queries, messages, records. It has
// the reader's verbs, grows its buffer as it goes, and fills in a length
// field once the part that the field counts has been written:
//
//     byte_writer out;
//     out.u8(OPTION_HOSTNAME);
//     const auto length = out.begin_length(1, std::endian::big);
//     out.bytes(name);
//     out.end_length(length);
//
// A length that its field cannot hold marks the writer failed, and it stays
// failed; the bytes of a failed writer are not to be sent.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class byte_writer {
  public:
    // Where a length field starts counting: after itself (most protocols), or
    // at its own first byte (netlink's lengths count their own header).
    enum class length_start { AFTER_FIELD, AT_FIELD };
    // A length field written as zeros, to be filled in by end_length.
    struct length_field {
        std::size_t at;
        std::size_t counted_from;
        std::uint8_t width;
        std::endian order;
    };

    byte_writer() = default;
    explicit byte_writer(std::size_t expected_size) { data_.reserve(expected_size); }

    bool ok() const { return !failed_; }
    std::size_t size() const { return data_.size(); }
    std::span<const std::uint8_t> data() const { return data_; }
    // The bytes written, leaving the writer empty.
    std::vector<std::uint8_t> take() { return std::move(data_); }

    void u8(std::uint8_t value) { append(&value, 1); }
    void be16(std::uint16_t value) { put(value, 2, std::endian::big); }
    void be24(std::uint32_t value) { put(value, 3, std::endian::big); }
    void be32(std::uint32_t value) { put(value, 4, std::endian::big); }
    void be64(std::uint64_t value) { put(value, 8, std::endian::big); }
    void le16(std::uint16_t value) { put(value, 2, std::endian::little); }
    void le24(std::uint32_t value) { put(value, 3, std::endian::little); }
    void le32(std::uint32_t value) { put(value, 4, std::endian::little); }
    void le64(std::uint64_t value) { put(value, 8, std::endian::little); }

    void bytes(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
    void bytes(std::string_view text) { append(text.data(), text.size()); }
    void zeros(std::size_t count) { data_.resize(data_.size() + count); }
    // Zeros up to the next multiple of alignment (a power of two).
    void align(std::size_t alignment) { zeros(-data_.size() & (alignment - 1)); }

    // A record of bytes and endian fields, copied whole.
    template <typename Record>
    void record(const Record& value) {
        static_assert(std::is_trivially_copyable_v<Record>);
        append(&value, sizeof(Record));
    }

    // Opens a length field of width bytes (1 to 8) in the order.
    length_field begin_length(std::size_t width, std::endian order,
                              length_start start = length_start::AFTER_FIELD);
    // Fills in the count of bytes from the field's start of counting to the
    // end of what has been written; false, failing the writer, when the field
    // cannot hold it or belongs to no part of this writer.
    bool end_length(const length_field& field);

  private:
    void append(const void* bytes, std::size_t count);
    void put(std::uint64_t value, std::size_t width, std::endian order);

    std::vector<std::uint8_t> data_;
    bool failed_ = false;
};
