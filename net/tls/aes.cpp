// AES: the key schedule, the two cipher paths, and the CBC and counter modes.
//
// The portable path works on four blocks at once. Its S-box is the
// inversion in GF(2^8) followed by the affine map, computed on eight 64-bit
// planes that each hold one bit of all 64 bytes, so that no lookup depends on
// a secret byte. MixColumns doubles four bytes at a time with masks.

#include "net/tls/aes.h"

#include <bit>
#include <cstring>

#include "lib/byte_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KORVANE_X86 1
#endif

namespace {

constexpr std::size_t LANES = 4;
constexpr std::size_t LANE_BYTES = LANES * AES_BLOCK_SIZE;
constexpr std::uint64_t LOW_BIT_OF_EACH_BYTE = 0x0101010101010101;

// Eight planes: plane j holds bit j of each of the 64 state bytes.
void to_planes(const std::uint8_t* bytes, std::uint64_t* plane) {
    std::uint64_t words[8];
    for (int g = 0; g < 8; ++g)
        words[g] = load_le64(bytes + 8 * g);
    for (int j = 0; j < 8; ++j) {
        std::uint64_t bits = 0;
        for (int g = 0; g < 8; ++g)
            bits |= ((words[g] >> j) & LOW_BIT_OF_EACH_BYTE) << g;
        plane[j] = bits;
    }
}

void from_planes(const std::uint64_t* plane, std::uint8_t* bytes) {
    for (int g = 0; g < 8; ++g) {
        std::uint64_t word = 0;
        for (int j = 0; j < 8; ++j)
            word |= ((plane[j] >> g) & LOW_BIT_OF_EACH_BYTE) << j;
        store_le<std::uint64_t>(bytes + 8 * g, word);
    }
}

// Reduces a product of up to 15 coefficients modulo x^8 + x^4 + x^3 + x + 1.
void reduce_planes(std::uint64_t* wide, std::uint64_t* out) {
    for (int k = 14; k >= 8; --k) {
        wide[k - 4] ^= wide[k];
        wide[k - 5] ^= wide[k];
        wide[k - 7] ^= wide[k];
        wide[k - 8] ^= wide[k];
    }
    std::memcpy(out, wide, 8 * sizeof *out);
}

void multiply_planes(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out) {
    std::uint64_t wide[15] = {};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            wide[i + j] ^= a[i] & b[j];
    reduce_planes(wide, out);
}

void square_planes(const std::uint64_t* a, std::uint64_t* out) {
    std::uint64_t wide[15] = {};
    for (int i = 0; i < 8; ++i)
        wide[2 * i] = a[i];
    reduce_planes(wide, out);
}

// x^254, the inverse of each nonzero byte (and 0 for 0), by a fixed chain.
void invert_planes(std::uint64_t* x) {
    std::uint64_t x2[8], x3[8], x12[8], t[8];
    square_planes(x, x2);
    multiply_planes(x2, x, x3);
    square_planes(x3, t);
    square_planes(t, x12);
    multiply_planes(x12, x3, t); // x^15
    for (int i = 0; i < 4; ++i)
        square_planes(t, t); // x^240
    multiply_planes(t, x12, t);
    multiply_planes(t, x2, x);
}

void sub_planes(std::uint64_t* b) {
    invert_planes(b);
    std::uint64_t s[8];
    constexpr unsigned AFFINE_CONSTANT = 0x63;
    for (int i = 0; i < 8; ++i) {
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
        b[i] = s[(i + 2) % 8] ^ s[(i + 5) % 8] ^ s[(i + 7) % 8];
        if (INVERSE_AFFINE_CONSTANT >> i & 1)
            b[i] = ~b[i];
    }
    invert_planes(b);
    std::memcpy(s, b, sizeof b);
}

void sub_bytes(std::uint8_t* state, bool inverse) {
    std::uint64_t plane[8];
    to_planes(state, plane);
    if (inverse)
        inverse_sub_planes(plane);
    else
        sub_planes(plane);
    from_planes(plane, state);
}

void add_round_key(std::uint8_t* state, const std::uint8_t* key) {
    for (std::size_t at = 0; at < LANE_BYTES; ++at)
        state[at] ^= key[at % AES_BLOCK_SIZE];
}

// Cell 4c + r holds row r of column c; row r moves r columns to the left.
void shift_rows(std::uint8_t* state, bool inverse) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
        std::uint8_t* block = state + lane * AES_BLOCK_SIZE;
        std::uint8_t moved[AES_BLOCK_SIZE];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) {
                const int from = 4 * ((c + r) % 4) + r;
                if (inverse)
                    moved[from] = block[4 * c + r];
                else
                    moved[4 * c + r] = block[from];
            }
        std::memcpy(block, moved, sizeof moved);
    }
}

