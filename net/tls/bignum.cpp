// Montgomery arithmetic, each product of two limbs taken in a double limb.

#include "net/tls/bignum.h"

#include <cstring>

namespace {

// Converts big-endian bytes into limb arrays and calculates modulo an odd number without ever
// dividing. montgomery_setup has to fill the modulus first, because every product needs its
// negated inverse and entering the form needs R squared. Values then go in through to_montgomery,
// are multiplied or raised to a power, and come out through from_montgomery. Sums and products
// finish in reduce_once, which relies on inputs below the modulus. Results are built in local
// arrays or read before being overwritten, so an output may share storage with an input.
constexpr unsigned LIMB_BITS = 8 * sizeof(limb);

limb mask_of(bool condition) {
    // Unsigned wraparound turns 1 into all one bits and 0 into 0, so a condition can pick limbs
    // without a branch.
    return static_cast<limb>(0) - static_cast<limb>(condition);
}

// out = a - b over count limbs; returns the borrow (0 or 1).
limb subtract_limbs(limb* out, const limb* a, const limb* b, std::size_t count) {
    limb borrow = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double_limb difference = double_limb{a[i]} - b[i] - borrow;
        out[i] = static_cast<limb>(difference);
        // A negative difference wraps around in the double limb and sets its top bit, so that bit
        // is the borrow for the next limb.
        borrow = static_cast<limb>(difference >> (2 * LIMB_BITS - 1));
    }
    return borrow;
}

// Subtracts the modulus from the value whose limbs are t and whose extra
// top limb is high (0 or 1) when that leaves it non-negative, so that a value
// below twice the modulus ends below it.
void reduce_once(limb* out, const limb* t, limb high, const montgomery_modulus& modulus) {
    limb reduced[BIGNUM_MAX_LIMBS];
    const limb borrow = subtract_limbs(reduced, t, modulus.value, modulus.length);
    // The unreduced value is kept only when high is 0 and the subtraction borrowed. With high 1
    // the borrow is paid by that extra limb, so the reduced limbs are right.
    limbs_select(out, high >= borrow, reduced, t, modulus.length);
}

} // namespace

bool limbs_from_bytes(limb* out, std::size_t count, std::span<const std::uint8_t> bytes) {
    std::memset(out, 0, count * sizeof(limb));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t position = bytes.size() - 1 - i; // from the least significant
        const std::size_t at = position / sizeof(limb);
        if (at >= count) {
            // Surplus leading bytes may be zero. They come first in the loop, so on failure
            // nothing has been stored yet and out is all zero.
            if (bytes[i] != 0)
                return false;
            continue;
        }
        out[at] |= limb{bytes[i]} << (8 * (position % sizeof(limb)));
    }
    return true;
}

void limbs_to_bytes(const limb* number, std::size_t count, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t position = out.size() - 1 - i;
        const std::size_t at = position / sizeof(limb);
        out[i] = at < count
                     ? static_cast<std::uint8_t>(number[at] >> (8 * (position % sizeof(limb))))
                     : 0;
    }
}

bool limbs_less(const limb* a, const limb* b, std::size_t count) {
    limb borrow = 0;
    for (std::size_t i = 0; i < count; ++i)
        borrow = static_cast<limb>((double_limb{a[i]} - b[i] - borrow) >> (2 * LIMB_BITS - 1));
    return borrow != 0;
}

bool limbs_zero(const limb* a, std::size_t count) {
    limb any = 0;
    // Every limb is visited even after a nonzero one, so the time does not tell where it was.
    for (std::size_t i = 0; i < count; ++i)
        any |= a[i];
    return any == 0;
}

void limbs_select(limb* out, bool choose, const limb* a, const limb* b, std::size_t count) {
    const limb mask = mask_of(choose);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = (a[i] & mask) | (b[i] & ~mask);
}

void modular_add(limb* out, const limb* a, const limb* b, const montgomery_modulus& modulus) {
    limb sum[BIGNUM_MAX_LIMBS];
    double_limb carry = 0;
    for (std::size_t i = 0; i < modulus.length; ++i) {
        carry += double_limb{a[i]} + b[i];
        sum[i] = static_cast<limb>(carry);
        carry >>= LIMB_BITS;
    }
    reduce_once(out, sum, static_cast<limb>(carry), modulus);
}

void modular_subtract(limb* out, const limb* a, const limb* b, const montgomery_modulus& modulus) {
    limb difference[BIGNUM_MAX_LIMBS];
    // A borrow means a < b, and the modulus is then added back. With a limb base of 16 and modulus
    // 13, 3 - 5 gives 14 with a borrow, and 14 + 13 = 27 leaves 11; the dropped carry cancels the
    // borrow.
    const limb mask = mask_of(subtract_limbs(difference, a, b, modulus.length) != 0);
    double_limb carry = 0;
    for (std::size_t i = 0; i < modulus.length; ++i) {
        carry += double_limb{difference[i]} + (modulus.value[i] & mask);
        out[i] = static_cast<limb>(carry);
        carry >>= LIMB_BITS;
    }
}

