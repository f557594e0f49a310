// Message digests: MD5, SHA-1, SHA-256, SHA-512 and SHA3.
//
// Updates hand every run of whole blocks straight to the block function, so
// bulk input is hashed in place; only a partial block is copied.

#include "lib/crypto/digest.h"

#include <bit>
#include <cstring>

#include "lib/wire/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Turns a stream of bytes into a digest through three kinds of state: one for the hashes with
// 64-byte blocks, one for those with 128-byte blocks, and a sponge. A start routine loads the
// initial values, updates feed the data in pieces of any size, and a finish routine pads,
// processes the last block and writes the result; the state then needs a new start. For the block
// hashes, the running total also tells how many bytes wait in the buffer. Portable and
// processor-specific block functions are interchangeable, and the choice between them is made at
// first use and remembered for the process.
#define KORVANE_X86 1
#endif

namespace {

// One constant per step, added together with the message word that md5_word_index selects.
constexpr std::uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::uint32_t MD5_INITIAL[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
constexpr std::uint32_t SHA1_INITIAL[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476,
                                           0xc3d2e1f0};
// One constant per twenty rounds, selected by t / 20.
constexpr std::uint32_t SHA1_K[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// One constant per round. The SHA extension path loads four neighbours at once from SHA256_K + 4 *
// g, so the entries must stay contiguous and in round order.
constexpr std::uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t SHA256_INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint64_t SHA512_K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr std::uint64_t SHA512_INITIAL[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr std::uint64_t SHA384_INITIAL[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

// MD5's four rounds differ in their function, the order in which they take
// the message words and their rotations.
constexpr std::uint8_t MD5_ROTATIONS[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Works on the full step number, since 5, 3 and 7 times a multiple of 16 vanish modulo 16. Step 17
// takes word (5 * 17 + 1) % 16 = 6, and step 33 takes word (3 * 33 + 5) % 16 = 8.
constexpr int md5_word_index(int step) {
    switch (step / 16) {
    case 0: return step;
    case 1: return (5 * step + 1) % 16;
    case 2: return (3 * step + 5) % 16;
    default: return (7 * step) % 16;
    }
}

// Mixes one 64-byte block into the four hash words; MD5 reads its words little-endian, unlike the
// SHA functions below.
void md5_compress_one(std::uint32_t* hash, const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    // Each step waits for b from the one before; whatever does not need b
    // is summed first, and the second round's function, whose two halves
    // share no bit, is added in halves so that only b & d waits for b.
#pragma GCC unroll 64
    for (int step = 0; step < 64; ++step) {
        std::uint32_t sum = a + x[md5_word_index(step)] + MD5_K[step];
        switch (step / 16) {
        case 0: sum += d ^ (b & (c ^ d)); break;
        case 1:
            sum += c & ~d;
            sum += b & d;
            break;
        case 2: sum += b ^ (c ^ d); break;
        default: sum += c ^ (b | ~d); break;
        }
        // The roles of the variables shift by one each step; b must be passed to c before it is
        // overwritten, and the new b is still computed from the old one.
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(sum, MD5_ROTATIONS[step / 16][step % 4]);
    }
    // Adding the chaining value back makes each block depend on all blocks before it.
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}

// Mixes one 64-byte block into the five hash words, keeping only the latest 16 schedule words.
void sha1_compress_one(std::uint32_t* hash, const std::uint8_t* block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
        // The 16 words form a ring: t + 13, t + 8 and t + 2 modulo 16 are the words 3, 8 and 14
        // rounds back, and slot t % 16 still holds the one 16 back. Round 16 thus builds w[0] from
        // w[13], w[8], w[2] and w[0].
        if (t >= 16)
            w[t % 16] =
                std::rotl(w[(t + 13) % 16] ^ w[(t + 8) % 16] ^ w[(t + 2) % 16] ^ w[t % 16], 1);
        std::uint32_t f;
        // The three functions are choose (b selects c or d), parity for rounds 20 to 39 and 60 to
        // 79, and majority in between.
        if (t < 20)
            f = d ^ (b & (c ^ d));
        else if (t < 40 || t >= 60)
            f = b ^ c ^ d;
        else
            f = (b & c) | (d & (b | c));
        // Must be computed before the shift below, as it uses the old value of every variable.
        const std::uint32_t next = std::rotl(a, 5) + f + e + SHA1_K[t / 20] + w[t % 16];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = next;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
}

// The two SHA-2 widths share one round structure; they differ in word size,
// round count, constants and rotation amounts.
struct sha256_shape {
    using word = std::uint32_t;
    static constexpr int rounds = 64;
    static constexpr const word* k = SHA256_K;
    // The first two amounts of each sigma are rotations and the third is a plain shift; all three
    // amounts of each sum are rotations.
    static constexpr int sigma0[3] = {7, 18, 3}, sigma1[3] = {17, 19, 10};
    static constexpr int sum0[3] = {2, 13, 22}, sum1[3] = {6, 11, 25};
    static word load(const std::uint8_t* bytes) { return load_be32(bytes); }
};

struct sha512_shape {
    using word = std::uint64_t;
    static constexpr int rounds = 80;
    static constexpr const word* k = SHA512_K;
    // As in the narrower shape, the last amount of each sigma is a shift, here 7 and 6.
    static constexpr int sigma0[3] = {1, 8, 7}, sigma1[3] = {19, 61, 6};
    static constexpr int sum0[3] = {28, 34, 39}, sum1[3] = {14, 18, 41};
    static word load(const std::uint8_t* bytes) { return load_be64(bytes); }
};

// Inlined into each caller, so that each is compiled for its own processor
// features.
template <typename Shape>
[[gnu::always_inline]] inline void sha2_compress_one(typename Shape::word* hash,
                                                     const std::uint8_t* block) {
    using word = typename Shape::word;
    // A ring of the latest 16 schedule words, as in SHA-1, so that the full 64 or 80 words need no
    // storage.
    word w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = Shape::load(block + sizeof(word) * i);
    word a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    word e = hash[4], f = hash[5], g = hash[6], h = hash[7];
    // Carried from round to round so that majority needs one new XOR per round.
    word b_xor_c = b ^ c;
#pragma GCC unroll 80
    for (int t = 0; t < Shape::rounds; ++t) {
        // The first 16 rounds use the block's own words; from then on each slot is replaced just
        // before its use.
        if (t >= 16) {
            const word w15 = w[(t + 1) % 16], w2 = w[(t + 14) % 16];
            const word s0 = std::rotr(w15, Shape::sigma0[0]) ^ std::rotr(w15, Shape::sigma0[1]) ^
                            (w15 >> Shape::sigma0[2]);
            const word s1 = std::rotr(w2, Shape::sigma1[0]) ^ std::rotr(w2, Shape::sigma1[1]) ^
                            (w2 >> Shape::sigma1[2]);
            // The slot still holds the word from 16 rounds back, which is why the sum is added to
            // it; t + 9 modulo 16 is the word 7 rounds back.
            w[t % 16] += s0 + w[(t + 9) % 16] + s1;
        }
        const word sum1 = std::rotr(e, Shape::sum1[0]) ^ std::rotr(e, Shape::sum1[1]) ^
                          std::rotr(e, Shape::sum1[2]);
        // Takes the bit of f where e is set and the bit of g elsewhere, without needing the
        // complement of e.
        const word choose = g ^ (e & (f ^ g));
        const word t1 = h + sum1 + choose + Shape::k[t] + w[t % 16];
        const word sum0 = std::rotr(a, Shape::sum0[0]) ^ std::rotr(a, Shape::sum0[1]) ^
                          std::rotr(a, Shape::sum0[2]);
        const word a_xor_b = a ^ b;
        // Where a and b agree the result is b; where they differ, b is flipped exactly when it
        // also differs from c, which gives the value that two of the three share.
        const word majority = b ^ (a_xor_b & b_xor_c);
        // After the shift below, a becomes b and b becomes c, so this round's a ^ b is the next
        // round's b ^ c.
        b_xor_c = a_xor_b;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + sum0 + majority;
    }
    const word result[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i)
        hash[i] += result[i];
}

void sha256_compress_one(std::uint32_t* hash, const std::uint8_t* block) {
    sha2_compress_one<sha256_shape>(hash, block);
}

[[gnu::always_inline]] inline void sha512_compress_one(std::uint64_t* hash,
                                                       const std::uint8_t* block) {
    sha2_compress_one<sha512_shape>(hash, block);
}

#ifdef KORVANE_X86

// SSSE3 and SSE4.1 are tested as well because the accelerated functions also use byte shuffles,
// blends and a lane extract. A processor without the queried CPUID leaf counts as lacking the
// feature.
bool cpu_has_sha_extensions() {
    constexpr unsigned LEAF1_ECX_SSSE3 = 1u << 9, LEAF1_ECX_SSE41 = 1u << 19;
    constexpr unsigned LEAF7_EBX_SHA = 1u << 29;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    if ((ecx & LEAF1_ECX_SSSE3) == 0 || (ecx & LEAF1_ECX_SSE41) == 0)
        return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & LEAF7_EBX_SHA) != 0;
}

// Leaf 7 has subleaves, so the query names subleaf 0 explicitly.
bool cpu_has_bmi2() {
    constexpr unsigned LEAF7_EBX_BMI2 = 1u << 8;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & LEAF7_EBX_BMI2) != 0;
}

// The same block function with rotations that keep their source, which
// saves SHA-512 a copy for nearly every rotation.
__attribute__((target("bmi2"))) void
sha512_compress_bmi2(std::uint64_t* hash, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += SHA512_BLOCK_SIZE)
        sha512_compress_one(hash, blocks);
}

// Four SHA-1 rounds of one kind, extending the schedule as it goes: words
// w[g % 4] hold the message quad of group g.
#define SHA1_GROUP(g, kind)                                                                        \
    do {                                                                                           \
        if ((g) >= 4)                                                                              \
            w[(g) % 4] = _mm_sha1msg2_epu32(                                                       \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[(g) % 4], w[((g) + 1) % 4]), w[((g) + 2) % 4]), \
                w[((g) + 3) % 4]);                                                                 \
        const __m128i e_in =                                                                       \
            (g) == 0 ? _mm_add_epi32(e0, w[0]) : _mm_sha1nexte_epu32(previous, w[(g) % 4]);        \
        previous = abcd;                                                                           \
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, kind);                                              \
    } while (0)

