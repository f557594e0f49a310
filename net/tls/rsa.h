// RSA with a server's public key: PKCS#1 v1.5 signature verification over
// SHA-256, SHA-384 and SHA-512, and PKCS#1 v1.5 encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/crypto/digest.h"
#include "net/tls/bignum.h"

// Moduli of 512 to 8192 bits.
inline constexpr std::size_t RSA_MIN_BYTES = 64;

struct rsa_public_key {
    montgomery_modulus modulus;
    std::size_t size; // bytes of the modulus
    std::size_t exponent_size;
    std::uint8_t exponent[BIGNUM_MAX_BYTES];
};

// Takes the modulus and exponent as big-endian bytes (leading zeros
// allowed). Returns false for an even or out-of-range modulus, or an
// exponent that is even, below 3 or not below the modulus.
bool rsa_set_public_key(rsa_public_key& key, std::span<const std::uint8_t> modulus,
                        std::span<const std::uint8_t> exponent);

// out = in^exponent modulo the modulus, both exactly key.size bytes; false
// when in is not below the modulus.
bool rsa_public_operation(const rsa_public_key& key, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out);

// Whether signature (exactly key.size bytes) is the PKCS#1 v1.5 signature
// of the digest of the given kind (SHA-256, SHA-384 or SHA-512).
bool rsa_verify_pkcs1(const rsa_public_key& key, sha_kind kind,
                      std::span<const std::uint8_t> digest,
                      std::span<const std::uint8_t> signature);

// Encrypts the message with random nonzero padding into the first key.size
// bytes of out. Returns false when out is shorter or the message leaves
// fewer than eight bytes of padding.
bool rsa_encrypt_pkcs1(const rsa_public_key& key, std::span<const std::uint8_t> message,
                       std::span<std::uint8_t> out);