// Doubles each of the four bytes in GF(2^8).
std::uint32_t double_bytes(std::uint32_t w) {
    return ((w & 0x7f7f7f7f) << 1) ^ (((w >> 7) & 0x01010101) * 0x1b);
}

// One column with row r in byte r: 2·a[r] + 3·a[r+1] + a[r+2] + a[r+3].
std::uint32_t mix_column(std::uint32_t w) {
    const std::uint32_t next = std::rotr(w, 8);
    return double_bytes(w ^ next) ^ next ^ std::rotr(w, 16) ^ std::rotr(w, 24);
}

// The inverse is the forward map after adding 4·(a[r] + a[r+2]) to each row.
std::uint32_t inverse_mix_column(std::uint32_t w) {
    return mix_column(w ^ double_bytes(double_bytes(w ^ std::rotr(w, 16))));
}

void mix_columns(std::uint8_t* state, bool inverse) {
    for (std::size_t at = 0; at < LANE_BYTES; at += 4) {
        const std::uint32_t column = load_le32(state + at);
        store_le<std::uint32_t>(state + at,
                                inverse ? inverse_mix_column(column) : mix_column(column));
    }
}

void encrypt_lanes(const aes_key_schedule& schedule, std::uint8_t* state) {
    add_round_key(state, schedule.round_keys);
    for (unsigned round = 1; round <= schedule.rounds; ++round) {
        sub_bytes(state, false);
        shift_rows(state, false);
        if (round != schedule.rounds)
            mix_columns(state, false);
        add_round_key(state, schedule.round_keys + round * AES_BLOCK_SIZE);
    }
}

void decrypt_lanes(const aes_key_schedule& schedule, std::uint8_t* state) {
    add_round_key(state, schedule.round_keys + schedule.rounds * AES_BLOCK_SIZE);
    for (unsigned round = schedule.rounds; round-- > 0;) {
        shift_rows(state, true);
        sub_bytes(state, true);
        add_round_key(state, schedule.round_keys + round * AES_BLOCK_SIZE);
        if (round != 0)
            mix_columns(state, true);
    }
}

void xor_into(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = a[i] ^ b[i];
}

void counter_block(const std::uint8_t* counter, std::uint32_t step, std::uint8_t* out) {
    std::memcpy(out, counter, AES_BLOCK_SIZE - 4);
    store_be<std::uint32_t>(out + AES_BLOCK_SIZE - 4,
                            load_be32(counter + AES_BLOCK_SIZE - 4) + step);
}

void cbc_encrypt_portable(const aes_key_schedule& schedule, const std::uint8_t* iv,
                          const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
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
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & WANTED) == WANTED;
}

#define AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

struct round_keys_ni {
    __m128i key[AES_MAX_ROUNDS + 1];
    unsigned rounds;
};

