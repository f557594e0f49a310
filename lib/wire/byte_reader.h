// The bounded reader for bytes from outside: packets, headers, superblocks.
//
// Every read is checked against the end. A read that would pass it reads
// nothing, returns zeros (or an empty span), and marks the reader failed;
// later reads fail too, so a parser may read a whole record and test ok()
// once at the end.
//
// A length-prefixed field, an attribute or an option is read through a
// sub-reader over exactly its bytes, so that nothing inside it can read past
// it; at() reads elsewhere in the data (a compressed name's target) without
// moving the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "lib/wire/byte_order.h"

class byte_reader {
  public:
    byte_reader() = default;
    explicit byte_reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return !failed_; }
    std::size_t offset() const { return at_; }
    std::size_t remaining() const { return failed_ ? 0 : data_.size() - at_; }
    std::span<const std::uint8_t> data() const { return data_; }
    // Whether count more bytes can be read.
    bool has(std::size_t count) const { return !failed_ && count <= data_.size() - at_; }
    // Whether every byte has been read, and nothing failed.
    bool at_end() const { return !failed_ && at_ == data_.size(); }

    std::uint8_t u8() { return claim(1) ? data_[at_ - 1] : 0; }
    std::uint16_t be16() { return take<std::uint16_t, std::endian::big>(); }
    std::uint32_t be24() { return take<std::uint32_t, std::endian::big, 3>(); }
    std::uint32_t be32() { return take<std::uint32_t, std::endian::big>(); }
    std::uint64_t be64() { return take<std::uint64_t, std::endian::big>(); }
    std::uint16_t le16() { return take<std::uint16_t, std::endian::little>(); }
    std::uint32_t le24() { return take<std::uint32_t, std::endian::little, 3>(); }
    std::uint32_t le32() { return take<std::uint32_t, std::endian::little>(); }
    std::uint64_t le64() { return take<std::uint64_t, std::endian::little>(); }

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

    // A reader over the next count bytes, which this one moves past. When
    // fewer remain, both fail.
    byte_reader sub(std::size_t count) {
        byte_reader inner;
        if (claim(count))
            inner.data_ = data_.subspan(at_ - count, count);
        else
            inner.failed_ = true;
        return inner;
    }
    // A reader over the same data placed at an absolute offset; this one does
    // not move. It has failed when this one has or the offset is past the end.
    byte_reader at(std::size_t offset) const {
        byte_reader moved = *this;
        moved.seek(offset);
        return moved;
    }

    // A record of bytes and endian fields, copied whole.
    template <typename Record>
    std::optional<Record> record() {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (!claim(sizeof(Record)))
            return std::nullopt;
        Record result;
        std::memcpy(&result, data_.data() + at_ - sizeof(Record), sizeof(Record));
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
    template <typename T, std::endian ORDER, std::size_t WIDTH = sizeof(T)>
    T take() {
        if (!claim(WIDTH))
            return 0;
        const std::uint8_t* start = data_.data() + at_ - WIDTH;
        return endian_field<T, ORDER == std::endian::big, WIDTH>::load(start);
    }

    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    bool failed_ = false;
};