// Runs SHA-1 four rounds at a time and keeps the state in registers across all blocks, so hash is
// read once and written once. It may run only where sha_extensions_available is true; elsewhere
// its instructions fault.
__attribute__((target("sha,sse4.1,ssse3"))) void
sha1_compress_sha_ni(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    // Reverses all 16 bytes, which both converts the big-endian words and places the first word in
    // the top lane, where the SHA-1 instructions expect it.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // The shuffle 0x1B reverses the four words, so that a sits in the top lane.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0x1B);
    // The fifth word travels alone in the top lane, with the other lanes zero.
    __m128i e0 = _mm_set_epi32(static_cast<int>(hash[4]), 0, 0, 0);
    for (; count > 0; --count, blocks += DIGEST64_BLOCK_SIZE) {
        const __m128i abcd_saved = abcd, e_saved = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
        // Each group saves abcd here before its rounds, because the next group derives its e from
        // that older a, rotated left by 30.
        __m128i previous = abcd;
        // Twenty groups of four rounds make the 80. The second argument picks the round function
        // and constant and changes every five groups, that is every 20 rounds. The groups must run
        // in order, as each one from the fifth on overwrites the oldest message quad.
        SHA1_GROUP(0, 0);
        SHA1_GROUP(1, 0);
        SHA1_GROUP(2, 0);
        SHA1_GROUP(3, 0);
        SHA1_GROUP(4, 0);
        SHA1_GROUP(5, 1);
        SHA1_GROUP(6, 1);
        SHA1_GROUP(7, 1);
        SHA1_GROUP(8, 1);
        SHA1_GROUP(9, 1);
        SHA1_GROUP(10, 2);
        SHA1_GROUP(11, 2);
        SHA1_GROUP(12, 2);
        SHA1_GROUP(13, 2);
        SHA1_GROUP(14, 2);
        SHA1_GROUP(15, 3);
        SHA1_GROUP(16, 3);
        SHA1_GROUP(17, 3);
        SHA1_GROUP(18, 3);
        SHA1_GROUP(19, 3);
        // This instruction rotates the earlier a into the new e and adds e_saved, so it also
        // performs the closing addition for the fifth word.
        e0 = _mm_sha1nexte_epu32(previous, e_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    // The same reversal returns the words to memory order, with a first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), _mm_shuffle_epi32(abcd, 0x1B));
    hash[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

// Runs SHA-256 two rounds per instruction, with the state split into the halves abef and cdgh that
// the instruction requires. The same processor precondition as for the SHA-1 version applies.
__attribute__((target("sha,sse4.1,ssse3"))) void
sha256_compress_sha_ni(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    // Swaps the bytes within each word but keeps the word order, unlike the SHA-1 mask.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i dcba =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0xB1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash + 4)), 0x1B);
    // Regroups the two loaded halves of the hash, a to d and e to h, into the register layout of
    // the round instruction.
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (; count > 0; --count, blocks += DIGEST64_BLOCK_SIZE) {
        const __m128i abef_saved = abef, cdgh_saved = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            // Computes the next four schedule words from the last sixteen. For group 4, shifting
            // the quads w[3] and w[2] by one word yields words 9 to 12, which are those 7 places
            // before words 16 to 19.
            if (g >= 4)
                w[g % 4] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]),
                                  _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4)),
                    w[(g + 3) % 4]);
            __m128i message = _mm_add_epi32(
                w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * g)));
            // The result is the new abef, while the old abef serves as the new cdgh. The halves
            // therefore trade names here and trade back in the second call, so after four rounds
            // both names are right again.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // The instruction reads only the low two words, so the upper pair is moved down for
            // the next two rounds.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_saved);
        cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    }
    // Undoes the regrouping done on entry, so that hash again holds a to h in order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

