// GHASH and AES-GCM.
//
// GCM numbers the bits of a block from the top, so a block read as a
// big-endian 128-bit integer holds its polynomial reflected. The carry-less
// product of two reflected operands is the reflected product shifted right
// by one; after shifting it back, the upper half holds the low coefficients
// and the lower half the ones at x^128 and above, which fold back through
// x^128 = x^7 + x^2 + x + 1 (in reflected form, shifts to the right).

#include "net/tls/ghash.h"

#include <cstring>

#include "lib/wire/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVANE_X86 1
#endif

namespace {

// A 256-bit carry-less product, lowest word first.
struct gf256 {
    std::uint64_t word[4];
};

gf128 reduce(const gf256& q) {
    const std::uint64_t r3 = q.word[3] << 1 | q.word[2] >> 63;
    const std::uint64_t r2 = q.word[2] << 1 | q.word[1] >> 63;
    const std::uint64_t r1 = q.word[1] << 1 | q.word[0] >> 63;
    const std::uint64_t r0 = q.word[0] << 1;
    // The top coefficients pass x^128 again on the first fold; fold them too.
    const std::uint64_t d1 = r1 ^ r0 << 63 ^ r0 << 62 ^ r0 << 57;
    const std::uint64_t d0 = r0;
    return {r3 ^ d1 ^ d1 >> 1 ^ d1 >> 2 ^ d1 >> 7,
            r2 ^ d0 ^ (d0 >> 1 | d1 << 63) ^ (d0 >> 2 | d1 << 62) ^ (d0 >> 7 | d1 << 57)};
}

// The carry-less product of two 32-bit values by integer multiplication:
// each operand is split into four, every fourth bit kept, so that a column
// of a product collects at most eight ones and never carries into the next
// bit of its own class.
std::uint64_t clmul32(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint32_t SPREAD = 0x11111111;
    constexpr std::uint64_t CLASS = 0x1111111111111111;
    const std::uint64_t x0 = x & SPREAD, x1 = x & SPREAD << 1, x2 = x & SPREAD << 2,
                        x3 = x & SPREAD << 3;
    const std::uint64_t y0 = y & SPREAD, y1 = y & SPREAD << 1, y2 = y & SPREAD << 2,
                        y3 = y & SPREAD << 3;
    const std::uint64_t z0 = x0 * y0 ^ x1 * y3 ^ x2 * y2 ^ x3 * y1;
    const std::uint64_t z1 = x0 * y1 ^ x1 * y0 ^ x2 * y3 ^ x3 * y2;
    const std::uint64_t z2 = x0 * y2 ^ x1 * y1 ^ x2 * y0 ^ x3 * y3;
    const std::uint64_t z3 = x0 * y3 ^ x1 * y2 ^ x2 * y1 ^ x3 * y0;
    return (z0 & CLASS) | (z1 & CLASS << 1) | (z2 & CLASS << 2) | (z3 & CLASS << 3);
}

// Karatsuba at each level: three half-size products instead of four.
void clmul64(std::uint64_t x, std::uint64_t y, std::uint64_t& high, std::uint64_t& low) {
    const auto x0 = static_cast<std::uint32_t>(x), x1 = static_cast<std::uint32_t>(x >> 32);
    const auto y0 = static_cast<std::uint32_t>(y), y1 = static_cast<std::uint32_t>(y >> 32);
    const std::uint64_t a = clmul32(x0, y0), b = clmul32(x1, y1);
    const std::uint64_t c = clmul32(x0 ^ x1, y0 ^ y1) ^ a ^ b;
    low = a ^ c << 32;
    high = b ^ c >> 32;
}

gf256 clmul128_portable(const gf128& x, const gf128& y) {
    std::uint64_t l1, l0, h1, h0, m1, m0;
    clmul64(x.low, y.low, l1, l0);
    clmul64(x.high, y.high, h1, h0);
    clmul64(x.high ^ x.low, y.high ^ y.low, m1, m0);
    m1 ^= l1 ^ h1;
    m0 ^= l0 ^ h0;
    return {{l0, l1 ^ m0, h0 ^ m1, h1}};
}

#ifdef KORVANE_X86

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET [[gnu::always_inline]] inline gf256 clmul128_instructions(const gf128& x,
                                                                       const gf128& y) {
    const __m128i a = _mm_set_epi64x(static_cast<long long>(x.high), static_cast<long long>(x.low));
    const __m128i b = _mm_set_epi64x(static_cast<long long>(y.high), static_cast<long long>(y.low));
    const __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i middle =
        _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
    std::uint64_t l[2], h[2], m[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m), middle);
    return {{l[0], l[1] ^ m[0], h[0] ^ m[1], h[1]}};
}

#endif

