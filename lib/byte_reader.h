// The bounded reader for bytes from outside: packets, headers, superblocks.
//
// Every read is checked against the end. A read that would pass it reads
// nothing, returns zeros (or an empty span), and marks the reader failed;
// later reads fail too, so a parser may read a whole record and test ok()
// once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "lib/byte_order.h"

class byte_reader {
  public:
    explicit byte_reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return !failed_; }
    std::size_t offset() const { return at_; }
    std::size_t remaining() const { return failed_ ? 0 : data_.size() - at_; }
    std::span<const std::uint8_t> data() const { return data_; }
    // Whether count more bytes can be read.
    bool has(std::size_t count) const { return !failed_ && count <= data_.size() - at_; }

    std::uint8_t u8() { return take<std::uint8_t>(); }
    std::uint16_t be16() { return take_be<std::uint16_t>(); }
    std::uint32_t be32() { return take_be<std::uint32_t>(); }
    std::uint64_t be64() { return take_be<std::uint64_t>(); }
    std::uint16_t le16() { return take_le<std::uint16_t>(); }
    std::uint32_t le32() { return take_le<std::uint32_t>(); }
    std::uint64_t le64() { return take_le<std::uint64_t>(); }

    // The next count bytes, or an empty span after failing.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        if (!claim(count))
            return {};
        return data_.subspan(at_ - count, count);
    }
    bool skip(std::size_t count) { return claim(count); }
    // Moves to an absolute offset within the data; past the end it fails.
    bool seek(std::size_t offset) {
        if (failed_ || offset > data_.size())
            return fail();
        at_ = offset;
        return true;
    }

    // A record of bytes and endian fields, copied whole.
    template <typename Record>
    std::optional<Record> record() {
        static_assert(std::is_trivially_copyable_v<Record>);
        const auto raw = bytes(sizeof(Record));
        if (raw.empty() && sizeof(Record) != 0)
            return std::nullopt;
        Record result;
        std::memcpy(&result, raw.data(), sizeof(Record));
        return result;
    }

  private:
    bool fail() {
        failed_ = true;
        return false;
    }
    bool claim(std::size_t count) {
        if (!has(count))
            return fail();
        at_ += count;
        return true;
    }
    template <typename T>
    T take() {
        return claim(sizeof(T)) ? static_cast<T>(data_[at_ - 1]) : T{0};
    }
    template <typename T>
    T take_be() {
        return claim(sizeof(T)) ? load_be<T>(data_.data() + at_ - sizeof(T)) : T{0};
    }
    template <typename T>
    T take_le() {
        return claim(sizeof(T)) ? load_le<T>(data_.data() + at_ - sizeof(T)) : T{0};
    }

    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    bool failed_ = false;
};