// The path chosen on first use: 0 not yet decided, 1 portable, 2 the
// processor's extensions.
enum : std::uint8_t { PATH_UNDECIDED, PATH_PORTABLE, PATH_SHA_EXTENSIONS };
// Shared by SHA-1 and SHA-256, which need the same processor features.
constinit std::uint8_t chosen_sha_path = PATH_UNDECIDED;

// Queries the processor only while the path is undecided; later calls just compare the stored
// byte.
bool use_sha_extensions() {
    if (chosen_sha_path == PATH_UNDECIDED)
        chosen_sha_path = sha_extensions_available() ? PATH_SHA_EXTENSIONS : PATH_PORTABLE;
    return chosen_sha_path == PATH_SHA_EXTENSIONS;
}

// Kept apart from the other choice because it depends on BMI2; here PATH_SHA_EXTENSIONS means the
// BMI2 build of the block function.
constinit std::uint8_t chosen_sha512_path = PATH_UNDECIDED;

void sha512_compress_blocks(std::uint64_t* hash, const std::uint8_t* blocks, std::size_t count) {
    if (chosen_sha512_path == PATH_UNDECIDED)
        chosen_sha512_path = bmi2_available() ? PATH_SHA_EXTENSIONS : PATH_PORTABLE;
    if (chosen_sha512_path == PATH_SHA_EXTENSIONS)
        sha512_compress_accelerated(hash, blocks, count);
    else
        sha512_compress_portable(hash, blocks, count);
}

