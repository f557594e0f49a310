// Explicit byte order. Loads and stores of little- and big-endian integers at
// any alignment, and field types that keep their byte order in the type, for
// records read from or written to outside (headers, packets, superblocks):
//
//     struct disk_header {
//         be32 magic;
//         le16 version;
//         std::uint8_t flags[2];
//     };
//     static_assert(sizeof(disk_header) == 8);
//
// Such a record has no padding and no alignment of its own, so it may be
// copied to and from bytes whole; reading a field converts it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace byte_order_detail {

template <typename T>
constexpr T swapped(T value) {
    if constexpr (sizeof(T) == 1)
        return value;
    else if constexpr (sizeof(T) == 2)
        return __builtin_bswap16(value);
    else if constexpr (sizeof(T) == 4)
        return __builtin_bswap32(value);
    else
        return __builtin_bswap64(value);
}

// The value as the bytes of the wanted order hold it on this processor.
template <typename T, std::endian ORDER>
constexpr T ordered(T value) {
    return std::endian::native == ORDER ? value : swapped(value);
}

template <typename T, std::endian ORDER>
constexpr T load(const std::uint8_t* bytes) {
    if (std::is_constant_evaluated()) {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t at = ORDER == std::endian::big ? i : sizeof(T) - 1 - i;
            value = static_cast<T>(value << 8 | bytes[at]);
        }
        return value;
    }
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return ordered<T, ORDER>(value);
}

template <typename T, std::endian ORDER>
constexpr void store(std::uint8_t* bytes, T value) {
    if (std::is_constant_evaluated()) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t at = ORDER == std::endian::little ? i : sizeof(T) - 1 - i;
            bytes[at] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return;
    }
    value = ordered<T, ORDER>(value);
    std::memcpy(bytes, &value, sizeof value);
}

} // namespace byte_order_detail

template <typename T>
constexpr T load_le(const std::uint8_t* bytes) {
    return byte_order_detail::load<T, std::endian::little>(bytes);
}

template <typename T>
constexpr T load_be(const std::uint8_t* bytes) {
    return byte_order_detail::load<T, std::endian::big>(bytes);
}

template <typename T>
constexpr void store_le(std::uint8_t* bytes, T value) {
    byte_order_detail::store<T, std::endian::little>(bytes, value);
}

template <typename T>
constexpr void store_be(std::uint8_t* bytes, T value) {
    byte_order_detail::store<T, std::endian::big>(bytes, value);
}

constexpr std::uint16_t load_le16(const std::uint8_t* p) {
    return load_le<std::uint16_t>(p);
}
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return load_le<std::uint32_t>(p);
}
constexpr std::uint64_t load_le64(const std::uint8_t* p) {
    return load_le<std::uint64_t>(p);
}
constexpr std::uint16_t load_be16(const std::uint8_t* p) {
    return load_be<std::uint16_t>(p);
}
constexpr std::uint32_t load_be32(const std::uint8_t* p) {
    return load_be<std::uint32_t>(p);
}
constexpr std::uint64_t load_be64(const std::uint8_t* p) {
    return load_be<std::uint64_t>(p);
}

// An integer field stored in a fixed byte order, in WIDTH bytes (fewer than
// the value type holds for the 24-bit lengths of some protocols).
template <typename T, bool BIG, std::size_t WIDTH = sizeof(T)>
struct endian_field {
    static_assert(WIDTH <= sizeof(T));
    std::uint8_t bytes[WIDTH];

    // The value held by WIDTH bytes in this order, and the reverse.
    static constexpr T load(const std::uint8_t* from) {
        if constexpr (WIDTH == sizeof(T))
            return BIG ? load_be<T>(from) : load_le<T>(from);
        T value = 0;
        for (std::size_t i = 0; i < WIDTH; ++i)
            value = static_cast<T>(value << 8 | from[BIG ? i : WIDTH - 1 - i]);
        return value;
    }
    static constexpr void store(std::uint8_t* to, T value) {
        if constexpr (WIDTH == sizeof(T)) {
            if (BIG)
                store_be(to, value);
            else
                store_le(to, value);
        } else {
            for (std::size_t i = 0; i < WIDTH; ++i)
                to[BIG ? WIDTH - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    constexpr T get() const { return load(bytes); }
    constexpr void set(T value) { store(bytes, value); }
    constexpr operator T() const { return get(); }
    constexpr endian_field& operator=(T value) {
        set(value);
        return *this;
    }
};

using le16 = endian_field<std::uint16_t, false>;
using le24 = endian_field<std::uint32_t, false, 3>;
using le32 = endian_field<std::uint32_t, false>;
using le64 = endian_field<std::uint64_t, false>;
using be16 = endian_field<std::uint16_t, true>;
using be24 = endian_field<std::uint32_t, true, 3>;
using be32 = endian_field<std::uint32_t, true>;
using be64 = endian_field<std::uint64_t, true>;

static_assert(sizeof(le16) == 2 && sizeof(be24) == 3 && sizeof(be32) == 4 && sizeof(le64) == 8);
static_assert(alignof(be64) == 1);
