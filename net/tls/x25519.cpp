// X25519 in radix 2^51: five limbs of a 64-bit word, products in 128 bits
// (the compiler's where it has them, else a pair of words).

#include "net/tls/x25519.h"

#include <cstring>

#include "lib/wire/byte_order.h"

namespace {

#ifdef __SIZEOF_INT128__
using wide = unsigned __int128;

wide product(std::uint64_t a, std::uint64_t b) {
    return wide{a} * b;
}

std::uint64_t low_word(wide x) {
    return static_cast<std::uint64_t>(x);
}

// The bits from s upwards; they fit a word wherever they are taken here.
std::uint64_t bits_from(wide x, unsigned s) {
    return static_cast<std::uint64_t>(x >> s);
}
#else
struct wide {
    std::uint64_t low, high;
};

wide operator+(wide a, wide b) {
    const std::uint64_t low = a.low + b.low;
    // An unsigned sum that wraps is smaller than either operand, so the comparison yields the
    // carry: 2^64 - 1 plus 1 leaves low at 0 and adds 1 to high.
    return {low, a.high + b.high + (low < a.low)};
}

wide operator+(wide a, std::uint64_t b) {
    return a + wide{b, 0};
}

wide product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    const std::uint64_t low = a0 * b0, middle_a = a1 * b0, middle_b = a0 * b1;
    const std::uint64_t middle = (low >> 32) + (middle_a & 0xffffffff) + (middle_b & 0xffffffff);
    return {(middle << 32) | (low & 0xffffffff),
            a1 * b1 + (middle_a >> 32) + (middle_b >> 32) + (middle >> 32)};
}

std::uint64_t low_word(wide x) {
    return x.low;
}

std::uint64_t bits_from(wide x, unsigned s) {
    // s must lie between 1 and 63, as a shift of high by 64 is undefined; the callers pass 51.
    return x.low >> s | x.high << (64 - s);
}
#endif

constexpr std::uint64_t LIMB_MASK = (std::uint64_t{1} << 51) - 1;

// The value is the sum of limb[i] * 2^(51 * i) modulo p = 2^255 - 19. Limbs may run a little past
// 51 bits, so one value has several forms and only to_bytes settles on one.
struct field {
    std::uint64_t limb[5];
};

// Brings every limb below 2^51 plus a little, the top carry folded back as
// 19 times itself (2^255 = 19 modulo p).
void carry(field& h) {
    // Folding the top carry in the first round can push limb 0 past 2^51 again; the second round
    // moves that excess on.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            h.limb[i + 1] += h.limb[i] >> 51;
            h.limb[i] &= LIMB_MASK;
        }
        h.limb[0] += 19 * (h.limb[4] >> 51);
        h.limb[4] &= LIMB_MASK;
    }
}

field add(const field& f, const field& g) {
    field h;
    for (int i = 0; i < 5; ++i)
        h.limb[i] = f.limb[i] + g.limb[i];
    carry(h);
    return h;
}

// f + 2p - g, so that no limb goes below zero for carried inputs.
field subtract(const field& f, const field& g) {
    // With f = 0 and g = 1, limb 0 becomes 2^52 - 38 - 1 instead of wrapping, and the added 2p
    // vanishes modulo p.
    constexpr std::uint64_t TWO_P_LOW = 2 * (LIMB_MASK - 18), TWO_P_OTHER = 2 * LIMB_MASK;
    field h;
    for (int i = 0; i < 5; ++i)
        h.limb[i] = f.limb[i] + (i == 0 ? TWO_P_LOW : TWO_P_OTHER) - g.limb[i];
    carry(h);
    return h;
}

// Carries the five column sums of a product into limbs.
field carry_product(wide* r) {
    field h;
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        r[i] = r[i] + c;
        h.limb[i] = low_word(r[i]) & LIMB_MASK;
        c = bits_from(r[i], 51);
    }
    // The last column has no factor 19, so its carry stays near 2^53 and 19 times it still fits a
    // word. One step into limb 1 is then enough.
    h.limb[0] += 19 * c;
    h.limb[1] += h.limb[0] >> 51;
    h.limb[0] &= LIMB_MASK;
    return h;
}

