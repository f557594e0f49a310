// HMAC over SHA-1 and SHA-2, and the pseudo-random function of TLS 1.2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lib/crypto/digest.h"

inline constexpr std::size_t HMAC_MAX_SIZE = SHA512_DIGEST_SIZE;

// Both digest states, already fed with their padded keys. A prepared
// context may be copied to authenticate many messages under one key.
struct hmac_context {
    sha_state inner;
    sha_state outer;
};

// A key longer than the digest's block is replaced by its digest first.
void hmac_begin(hmac_context& context, sha_kind kind, std::span<const std::uint8_t> key);
void hmac_update(hmac_context& context, std::span<const std::uint8_t> data);
// Writes the digest's size in bytes to out and returns that count; the
// context must be begun again before reuse.
std::size_t hmac_finish(hmac_context& context, std::span<std::uint8_t, HMAC_MAX_SIZE> out);

// The HMAC of the pieces in order, on a copy of the prepared context.
std::size_t hmac_pieces(const hmac_context& context,
                        std::initializer_list<std::span<const std::uint8_t>> pieces,
                        std::span<std::uint8_t, HMAC_MAX_SIZE> out);

// Fills out with P_hash(secret, label + seed) on the given digest.
void tls_prf(sha_kind kind, std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
             std::string_view label, std::span<const std::uint8_t> seed);