// Interleaved multiplication and reduction: after each limb of b, a
// multiple of the modulus that clears the lowest limb is added and the
// value shifted down by a limb. The result is below twice the modulus.
void montgomery_multiply(limb* out, const limb* a, const limb* b,
                         const montgomery_modulus& modulus) {
    const std::size_t n = modulus.length;
    const limb* m = modulus.value;
    limb t[BIGNUM_MAX_LIMBS + 2];
    std::memset(t, 0, (n + 2) * sizeof(limb));
    for (std::size_t i = 0; i < n; ++i) {
        double_limb carry = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // This cannot overflow: with base B the largest sum is (B-1) + (B-1)(B-1) + (B-1) =
            // B*B - 1.
            carry += t[j] + double_limb{a[j]} * b[i];
            t[j] = static_cast<limb>(carry);
            carry >>= LIMB_BITS;
        }
        carry += t[n];
        t[n] = static_cast<limb>(carry);
        t[n + 1] = static_cast<limb>(carry >> LIMB_BITS);

        // Makes t[0] + factor * m[0] a multiple of the limb base. With base 16 and m[0] = 13 the
        // negated inverse is 11, so t[0] = 3 gives factor 1 and 3 + 13 = 16.
        const limb factor = t[0] * modulus.negated_inverse;
        carry = (t[0] + double_limb{factor} * m[0]) >> LIMB_BITS;
        for (std::size_t j = 1; j < n; ++j) {
            carry += t[j] + double_limb{factor} * m[j];
            t[j - 1] = static_cast<limb>(carry);
            carry >>= LIMB_BITS;
        }
        carry += t[n];
        t[n - 1] = static_cast<limb>(carry);
        t[n] = t[n + 1] + static_cast<limb>(carry >> LIMB_BITS);
    }
    reduce_once(out, t, t[n], modulus);
}

void to_montgomery(limb* out, const limb* a, const montgomery_modulus& modulus) {
    montgomery_multiply(out, a, modulus.r_squared, modulus);
}

void from_montgomery(limb* out, const limb* a, const montgomery_modulus& modulus) {
    limb one[BIGNUM_MAX_LIMBS] = {1};
    // Multiplying by plain 1 leaves just the division by R, which undoes the form.
    montgomery_multiply(out, a, one, modulus);
}

void montgomery_power_public(limb* out, const limb* base, std::span<const std::uint8_t> exponent,
                             const montgomery_modulus& modulus) {
    const std::size_t n = modulus.length;
    limb result[BIGNUM_MAX_LIMBS] = {1};
    // Turns 1 into R modulo the modulus, the form's own 1, which is also the result for an empty
    // exponent.
    to_montgomery(result, result, modulus);
    limb factor[BIGNUM_MAX_LIMBS];
    std::memcpy(factor, base, n * sizeof(limb));
    for (std::uint8_t byte : exponent)
        for (int bit = 7; bit >= 0; --bit) {
            // Squaring for each bit from the top, then multiplying on a set bit: for binary 101
            // the result goes through base, base^2, base^4 and base^5.
            montgomery_multiply(result, result, result, modulus);
            if (byte >> bit & 1)
                montgomery_multiply(result, result, factor, modulus);
        }
    std::memcpy(out, result, n * sizeof(limb));
}

bool montgomery_setup(montgomery_modulus& modulus, std::span<const std::uint8_t> bytes) {
    // Leading zeros go first so that the size limit and the limb count depend on the value alone.
    while (!bytes.empty() && bytes.front() == 0)
        bytes = bytes.subspan(1);
    if (bytes.empty() || bytes.size() > BIGNUM_MAX_BYTES || (bytes.back() & 1) == 0 ||
        (bytes.size() == 1 && bytes[0] == 1))
        return false;
    const std::size_t n = (bytes.size() + sizeof(limb) - 1) / sizeof(limb);
    modulus.length = n;
    limbs_from_bytes(modulus.value, n, bytes);

    // Newton's iteration doubles the correct low bits of the inverse each time.
    limb inverse = 1;
    for (unsigned bits = 1; bits < LIMB_BITS; bits *= 2)
        inverse *= 2 - modulus.value[0] * inverse;
    modulus.negated_inverse = 0 - inverse;

    // R^2 = 2^(2 n LIMB_BITS) by doubling 1, reducing after each step.
    limb power[BIGNUM_MAX_LIMBS] = {1};
    // Starting from 1 is valid because the modulus is above 1. For 32 limbs of 64 bits this takes
    // 4096 doublings.
    for (std::size_t i = 0; i < 2 * LIMB_BITS * n; ++i)
        modular_add(power, power, power, modulus);
    std::memcpy(modulus.r_squared, power, n * sizeof(limb));
    return true;
}