field multiply(const field& f, const field& g) {
    const std::uint64_t* a = f.limb;
    const std::uint64_t* b = g.limb;
    // Products with i + j >= 5 weigh 2^255 or more and come back down with a factor 19: a[1] *
    // b[4] lands in r[0] as a[1] * (19 * b[4]).
    const std::uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
    wide r[5];
    r[0] = product(a[0], b[0]) + product(a[1], b4) + product(a[2], b3) + product(a[3], b2) +
           product(a[4], b1);
    r[1] = product(a[0], b[1]) + product(a[1], b[0]) + product(a[2], b4) + product(a[3], b3) +
           product(a[4], b2);
    r[2] = product(a[0], b[2]) + product(a[1], b[1]) + product(a[2], b[0]) + product(a[3], b4) +
           product(a[4], b3);
    r[3] = product(a[0], b[3]) + product(a[1], b[2]) + product(a[2], b[1]) + product(a[3], b[0]) +
           product(a[4], b4);
    r[4] = product(a[0], b[4]) + product(a[1], b[3]) + product(a[2], b[2]) + product(a[3], b[1]) +
           product(a[4], b[0]);
    return carry_product(r);
}

// The multiplication with the products that appear twice taken once.
field square(const field& f) {
    const std::uint64_t* a = f.limb;
    const std::uint64_t a0_2 = 2 * a[0], a1_2 = 2 * a[1];
    const std::uint64_t a3_19 = 19 * a[3], a4_19 = 19 * a[4];
    wide r[5];
    r[0] = product(a[0], a[0]) + product(a1_2, a4_19) + product((2 * a[2]), a3_19);
    r[1] = product(a0_2, a[1]) + product((2 * a[2]), a4_19) + product(a[3], a3_19);
    r[2] = product(a0_2, a[2]) + product(a[1], a[1]) + product((2 * a[3]), a4_19);
    r[3] = product(a0_2, a[3]) + product(a1_2, a[2]) + product(a[4], a4_19);
    r[4] = product(a0_2, a[4]) + product(a1_2, a[3]) + product(a[2], a[2]);
    return carry_product(r);
}

field square_times(field f, int count) {
    for (int i = 0; i < count; ++i)
        f = square(f);
    return f;
}

field multiply_small(const field& f, std::uint32_t k) {
    field h;
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        const wide scaled = product(f.limb[i], k) + c;
        h.limb[i] = low_word(scaled) & LIMB_MASK;
        c = bits_from(scaled, 51);
    }
    h.limb[0] += 19 * c;
    carry(h);
    return h;
}

// z^(p - 2) = z^(2^255 - 21) by the usual chain of 254 squarings and 11
// multiplications.
field invert(const field& z) {
    // The last line gives (2^250 - 1) * 2^5 + 11 = 2^255 - 21. Zero has no inverse and comes out
    // as zero.
    const field z2 = square(z);
    const field z9 = multiply(square_times(z2, 2), z);
    const field z11 = multiply(z9, z2);
    const field z_5 = multiply(square(z11), z9); // z^(2^5 - 1)
    const field z_10 = multiply(square_times(z_5, 5), z_5);
    const field z_20 = multiply(square_times(z_10, 10), z_10);
    const field z_40 = multiply(square_times(z_20, 20), z_20);
    const field z_50 = multiply(square_times(z_40, 10), z_10);
    const field z_100 = multiply(square_times(z_50, 50), z_50);
    const field z_200 = multiply(square_times(z_100, 100), z_100);
    const field z_250 = multiply(square_times(z_200, 50), z_50);
    return multiply(square_times(z_250, 5), z11);
}

void conditional_swap(field& a, field& b, std::uint64_t bit) {
    // bit must be 0 or 1: 1 makes a mask of all ones, 0 an empty one, and both take the same loads
    // and stores.
    const std::uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t x = mask & (a.limb[i] ^ b.limb[i]);
        a.limb[i] ^= x;
        b.limb[i] ^= x;
    }
}

