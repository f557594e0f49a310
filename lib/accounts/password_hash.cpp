// Password hashing and checking.

#include "lib/accounts/password_hash.h"

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "lib/accounts/accounts.h"
#include "lib/crypto/digest.h"
#include "lib/devices/system_query.h"
#include "lib/time/date_time.h"

namespace {

constexpr char CRYPT_ALPHABET[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned SIX_BITS = 0x3F;

// ---- DES ----

constexpr std::uint8_t DES_IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                     62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                     57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                     61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t DES_PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                      10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                      63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                      14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t DES_PC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t DES_SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t DES_E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::uint8_t DES_P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t DES_S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

constexpr int DES_ITERATIONS = 25;
constexpr std::size_t DES_KEY_CHARACTERS = 8;
constexpr int DES_RESULT_CHARACTERS = 11;

// Bits are numbered from 1 at the most significant end of a width-bit value.
std::uint64_t permute_bits(std::uint64_t in, int in_width, const std::uint8_t* table,
                           int out_width) {
    std::uint64_t out = 0;
    for (int i = 0; i < out_width; ++i)
        out = out << 1 | ((in >> (in_width - table[i])) & 1);
    return out;
}

std::uint64_t inverse_permute_bits(std::uint64_t in, const std::uint8_t* table) {
    std::uint64_t out = 0;
    for (int i = 0; i < 64; ++i)
        out |= ((in >> (63 - i)) & 1) << (64 - table[i]);
    return out;
}

struct des_key_schedule {
    std::uint64_t subkeys[16];
};

des_key_schedule make_des_key_schedule(std::uint64_t key) {
    constexpr std::uint32_t MASK_28 = 0x0FFFFFFF;
    const std::uint64_t permuted = permute_bits(key, 64, DES_PC1, 56);
    std::uint32_t c = static_cast<std::uint32_t>(permuted >> 28) & MASK_28;
    std::uint32_t d = static_cast<std::uint32_t>(permuted) & MASK_28;
    des_key_schedule schedule;
    for (int round = 0; round < 16; ++round) {
        const int shift = DES_SHIFTS[round];
        c = ((c << shift) | (c >> (28 - shift))) & MASK_28;
        d = ((d << shift) | (d >> (28 - shift))) & MASK_28;
        schedule.subkeys[round] = permute_bits(std::uint64_t{c} << 28 | d, 56, DES_PC2, 48);
    }
    return schedule;
}

std::uint32_t des_round_function(std::uint32_t right, std::uint64_t subkey,
                                 const std::uint8_t* expansion) {
    const std::uint64_t mixed = permute_bits(right, 32, expansion, 48) ^ subkey;
    std::uint32_t substituted = 0;
    for (int box = 0; box < 8; ++box) {
        const unsigned six = static_cast<unsigned>(mixed >> (42 - 6 * box)) & SIX_BITS;
        const unsigned row = (six >> 4 & 2) | (six & 1);
        const unsigned column = six >> 1 & 0xF;
        substituted = substituted << 4 | DES_S[box][row * 16 + column];
    }
    return static_cast<std::uint32_t>(permute_bits(substituted, 32, DES_P, 32));
}

std::uint64_t des_encrypt(std::uint64_t block, const des_key_schedule& schedule,
                          const std::uint8_t* expansion) {
    const std::uint64_t permuted = permute_bits(block, 64, DES_IP, 64);
    std::uint32_t left = static_cast<std::uint32_t>(permuted >> 32);
    std::uint32_t right = static_cast<std::uint32_t>(permuted);
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t next =
            left ^ des_round_function(right, schedule.subkeys[round], expansion);
        left = right;
        right = next;
    }
    return inverse_permute_bits(std::uint64_t{right} << 32 | left, DES_IP);
}

// ---- SHA-crypt ----

constexpr std::string_view SHA_ROUNDS_PREFIX = "rounds=";
constexpr unsigned long SHA_ROUNDS_DEFAULT = 5000;
constexpr unsigned long SHA_ROUNDS_MIN = 1000;
constexpr unsigned long SHA_ROUNDS_MAX = 999999999;
constexpr std::size_t SHA_SALT_MAX = 16;
constexpr std::size_t MD5_SALT_MAX = 8;
constexpr int MD5_CRYPT_ROUNDS = 1000;

// The order in which SHA-crypt and MD5-crypt spread the digest over groups
// of three bytes; each group becomes four characters, the rest fewer.
constexpr std::uint8_t SHA256_CRYPT_ORDER[30] = {0,  10, 20, 21, 1,  11, 12, 22, 2,  3,
                                                 13, 23, 24, 4,  14, 15, 25, 5,  6,  16,
                                                 26, 27, 7,  17, 18, 28, 8,  9,  19, 29};
constexpr std::uint8_t SHA512_CRYPT_ORDER[63] = {
    0,  21, 42, 22, 43, 1,  44, 2,  23, 3,  24, 45, 25, 46, 4,  47, 5,  26, 6,  27, 48,
    28, 49, 7,  50, 8,  29, 9,  30, 51, 31, 52, 10, 53, 11, 32, 12, 33, 54, 34, 55, 13,
    56, 14, 35, 15, 36, 57, 37, 58, 16, 59, 17, 38, 18, 39, 60, 40, 61, 19, 62, 20, 41};
constexpr std::uint8_t MD5_CRYPT_ORDER[15] = {0, 6, 12, 1, 7, 13, 2, 8, 14, 3, 9, 15, 4, 10, 5};

// One SHA-2 width behind SHA-crypt.
struct sha_hasher {
    bool wide;
    digest64_state narrow_state;
    sha512_state wide_state;

