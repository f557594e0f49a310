// AES: the key schedule, the two cipher paths, and the CBC and counter modes.
//
// The portable path works on four blocks at once. Its S-box is the
// inversion in GF(2^8) followed by the affine map, computed with logic on
// eight 64-bit planes that each hold one bit of all 64 bytes, so that no
// lookup depends on a secret byte. MixColumns doubles four bytes at a time with masks.

#include "net/tls/aes.h"

#include <bit>
#include <cstring>

#include "lib/wire/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVANE_X86 1
#endif

namespace {

// Encrypts and decrypts AES in CBC and counter modes by one of two routes that share a key
// schedule. aes_expand_key must run first: it derives the round keys, stores them both as bytes
// and as bit planes, and records the route in the schedule. The public functions then go through
// paths_of to a table of three mode routines, either portable or built on the x86 AES
// instructions. The portable routines turn 64 bytes into eight planes, run the rounds there and
// turn them back, so a single block costs as much as four.
constexpr std::size_t LANES = 4;
constexpr std::size_t LANE_BYTES = LANES * AES_BLOCK_SIZE;

// Transposes the 8 x 8 bit matrix whose row k is byte k: afterwards byte j
// holds bit j of each of the eight bytes.
std::uint64_t transpose_bits(std::uint64_t x) {
    // Three rounds of swaps exchange bits across the diagonal, first single bits, then 2 x 2 and 4
    // x 4 squares. For example 0x02, bit 1 of byte 0, becomes 0x100, bit 0 of byte 1. The
    // transposition is its own inverse, so from_planes uses it too.
    std::uint64_t t = (x ^ x >> 7) & 0x00aa00aa00aa00aa;
    x ^= t ^ t << 7;
    t = (x ^ x >> 14) & 0x0000cccc0000cccc;
    x ^= t ^ t << 14;
    t = (x ^ x >> 28) & 0x00000000f0f0f0f0;
    return x ^ t ^ t << 28;
}

// Eight planes: bit b of plane j is bit j of state byte b.
void to_planes(const std::uint8_t* bytes, std::uint64_t* plane) {
    // The loop below only ORs bits in, so the planes must start at zero. Group g, bytes 8g to 8g +
    // 7, fills byte g of each plane.
    std::memset(plane, 0, 8 * sizeof *plane);
    for (int g = 0; g < 8; ++g) {
        const std::uint64_t t = transpose_bits(load_le64(bytes + 8 * g));
        for (int j = 0; j < 8; ++j)
            plane[j] |= (t >> 8 * j & 0xff) << 8 * g;
    }
}

void from_planes(const std::uint64_t* plane, std::uint8_t* bytes) {
    for (int g = 0; g < 8; ++g) {
        // Runs to_planes backwards: byte g of the eight planes is gathered into one word, which
        // the transposition turns back into state bytes 8g to 8g + 7.
        std::uint64_t t = 0;
        for (int j = 0; j < 8; ++j)
            t |= (plane[j] >> 8 * g & 0xff) << 8 * j;
        store_le<std::uint64_t>(bytes + 8 * g, transpose_bits(t));
    }
}

// The inverse is taken in GF(2^8) built as GF(16)[y] / (y^2 + y + 12), with
// GF(16) = GF(2)[x] / (x^4 + x + 1), onto which the cipher's field maps
// linearly: there it costs five products of 4-bit elements. Row k of each
// basis change names the input bits whose sum is output bit k; the low four
// bits of the tower form are the constant coefficient, the high four that of y.
constexpr std::uint8_t TO_TOWER[8] = {0x05, 0xe6, 0x08, 0xca, 0xa2, 0x0c, 0xd2, 0xa0};
// Undoes TO_TOWER. For instance TO_TOWER[2] is 0x08, so tower bit 2 is input bit 3, and
// FROM_TOWER[3] is 0x04, which returns tower bit 2 to bit 3.
constexpr std::uint8_t FROM_TOWER[8] = {0x25, 0x90, 0x24, 0x04, 0x4c, 0x2a, 0x36, 0xaa};
constexpr std::uint64_t ALL = ~std::uint64_t{0};
constexpr std::uint64_t TOWER_CONSTANT[4] = {0, 0, ALL, ALL}; // 12 = x^3 + x^2

// Unrolled over the constant rows, so that only the XORs remain.
template <const std::uint8_t (&ROWS)[8]>
void change_basis(const std::uint64_t* in, std::uint64_t* out) {
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        std::uint64_t sum = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            if (ROWS[k] >> i & 1)
                sum ^= in[i];
        // The output must not overlap the input, since the rows still to come read all of in.
        out[k] = sum;
    }
}

