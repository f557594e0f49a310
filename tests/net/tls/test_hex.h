// Hexadecimal fixtures for the cryptography tests, and the paths to run them on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text/encodings.h"
#include "net/tls/aes.h"

// The bytes of a hex text; spaces are ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        const int value = hex_digit_value(c);
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += DIGITS[b >> 4];
        text += DIGITS[b & 15];
    }
    return text;
}

// The paths this processor can run: always the portable one.
inline std::vector<aes_path> available_paths() {
    std::vector<aes_path> paths = {aes_path::PORTABLE};
    if (aes_instructions_available())
        paths.push_back(aes_path::INSTRUCTIONS);
    return paths;
}

inline const char* path_name(aes_path path) {
    return path == aes_path::PORTABLE ? "portable" : "instructions";
}

// Bytes that differ from position to position, for inputs with no vector.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t length, unsigned seed) {
    std::vector<std::uint8_t> bytes(length);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 23);
    }
    return bytes;
}