    std::size_t length() const { return wide ? SHA512_DIGEST_SIZE : SHA256_DIGEST_SIZE; }
    void start() {
        if (wide)
            sha512_start(wide_state);
        else
            sha256_start(narrow_state);
    }
    void add(std::span<const std::uint8_t> data) {
        if (wide)
            sha512_update(wide_state, data);
        else
            digest64_update(narrow_state, data);
    }
    void add(std::string_view text) { add(bytes_of(text)); }
    void finish(std::uint8_t* out) {
        if (wide)
            sha512_finish(wide_state,
                          std::span<std::uint8_t, SHA512_DIGEST_SIZE>(out, SHA512_DIGEST_SIZE));
        else
            sha1_or_sha256_finish(
                narrow_state, std::span<std::uint8_t, SHA256_DIGEST_SIZE>(out, SHA256_DIGEST_SIZE));
    }
};

void add_repeated(sha_hasher& hasher, const std::uint8_t* digest, std::size_t count) {
    for (; count > hasher.length(); count -= hasher.length())
        hasher.add(std::span(digest, hasher.length()));
    hasher.add(std::span(digest, count));
}

// Appends groups of three digest bytes (in order) as crypt characters.
void append_digest_groups(std::string& out, const std::uint8_t* digest,
                          std::span<const std::uint8_t> order) {
    char group[4];
    std::size_t i = 0;
    for (; i + 3 <= order.size(); i += 3) {
        const std::uint32_t value = std::uint32_t{digest[order[i]]} << 16 |
                                    std::uint32_t{digest[order[i + 1]]} << 8 | digest[order[i + 2]];
        out.append(group, salt_chars_of_number(group, value, 4));
    }
    std::uint32_t rest = 0;
    for (std::size_t j = i; j < order.size(); ++j)
        rest = rest << 8 | digest[order[j]];
    const std::size_t left = order.size() - i;
    if (left > 0)
        out.append(group, salt_chars_of_number(group, rest, left == 1 ? 2 : 3));
}

struct sha_setting {
    bool wide;
    bool rounds_given;
    unsigned long rounds;
    std::string_view salt;
};

sha_setting parse_sha_setting(std::string_view setting) {
    sha_setting parsed{setting.size() > 1 && setting[1] == '6', false, SHA_ROUNDS_DEFAULT, {}};
    std::string_view rest = setting.substr(std::min<std::size_t>(3, setting.size()));
    if (rest.starts_with(SHA_ROUNDS_PREFIX)) {
        const std::string_view number = rest.substr(SHA_ROUNDS_PREFIX.size());
        std::size_t digits = 0;
        while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9')
            ++digits;
        if (digits > 0 && digits < number.size() && number[digits] == '$') {
            unsigned long value = 0;
            for (std::size_t i = 0; i < digits && value <= SHA_ROUNDS_MAX; ++i)
                value = value * 10 + static_cast<unsigned long>(number[i] - '0');
            parsed.rounds = std::clamp(value, SHA_ROUNDS_MIN, SHA_ROUNDS_MAX);
            parsed.rounds_given = true;
            rest = number.substr(digits + 1);
        }
    }
    parsed.salt = rest.substr(0, std::min(rest.find('$'), SHA_SALT_MAX));
    return parsed;
}

void wipe_bytes(void* data, std::size_t length) {
    explicit_bzero(data, length);
}

// ---- Strength ----

bool contains_ignoring_case(const char* haystack, const char* needle) {
    return strcasestr(haystack, needle) != nullptr;
}

// Either text contains the other, ignoring case, with the password as it
// is or reversed.
bool is_similar(const char* password, const char* other) {
    if (contains_ignoring_case(password, other) || contains_ignoring_case(other, password))
        return true;
    std::string reversed(password);
    std::reverse(reversed.begin(), reversed.end());
    const bool similar = contains_ignoring_case(reversed.c_str(), other) ||
                         contains_ignoring_case(other, reversed.c_str());
    wipe_password(reversed);
    return similar;
}

enum : unsigned {
    CLASS_LOWER = 1,
    CLASS_UPPER = 2,
    CLASS_DIGIT = 4,
    CLASS_OTHER = 8,
};

unsigned character_class(unsigned char c) {
    if (c >= 'a' && c <= 'z')
        return CLASS_LOWER;
    if (c >= 'A' && c <= 'Z')
        return CLASS_UPPER;
    if (c >= '0' && c <= '9')
        return CLASS_DIGIT;
    return CLASS_OTHER;
}

const char* password_weakness(const char* old_password, const char* password,
                              const passwd& account) {
    constexpr std::size_t MIN_LENGTH = 6;
    constexpr std::size_t LENGTH_BASE = 14;
    if (!password || std::strlen(password) < MIN_LENGTH)
        return "too short";
    if (account.pw_name && is_similar(password, account.pw_name))
        return "similar to username";
    if (account.pw_gecos && account.pw_gecos[0] && is_similar(password, account.pw_gecos))
        return "similar to gecos";
    if (is_similar(password, host_name_alloc().c_str()))
        return "similar to hostname";
    const std::size_t length = std::strlen(password);
    unsigned classes = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(password[i]);
        std::size_t count = 0;
        for (std::size_t j = 0; j < length; ++j)
            count += static_cast<unsigned char>(password[j]) == c;
        if (2 * count >= length)
            return "too many similar characters";
        classes |= character_class(c);
    }
    const std::size_t required = LENGTH_BASE - 2 * static_cast<std::size_t>(std::popcount(classes));
    if (length < required)
        return "too weak";
    if (old_password && old_password[0] && is_similar(password, old_password))
        return "similar to old password";
    return nullptr;
}

} // namespace