// Multiplies 64 pairs of 4-bit elements at once, one bit position per pair. The product has degree
// up to 6, and x^4 = x + 1 folds the upper three terms down: x^2 times x^3 gives x^5, which
// becomes x^2 + x. Since the result is built in c, out may be one of the factors.
void gf16_multiply(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    std::uint64_t c[7] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            c[i + j] ^= a[i] & b[j];
    for (int k = 6; k >= 4; --k) {
        c[k - 4] ^= c[k];
        c[k - 3] ^= c[k];
    }
    std::memcpy(out, c, 4 * sizeof *out);
}

// Squaring is linear: x^4 = x + 1 and x^6 = x^3 + x^2.
void gf16_square(const std::uint64_t* a, std::uint64_t* out) {
    // The copies allow out to be a, as gf16_invert needs when it squares t in place.
    const std::uint64_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    out[0] = a0 ^ a2;
    out[1] = a2;
    out[2] = a1 ^ a3;
    out[3] = a3;
}

// x^14, the inverse of each nonzero element (and 0 for 0).
void gf16_invert(const std::uint64_t* x, std::uint64_t* out) {
    // The 15 nonzero elements satisfy x^15 = 1, hence x^14 is the inverse. It is built as x^12
    // times x^2, where x^12 is x^3 squared twice. The output is written last, so it may be the
    // input, as in invert_planes.
    std::uint64_t x2[4], x3[4], t[4];
    gf16_square(x, x2);
    gf16_multiply(x2, x, x3);
    gf16_square(x3, t);
    gf16_square(t, t); // x^12
    gf16_multiply(t, x2, out);
}

// The inverse of each byte (and 0 for 0): (h y + l)^-1 = (h y + h + l) / d
// with d = 12 h^2 + h l + l^2.
void invert_planes(std::uint64_t* x) {
    std::uint64_t t[8];
    change_basis<TO_TOWER>(x, t);
    const std::uint64_t* low = t;
    const std::uint64_t* high = t + 4;
    std::uint64_t d[4], product[4], square[4];
    gf16_square(high, square);
    // The formula holds because (h y + l)(h y + h + l) loses its two h l y terms and leaves h^2
    // (y^2 + y) + h l + l^2, where y^2 + y is 12. The result d has no y term, so inverting one
    // 4-bit element is enough for the whole byte.
    gf16_multiply(square, TOWER_CONSTANT, d);
    gf16_multiply(high, low, product);
    gf16_square(low, square);
    for (int i = 0; i < 4; ++i)
        d[i] ^= product[i] ^ square[i];
    gf16_invert(d, d);
    std::uint64_t sum[4], inverse[8];
    for (int i = 0; i < 4; ++i)
        sum[i] = high[i] ^ low[i];
    // The constant coefficient, (h + l) / d, goes to the low four planes and that of y, h / d, to
    // the high four, the layout FROM_TOWER expects.
    gf16_multiply(sum, d, inverse);
    gf16_multiply(high, d, inverse + 4);
    change_basis<FROM_TOWER>(inverse, x);
}

