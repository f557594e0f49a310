// Big numbers modulo an odd modulus, in Montgomery form.
//
// A number is an array of limbs, least significant first, as long as its
// modulus: 64-bit limbs where the compiler offers 128-bit products, 32-bit
// ones otherwise. Every routine but the power with a public exponent runs
// the same operations whatever the values, so the elliptic curves can use
// them on secrets; RSA uses them on public values only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#ifdef __SIZEOF_INT128__
using limb = std::uint64_t;
using double_limb = unsigned __int128;
#else
using limb = std::uint32_t;
using double_limb = std::uint64_t;
#endif

// Moduli of up to 8192 bits (RSA keys) are accepted.
inline constexpr std::size_t BIGNUM_MAX_BYTES = 1024;
inline constexpr std::size_t BIGNUM_MAX_LIMBS = BIGNUM_MAX_BYTES / sizeof(limb);

struct montgomery_modulus {
    std::size_t length;   // limbs
    limb negated_inverse; // -1 / modulus modulo the limb base
    limb value[BIGNUM_MAX_LIMBS];
    limb r_squared[BIGNUM_MAX_LIMBS]; // R^2 modulo the modulus, R = base^length
};

// Prepares an odd modulus above 1 from big-endian bytes (leading zeros
// allowed). Returns false when it is even, too small or too long.
bool montgomery_setup(montgomery_modulus& modulus, std::span<const std::uint8_t> bytes);

// Reads big-endian bytes into count limbs; false when the value needs more.
bool limbs_from_bytes(limb* out, std::size_t count, std::span<const std::uint8_t> bytes);
// Writes the number as exactly out.size() big-endian bytes (its low ones
// when it is longer).
void limbs_to_bytes(const limb* number, std::size_t count, std::span<std::uint8_t> out);

// a < b, in constant time.
bool limbs_less(const limb* a, const limb* b, std::size_t count);
bool limbs_zero(const limb* a, std::size_t count);
// out = choose ? a : b, with masks; out may be either.
void limbs_select(limb* out, bool choose, const limb* a, const limb* b, std::size_t count);

// Modular arithmetic on numbers below the modulus; out may be an input.
void modular_add(limb* out, const limb* a, const limb* b, const montgomery_modulus& modulus);
void modular_subtract(limb* out, const limb* a, const limb* b, const montgomery_modulus& modulus);
// out = a · b / R.
void montgomery_multiply(limb* out, const limb* a, const limb* b,
                         const montgomery_modulus& modulus);
void to_montgomery(limb* out, const limb* a, const montgomery_modulus& modulus);
void from_montgomery(limb* out, const limb* a, const montgomery_modulus& modulus);

// out = base^exponent in Montgomery form, the exponent big-endian bytes.
// Its bits choose the steps, so it must be public.
void montgomery_power_public(limb* out, const limb* base, std::span<const std::uint8_t> exponent,
                             const montgomery_modulus& modulus);