char salt_char_of_value(unsigned value) {
    return CRYPT_ALPHABET[value & SIX_BITS];
}

unsigned salt_value_of_char(char c) {
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 38;
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A') + 12;
    if (c >= '.' && c <= '9')
        return static_cast<unsigned>(c - '.');
    return 0;
}

char* salt_chars_of_number(char* out, std::uint32_t value, int count) {
    for (; count > 0; --count, value >>= 6)
        *out++ = salt_char_of_value(value);
    return out;
}

char* salt_chars_of_24_bits(char* out, std::uint32_t value) {
    for (int shift = 18; shift >= 0; shift -= 6)
        *out++ = salt_char_of_value(value >> shift);
    return out;
}

std::uint32_t fill_random_salt(char* out, unsigned count) {
    constexpr std::uint32_t LCG_MULTIPLIER = 1664525, LCG_INCREMENT = 1013904223;
    std::uint32_t x =
        static_cast<std::uint32_t>(getpid()) + static_cast<std::uint32_t>(monotonic_microseconds());
    for (; count > 0; --count) {
        x = x * LCG_MULTIPLIER + LCG_INCREMENT;
        // The high bits of the generator are the random ones.
        *out++ = salt_char_of_value(x >> 26);
        *out++ = salt_char_of_value(x >> 20);
    }
    *out = '\0';
    return x;
}