void xor_block(gf128& y, const std::uint8_t* block) {
    y.high ^= load_be64(block);
    y.low ^= load_be64(block + 8);
}

gf128 load_element(const std::uint8_t* block) {
    return {load_be64(block), load_be64(block + 8)};
}

// Folds whole blocks into y, one multiplication by h for each.
void absorb_blocks_portable(gf128& y, const ghash_key& key, const std::uint8_t* data,
                            std::size_t length) {
    for (std::size_t at = 0; at < length; at += 16) {
        xor_block(y, data + at);
        y = reduce(clmul128_portable(y, key.h));
    }
}

#ifdef KORVANE_X86
// The same arithmetic as the portable path, kept in registers: an element
// has its high half in the upper lane, a 256-bit product is two registers.
struct product_registers {
    __m128i low, high;
};

CLMUL_TARGET [[gnu::always_inline]] inline __m128i element_register(const gf128& x) {
    return _mm_set_epi64x(static_cast<long long>(x.high), static_cast<long long>(x.low));
}

// A block of data as an element: its bytes reversed.
CLMUL_TARGET [[gnu::always_inline]] inline __m128i load_element_register(const std::uint8_t* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

CLMUL_TARGET [[gnu::always_inline]] inline void add_product(product_registers& sum, __m128i a,
                                                            __m128i b) {
    const __m128i middle =
        _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
    sum.low = _mm_xor_si128(
        sum.low, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(middle, 8)));
    sum.high = _mm_xor_si128(
        sum.high, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(middle, 8)));
}

// The 128-bit value shifted right by count (1 to 63) bits.
CLMUL_TARGET [[gnu::always_inline]] inline __m128i shift_right_128(__m128i x, int count) {
    return _mm_or_si128(_mm_srli_epi64(x, count), _mm_slli_epi64(_mm_srli_si128(x, 8), 64 - count));
}

// reduce() on registers.
CLMUL_TARGET [[gnu::always_inline]] inline __m128i reduce_registers(const product_registers& q) {
    const __m128i low =
        _mm_or_si128(_mm_slli_epi64(q.low, 1), _mm_srli_epi64(_mm_slli_si128(q.low, 8), 63));
    const __m128i high = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi64(q.high, 1), _mm_srli_epi64(_mm_slli_si128(q.high, 8), 63)),
        _mm_srli_epi64(_mm_srli_si128(q.low, 8), 63));
    const __m128i folded = _mm_xor_si128(
        _mm_xor_si128(_mm_slli_epi64(low, 63), _mm_slli_epi64(low, 62)), _mm_slli_epi64(low, 57));
    const __m128i d = _mm_xor_si128(low, _mm_slli_si128(folded, 8));
    return _mm_xor_si128(_mm_xor_si128(high, d),
                         _mm_xor_si128(_mm_xor_si128(shift_right_128(d, 1), shift_right_128(d, 2)),
                                       shift_right_128(d, 7)));
}

// Four blocks at a time: (y + x1) h^4 + x2 h^3 + x3 h^2 + x4 h, with one
// reduction for the sum, since the reduction is linear.
CLMUL_TARGET void absorb_blocks_instructions(gf128& y, const ghash_key& key,
                                             const std::uint8_t* data, std::size_t length) {
    const __m128i powers[4] = {element_register(key.powers[0]), element_register(key.powers[1]),
                               element_register(key.powers[2]), element_register(key.powers[3])};
    __m128i value = element_register(y);
    std::size_t at = 0;
    for (; at + 64 <= length; at += 64) {
        product_registers sum = {_mm_setzero_si128(), _mm_setzero_si128()};
        add_product(sum, _mm_xor_si128(value, load_element_register(data + at)), powers[3]);
        add_product(sum, load_element_register(data + at + 16), powers[2]);
        add_product(sum, load_element_register(data + at + 32), powers[1]);
        add_product(sum, load_element_register(data + at + 48), powers[0]);
        value = reduce_registers(sum);
    }
    for (; at < length; at += 16) {
        product_registers product = {_mm_setzero_si128(), _mm_setzero_si128()};
        add_product(product, _mm_xor_si128(value, load_element_register(data + at)), powers[0]);
        value = reduce_registers(product);
    }
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), value);
    y = {halves[1], halves[0]};
}

CLMUL_TARGET gf128 multiply_instructions(const gf128& x, const gf128& y) {
    return reduce(clmul128_instructions(x, y));
}
#else
void absorb_blocks_instructions(gf128& y, const ghash_key& key, const std::uint8_t* data,
                                std::size_t length) {
    absorb_blocks_portable(y, key, data, length);
}
#endif