void sub_planes(std::uint64_t* b) {
    invert_planes(b);
    std::uint64_t s[8];
    constexpr unsigned AFFINE_CONSTANT = 0x63;
    for (int i = 0; i < 8; ++i) {
        // Each output bit sums five input bits, so the results go to s while b is still being
        // read. Complementing a whole plane adds one bit of 0x63 to all 64 bytes: a zero byte
        // inverts to 0, and planes 0, 1, 5 and 6 then make it 0x63.
        s[i] = b[i] ^ b[(i + 4) % 8] ^ b[(i + 5) % 8] ^ b[(i + 6) % 8] ^ b[(i + 7) % 8];
        if (AFFINE_CONSTANT >> i & 1)
            s[i] = ~s[i];
    }
    std::memcpy(b, s, sizeof s);
}

void inverse_sub_planes(std::uint64_t* s) {
    std::uint64_t b[8];
    constexpr unsigned INVERSE_AFFINE_CONSTANT = 0x05;
    for (int i = 0; i < 8; ++i) {
        // The affine map is undone before the inversion, the reverse of sub_planes. For 0x63, the
        // sums leave bits 0 and 2 set, the constant 0x05 clears them, and the byte returns to 0.
        b[i] = s[(i + 2) % 8] ^ s[(i + 5) % 8] ^ s[(i + 7) % 8];
        if (INVERSE_AFFINE_CONSTANT >> i & 1)
            b[i] = ~b[i];
    }
    invert_planes(b);
    std::memcpy(s, b, sizeof b);
}

// Applies the S-box to 64 bytes held as bytes, and always to all 64, so a caller with fewer must
// still supply a full state.
void sub_bytes(std::uint8_t* state) {
    std::uint64_t plane[8];
    to_planes(state, plane);
    sub_planes(plane);
    from_planes(plane, state);
}

// In a plane each block is 16 bits, cell 4c + r at bit 4c + r. Shifting a
// row left by r columns rotates its bits right by 4r within the block;
// moving to the next row of a column rotates right by one within a nibble.
constexpr std::uint64_t EACH_BLOCK = 0x0001000100010001;
constexpr std::uint64_t ROW_ZERO = 0x1111111111111111;

std::uint64_t rotate_blocks_right(std::uint64_t x, unsigned s) {
    // The mask marks the bits that stay within their own 16-bit block after the shift. With s = 4
    // it is 0x0fff in each block, and the four bits that fell out come back at the top, so nothing
    // leaks into the neighbouring block.
    const std::uint64_t kept = (0xffffu >> s) * EACH_BLOCK;
    return (x >> s & kept) | (x << (16 - s) & ~kept);
}

void shift_rows(std::uint64_t* plane, bool inverse) {
    for (int j = 0; j < 8; ++j) {
        // Row 0 stays in place. Row r moves by 4r bits, and the inverse completes the turn with 16
        // - 4r: row 1 goes 4 one way and 12 the other.
        std::uint64_t moved = plane[j] & ROW_ZERO;
        for (unsigned r = 1; r < 4; ++r)
            moved |= rotate_blocks_right(plane[j] & ROW_ZERO << r, inverse ? 16 - 4 * r : 4 * r);
        plane[j] = moved;
    }
}

std::uint64_t next_row(std::uint64_t x) {
    // Each nibble is one column, so row 3 has to wrap round to row 0 of the same column. The masks
    // keep the shifts from crossing into the next nibble.
    return (x >> 1 & 0x7777777777777777) | (x << 3 & 0x8888888888888888);
}

std::uint64_t row_after_next(std::uint64_t x) {
    return (x >> 2 & 0x3333333333333333) | (x << 2 & 0xcccccccccccccccc);
}

// Doubling in GF(2^8): a shift of the bit planes, the top one added back
// where x^8 = x^4 + x^3 + x + 1 puts it.
void double_planes(const std::uint64_t* a, std::uint64_t* out) {
    // The two arrays must be distinct, since a[0] is still needed after out[0] is written. A byte
    // 0x80 has only a[7] set and becomes 0x1b, planes 0, 1, 3 and 4.
    out[0] = a[7];
    out[1] = a[0] ^ a[7];
    out[2] = a[1];
    out[3] = a[2] ^ a[7];
    out[4] = a[3] ^ a[7];
    out[5] = a[4];
    out[6] = a[5];
    out[7] = a[6];
}