char* make_salt_for_method(char* buffer, const char* method) {
    constexpr unsigned DES_STEPS = 1, MD5_STEPS = 4, SHA_STEPS = 8;
    if (method[0] == 'd' || method[0] == 'D') {
        fill_random_salt(buffer, DES_STEPS);
        return buffer;
    }
    buffer[0] = '$';
    buffer[1] = '1';
    buffer[2] = '$';
    unsigned steps = MD5_STEPS;
    if (method[0] == 's' || method[0] == 'S') {
        buffer[1] = strcasecmp(method, "sha512") == 0 ? '6' : '5';
        steps = SHA_STEPS;
    }
    fill_random_salt(buffer + 3, steps);
    return buffer + 3;
}

std::string hash_password_des(std::string_view password, std::string_view salt) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < DES_KEY_CHARACTERS; ++i) {
        const auto c = i < password.size() ? static_cast<std::uint8_t>(password[i]) : 0;
        key = key << 8 | static_cast<std::uint8_t>(c << 1);
    }
    const char first = salt.empty() ? salt_char_of_value(0) : salt[0];
    const unsigned salt_bits =
        salt_value_of_char(first) | (salt.size() > 1 ? salt_value_of_char(salt[1]) << 6 : 0);
    // Each salt bit swaps two outputs of the expansion, 24 positions apart.
    std::uint8_t expansion[48];
    std::memcpy(expansion, DES_E, sizeof expansion);
    for (int bit = 0; bit < 12; ++bit) {
        if (salt_bits >> bit & 1)
            std::swap(expansion[bit], expansion[bit + 24]);
    }
    des_key_schedule schedule = make_des_key_schedule(key);
    std::uint64_t block = 0;
    for (int i = 0; i < DES_ITERATIONS; ++i)
        block = des_encrypt(block, schedule, expansion);
    wipe_bytes(&schedule, sizeof schedule);
    wipe_bytes(&key, sizeof key);

    std::string result;
    result += first;
    result += salt.size() > 1 ? salt[1] : first;
    for (int i = 0; i < DES_RESULT_CHARACTERS; ++i) {
        const int shift = 58 - 6 * i;
        const auto value = static_cast<unsigned>(shift >= 0 ? block >> shift : block << -shift);
        result += salt_char_of_value(value);
    }
    return result;
}

std::string hash_password_md5(std::string_view password, std::string_view setting) {
    constexpr std::string_view PREFIX = "$1$";
    std::string_view salt = setting.substr(std::min(PREFIX.size(), setting.size()));
    salt = salt.substr(0, std::min(salt.find('$'), MD5_SALT_MAX));

    digest64_state state;
    std::uint8_t digest[MD5_DIGEST_SIZE];
    const std::span<std::uint8_t, MD5_DIGEST_SIZE> out(digest, MD5_DIGEST_SIZE);
    md5_start(state);
    digest64_update(state, bytes_of(password));
    digest64_update(state, bytes_of(salt));
    digest64_update(state, bytes_of(password));
    md5_finish(state, out);

    md5_start(state);
    digest64_update(state, bytes_of(password));
    digest64_update(state, bytes_of(PREFIX));
    digest64_update(state, bytes_of(salt));
    for (std::size_t left = password.size(); left > 0;) {
        const std::size_t take = std::min(left, MD5_DIGEST_SIZE);
        digest64_update(state, std::span(digest, take));
        left -= take;
    }
    const std::uint8_t zero = 0;
    for (std::size_t bits = password.size(); bits > 0; bits >>= 1) {
        if (bits & 1)
            digest64_update(state, std::span(&zero, 1));
        else
            digest64_update(state, bytes_of(password.substr(0, 1)));
    }
    md5_finish(state, out);

    for (int round = 0; round < MD5_CRYPT_ROUNDS; ++round) {
        md5_start(state);
        if (round & 1)
            digest64_update(state, bytes_of(password));
        else
            digest64_update(state, digest);
        if (round % 3)
            digest64_update(state, bytes_of(salt));
        if (round % 7)
            digest64_update(state, bytes_of(password));
        if (round & 1)
            digest64_update(state, digest);
        else
            digest64_update(state, bytes_of(password));
        md5_finish(state, out);
    }

    std::string result(PREFIX);
    result += salt;
    result += '$';
    append_digest_groups(result, digest, MD5_CRYPT_ORDER);
    char last[2];
    result.append(last, salt_chars_of_number(last, digest[11], 2));
    wipe_bytes(&state, sizeof state);
    wipe_bytes(digest, sizeof digest);
    return result;
}