// Folds the data into y, a last partial block padded with zeros.
void absorb(gf128& y, const ghash_key& key, std::span<const std::uint8_t> data) {
    const auto blocks =
        key.path == aes_path::INSTRUCTIONS ? absorb_blocks_instructions : absorb_blocks_portable;
    const std::size_t whole = data.size() / 16 * 16;
    blocks(y, key, data.data(), whole);
    if (whole < data.size()) {
        std::uint8_t tail[16] = {};
        std::memcpy(tail, data.data() + whole, data.size() - whole);
        blocks(y, key, tail, sizeof tail);
    }
}

constexpr std::uint32_t FIRST_COUNTER = 1;

void counter_block(const std::uint8_t* nonce, std::uint32_t value, std::uint8_t* block) {
    std::memcpy(block, nonce, GCM_NONCE_SIZE);
    store_be<std::uint32_t>(block + GCM_NONCE_SIZE, value);
}

// The tag: the GHASH of the additional data and the ciphertext, XORed with
// the encryption of the first counter block.
void compute_tag(const gcm_key& key, const std::uint8_t* nonce,
                 std::span<const std::uint8_t> additional, std::span<const std::uint8_t> cipher,
                 std::uint8_t* tag) {
    std::uint8_t mask[AES_BLOCK_SIZE];
    counter_block(nonce, FIRST_COUNTER, mask);
    aes_encrypt_block(key.cipher, mask, mask);
    ghash(key.hash, additional, cipher, tag);
    for (std::size_t i = 0; i < GCM_TAG_SIZE; ++i)
        tag[i] ^= mask[i];
}

} // namespace

void ghash_set_key(ghash_key& key, const std::uint8_t* h, aes_path path) {
    key.h = load_element(h);
    key.path = path;
    key.powers[0] = key.h;
    for (int i = 1; i < 4; ++i) {
        key.powers[i] = key.powers[i - 1];
        gf128_mul(key.powers[i], key.h, path);
    }
}

void ghash_set_key(ghash_key& key, const std::uint8_t* h) {
    ghash_set_key(key, h,
                  aes_instructions_available() ? aes_path::INSTRUCTIONS : aes_path::PORTABLE);
}

void gf128_mul(gf128& x, const gf128& y, aes_path path) {
#ifdef KORVANE_X86
    if (path == aes_path::INSTRUCTIONS) {
        x = multiply_instructions(x, y);
        return;
    }
#endif
    (void)path;
    x = reduce(clmul128_portable(x, y));
}

void ghash(const ghash_key& key, std::span<const std::uint8_t> additional,
           std::span<const std::uint8_t> data, std::uint8_t* out) {
    gf128 y = {0, 0};
    absorb(y, key, additional);
    absorb(y, key, data);
    std::uint8_t lengths[16];
    store_be<std::uint64_t>(lengths, std::uint64_t{additional.size()} * 8);
    store_be<std::uint64_t>(lengths + 8, std::uint64_t{data.size()} * 8);
    absorb(y, key, lengths);
    store_be<std::uint64_t>(out, y.high);
    store_be<std::uint64_t>(out + 8, y.low);
}

bool gcm_set_key(gcm_key& key, std::span<const std::uint8_t> cipher_key, aes_path path) {
    if (!aes_expand_key(key.cipher, cipher_key, path))
        return false;
    std::uint8_t h[AES_BLOCK_SIZE] = {};
    aes_encrypt_block(key.cipher, h, h);
    ghash_set_key(key.hash, h, path);
    return true;
}

bool gcm_set_key(gcm_key& key, std::span<const std::uint8_t> cipher_key) {
    return gcm_set_key(key, cipher_key,
                       aes_instructions_available() ? aes_path::INSTRUCTIONS : aes_path::PORTABLE);
}

void gcm_seal(const gcm_key& key, const std::uint8_t* nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> in,
              std::uint8_t* out, std::uint8_t* tag) {
    std::uint8_t counter[AES_BLOCK_SIZE];
    counter_block(nonce, FIRST_COUNTER + 1, counter);
    aes_ctr32_xor(key.cipher, counter, in.data(), in.size(), out);
    compute_tag(key, nonce, additional, {out, in.size()}, tag);
}

bool gcm_open(const gcm_key& key, const std::uint8_t* nonce,
              std::span<const std::uint8_t> additional, std::span<const std::uint8_t> in,
              const std::uint8_t* tag, std::uint8_t* out) {
    std::uint8_t expected[GCM_TAG_SIZE];
    compute_tag(key, nonce, additional, in, expected);
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < GCM_TAG_SIZE; ++i)
        difference |= expected[i] ^ tag[i];
    if (difference != 0)
        return false;
    std::uint8_t counter[AES_BLOCK_SIZE];
    counter_block(nonce, FIRST_COUNTER + 1, counter);
    aes_ctr32_xor(key.cipher, counter, in.data(), in.size(), out);
    return true;
}
