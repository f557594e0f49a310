// The AES block cipher with 128- and 256-bit keys, in CBC and counter modes.
//
// Each key schedule records the path that serves it: the processor's AES
// instructions when it has them, or else a portable path that computes the
// S-box arithmetically on bit planes and indexes no table with key or data.
// Both give the same results, and neither's time depends on key or data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t AES_BLOCK_SIZE = 16;
inline constexpr unsigned AES_MAX_ROUNDS = 14;

enum class aes_path : std::uint8_t { PORTABLE, INSTRUCTIONS };

struct aes_key_schedule {
    // Round key r is bytes 16r to 16r + 15, in the cipher's column order.
    std::uint8_t round_keys[(AES_MAX_ROUNDS + 1) * AES_BLOCK_SIZE];
    // The same keys for the portable path, four copies each in bit planes.
    std::uint64_t key_planes[AES_MAX_ROUNDS + 1][8];
    unsigned rounds;
    aes_path path;
};

// Whether this processor has the AES instructions (and the carry-less
// multiplication that GHASH uses beside them).
bool aes_instructions_available();

// Fills the schedule for a key of 16 or 32 bytes, on the best path this
// processor offers or on the one given (which must be available). Returns
// false, leaving the schedule unusable, for any other key length.
bool aes_expand_key(aes_key_schedule& schedule, std::span<const std::uint8_t> key);
bool aes_expand_key(aes_key_schedule& schedule, std::span<const std::uint8_t> key, aes_path path);

void aes_encrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in, std::uint8_t* out);
void aes_decrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in, std::uint8_t* out);

// CBC over length bytes, a multiple of 16; out may be in. The IV is not
// changed: the next record's chaining value is the last ciphertext block.
void aes_cbc_encrypt(const aes_key_schedule& schedule, const std::uint8_t* iv,
                     const std::uint8_t* in, std::size_t length, std::uint8_t* out);
void aes_cbc_decrypt(const aes_key_schedule& schedule, const std::uint8_t* iv,
                     const std::uint8_t* in, std::size_t length, std::uint8_t* out);

// XORs length bytes of in (any length) with the key stream of counter
// blocks that start at counter and count up in their last four bytes,
// big-endian and modulo 2^32, and writes them to out (which may be in).
void aes_ctr32_xor(const aes_key_schedule& schedule, const std::uint8_t* counter,
                   const std::uint8_t* in, std::size_t length, std::uint8_t* out);