namespace {

// The digest of password, salt and password, folded with password and salt
// into the digest the rounds start from.
void sha_crypt_start_digest(sha_hasher& hasher, std::string_view password, std::string_view salt,
                            std::uint8_t* a) {
    std::uint8_t b[SHA512_DIGEST_SIZE];
    hasher.start();
    hasher.add(password);
    hasher.add(salt);
    hasher.add(password);
    hasher.finish(b);

    hasher.start();
    hasher.add(password);
    hasher.add(salt);
    add_repeated(hasher, b, password.size());
    for (std::size_t bits = password.size(); bits > 0; bits >>= 1) {
        if (bits & 1)
            hasher.add(std::span(b, hasher.length()));
        else
            hasher.add(password);
    }
    hasher.finish(a);
    wipe_bytes(b, sizeof b);
}

// length bytes taken in turn from the digest of text repeated times times.
std::string repeated_text_digest(sha_hasher& hasher, std::string_view text, std::size_t times,
                                 std::size_t length) {
    std::uint8_t digest[SHA512_DIGEST_SIZE];
    hasher.start();
    for (std::size_t i = 0; i < times; ++i)
        hasher.add(text);
    hasher.finish(digest);
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(digest[i % hasher.length()]);
    wipe_bytes(digest, sizeof digest);
    return bytes;
}

void sha_crypt_rounds(sha_hasher& hasher, std::uint8_t* a, std::string_view p_bytes,
                      std::string_view s_bytes, unsigned long rounds) {
    const std::span<const std::uint8_t> a_span(a, hasher.length());
    for (unsigned long round = 0; round < rounds; ++round) {
        hasher.start();
        if (round & 1)
            hasher.add(p_bytes);
        else
            hasher.add(a_span);
        if (round % 3)
            hasher.add(s_bytes);
        if (round % 7)
            hasher.add(p_bytes);
        if (round & 1)
            hasher.add(a_span);
        else
            hasher.add(p_bytes);
        hasher.finish(a);
    }
}

void append_sha_crypt_digest(std::string& result, const std::uint8_t* a, bool wide) {
    // The digest bytes the groups leave: the last of SHA-512, two of SHA-256.
    if (wide) {
        append_digest_groups(result, a, SHA512_CRYPT_ORDER);
        char tail[2];
        result.append(tail, salt_chars_of_number(tail, a[63], 2));
    } else {
        append_digest_groups(result, a, SHA256_CRYPT_ORDER);
        char tail[3];
        result.append(tail, salt_chars_of_number(tail, std::uint32_t{a[31]} << 8 | a[30], 3));
    }
}

} // namespace

std::string hash_password_sha(std::string_view password, std::string_view setting) {
    constexpr std::size_t SALT_REPEAT_BASE = 16;
    const sha_setting parsed = parse_sha_setting(setting);
    const std::string_view salt = parsed.salt;
    sha_hasher hasher{parsed.wide, {}, {}};
    std::uint8_t a[SHA512_DIGEST_SIZE];
    sha_crypt_start_digest(hasher, password, salt, a);
    std::string p_bytes = repeated_text_digest(hasher, password, password.size(), password.size());
    std::string s_bytes = repeated_text_digest(hasher, salt, SALT_REPEAT_BASE + a[0], salt.size());
    sha_crypt_rounds(hasher, a, p_bytes, s_bytes, parsed.rounds);

    std::string result(setting.substr(0, 3));
    if (parsed.rounds_given) {
        char field[32];
        std::snprintf(field, sizeof field, "rounds=%lu$", parsed.rounds);
        result += field;
    }
    result += salt;
    result += '$';
    append_sha_crypt_digest(result, a, parsed.wide);
    wipe_password(p_bytes);
    wipe_password(s_bytes);
    wipe_bytes(a, sizeof a);
    wipe_bytes(&hasher, sizeof hasher);
    return result;
}

