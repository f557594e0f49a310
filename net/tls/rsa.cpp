// RSA public-key operations with PKCS#1 v1.5 encodings.
//
// A signature is checked by building the one encoding that the digest
// allows and comparing it whole, so no parser sees the decrypted block.

#include "net/tls/rsa.h"

#include <cstring>

#include "net/tls/random.h"

namespace {

// Loads an RSA public key, raises blocks to its exponent, and builds signature checking and
// encryption on that. rsa_set_public_key must succeed first, since the other functions rely on the
// size and Montgomery values it stores. Verification and encryption both lay out a block of
// key.size bytes as zero, block type, padding, zero and payload. The first compares it with what
// the signature yields, the second passes it to rsa_public_operation.
constexpr std::size_t MIN_PADDING = 8;
constexpr std::uint8_t BLOCK_TYPE_SIGNATURE = 1, BLOCK_TYPE_ENCRYPTION = 2;

// The DER of DigestInfo up to the digest itself, for each digest.
constexpr std::uint8_t SHA256_PREFIX[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t SHA384_PREFIX[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t SHA512_PREFIX[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x03, 0x05, 0x00, 0x04, 0x40};

// An empty result marks a digest that is not accepted, which rsa_verify_pkcs1 turns into a
// refusal; SHA-1 ends up there.
std::span<const std::uint8_t> digest_info_prefix(sha_kind kind) {
    switch (kind) {
    case sha_kind::SHA256: return SHA256_PREFIX;
    case sha_kind::SHA384: return SHA384_PREFIX;
    case sha_kind::SHA512: return SHA512_PREFIX;
    case sha_kind::SHA1: break;
    }
    return {};
}

std::span<const std::uint8_t> without_leading_zeros(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && bytes.front() == 0)
        bytes = bytes.subspan(1);
    return bytes;
}

} // namespace

bool rsa_set_public_key(rsa_public_key& key, std::span<const std::uint8_t> modulus,
                        std::span<const std::uint8_t> exponent) {
    // Stripping comes first so that key.size is the true length and the modulus has a nonzero top
    // byte, which rsa_encrypt_pkcs1 depends on.
    modulus = without_leading_zeros(modulus);
    exponent = without_leading_zeros(exponent);
    if (modulus.size() < RSA_MIN_BYTES || !montgomery_setup(key.modulus, modulus))
        return false;
    key.size = modulus.size();
    // Only a one-byte exponent can be below 3, because the leading zeros are gone. A failure from
    // here on leaves the key partly filled in, so it must not be used.
    if (exponent.empty() || exponent.size() > key.size || (exponent.back() & 1) == 0 ||
        (exponent.size() == 1 && exponent[0] < 3))
        return false;
    limb value[BIGNUM_MAX_LIMBS];
    if (!limbs_from_bytes(value, key.modulus.length, exponent) ||
        !limbs_less(value, key.modulus.value, key.modulus.length))
        return false;
    key.exponent_size = exponent.size();
    std::memcpy(key.exponent, exponent.data(), exponent.size());
    return true;
}

bool rsa_public_operation(const rsa_public_key& key, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out) {
    const std::size_t n = key.modulus.length;
    limb value[BIGNUM_MAX_LIMBS];
    if (in.size() != key.size || out.size() != key.size || !limbs_from_bytes(value, n, in) ||
        !limbs_less(value, key.modulus.value, n))
        return false;
    // The power works in Montgomery form, so the value is converted before it and back after it,
    // each step writing over its own input.
    to_montgomery(value, value, key.modulus);
    montgomery_power_public(value, value, {key.exponent, key.exponent_size}, key.modulus);
    from_montgomery(value, value, key.modulus);
    limbs_to_bytes(value, n, out);
    return true;
}

bool rsa_verify_pkcs1(const rsa_public_key& key, sha_kind kind,
                      std::span<const std::uint8_t> digest,
                      std::span<const std::uint8_t> signature) {
    // The size test keeps the padding at eight bytes or more. SHA-512 needs 3 + 8 + 19 + 64 = 94
    // bytes, so a 64-byte key cannot carry it, while SHA-256 needs only 62.
    const auto prefix = digest_info_prefix(kind);
    if (prefix.empty() || digest.size() != sha_digest_size(kind) ||
        key.size < 3 + MIN_PADDING + prefix.size() + digest.size())
        return false;
    std::uint8_t recovered[BIGNUM_MAX_BYTES];
    if (!rsa_public_operation(key, signature, {recovered, key.size}))
        return false;

    std::uint8_t expected[BIGNUM_MAX_BYTES];
    // A 256-byte key with SHA-256 gets 256 - 3 - 19 - 32 = 202 bytes of 0xff.
    const std::size_t padding = key.size - 3 - prefix.size() - digest.size();
    expected[0] = 0;
    expected[1] = BLOCK_TYPE_SIGNATURE;
    std::memset(expected + 2, 0xff, padding);
    expected[2 + padding] = 0;
    std::memcpy(expected + 3 + padding, prefix.data(), prefix.size());
    std::memcpy(expected + 3 + padding + prefix.size(), digest.data(), digest.size());
    return std::memcmp(recovered, expected, key.size) == 0;
}

bool rsa_encrypt_pkcs1(const rsa_public_key& key, std::span<const std::uint8_t> message,
                       std::span<std::uint8_t> out) {
    if (out.size() < key.size || key.size < 3 + MIN_PADDING + message.size())
        return false;
    std::uint8_t block[BIGNUM_MAX_BYTES];
    // A 48-byte message under a 256-byte key gets 205 random bytes.
    const std::size_t padding = key.size - 3 - message.size();
    // The leading zero keeps the block below the modulus, whose top byte is nonzero; otherwise
    // rsa_public_operation could refuse it.
    block[0] = 0;
    block[1] = BLOCK_TYPE_ENCRYPTION;
    std::uint8_t* pad = block + 2;
    random_bytes_or_die({pad, padding});
    // A zero would end the padding early: draw again until there is none.
    for (std::size_t i = 0; i < padding; ++i)
        while (pad[i] == 0)
            random_bytes_or_die({pad + i, 1});
    block[2 + padding] = 0;
    std::memcpy(block + 3 + padding, message.data(), message.size());
    const bool done = rsa_public_operation(key, {block, key.size}, out.first(key.size));
    std::memset(block, 0, sizeof block);
    return done;
}