// Each cell becomes 2·a[r] + 3·a[r+1] + a[r+2] + a[r+3] of its column; the
// inverse first adds 4·(a[r] + a[r+2]) to each cell.
void mix_columns(std::uint64_t* plane, bool inverse) {
    // This first step turns the forward mix into its inverse. The cell's own coefficient, for
    // example, becomes 2 times 5 plus 4, which is 14 in this field; the other three come out as
    // 11, 13 and 9.
    if (inverse) {
        std::uint64_t t[8], twice[8], four_times[8];
        for (int j = 0; j < 8; ++j)
            t[j] = plane[j] ^ row_after_next(plane[j]);
        double_planes(t, twice);
        double_planes(twice, four_times);
        for (int j = 0; j < 8; ++j)
            plane[j] ^= four_times[j];
    }
    std::uint64_t next[8], sum[8], twice[8];
    // The sum is regrouped as 2(a[r] + a[r+1]) + a[r+1] + (a[r+2] + a[r+3]). The last bracket is
    // sum moved on by two rows, so one doubling serves the whole mix.
    for (int j = 0; j < 8; ++j) {
        next[j] = next_row(plane[j]);
        sum[j] = plane[j] ^ next[j];
    }
    double_planes(sum, twice);
    for (int j = 0; j < 8; ++j)
        plane[j] = twice[j] ^ next[j] ^ row_after_next(sum[j]);
}

void add_round_key(std::uint64_t* plane, const std::uint64_t* key) {
    for (int j = 0; j < 8; ++j)
        plane[j] ^= key[j];
}

void encrypt_lanes(const aes_key_schedule& schedule, std::uint8_t* state) {
    std::uint64_t plane[8];
    to_planes(state, plane);
    add_round_key(plane, schedule.key_planes[0]);
    // The last round has no MixColumns, as the cipher defines. Each key_planes entry holds the
    // round key four times over, so one XOR per plane keys all four lanes.
    for (unsigned round = 1; round <= schedule.rounds; ++round) {
        sub_planes(plane);
        shift_rows(plane, false);
        if (round != schedule.rounds)
            mix_columns(plane, false);
        add_round_key(plane, schedule.key_planes[round]);
    }
    from_planes(plane, state);
}

void decrypt_lanes(const aes_key_schedule& schedule, std::uint8_t* state) {
    std::uint64_t plane[8];
    to_planes(state, plane);
    add_round_key(plane, schedule.key_planes[schedule.rounds]);
    // The body sees rounds - 1 down to 0. Encryption mixes before it adds the key, so here the key
    // comes off before the inverse mix, and the schedule's keys serve unchanged.
    for (unsigned round = schedule.rounds; round-- > 0;) {
        shift_rows(plane, true);
        inverse_sub_planes(plane);
        add_round_key(plane, schedule.key_planes[round]);
        if (round != 0)
            mix_columns(plane, true);
    }
    from_planes(plane, state);
}

void xor_into(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = a[i] ^ b[i];
}

void counter_block(const std::uint8_t* counter, std::uint32_t step, std::uint8_t* out) {
    // Only the last four bytes count, with no carry into the first twelve: a counter word of
    // 0xffffffff at step 1 becomes 0.
    std::memcpy(out, counter, AES_BLOCK_SIZE - 4);
    store_be<std::uint32_t>(out + AES_BLOCK_SIZE - 4,
                            load_be32(counter + AES_BLOCK_SIZE - 4) + step);
}

void cbc_encrypt_portable(const aes_key_schedule& schedule, const std::uint8_t* iv,
                          const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    // Each block needs the ciphertext before it, so only the first lane carries data. The other
    // three are run through the cipher as well, and their contents are never written out.
    std::uint8_t state[LANE_BYTES] = {};
    std::memcpy(state, iv, AES_BLOCK_SIZE);
    for (std::size_t at = 0; at < length; at += AES_BLOCK_SIZE) {
        xor_into(state, state, in + at, AES_BLOCK_SIZE);
        encrypt_lanes(schedule, state);
        std::memcpy(out + at, state, AES_BLOCK_SIZE);
    }
}

