// X25519 key agreement on the u-coordinate of Curve25519.
//
// The ladder runs the same operations for every scalar and swaps its points
// with masks, so its time does not depend on the scalar.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t X25519_SIZE = 32;

// out = scalar · point. The scalar is clamped here (its low three bits and
// top bit cleared, bit 254 set) and the point's top bit is ignored. Returns
// false when the result is zero, which a point of small order gives: such a
// shared secret must be refused.
bool x25519(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point);

// The public key of a private scalar: its product with the base point 9.
void x25519_public_key(std::uint8_t* out, const std::uint8_t* scalar);
