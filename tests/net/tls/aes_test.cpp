/*
 * Checks the AES block cipher, its CBC mode and its 32-bit counter mode against known vectors, on
 * each path that available_paths() lists. A test first expands a key into an aes_key_schedule,
 * naming the path there; the calls that follow take only the schedule. Vectors are hex text,
 * decoded by from_hex and compared again as text through to_hex, so a failure prints readable
 * bytes. Where no vector is at hand, the expected value comes from the single-block function or
 * from the other path.
 */
#include "net/tls/aes.h"

#include <gtest/gtest.h>

#include "tests/net/tls/test_hex.h"

namespace {

// Hex strings throughout; the length of key alone decides between AES-128 and AES-256.
struct block_vector {
    const char* what;
    const char* key;
    const char* plain;
    const char* cipher;
};

// The example vectors of the AES standard's appendix C.
constexpr block_vector BLOCK_VECTORS[] = {
    {"128-bit key", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"256-bit key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(aes, block_vectors_on_each_path) {
    for (aes_path path : available_paths())
        for (const auto& v : BLOCK_VECTORS) {
            SCOPED_TRACE(std::string(v.what) + " " + path_name(path));
            aes_key_schedule schedule;
            // ASSERT rather than EXPECT: without an expanded schedule the calls below have nothing
            // to work with. It leaves the whole test, so later vectors and paths are not tried.
            ASSERT_TRUE(aes_expand_key(schedule, from_hex(v.key), path));
            const auto plain = from_hex(v.plain);
            std::uint8_t out[16];
            aes_encrypt_block(schedule, plain.data(), out);
            EXPECT_EQ(to_hex(out), v.cipher);
            // Source and destination are the same buffer here, so this also covers decrypting a
            // block in place.
            aes_decrypt_block(schedule, out, out);
            EXPECT_EQ(to_hex(out), v.plain);
        }
}

// Without a path named, a key takes the fastest this processor has.
TEST(aes, default_path_is_the_processors) {
    aes_key_schedule schedule;
    // Sixteen zero bytes: the key's value plays no part, only its length has to be acceptable.
    ASSERT_TRUE(aes_expand_key(schedule, std::vector<std::uint8_t>(16)));
    EXPECT_EQ(schedule.path,
              aes_instructions_available() ? aes_path::INSTRUCTIONS : aes_path::PORTABLE);
}

TEST(aes, refuses_other_key_lengths) {
    aes_key_schedule schedule;
    // 15 and 17 sit on either side of the 16-byte key and 33 just past the 32-byte one. 24 would
    // be an AES-192 key, which this interface refuses too.
    for (std::size_t length : {0, 15, 17, 24, 33})
        EXPECT_FALSE(aes_expand_key(schedule, std::vector<std::uint8_t>(length)));
}

struct cbc_vector {
    const char* what;
    const char* key;
    const char* cipher;
};

// The CBC examples of the block cipher modes recommendation, all with the
// same IV and plaintext.
constexpr const char* CBC_IV = "000102030405060708090a0b0c0d0e0f";
// Four blocks, 64 bytes, so chaining runs through three block boundaries. The spaces are only for
// reading and from_hex has to drop them.
constexpr const char* CBC_PLAIN =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr cbc_vector CBC_VECTORS[] = {
    {"128-bit key", "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"256-bit key", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(aes, cbc_vectors_in_place_and_apart) {
    const auto iv = from_hex(CBC_IV);
    const auto plain = from_hex(CBC_PLAIN);
    for (aes_path path : available_paths())
        for (const auto& v : CBC_VECTORS) {
            SCOPED_TRACE(std::string(v.what) + " " + path_name(path));
            aes_key_schedule schedule;
            ASSERT_TRUE(aes_expand_key(schedule, from_hex(v.key), path));
            std::vector<std::uint8_t> out(plain.size());
            aes_cbc_encrypt(schedule, iv.data(), plain.data(), plain.size(), out.data());
            EXPECT_EQ(to_hex(out), v.cipher);
            // Decrypts over its own input. CBC needs each ciphertext block again to unmask the
            // following one, so the function must keep it before overwriting it.
            aes_cbc_decrypt(schedule, iv.data(), out.data(), out.size(), out.data());
            EXPECT_EQ(out, plain);

            // The same round trip with the roles swapped: encryption now runs in place and
            // decryption writes to a second buffer.
            std::vector<std::uint8_t> work = plain;
            aes_cbc_encrypt(schedule, iv.data(), work.data(), work.size(), work.data());
            EXPECT_EQ(to_hex(work), v.cipher);
            std::vector<std::uint8_t> back(work.size());
            aes_cbc_decrypt(schedule, iv.data(), work.data(), work.size(), back.data());
            EXPECT_EQ(back, plain);
        }
}

// The counter is the last four bytes only: it wraps without touching byte 11.
TEST(aes, counter_mode_wraps_its_last_word) {
    const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    // Two steps below the wrap: the last word runs fffffffe, ffffffff, 00000000, while the fb
    // before it must stay as it is.
    const auto counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfffffffe");
    for (aes_path path : available_paths()) {
        SCOPED_TRACE(path_name(path));
        aes_key_schedule schedule;
        ASSERT_TRUE(aes_expand_key(schedule, key, path));
        std::vector<std::uint8_t> expected;
        // The expected key stream is built by hand, encrypting the three counter blocks one by
        // one. A carry into byte 11 would turn fb into fc and change the third block.
        for (const char* block :
             {"f0f1f2f3f4f5f6f7f8f9fafbfffffffe", "f0f1f2f3f4f5f6f7f8f9fafbffffffff",
              "f0f1f2f3f4f5f6f7f8f9fafb00000000"}) {
            std::uint8_t stream[16];
            aes_encrypt_block(schedule, from_hex(block).data(), stream);
            expected.insert(expected.end(), stream, stream + 16);
        }
        // 40 bytes are two whole blocks and half of the third, so a partial last block is covered
        // as well.
        expected.resize(40);
        std::vector<std::uint8_t> out(40);
        // XOR with zeros leaves the key stream itself in the output.
        const std::vector<std::uint8_t> zeros(40);
        aes_ctr32_xor(schedule, counter.data(), zeros.data(), zeros.size(), out.data());
        EXPECT_EQ(to_hex(out), to_hex(expected));
    }
}

// The processor's path and the portable one agree on every length that
// crosses their batch sizes, for both modes and key sizes.
TEST(aes, both_paths_agree) {
    if (!aes_instructions_available())
        GTEST_SKIP() << "this processor has no AES instructions";
    for (std::size_t key_size : {16, 32}) {
        const auto key = pattern_bytes(key_size, 1);
        aes_key_schedule portable, instructions;
        ASSERT_TRUE(aes_expand_key(portable, key, aes_path::PORTABLE));
        ASSERT_TRUE(aes_expand_key(instructions, key, aes_path::INSTRUCTIONS));
        const auto iv = pattern_bytes(16, 2);
        // 200 bytes are twelve blocks and a half; going byte by byte meets each possible remainder
        // after a different number of whole blocks.
        for (std::size_t length = 0; length <= 200; ++length) {
            SCOPED_TRACE(length);
            const auto in = pattern_bytes(length, static_cast<unsigned>(length));
            std::vector<std::uint8_t> a(length), b(length);
            aes_ctr32_xor(portable, iv.data(), in.data(), length, a.data());
            aes_ctr32_xor(instructions, iv.data(), in.data(), length, b.data());
            ASSERT_EQ(a, b);
            // CBC works on whole blocks only, so it is compared at 0, 16, 32 and so on up to 192;
            // counter mode takes any length.
            if (length % 16 != 0)
                continue;
            aes_cbc_encrypt(portable, iv.data(), in.data(), length, a.data());
            aes_cbc_encrypt(instructions, iv.data(), in.data(), length, b.data());
            ASSERT_EQ(a, b);
            // The input here was never encrypted. CBC decryption is defined for any whole blocks,
            // so the two paths must still give the same bytes.
            aes_cbc_decrypt(portable, iv.data(), in.data(), length, a.data());
            aes_cbc_decrypt(instructions, iv.data(), in.data(), length, b.data());
            ASSERT_EQ(a, b);
        }
    }
}

} // namespace
