// Message digests: MD5, SHA-1, SHA-256, SHA-384, SHA-512 and SHA3 (Keccak-f[1600]).
//
// Each digest is a streaming state with start, update and finish. The states
// hold no allocation; a finished state must be started again before reuse.
// SHA-1 and SHA-256 use the processor's SHA instructions when it has them,
// SHA-512 its BMI2 rotations, and each a portable block function otherwise;
// both give the same digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::size_t DIGEST64_BLOCK_SIZE = 64;
inline constexpr std::size_t SHA512_BLOCK_SIZE = 128;
inline constexpr std::size_t MD5_DIGEST_SIZE = 16;
inline constexpr std::size_t SHA1_DIGEST_SIZE = 20;
inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;
inline constexpr std::size_t SHA384_DIGEST_SIZE = 48;
inline constexpr std::size_t SHA512_DIGEST_SIZE = 64;
inline constexpr std::size_t SHA3_DIGEST_SIZE = 64;
inline constexpr std::size_t SHA3_STATE_SIZE = 200;
inline constexpr std::uint32_t SHA3_512_RATE = 72;

// Compresses count consecutive 64-byte blocks into the chaining values.
using digest64_compress_routine = void (*)(std::uint32_t* hash, const std::uint8_t* blocks,
                                           std::size_t count);

// The state shared by the 64-byte-block digests MD5, SHA-1 and SHA-256. The
// compress routine names the algorithm, which the finisher relies on.
struct digest64_state {
    std::uint8_t block[DIGEST64_BLOCK_SIZE];
    digest64_compress_routine compress;
    std::uint64_t total;
    std::uint32_t hash[8];
};

struct sha512_state {
    std::uint64_t total_low;
    std::uint64_t total_high;
    std::uint64_t hash[8];
    std::uint8_t block[SHA512_BLOCK_SIZE];
};

// The sponge of SHA3. sha3_start sets the rate of SHA3-512; a caller may set
// rate to 200 - width / 4 after the start for another width and then uses the
// first width / 8 bytes of what sha3_finish writes (width at most 512).
struct sha3_state {
    std::uint64_t lanes[25];
    std::uint32_t position;
    std::uint32_t rate;
};

// The block functions, each through the best path this processor offers.
void md5_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha1_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha256_compress_blocks(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);

void md5_start(digest64_state& state);
void sha1_start(digest64_state& state);
void sha256_start(digest64_state& state);
void digest64_update(digest64_state& state, std::span<const std::uint8_t> data);
// Pads with 0x80, zeros and the bit count in the chosen byte order, and
// compresses the last one or two blocks.
void digest64_pad_final(digest64_state& state, bool big_endian);
void md5_finish(digest64_state& state, std::span<std::uint8_t, MD5_DIGEST_SIZE> out);
// Writes 20 bytes for a SHA-1 state, 32 for SHA-256, and returns that count.
std::size_t sha1_or_sha256_finish(digest64_state& state,
                                  std::span<std::uint8_t, SHA256_DIGEST_SIZE> out);

void sha512_start(sha512_state& state);
void sha512_update(sha512_state& state, std::span<const std::uint8_t> data);
void sha512_finish(sha512_state& state, std::span<std::uint8_t, SHA512_DIGEST_SIZE> out);
// SHA-384 is SHA-512 from other initial values, cut to 48 bytes.
void sha384_start(sha512_state& state);
void sha384_finish(sha512_state& state, std::span<std::uint8_t, SHA384_DIGEST_SIZE> out);

// SHA-1 and SHA-2, the digests that signatures and message authentication
// name, behind one state chosen at its start.
enum class sha_kind : std::uint8_t { SHA1, SHA256, SHA384, SHA512 };

struct sha_state {
    sha_kind kind;
    union {
        digest64_state digest64;
        sha512_state sha512;
    };
};

std::size_t sha_digest_size(sha_kind kind);
std::size_t sha_block_size(sha_kind kind);
void sha_start(sha_state& state, sha_kind kind);
void sha_update(sha_state& state, std::span<const std::uint8_t> data);
// Writes the digest's sha_digest_size bytes and returns that count.
std::size_t sha_finish(sha_state& state, std::span<std::uint8_t, SHA512_DIGEST_SIZE> out);

void sha3_start(sha3_state& state);
void sha3_update(sha3_state& state, std::span<const std::uint8_t> data);
// Writes the first 64 bytes of the squeezed state and returns 64.
std::size_t sha3_finish(sha3_state& state, std::span<std::uint8_t, SHA3_DIGEST_SIZE> out);
// Fills out, of any length, with the squeezed state (squeezing again after
// every rate bytes) and returns its length.
std::size_t sha3_finish_into(sha3_state& state, std::span<std::uint8_t> out);
void keccak_permute(std::uint64_t* lanes);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two paths behind each accelerated block function, for tests and for
// choosing: the portable one always works, the other only when
// sha_extensions_available() says so.
bool sha_extensions_available();
void sha1_compress_portable(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha1_compress_accelerated(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha256_compress_portable(std::uint32_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha256_compress_accelerated(std::uint32_t* hash, const std::uint8_t* blocks,
                                 std::size_t count);
// SHA-512 has one further path, for processors with BMI2 (as
// bmi2_available() says).
bool bmi2_available();
void sha512_compress_portable(std::uint64_t* hash, const std::uint8_t* blocks, std::size_t count);
void sha512_compress_accelerated(std::uint64_t* hash, const std::uint8_t* blocks,
                                 std::size_t count);

// Whether two digests or secrets of one length are equal, in a time that does
// not depend on where they differ.
bool same_secret(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);