// Common start of the three hashes with 64-byte blocks. The stored routine steers the updates and
// also tells sha1_or_sha256_finish which digest it is writing. The block buffer is not cleared,
// since bytes are written there before they are read.
void digest64_start(digest64_state& state, digest64_compress_routine compress,
                    std::span<const std::uint32_t> initial) {
    state.compress = compress;
    state.total = 0;
    // The initial values fill only four words for MD5 and five for SHA-1; the rest stay zero.
    std::memset(state.hash, 0, sizeof state.hash);
    std::memcpy(state.hash, initial.data(), initial.size_bytes());
}

// The Keccak tables follow from the permutation's definition: the rotation
// of each lane, where pi moves it, and the round constants of the LFSR.
struct keccak_tables {
    std::uint8_t rotation[25];
    std::uint8_t destination[25];
    std::uint64_t round_constant[24];
};

// Evaluated at compile time, so the permutation only reads finished tables.
constexpr keccak_tables make_keccak_tables() {
    keccak_tables tables{};
    int x = 1, y = 0;
    for (int t = 0; t < 24; ++t) {
        // Follows the walk that visits every lane but lane 0, giving each the next triangular
        // number modulo 64: lane 1 gets 1, then lane 10 gets 3. Lane 0 keeps rotation 0.
        tables.rotation[x + 5 * y] = static_cast<std::uint8_t>(((t + 1) * (t + 2) / 2) % 64);
        const int next_y = (2 * x + 3 * y) % 5;
        x = y;
        y = next_y;
    }
    for (int i = 0; i < 25; ++i) {
        const int lane_x = i % 5, lane_y = i / 5;
        // The lane at (x, y) moves to column y and row 2x + 3y modulo 5; lane 1, at (1, 0), goes
        // to row 2 of column 0, which is index 10.
        tables.destination[i] =
            static_cast<std::uint8_t>(lane_y + 5 * ((2 * lane_x + 3 * lane_y) % 5));
    }
    // The register runs on across rounds and must not be reset for each one.
    std::uint8_t lfsr = 1;
    for (int round = 0; round < 24; ++round) {
        std::uint64_t constant = 0;
        for (int j = 0; j < 7; ++j) {
            if (lfsr & 1)
                constant |= std::uint64_t{1} << ((1 << j) - 1);
            lfsr = static_cast<std::uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
        }
        tables.round_constant[round] = constant;
    }
    return tables;
}

