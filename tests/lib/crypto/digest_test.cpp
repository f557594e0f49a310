/*
 * Runs known digests through the streaming start, update and finish functions, then compares the
 * fast block functions with the portable ones. digest_hex is the common path: it cuts the input
 * into pieces, feeds them to the state of the chosen algorithm and returns the result as hex. The
 * same vectors are used whole and in pieces, so a failure only in the second case points at the
 * buffering between updates. The last tests call the block functions and the permutation directly,
 * without that helper.
 */
#include "lib/crypto/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class algorithm { MD5, SHA1, SHA256, SHA384, SHA512, SHA3_512, SHA3_256, SHA3_224 };

// Lower-case digits, two per byte, to match the expected strings; pair has room for the two digits
// and the terminating NUL.
std::string hex(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Gives the digest width in bits. Every other kind falls to 512, so it is meaningful only for the
// SHA-3 kinds, the ones that reach the default branch of digest_hex.
std::size_t sha3_width_of(algorithm kind) {
    switch (kind) {
    case algorithm::SHA3_256: return 256;
    case algorithm::SHA3_224: return 224;
    default: return 512;
    }
}

// Hashes the input fed in pieces of at most piece bytes (0: all at once).
std::string digest_hex(algorithm kind, std::string_view input, std::size_t piece = 0) {
    // The pieces are views into input, which has to outlive the updates. For an empty input, piece
    // 0 gives one empty update, while any other size gives no update at all and goes straight from
    // start to finish.
    std::vector<std::string_view> pieces;
    if (piece == 0)
        pieces.push_back(input);
    for (std::size_t at = 0; piece > 0 && at < input.size(); at += piece)
        pieces.push_back(input.substr(at, piece));

    // Sized for the longest digest here; shorter ones fill only the front, so each branch passes
    // its own length to hex().
    std::uint8_t out[SHA512_DIGEST_SIZE];
    switch (kind) {
    case algorithm::MD5:
    case algorithm::SHA1:
    case algorithm::SHA256: {
        digest64_state state;
        if (kind == algorithm::MD5)
            md5_start(state);
        else if (kind == algorithm::SHA1)
            sha1_start(state);
        else
            sha256_start(state);
        for (auto part : pieces)
            digest64_update(state, bytes_of(part));
        if (kind == algorithm::MD5) {
            md5_finish(state, std::span<std::uint8_t, MD5_DIGEST_SIZE>(out, MD5_DIGEST_SIZE));
            return hex(out, MD5_DIGEST_SIZE);
        }
        // One finish serves both algorithms and returns the length it produced, so the caller need
        // not repeat the choice made at the start: 20 bytes for SHA-1, 32 for SHA-256.
        const std::size_t length = sha1_or_sha256_finish(
            state, std::span<std::uint8_t, SHA256_DIGEST_SIZE>(out, SHA256_DIGEST_SIZE));
        return hex(out, length);
    }
    case algorithm::SHA384: {
        sha512_state state;
        // SHA-384 shares the state and the update with SHA-512; its own start and finish make the
        // difference.
        sha384_start(state);
        for (auto part : pieces)
            sha512_update(state, bytes_of(part));
        sha384_finish(state, std::span<std::uint8_t, SHA384_DIGEST_SIZE>(out, SHA384_DIGEST_SIZE));
        return hex(out, SHA384_DIGEST_SIZE);
    }
    case algorithm::SHA512: {
        sha512_state state;
        sha512_start(state);
        for (auto part : pieces)
            sha512_update(state, bytes_of(part));
        sha512_finish(state, out);
        return hex(out, SHA512_DIGEST_SIZE);
    }
    default: {
        const std::size_t width = sha3_width_of(kind);
        sha3_state state;
        sha3_start(state);
        // The capacity is twice the digest width, which in bytes is width / 4: for 256 bits the
        // rate is 200 - 64 = 136. It has to be set between start and the first update, as the rate
        // decides where input blocks end.
        state.rate = static_cast<std::uint32_t>(SHA3_STATE_SIZE - width / 4);
        for (auto part : pieces)
            sha3_update(state, bytes_of(part));
        // The finish writes 64 bytes whatever the width, and the shorter digests are a prefix of
        // them: 28 bytes for SHA3_224. The smallest rate used here is 72, so one squeeze covers
        // the output.
        EXPECT_EQ(sha3_finish(state, out), SHA3_DIGEST_SIZE);
        return hex(out, width / 8);
    }
    }
}

// expected is compared with a std::string, so the text is compared and not the pointer.
struct vector_case {
    algorithm kind;
    std::string input;
    const char* expected;
};

// These two strings must stay above VECTORS: its entries copy them during dynamic initialisation,
// which runs in order of definition.
const std::string MILLION_A(1000000, 'a');
// 56 bytes, or 448 bits: with the 0x80 byte and the 8-byte length that makes 65, one more than a
// 64-byte block, so the padding spills into a second block.
const std::string ABC_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const vector_case VECTORS[] = {
    {algorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {algorithm::MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {algorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {algorithm::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {algorithm::MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {algorithm::MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {algorithm::MD5,
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {algorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {algorithm::SHA1, ABC_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {algorithm::SHA1, MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {algorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {algorithm::SHA256, ABC_448,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {algorithm::SHA256, MILLION_A,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {algorithm::SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {algorithm::SHA512,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "q"
     "rsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {algorithm::SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
     "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {algorithm::SHA384,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d2"
     "2fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {algorithm::SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {algorithm::SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    {algorithm::SHA3_256, "abc",
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {algorithm::SHA3_224, "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
};

TEST(Digest, PublishedVectors) {
    for (const auto& vector : VECTORS)
        EXPECT_EQ(digest_hex(vector.kind, vector.input), vector.expected)
            << "input of " << vector.input.size() << " bytes";
}

// The million-a vectors go through the partial-block paths when fed in odd
// pieces, and one-byte pieces cover every fill level of the block.
TEST(Digest, PiecesGiveTheSameDigest) {
    for (const auto& vector : VECTORS) {
        // Sizes one below, at and one above the 64-byte and 128-byte blocks, besides two small
        // ones.
        for (std::size_t piece : {1, 7, 63, 64, 65, 127, 128, 129}) {
            // The million-byte inputs would need a million updates each at this size; they start
            // with pieces of 7.
            if (piece == 1 && vector.input.size() > 100000)
                continue;
            EXPECT_EQ(digest_hex(vector.kind, vector.input, piece), vector.expected)
                << "pieces of " << piece << ", input of " << vector.input.size() << " bytes";
        }
    }
}

// A linear congruential generator with a fixed seed, so a mismatch can be reproduced. The top byte
// is taken because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> pseudo_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t x = 12345;
    for (auto& byte : bytes) {
        x = x * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

TEST(Digest, AcceleratedBlockFunctionsMatchThePortableOnes) {
    if (!sha_extensions_available())
        GTEST_SKIP() << "this processor has no SHA instructions";
    const auto data = pseudo_random_bytes(DIGEST64_BLOCK_SIZE * 37);
    for (std::size_t blocks : {1, 2, 37}) {
        // Any starting state will do, since only the agreement of the two functions is tested, not
        // a real digest.
        std::uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint32_t accelerated[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sha1_compress_portable(portable, data.data(), blocks);
        sha1_compress_accelerated(accelerated, data.data(), blocks);
        // SHA-1 has five state words, so the other three are not compared here. The SHA-256 calls
        // below continue from these arrays, and so also depend on both SHA-1 functions leaving
        // words 5 to 7 alike.
        EXPECT_EQ(std::vector(portable, portable + 5), std::vector(accelerated, accelerated + 5));
        sha256_compress_portable(portable, data.data(), blocks);
        sha256_compress_accelerated(accelerated, data.data(), blocks);
        EXPECT_EQ(std::vector(portable, portable + 8), std::vector(accelerated, accelerated + 8));
    }
}

TEST(Digest, Sha512PathsAgree) {
    if (!bmi2_available())
        GTEST_SKIP() << "this processor has no BMI2";
    const auto data = pseudo_random_bytes(SHA512_BLOCK_SIZE * 19);
    // One block, an even count and a longer odd count, so that a function working on several
    // blocks at a time also meets a remainder.
    for (std::size_t blocks : {1, 2, 19}) {
        std::uint64_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::uint64_t accelerated[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        sha512_compress_portable(portable, data.data(), blocks);
        sha512_compress_accelerated(accelerated, data.data(), blocks);
        EXPECT_EQ(std::vector(portable, portable + 8), std::vector(accelerated, accelerated + 8));
    }
}

// A rate below the 64 output bytes squeezes a second time: the bytes after
// the rate are those of the next permutation, not lanes beyond the rate.
TEST(Digest, Sha3OutputBeyondTheRateComesFromAFurtherSqueeze) {
    // Five lanes of eight bytes: the 64 output bytes then need 40 from the first squeeze and 24
    // from the second.
    constexpr std::uint32_t SMALL_RATE = 40;
    sha3_state state;
    sha3_start(state);
    state.rate = SMALL_RATE;
    std::uint8_t out[SHA3_DIGEST_SIZE];
    sha3_finish(state, out);

    // The padded block of an empty message, built by hand: 0x06 in the first byte and 0x80 in the
    // last byte of the rate. Lanes are little-endian, so byte 39 is the top byte of lane 4.
    std::uint64_t lanes[25] = {};
    lanes[0] = 0x06;
    lanes[SMALL_RATE / 8 - 1] ^= std::uint64_t{0x80} << 56;
    keccak_permute(lanes);
    std::uint8_t expected[SHA3_DIGEST_SIZE];
    for (std::size_t i = 0; i < SMALL_RATE; ++i)
        expected[i] = static_cast<std::uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
    keccak_permute(lanes);
    // The second squeeze starts again at lane 0: output byte 41 is byte 1 of lane 0 after the
    // further permutation.
    for (std::size_t i = SMALL_RATE; i < SHA3_DIGEST_SIZE; ++i)
        expected[i] =
            static_cast<std::uint8_t>(lanes[(i - SMALL_RATE) / 8] >> (8 * ((i - SMALL_RATE) % 8)));
    EXPECT_EQ(hex(out, sizeof out), hex(expected, sizeof expected));
}

} // namespace
