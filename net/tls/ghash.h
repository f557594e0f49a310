// GHASH, the authenticator of GCM, and AES-GCM sealing and opening.
//
// The multiplication in GF(2^128) uses the processor's carry-less multiply
// when it has one, or else a portable product built from integer multiplies
// of operands spread out with holes, so that neither path's time depends on
// the key or the data. Both give the same results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/tls/aes.h"

inline constexpr std::size_t GCM_TAG_SIZE = 16;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;

// A field element as the big-endian halves of its 16 bytes.
struct gf128 {
    std::uint64_t high, low;
};

struct ghash_key {
    gf128 h;
    gf128 powers[4]; // h, h^2, h^3 and h^4, for four blocks at a time
    aes_path path;
};

// Sets the key H on the best path, or on the one given (which must be
// available: aes_instructions_available() covers it).
void ghash_set_key(ghash_key& key, const std::uint8_t* h);
void ghash_set_key(ghash_key& key, const std::uint8_t* h, aes_path path);

// x = x · y in the field, in the bit order of GCM.
void gf128_mul(gf128& x, const gf128& y, aes_path path);

// The GHASH over the additional data and the data, each padded with zeros to
// whole blocks, and the block of their bit lengths.
void ghash(const ghash_key& key, std::span<const std::uint8_t> additional,
           std::span<const std::uint8_t> data, std::uint8_t* out);

struct gcm_key {
    aes_key_schedule cipher;
    ghash_key hash;
};

// Prepares a key of 16 or 32 bytes; false for any other length. The path
// chooses both the cipher's and the hash's.
bool gcm_set_key(gcm_key& key, std::span<const std::uint8_t> cipher_key);
bool gcm_set_key(gcm_key& key, std::span<const std::uint8_t> cipher_key, aes_path path);

// Encrypts in (out may be in) with the 12-byte nonce and writes the tag.
void gcm_seal(const gcm_key& key, const std::uint8_t* nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> in,
              std::uint8_t* out, std::uint8_t* tag);

// Checks the tag in constant time and only then decrypts into out (which
// may be in). Returns false, writing nothing, when the tag does not match.
bool gcm_open(const gcm_key& key, const std::uint8_t* nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> in,
              const std::uint8_t* tag, std::uint8_t* out);