constexpr keccak_tables KECCAK = make_keccak_tables();
// Checks an early and the last constant during compilation, so a slip in the register's feedback
// breaks the build.
static_assert(KECCAK.round_constant[1] == 0x8082 &&
              KECCAK.round_constant[23] == 0x8000000080008008);

// Lanes are little-endian: position 10 lands in lane 1, shifted left by 16 bits. The caller
// advances the position.
void sha3_absorb_byte(sha3_state& state, std::uint8_t byte) {
    state.lanes[state.position / 8] ^= std::uint64_t{byte} << (8 * (state.position % 8));
}

} // namespace

bool sha_extensions_available() {
#ifdef KORVANE_X86
    return cpu_has_sha_extensions();
#else
    return false;
#endif
}

bool bmi2_available() {
#ifdef KORVANE_X86
    return cpu_has_bmi2();
#else
    return false;
#endif
}

void sha512_compress_portable(std::uint64_t* hash, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += SHA512_BLOCK_SIZE)
        sha512_compress_one(hash, blocks);
}

// On x86 the caller must have made sure that bmi2_available is true; on other processors this is
// the portable function.
void sha512_compress_accelerated(std::uint64_t* hash, const std::uint8_t* blocks,
                                 std::size_t count) {
#ifdef KORVANE_X86
    sha512_compress_bmi2(hash, blocks, count);
#else
    sha512_compress_portable(hash, blocks, count);
#endif
}

void sha1_compress_portable(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += DIGEST64_BLOCK_SIZE)
        sha1_compress_one(hash, blocks);
}

void sha256_compress_portable(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += DIGEST64_BLOCK_SIZE)
        sha256_compress_one(hash, blocks);
}

// On x86 this is valid only when sha_extensions_available is true; sha1_compress_blocks makes that
// test before calling it.
void sha1_compress_accelerated(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
#ifdef KORVANE_X86
    sha1_compress_sha_ni(hash, blocks, count);
#else
    sha1_compress_portable(hash, blocks, count);
#endif
}

void sha256_compress_accelerated(std::uint32_t* hash, const std::uint8_t* blocks,
                                 std::size_t count) {
#ifdef KORVANE_X86
    sha256_compress_sha_ni(hash, blocks, count);
#else
    sha256_compress_portable(hash, blocks, count);
#endif
}

void md5_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += DIGEST64_BLOCK_SIZE)
        md5_compress_one(hash, blocks);
}

void sha1_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    if (use_sha_extensions())
        sha1_compress_accelerated(hash, blocks, count);
    else
        sha1_compress_portable(hash, blocks, count);
}

void sha256_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count) {
    if (use_sha_extensions())
        sha256_compress_accelerated(hash, blocks, count);
    else
        sha256_compress_portable(hash, blocks, count);
}

void md5_start(digest64_state& state) {
    digest64_start(state, md5_compress_blocks, MD5_INITIAL);
}

void sha1_start(digest64_state& state) {
    digest64_start(state, sha1_compress_blocks, SHA1_INITIAL);
}

void sha256_start(digest64_state& state) {
    digest64_start(state, sha256_compress_blocks, SHA256_INITIAL);
}