void cbc_decrypt_portable(const aes_key_schedule& schedule, const std::uint8_t* iv,
                          const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    // The first 16 bytes hold the previous ciphertext block and the rest this batch's input, so
    // chain lines up with the plaintext each block must be XORed into. The input is copied before
    // out is written, which lets out be in. After 48 bytes, chain + 48 is the third block, and it
    // moves to the front for the next batch.
    std::uint8_t chain[LANE_BYTES + AES_BLOCK_SIZE];
    std::memcpy(chain, iv, AES_BLOCK_SIZE);
    for (std::size_t at = 0; at < length; at += LANE_BYTES) {
        const std::size_t count = std::min(length - at, LANE_BYTES);
        std::uint8_t state[LANE_BYTES] = {};
        std::memcpy(state, in + at, count);
        std::memcpy(chain + AES_BLOCK_SIZE, in + at, count);
        decrypt_lanes(schedule, state);
        xor_into(out + at, state, chain, count);
        std::memcpy(chain, chain + count, AES_BLOCK_SIZE);
    }
}

void ctr32_portable(const aes_key_schedule& schedule, const std::uint8_t* counter,
                    const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    std::uint32_t step = 0;
    for (std::size_t at = 0; at < length; at += LANE_BYTES) {
        std::uint8_t stream[LANE_BYTES];
        // Four counter blocks are made even when less input remains; the XOR below then stops at
        // the end of the data and the surplus stream is dropped.
        for (std::size_t lane = 0; lane < LANES; ++lane)
            counter_block(counter, step++, stream + lane * AES_BLOCK_SIZE);
        encrypt_lanes(schedule, stream);
        xor_into(out + at, in + at, stream, std::min(length - at, LANE_BYTES));
    }
}

#ifdef KORVANE_X86

bool cpu_has_aes_instructions() {
    constexpr unsigned LEAF1_ECX_PCLMUL = 1u << 1, LEAF1_ECX_SSSE3 = 1u << 9;
    constexpr unsigned LEAF1_ECX_SSE41 = 1u << 19, LEAF1_ECX_AES = 1u << 25;
    constexpr unsigned WANTED =
        LEAF1_ECX_PCLMUL | LEAF1_ECX_SSSE3 | LEAF1_ECX_SSE41 | LEAF1_ECX_AES;
    unsigned eax, ebx, ecx, edx;
    // A processor without CPUID leaf 1 counts as having no AES instructions. The features are
    // required together, SSSE3 among them for the byte shuffle in ctr32_ni.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & WANTED) == WANTED;
}

// Lets single functions use these instructions without building the whole file for them. They may
// therefore run only after the processor check, which aes_expand_key makes before it accepts the
// INSTRUCTIONS path.
#define AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))
// The blocks in flight must stay in registers, each loop over them unrolled:
// kept in memory, every round of every block waits for a store and a load.
#define UNROLL_BLOCKS _Pragma("GCC unroll 8")

struct round_keys_ni {
    __m128i key[AES_MAX_ROUNDS + 1];
    unsigned rounds;
};

AES_TARGET void load_encryption_keys(const aes_key_schedule& schedule, round_keys_ni& keys) {
    keys.rounds = schedule.rounds;
    // The unaligned load is needed because round_keys is a byte array with no promise of 16-byte
    // alignment.
    for (unsigned r = 0; r <= schedule.rounds; ++r)
        keys.key[r] = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(schedule.round_keys + r * AES_BLOCK_SIZE));
}

// The equivalent inverse cipher's keys: reversed, the inner ones through InvMixColumns.
AES_TARGET void load_decryption_keys(const aes_key_schedule& schedule, round_keys_ni& keys) {
    round_keys_ni forward;
    load_encryption_keys(schedule, forward);
    keys.rounds = schedule.rounds;
    keys.key[0] = forward.key[schedule.rounds];
    // The aesdec instruction applies InvMixColumns before it adds the key, so the inner keys need
    // the same transformation to cancel correctly. The first and last keys are added where no
    // mixing happens and stay as they are.
    for (unsigned r = 1; r < schedule.rounds; ++r)
        keys.key[r] = _mm_aesimc_si128(forward.key[schedule.rounds - r]);
    keys.key[schedule.rounds] = forward.key[0];
}