field from_bytes(const std::uint8_t* s) {
    // Limb i starts at bit 51 * i, so limb 1 is at byte 6, bit 3. The last limb is read from byte
    // 24 with a shift of 12, since a load at byte 25 would run past the 32 bytes; its mask drops
    // bit 255.
    return {{load_le64(s) & LIMB_MASK, load_le64(s + 6) >> 3 & LIMB_MASK,
             load_le64(s + 12) >> 6 & LIMB_MASK, load_le64(s + 19) >> 1 & LIMB_MASK,
             load_le64(s + 24) >> 12 & LIMB_MASK}};
}

// The unique representative below p: add 19 and see whether that reaches
// 2^255, which happens exactly when the value is at least p.
void to_bytes(field h, std::uint8_t* out) {
    carry(h);
    std::uint64_t q = (h.limb[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i)
        q = (h.limb[i] + q) >> 51;
    // Adding 19 and then masking bit 255 away subtracts p. For h = p, limb 0 plus 19 is 2^51, the
    // carry runs through all limbs, q is 1 and the result is 0.
    h.limb[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.limb[i + 1] += h.limb[i] >> 51;
        h.limb[i] &= LIMB_MASK;
    }
    h.limb[4] &= LIMB_MASK;
    store_le<std::uint64_t>(out, h.limb[0] | h.limb[1] << 51);
    store_le<std::uint64_t>(out + 8, h.limb[1] >> 13 | h.limb[2] << 38);
    store_le<std::uint64_t>(out + 16, h.limb[2] >> 26 | h.limb[3] << 25);
    store_le<std::uint64_t>(out + 24, h.limb[3] >> 39 | h.limb[4] << 12);
}

constexpr std::uint32_t A24 = 121665; // (486662 - 2) / 4

} // namespace

bool x25519(std::uint8_t* out, const std::uint8_t* scalar, const std::uint8_t* point) {
    std::uint8_t k[X25519_SIZE];
    // The working copy takes the clamping, so the caller's scalar stays as it was unless out is
    // the same buffer.
    std::memcpy(k, scalar, sizeof k);
    k[0] &= 248;
    k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);

    const field x1 = from_bytes(point);
    // The ladder starts from the point at infinity (1 : 0) and the input point (x1 : 1). Their
    // difference stays the input point, which is why x1 enters each z3.
    field x2 = {{1}}, z2 = {{0}}, x3 = x1, z3 = {{1}};
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t bit = k[t / 8] >> (t % 8) & 1;
        // A swap is undone only when the next bit differs. For bits 1, 1 the second round gets 1 ^
        // 1 = 0 and leaves the points in place.
        swap ^= bit;
        conditional_swap(x2, x3, swap);
        conditional_swap(z2, z3, swap);
        swap = bit;

        const field a = add(x2, z2), aa = square(a);
        const field b = subtract(x2, z2), bb = square(b);
        const field e = subtract(aa, bb);
        const field c = add(x3, z3), d = subtract(x3, z3);
        const field da = multiply(d, a), cb = multiply(c, b);
        x3 = square(add(da, cb));
        z3 = multiply(x1, square(subtract(da, cb)));
        x2 = multiply(aa, bb);
        // A24 = 121665 belongs with aa; with bb in its place the factor would have to be 121666.
        z2 = multiply(e, add(aa, multiply_small(e, A24)));
    }
    conditional_swap(x2, x3, swap);
    conditional_swap(z2, z3, swap);
    to_bytes(multiply(x2, invert(z2)), out);
    std::memset(k, 0, sizeof k);

    std::uint8_t any = 0;
    for (std::size_t i = 0; i < X25519_SIZE; ++i)
        any |= out[i];
    return any != 0;
}

void x25519_public_key(std::uint8_t* out, const std::uint8_t* scalar) {
    std::uint8_t base[X25519_SIZE] = {9};
    // The result needs no check: the clamped scalar is 8 times a nonzero number below the base
    // point's prime order, so the product cannot be zero.
    x25519(out, scalar, base);
}