// Tops up a waiting partial block first, then hashes whole blocks in place and keeps the tail.
// With 60 bytes waiting and 200 new ones, 4 complete the buffer, 192 go as three blocks and 4 are
// kept.
void digest64_update(digest64_state& state, std::span<const std::uint8_t> data) {
    // Must be taken before the total grows, as it is the fill level left by earlier calls.
    std::size_t used = state.total % DIGEST64_BLOCK_SIZE;
    state.total += data.size();
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    if (used > 0) {
        const std::size_t take = std::min(left, DIGEST64_BLOCK_SIZE - used);
        std::memcpy(state.block + used, p, take);
        p += take;
        left -= take;
        used += take;
        // The data ran out before the block was full, so nothing can be compressed yet.
        if (used < DIGEST64_BLOCK_SIZE)
            return;
        state.compress(state.hash, state.block, 1);
    }
    const std::size_t whole = left / DIGEST64_BLOCK_SIZE;
    if (whole > 0)
        state.compress(state.hash, p, whole);
    p += whole * DIGEST64_BLOCK_SIZE;
    left -= whole * DIGEST64_BLOCK_SIZE;
    // The buffer is empty at this point, either from the start or because it was just compressed,
    // so the tail goes to its beginning.
    if (left > 0)
        std::memcpy(state.block, p, left);
}

// Appends the byte 0x80, zeros and the message length in bits, so that the total becomes a whole
// number of blocks. MD5 wants the length little-endian, the SHA functions big-endian.
void digest64_pad_final(digest64_state& state, bool big_endian) {
    constexpr std::size_t LENGTH_FIELD = 8;
    std::size_t used = state.total % DIGEST64_BLOCK_SIZE;
    // There is always room for this byte, because an update never leaves a full block waiting.
    state.block[used++] = 0x80;
    // When the marker leaves fewer than 8 bytes, the length goes into an extra block. A 55-byte
    // message gives used = 56 and fits in one block; a 56-byte message gives 57 and takes two.
    if (used > DIGEST64_BLOCK_SIZE - LENGTH_FIELD) {
        std::memset(state.block + used, 0, DIGEST64_BLOCK_SIZE - used);
        state.compress(state.hash, state.block, 1);
        used = 0;
    }
    std::memset(state.block + used, 0, DIGEST64_BLOCK_SIZE - LENGTH_FIELD - used);
    // The bit count is kept modulo 2 to the power 64, the width of the field.
    const std::uint64_t bits = state.total * 8;
    std::uint8_t* field = state.block + DIGEST64_BLOCK_SIZE - LENGTH_FIELD;
    if (big_endian)
        store_be<std::uint64_t>(field, bits);
    else
        store_le<std::uint64_t>(field, bits);
    state.compress(state.hash, state.block, 1);
}

void md5_finish(digest64_state& state, std::span<std::uint8_t, MD5_DIGEST_SIZE> out) {
    digest64_pad_final(state, false);
    for (int i = 0; i < 4; ++i)
        store_le<std::uint32_t>(out.data() + 4 * i, state.hash[i]);
}

// Serves both hashes and returns the digest length; for SHA-1 only the first 20 bytes of out are
// written.
std::size_t sha1_or_sha256_finish(digest64_state& state,
                                  std::span<std::uint8_t, SHA256_DIGEST_SIZE> out) {
    digest64_pad_final(state, true);
    // The state carries no kind of its own, so the routine set by the start function identifies
    // the hash.
    const std::size_t words = state.compress == sha1_compress_blocks ? 5 : 8;
    for (std::size_t i = 0; i < words; ++i)
        store_be<std::uint32_t>(out.data() + 4 * i, state.hash[i]);
    return words * 4;
}

void sha512_start(sha512_state& state) {
    state.total_low = 0;
    state.total_high = 0;
    std::memcpy(state.hash, SHA512_INITIAL, sizeof state.hash);
}

// sha512_start must come first: it resets the totals, and its initial hash is then replaced.
void sha384_start(sha512_state& state) {
    sha512_start(state);
    std::memcpy(state.hash, SHA384_INITIAL, sizeof state.hash);
}