// Expects keys from load_encryption_keys. With 10 rounds, key 0 is added first, nine full rounds
// follow, and the last instruction leaves out MixColumns.
AES_TARGET inline __m128i encrypt_ni(const round_keys_ni& keys, __m128i block) {
    block = _mm_xor_si128(block, keys.key[0]);
    for (unsigned r = 1; r < keys.rounds; ++r)
        block = _mm_aesenc_si128(block, keys.key[r]);
    return _mm_aesenclast_si128(block, keys.key[keys.rounds]);
}

AES_TARGET inline __m128i load_block(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

AES_TARGET inline void store_block(std::uint8_t* p, __m128i block) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block);
}

AES_TARGET void cbc_encrypt_ni(const aes_key_schedule& schedule, const std::uint8_t* iv,
                               const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    round_keys_ni keys;
    load_encryption_keys(schedule, keys);
    __m128i chain = load_block(iv);
    for (std::size_t at = 0; at < length; at += AES_BLOCK_SIZE) {
        chain = encrypt_ni(keys, _mm_xor_si128(chain, load_block(in + at)));
        store_block(out + at, chain);
    }
}

// Blocks decrypt independently, so four are kept in flight at a time.
AES_TARGET void cbc_decrypt_ni(const aes_key_schedule& schedule, const std::uint8_t* iv,
                               const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    constexpr std::size_t WIDTH = 4;
    round_keys_ni keys;
    load_decryption_keys(schedule, keys);
    __m128i chain = load_block(iv);
    std::size_t at = 0;
    for (; at + WIDTH * AES_BLOCK_SIZE <= length; at += WIDTH * AES_BLOCK_SIZE) {
        __m128i cipher[WIDTH], block[WIDTH];
        UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i) {
            // All four ciphertext blocks are kept before the first store, because each is the
            // chaining value of the block after it and the store overwrites it when out is in.
            cipher[i] = load_block(in + at + i * AES_BLOCK_SIZE);
            block[i] = _mm_xor_si128(cipher[i], keys.key[0]);
        }
        for (unsigned r = 1; r < keys.rounds; ++r)
            UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i)
            block[i] = _mm_aesdec_si128(block[i], keys.key[r]);
        UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i) {
            block[i] = _mm_aesdeclast_si128(block[i], keys.key[keys.rounds]);
            store_block(out + at + i * AES_BLOCK_SIZE,
                        _mm_xor_si128(block[i], i == 0 ? chain : cipher[i - 1]));
        }
        chain = cipher[WIDTH - 1];
    }
    // Takes the zero to three blocks left over, with the same chaining. The length must be a
    // multiple of 16, or the last load would run past the input.
    for (; at < length; at += AES_BLOCK_SIZE) {
        const __m128i cipher = load_block(in + at);
        __m128i block = _mm_xor_si128(cipher, keys.key[0]);
        for (unsigned r = 1; r < keys.rounds; ++r)
            block = _mm_aesdec_si128(block, keys.key[r]);
        block = _mm_aesdeclast_si128(block, keys.key[keys.rounds]);
        store_block(out + at, _mm_xor_si128(block, chain));
        chain = cipher;
    }
}