std::string hash_password(const char* password, const char* setting, bool) {
    const std::string_view text(setting);
    if (text.starts_with("$1$"))
        return hash_password_md5(password, text);
    if (text.starts_with("$5$") || text.starts_with("$6$"))
        return hash_password_sha(password, text);
    return hash_password_des(password, text.substr(0, std::min<std::size_t>(2, text.size())));
}

void wipe_password(std::string& text) {
    wipe_bytes(text.data(), text.size());
    text.clear();
}

void empty_signal_handler(int) {}

std::optional<std::string> read_password_noecho(int fd, unsigned timeout_seconds,
                                                const char* prompt) {
    tcflush(fd, TCIFLUSH);
    // Echo goes off before the prompt appears: what is typed at once after
    // it must not be shown.
    termios saved{};
    const bool is_terminal = tcgetattr(fd, &saved) == 0;
    if (is_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    struct sigaction interrupt {
    }, saved_interrupt{}, saved_alarm{};
    interrupt.sa_handler = empty_signal_handler;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, &saved_interrupt);
    if (timeout_seconds > 0) {
        sigaction(SIGALRM, &interrupt, &saved_alarm);
        alarm(timeout_seconds);
    }

    std::string text;
    text.reserve(PASSWORD_MAX_LENGTH + 1);
    bool complete = false;
    for (;;) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0)
            break;
        if (got == 0) {
            complete = !text.empty();
            break;
        }
        if (c == '\r' || c == '\n') {
            complete = true;
            break;
        }
        text += c;
        if (text.size() == PASSWORD_MAX_LENGTH) {
            complete = true;
            break;
        }
    }

    if (timeout_seconds > 0) {
        alarm(0);
        sigaction(SIGALRM, &saved_alarm, nullptr);
    }
    sigaction(SIGINT, &saved_interrupt, nullptr);
    if (is_terminal)
        tcsetattr(fd, TCSANOW, &saved);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!complete) {
        wipe_password(text);
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> read_password_noecho_stdin(const char* prompt) {
    return read_password_noecho(STDIN_FILENO, 0, prompt);
}

int check_password_strength(const char* old_password, const char* new_password,
                            const passwd& account) {
    const char* reason = password_weakness(old_password, new_password, account);
    if (!reason)
        return 0;
    std::printf("Bad password: %s\n", reason);
    return 1;
}

namespace {

// Hashing anything with this salt never gives the salt itself.
constexpr char NO_ACCOUNT_HASH[] = "Zq";

} // namespace

const char* stored_password_hash(const passwd* account,
                                 std::span<char, STORED_HASH_BUFFER_SIZE> buffer) {
    if (!account)
        return NO_ACCOUNT_HASH;
    const char* field = account->pw_passwd ? account->pw_passwd : "";
    if (std::strcmp(field, "x") != 0 && std::strcmp(field, "*") != 0)
        return field;
    shadow_record record;
    shadow_record* found = nullptr;
    if (find_shadow_by_name_r(account->pw_name, &record, buffer.data(), buffer.size(), &found) !=
            0 ||
        !found)
        return NO_ACCOUNT_HASH;
    return found->sp_pwdp ? found->sp_pwdp : NO_ACCOUNT_HASH;
}

int verify_password(const passwd* account, const char* password) {
    char buffer[STORED_HASH_BUFFER_SIZE];
    const char* stored = stored_password_hash(account, buffer);
    if (stored[0] == '\0')
        return 2;
    std::string hashed = hash_password(password, stored, true);
    const bool matches = hashed == stored;
    wipe_password(hashed);
    wipe_bytes(buffer, sizeof buffer);
    return matches ? 1 : 0;
}

int prompt_and_verify_password(const passwd* account, unsigned timeout_seconds,
                               const char* prompt) {
    char buffer[STORED_HASH_BUFFER_SIZE];
    const bool needs_none = stored_password_hash(account, buffer)[0] == '\0';
    wipe_bytes(buffer, sizeof buffer);
    if (needs_none)
        return 2;
    auto typed = read_password_noecho(STDIN_FILENO, timeout_seconds, prompt);
    if (!typed)
        return -1;
    const int result = verify_password(account, typed->c_str());
    wipe_password(*typed);
    return result;
}

int prompt_and_verify_password_default(const passwd* account) {
    return prompt_and_verify_password(account, 0, "Password: ");
}