// Works as digest64_update does, with 128-byte blocks and a byte count held in two 64-bit halves.
void sha512_update(sha512_state& state, std::span<const std::uint8_t> data) {
    std::size_t used = state.total_low % SHA512_BLOCK_SIZE;
    const std::uint64_t before = state.total_low;
    state.total_low += data.size();
    // Unsigned addition wraps, so a sum smaller than the old value means a carry into the high
    // half.
    if (state.total_low < before)
        ++state.total_high;
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    if (used > 0) {
        const std::size_t take = std::min(left, SHA512_BLOCK_SIZE - used);
        std::memcpy(state.block + used, p, take);
        p += take;
        left -= take;
        used += take;
        if (used < SHA512_BLOCK_SIZE)
            return;
        sha512_compress_blocks(state.hash, state.block, 1);
    }
    const std::size_t whole = left / SHA512_BLOCK_SIZE;
    if (whole > 0)
        sha512_compress_blocks(state.hash, p, whole);
    p += whole * SHA512_BLOCK_SIZE;
    left -= whole * SHA512_BLOCK_SIZE;
    if (left > 0)
        std::memcpy(state.block, p, left);
}

void sha512_finish(sha512_state& state, std::span<std::uint8_t, SHA512_DIGEST_SIZE> out) {
    constexpr std::size_t LENGTH_FIELD = 16;
    std::size_t used = state.total_low % SHA512_BLOCK_SIZE;
    state.block[used++] = 0x80;
    // The length field is 16 bytes here, so a message of 111 bytes still fits in one block and one
    // of 112 needs a second.
    if (used > SHA512_BLOCK_SIZE - LENGTH_FIELD) {
        std::memset(state.block + used, 0, SHA512_BLOCK_SIZE - used);
        sha512_compress_blocks(state.hash, state.block, 1);
        used = 0;
    }
    std::memset(state.block + used, 0, SHA512_BLOCK_SIZE - LENGTH_FIELD - used);
    std::uint8_t* field = state.block + SHA512_BLOCK_SIZE - LENGTH_FIELD;
    // Multiplies the 128-bit byte count by 8; the three bits shifted out of the low half move into
    // the high one.
    store_be<std::uint64_t>(field, state.total_high << 3 | state.total_low >> 61);
    store_be<std::uint64_t>(field + 8, state.total_low << 3);
    sha512_compress_blocks(state.hash, state.block, 1);
    for (int i = 0; i < 8; ++i)
        store_be<std::uint64_t>(out.data() + 8 * i, state.hash[i]);
}

// SHA-384 runs the SHA-512 finish and keeps the leading bytes, so a full-size buffer is needed in
// between.
void sha384_finish(sha512_state& state, std::span<std::uint8_t, SHA384_DIGEST_SIZE> out) {
    std::uint8_t whole[SHA512_DIGEST_SIZE];
    sha512_finish(state, whole);
    std::memcpy(out.data(), whole, out.size());
}

std::size_t sha_digest_size(sha_kind kind) {
    switch (kind) {
    case sha_kind::SHA1: return SHA1_DIGEST_SIZE;
    case sha_kind::SHA256: return SHA256_DIGEST_SIZE;
    case sha_kind::SHA384: return SHA384_DIGEST_SIZE;
    case sha_kind::SHA512: break;
    }
    return SHA512_DIGEST_SIZE;
}

// sha_update and sha_finish also use this size to decide which of the two inner states is active.
std::size_t sha_block_size(sha_kind kind) {
    return kind == sha_kind::SHA1 || kind == sha_kind::SHA256 ? DIGEST64_BLOCK_SIZE
                                                              : SHA512_BLOCK_SIZE;
}

// Records the kind, on which every later call with this state depends, so it must run before the
// first update.
void sha_start(sha_state& state, sha_kind kind) {
    state.kind = kind;
    switch (kind) {
    case sha_kind::SHA1: sha1_start(state.digest64); break;
    case sha_kind::SHA256: sha256_start(state.digest64); break;
    case sha_kind::SHA384: sha384_start(state.sha512); break;
    case sha_kind::SHA512: sha512_start(state.sha512); break;
    }
}

void sha_update(sha_state& state, std::span<const std::uint8_t> data) {
    if (sha_block_size(state.kind) == DIGEST64_BLOCK_SIZE)
        digest64_update(state.digest64, data);
    else
        sha512_update(state.sha512, data);
}

// Returns how many leading bytes of out form the digest. For SHA-384 all 64 bytes are written but
// only the first 48 count.
std::size_t sha_finish(sha_state& state, std::span<std::uint8_t, SHA512_DIGEST_SIZE> out) {
    if (sha_block_size(state.kind) == DIGEST64_BLOCK_SIZE)
        return sha1_or_sha256_finish(state.digest64, out.first<SHA256_DIGEST_SIZE>());
    sha512_finish(state.sha512, out);
    return sha_digest_size(state.kind);
}