AES_TARGET void ctr32_ni(const aes_key_schedule& schedule, const std::uint8_t* counter,
                         const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    constexpr std::size_t WIDTH = 8;
    round_keys_ni keys;
    load_encryption_keys(schedule, keys);
    // The counter word is kept in host order in lane 3 and swapped into place.
    const __m128i to_big_endian_counter =
        _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    __m128i next = _mm_shuffle_epi8(load_block(counter), to_big_endian_counter);
    // The one sits in lane 3 alone, and the addition works on separate 32-bit lanes, so the
    // counter wraps without touching the other twelve bytes. The shuffle that brought the word
    // into host order also puts it back, being its own inverse.
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    for (std::size_t at = 0; at < length; at += WIDTH * AES_BLOCK_SIZE) {
        __m128i block[WIDTH];
        UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i) {
            block[i] = _mm_xor_si128(_mm_shuffle_epi8(next, to_big_endian_counter), keys.key[0]);
            next = _mm_add_epi32(next, one);
        }
        for (unsigned r = 1; r < keys.rounds; ++r)
            UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i)
            block[i] = _mm_aesenc_si128(block[i], keys.key[r]);
        UNROLL_BLOCKS
        for (std::size_t i = 0; i < WIDTH; ++i)
            block[i] = _mm_aesenclast_si128(block[i], keys.key[keys.rounds]);
        // Eight blocks of stream are always made. A shorter tail goes through a buffer and a
        // byte-wise XOR, so that nothing beyond length is read or written.
        const std::size_t count = std::min(length - at, WIDTH * AES_BLOCK_SIZE);
        if (count == WIDTH * AES_BLOCK_SIZE) {
            UNROLL_BLOCKS
            for (std::size_t i = 0; i < WIDTH; ++i) {
                std::uint8_t* p = out + at + i * AES_BLOCK_SIZE;
                store_block(p, _mm_xor_si128(block[i], load_block(in + at + i * AES_BLOCK_SIZE)));
            }
        } else {
            std::uint8_t stream[WIDTH * AES_BLOCK_SIZE];
            for (std::size_t i = 0; i < WIDTH; ++i)
                store_block(stream + i * AES_BLOCK_SIZE, block[i]);
            xor_into(out + at, in + at, stream, count);
        }
    }
}

#endif

using mode_routine = void (*)(const aes_key_schedule&, const std::uint8_t*, const std::uint8_t*,
                              std::size_t, std::uint8_t*);

// One routine per mode, all with the same signature, so that a mode function picks its route by a
// table and not by a test of its own.
struct aes_paths {
    mode_routine cbc_encrypt, cbc_decrypt, ctr32;
};

constexpr aes_paths PORTABLE_PATHS = {cbc_encrypt_portable, cbc_decrypt_portable, ctr32_portable};
#ifdef KORVANE_X86
constexpr aes_paths INSTRUCTION_PATHS = {cbc_encrypt_ni, cbc_decrypt_ni, ctr32_ni};
#else
// Keeps paths_of the same on other processors. There aes_expand_key refuses the INSTRUCTIONS path,
// so a schedule it has filled does not ask for this table.
constexpr aes_paths INSTRUCTION_PATHS = PORTABLE_PATHS;
#endif

// The choice comes from the schedule and not from a new look at the processor, so aes_expand_key
// must have succeeded first.
const aes_paths& paths_of(const aes_key_schedule& schedule) {
    return schedule.path == aes_path::INSTRUCTIONS ? INSTRUCTION_PATHS : PORTABLE_PATHS;
}

// The key schedule's substitution uses the same plane arithmetic as the rounds, so key bytes index
// no table here either. One word costs a whole 64-byte state, padded with zeros.
void sub_word(std::uint8_t* word) {
    std::uint8_t state[LANE_BYTES] = {};
    std::memcpy(state, word, 4);
    sub_bytes(state);
    std::memcpy(word, state, 4);
}

enum : std::uint8_t { PATH_UNDECIDED, PATH_ABSENT, PATH_PRESENT };
constinit std::uint8_t instructions_known = PATH_UNDECIDED;

} // namespace

bool aes_instructions_available() {
#ifdef KORVANE_X86
    // The processor is asked once and the answer kept; later calls only read it.
    if (instructions_known == PATH_UNDECIDED)
        instructions_known = cpu_has_aes_instructions() ? PATH_PRESENT : PATH_ABSENT;
    return instructions_known == PATH_PRESENT;
#else
    return false;
#endif
}