AES_TARGET void load_encryption_keys(const aes_key_schedule& schedule, round_keys_ni& keys) {
    keys.rounds = schedule.rounds;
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
    for (unsigned r = 1; r < schedule.rounds; ++r)
        keys.key[r] = _mm_aesimc_si128(forward.key[schedule.rounds - r]);
    keys.key[schedule.rounds] = forward.key[0];
}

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
        for (std::size_t i = 0; i < WIDTH; ++i) {
            cipher[i] = load_block(in + at + i * AES_BLOCK_SIZE);
            block[i] = _mm_xor_si128(cipher[i], keys.key[0]);
        }
        for (unsigned r = 1; r < keys.rounds; ++r)
            for (std::size_t i = 0; i < WIDTH; ++i)
                block[i] = _mm_aesdec_si128(block[i], keys.key[r]);
        for (std::size_t i = 0; i < WIDTH; ++i) {
            block[i] = _mm_aesdeclast_si128(block[i], keys.key[keys.rounds]);
            store_block(out + at + i * AES_BLOCK_SIZE,
                        _mm_xor_si128(block[i], i == 0 ? chain : cipher[i - 1]));
        }
        chain = cipher[WIDTH - 1];
    }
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
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    for (std::size_t at = 0; at < length; at += WIDTH * AES_BLOCK_SIZE) {
        __m128i block[WIDTH];
        for (std::size_t i = 0; i < WIDTH; ++i) {
            block[i] = _mm_xor_si128(_mm_shuffle_epi8(next, to_big_endian_counter), keys.key[0]);
            next = _mm_add_epi32(next, one);
        }
        for (unsigned r = 1; r < keys.rounds; ++r)
            for (std::size_t i = 0; i < WIDTH; ++i)
                block[i] = _mm_aesenc_si128(block[i], keys.key[r]);
        for (std::size_t i = 0; i < WIDTH; ++i)
            block[i] = _mm_aesenclast_si128(block[i], keys.key[keys.rounds]);
        const std::size_t count = std::min(length - at, WIDTH * AES_BLOCK_SIZE);
        if (count == WIDTH * AES_BLOCK_SIZE) {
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

struct aes_paths {
    mode_routine cbc_encrypt, cbc_decrypt, ctr32;
};

constexpr aes_paths PORTABLE_PATHS = {cbc_encrypt_portable, cbc_decrypt_portable, ctr32_portable};
#ifdef KORVANE_X86
constexpr aes_paths INSTRUCTION_PATHS = {cbc_encrypt_ni, cbc_decrypt_ni, ctr32_ni};
#else
constexpr aes_paths INSTRUCTION_PATHS = PORTABLE_PATHS;
#endif

const aes_paths& paths_of(const aes_key_schedule& schedule) {
    return schedule.path == aes_path::INSTRUCTIONS ? INSTRUCTION_PATHS : PORTABLE_PATHS;
}

void sub_word(std::uint8_t* word) {
    std::uint8_t state[LANE_BYTES] = {};
    std::memcpy(state, word, 4);
    sub_bytes(state, false);
    std::memcpy(word, state, 4);
}

enum : std::uint8_t { PATH_UNDECIDED, PATH_ABSENT, PATH_PRESENT };
constinit std::uint8_t instructions_known = PATH_UNDECIDED;

} // namespace

bool aes_instructions_available() {
#ifdef KORVANE_X86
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
            const std::uint8_t first = word[0];
            std::memmove(word, word + 1, 3);
            word[3] = first;
            sub_word(word);
            word[0] ^= round_constant;
            round_constant =
                static_cast<std::uint8_t>(round_constant << 1 ^ (round_constant >> 7) * 0x1b);
        } else if (nk > 6 && i % nk == 4) {
            sub_word(word);
        }
        xor_into(words + 4 * i, words + 4 * (i - nk), word, 4);
    }
    return true;
}

bool aes_expand_key(aes_key_schedule& schedule, std::span<const std::uint8_t> key) {
    return aes_expand_key(
        schedule, key, aes_instructions_available() ? aes_path::INSTRUCTIONS : aes_path::PORTABLE);
}

void aes_encrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
    const std::uint8_t zero[AES_BLOCK_SIZE] = {};
    paths_of(schedule).cbc_encrypt(schedule, zero, in, AES_BLOCK_SIZE, out);
}

void aes_decrypt_block(const aes_key_schedule& schedule, const std::uint8_t* in,
                       std::uint8_t* out) {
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
    paths_of(schedule).ctr32(schedule, counter, in, length, out);
}