// Applies the 24 Keccak rounds to the 25 lanes, where lane x + 5 * y stands for column x of row y.
void keccak_permute(std::uint64_t* lanes) {
    std::uint64_t a[25];
    std::memcpy(a, lanes, sizeof a);
    for (int round = 0; round < 24; ++round) {
        std::uint64_t column[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            column[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = column[(x + 4) % 5] ^ std::rotl(column[(x + 1) % 5], 1);
#pragma GCC unroll 5
            for (int y = 0; y < 25; y += 5)
                a[x + y] ^= d;
        }
        // The rotated lanes go to a second array because each target slot still holds a lane that
        // has yet to move.
        std::uint64_t moved[25];
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i)
            moved[KECCAK.destination[i]] = std::rotl(a[i], KECCAK.rotation[i]);
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x)
                a[x + y] = moved[x + y] ^ (~moved[(x + 1) % 5 + y] & moved[(x + 2) % 5 + y]);
        }
        // Without a constant that differs by round, all the rounds would be identical.
        a[0] ^= KECCAK.round_constant[round];
    }
    std::memcpy(lanes, a, sizeof a);
}

// Clears the sponge and sets the rate, the number of bytes absorbed between two permutations.
void sha3_start(sha3_state& state) {
    std::memset(state.lanes, 0, sizeof state.lanes);
    state.position = 0;
    state.rate = SHA3_512_RATE;
}

void sha3_update(sha3_state& state, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // Takes a whole lane at once when the position is on a lane boundary and the lane lies
        // within the rate. Otherwise single bytes are absorbed until the boundary is reached, so
        // input split at odd places gives the same result.
        if (state.position % 8 == 0 && left >= 8 && state.position + 8 <= state.rate) {
            state.lanes[state.position / 8] ^= load_le64(p);
            state.position += 8;
            p += 8;
            left -= 8;
        } else {
            sha3_absorb_byte(state, *p++);
            ++state.position;
            --left;
        }
        // Permuting as soon as the rate is full keeps the position below the rate between calls,
        // which the finish relies on for its padding byte.
        if (state.position == state.rate) {
            keccak_permute(state.lanes);
            state.position = 0;
        }
    }
}

// Pads the message, permutes and fills out to whatever length it has, returning that length.
std::size_t sha3_finish_into(sha3_state& state, std::span<std::uint8_t> out) {
    constexpr std::uint8_t DOMAIN_PADDING = 0x06, FINAL_BIT = 0x80;
    sha3_absorb_byte(state, DOMAIN_PADDING);
    // The final bit belongs in the last byte of the rate. If the message ended just before it,
    // both padding values fall on the same byte and combine to 0x86.
    state.position = state.rate - 1;
    sha3_absorb_byte(state, FINAL_BIT);
    keccak_permute(state.lanes);
    // A rate below the output size squeezes again rather than hand out lanes
    // beyond the rate.
    std::uint8_t lane_bytes[8];
    for (std::size_t i = 0, at = 0; i < out.size(); ++i, ++at) {
        // With a rate of 32 and 64 bytes wanted, the second permutation comes just before out[32];
        // output no longer than the rate never gets here.
        if (at == state.rate) {
            keccak_permute(state.lanes);
            at = 0;
        }
        // One lane is unpacked every eight bytes; at restarts from 0 after a permutation, so a
        // fresh lane is loaded then as well.
        if (at % 8 == 0)
            store_le<std::uint64_t>(lane_bytes, state.lanes[at / 8]);
        out[i] = lane_bytes[at % 8];
    }
    // Only the position is reset and the lanes keep their contents, so a new message needs
    // sha3_start.
    state.position = 0;
    return out.size();
}

std::size_t sha3_finish(sha3_state& state, std::span<std::uint8_t, SHA3_DIGEST_SIZE> out) {
    return sha3_finish_into(state, out);
}

// Gathers the differences of all bytes before judging, with no early exit, so the number of loop
// passes does not reveal where the inputs first differ. A length of 0 compares equal.
bool same_secret(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < length; ++i)
        difference |= a[i] ^ b[i];
    return difference == 0;
}
