// The NIST curves P-256 and P-384: ECDH key agreement and ECDSA
// verification.
//
// Scalar multiplication runs the same complete additions for every bit of
// the scalar, whatever its value, and chooses between their results with
// masks, so its time does not depend on the scalar. Points from outside are
// checked to lie on the curve before any use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class ec_curve : std::uint8_t { P256, P384 };

inline constexpr std::size_t EC_MAX_SCALAR_SIZE = 48;
inline constexpr std::size_t EC_MAX_POINT_SIZE = 1 + 2 * EC_MAX_SCALAR_SIZE;

// Bytes of a scalar (and of a coordinate): 32 or 48.
std::size_t ec_scalar_size(ec_curve curve);
// Bytes of an uncompressed point: 04, then x and y.
std::size_t ec_point_size(ec_curve curve);

// Draws a private scalar between 1 and the group order less one.
void ec_generate_private_key(ec_curve curve, std::span<std::uint8_t> scalar);

// Writes the uncompressed public point of the scalar. Returns false for a
// scalar of the wrong length, zero, or not below the group order.
bool ec_public_key(ec_curve curve, std::span<const std::uint8_t> scalar,
                   std::span<std::uint8_t> point);

// Writes the x coordinate of scalar · peer (ec_scalar_size bytes). Returns
// false for a peer point that is not an uncompressed point of the curve, or
// a scalar out of range.
bool ec_shared_secret(ec_curve curve, std::span<const std::uint8_t> scalar,
                      std::span<const std::uint8_t> peer, std::span<std::uint8_t> secret);

// Whether the DER signature (a sequence of the integers r and s) is the
// ECDSA signature of the digest under the uncompressed public point. A
// digest longer than the order is cut to its leading bytes.
bool ecdsa_verify(ec_curve curve, std::span<const std::uint8_t> public_point,
                  std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature);