bool aes_expand_key(aes_key_schedule& schedule, std::span<const std::uint8_t> key, aes_path path) {
    if ((key.size() != 16 && key.size() != 32) ||
        (path == aes_path::INSTRUCTIONS && !aes_instructions_available()))
        return false;
    // The key length in 4-byte words sets the rest: 4 words give 10 rounds and 44 words of
    // schedule, 8 words give 14 rounds and 60. A refused key returns above, before the schedule is
    // touched.
    const std::size_t nk = key.size() / 4;
    schedule.rounds = static_cast<unsigned>(nk + 6);
    schedule.path = path;
    std::uint8_t* words = schedule.round_keys;
    std::memcpy(words, key.data(), key.size());
    std::uint8_t round_constant = 1;
    for (std::size_t i = nk; i < 4 * (schedule.rounds + 1); ++i) {
        std::uint8_t word[4];
        std::memcpy(word, words + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // Rotates the word left by one byte before substitution: bytes a, b, c, d become b, c,
            // d, a.
            const std::uint8_t first = word[0];
            std::memmove(word, word + 1, 3);
            word[3] = first;
            sub_word(word);
            word[0] ^= round_constant;
            // Doubles the constant in GF(2^8). It runs 1, 2, 4 and so on to 0x80, whose top bit is
            // shifted out and replaced by 0x1b; the next is 0x36, the tenth and last that a
            // 16-byte key uses.
            round_constant =
                static_cast<std::uint8_t>(round_constant << 1 ^ (round_constant >> 7) * 0x1b);
        } else if (nk > 6 && i % nk == 4) {
            // A 32-byte key gets an additional substitution halfway through each group of eight
            // words, without rotation or constant.
            sub_word(word);
        }
        xor_into(words + 4 * i, words + 4 * (i - nk), word, 4);
    }
    // The planes are filled whichever path is chosen. Each round key is laid out four times, once
    // per lane, because the portable rounds always work on four blocks.
    for (unsigned round = 0; round <= schedule.rounds; ++round) {
        std::uint8_t copies[LANE_BYTES];
        for (std::size_t lane = 0; lane < LANES; ++lane)
            std::memcpy(copies + lane * AES_BLOCK_SIZE, words + round * AES_BLOCK_SIZE,
                        AES_BLOCK_SIZE);
        to_planes(copies, schedule.key_planes[round]);
    }
    return true;
}

bool aes_expand_key(aes_key_schedule& schedule, std::span<const std::uint8_t> key) {
    return aes_expand_key(
        schedule, key, aes_instructions_available() ? aes_path::INSTRUCTIONS : aes_path::PORTABLE);
}

void aes_encrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
    // CBC over one block with a zero IV is the bare cipher, since the XOR changes nothing. That
    // saves a separate single-block routine in each path.
    const std::uint8_t zero[AES_BLOCK_SIZE] = {};
    paths_of(schedule).cbc_encrypt(schedule, zero, in, AES_BLOCK_SIZE, out);
}

void aes_decrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
    // The same shortcut in reverse: the decrypted block is XORed with zeros and comes out
    // unchanged.
    const std::uint8_t zero[AES_BLOCK_SIZE] = {};
    paths_of(schedule).cbc_decrypt(schedule, zero, in, AES_BLOCK_SIZE, out);
}

void aes_cbc_encrypt(const aes_key_schedule& schedule, const std::uint8_t* iv,
                     const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    paths_of(schedule).cbc_encrypt(schedule, iv, in, length, out);
}

void aes_cbc_decrypt(const aes_key_schedule& schedule, const std::uint8_t* iv,
                     const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    paths_of(schedule).cbc_decrypt(schedule, iv, in, length, out);
}

void aes_ctr32_xor(const aes_key_schedule& schedule, const std::uint8_t* counter,
                   const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    // Each call starts afresh at the given counter and keeps no leftover stream. A caller that
    // splits a message must cut it at multiples of 16 bytes and advance the counter itself. The
    // same call also decrypts, since a second XOR with the same stream restores the input.
    paths_of(schedule).ctr32(schedule, counter, in, length, out);
}
