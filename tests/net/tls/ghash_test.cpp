/*
 * Checks AES-GCM sealing and opening, and below them the GHASH function and its multiplication in
 * the 128-bit field. The published vectors run on each path that available_paths() lists, with
 * each sealed result opened again. The GHASH test recomputes the hash from single field products,
 * and the last test checks that product by itself. A fault in gf128_mul may therefore show in
 * several tests, and field_product is the narrowest place to look.
 */
#include "net/tls/ghash.h"

#include <gtest/gtest.h>

#include "lib/wire/byte_order.h"
#include "tests/net/tls/test_hex.h"

namespace {

// All hex. cipher is as long as plain, and the tag is kept apart from it.
struct gcm_vector {
    const char* what;
    const char* key;
    const char* nonce;
    const char* additional;
    const char* plain;
    const char* cipher;
    const char* tag;
};

constexpr const char* KEY_128 = "feffe9928665731c6d6a8f9467308308";
// KEY_128 written twice.
constexpr const char* KEY_256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// Twelve bytes, the nonce length for which GCM forms its first counter block by appending a 32-bit
// one instead of hashing the nonce.
constexpr const char* NONCE = "cafebabefacedbaddecaf888";
// Three blocks and 12 bytes: the four-block plaintext of the table without its last four bytes, so
// the final block is partial.
constexpr const char* PLAIN_60 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                 "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
// One block and four bytes, so the additional data needs padding too.
constexpr const char* ADDITIONAL_20 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The test cases published with GCM's definition (1 to 4 and 13 to 16).
const gcm_vector GCM_VECTORS[] = {
    {"empty, zero key", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one zero block", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"four blocks", KEY_128, NONCE, "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"partial block and additional data", KEY_128, NONCE, ADDITIONAL_20, PLAIN_60,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"256-bit, empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"256-bit, one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"256-bit, partial block and additional data", KEY_256, NONCE, ADDITIONAL_20, PLAIN_60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(gcm, published_vectors_seal_and_open) {
    for (aes_path path : available_paths())
        for (const auto& v : GCM_VECTORS) {
            SCOPED_TRACE(std::string(v.what) + " " + path_name(path));
            gcm_key key;
            ASSERT_TRUE(gcm_set_key(key, from_hex(v.key), path));
            const auto nonce = from_hex(v.nonce), additional = from_hex(v.additional),
                       plain = from_hex(v.plain);
            // Empty for the vectors without plaintext; the tag is then the whole result.
            std::vector<std::uint8_t> out(plain.size());
            std::uint8_t tag[GCM_TAG_SIZE];
            gcm_seal(key, nonce.data(), additional, plain, out.data(), tag);
            EXPECT_EQ(to_hex(out), v.cipher);
            EXPECT_EQ(to_hex(tag), v.tag);

            std::vector<std::uint8_t> back(out.size());
            // Opens what was just sealed, into a separate buffer. Only a matching tag lets it
            // return true.
            EXPECT_TRUE(gcm_open(key, nonce.data(), additional, out, tag, back.data()));
            EXPECT_EQ(back, plain);
        }
}

// A changed tag, ciphertext or additional datum is refused and nothing is
// written.
TEST(gcm, open_refuses_any_change) {
    gcm_key key;
    // No path is named, so this test runs on the default one alone.
    ASSERT_TRUE(gcm_set_key(key, from_hex(KEY_128)));
    const auto nonce = from_hex(NONCE), additional = from_hex(ADDITIONAL_20),
               plain = from_hex(PLAIN_60);
    std::vector<std::uint8_t> cipher(plain.size());
    std::uint8_t tag[GCM_TAG_SIZE];
    gcm_seal(key, nonce.data(), additional, plain, cipher.data(), tag);

    // Filled with aa so that any write shows, even one that only clears the buffer.
    const std::vector<std::uint8_t> untouched(plain.size(), 0xaa);
    auto changed_tag = std::vector<std::uint8_t>(tag, tag + GCM_TAG_SIZE);
    // Only the last tag byte differs, so a comparison that stops early would miss it.
    changed_tag[15] ^= 1;
    auto changed_cipher = cipher;
    // The last of the 60 bytes, inside the partial block, which shows that the hash covers the
    // tail.
    changed_cipher[59] ^= 0x80;
    auto changed_additional = additional;
    changed_additional[0] ^= 1;
    // The members are references and pointers to the buffers above, which have to outlive the
    // table.
    struct {
        const char* what;
        const std::vector<std::uint8_t>& additional;
        const std::vector<std::uint8_t>& cipher;
        const std::uint8_t* tag;
    } cases[] = {{"tag", additional, cipher, changed_tag.data()},
                 {"ciphertext", additional, changed_cipher, tag},
                 {"additional data", changed_additional, cipher, tag}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so a write in one cannot affect the next.
        auto out = untouched;
        EXPECT_FALSE(gcm_open(key, nonce.data(), c.additional, c.cipher, c.tag, out.data()));
        EXPECT_EQ(out, untouched);
    }
}

// The hash over lengths that end inside a block pads with zeros; both paths
// agree there and with the field product taken one block at a time.
TEST(gcm, ghash_paths_agree_with_blockwise_product) {
    const auto h = pattern_bytes(16, 7);
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
        SCOPED_TRACE(length);
        const auto data = pattern_bytes(length, static_cast<unsigned>(length));
        const auto additional = pattern_bytes(13, 5);

        // Lays out by hand the input that GHASH is defined over: the additional data padded to a
        // block, the data padded to a block, then one block of lengths.
        std::vector<std::uint8_t> padded = additional;
        padded.resize(16);
        padded.insert(padded.end(), data.begin(), data.end());
        // Rounds the data up to whole blocks: 17 bytes take 32, 16 take 16 and none take none.
        // resize supplies the zero padding.
        padded.resize(16 + (length + 15) / 16 * 16);
        // Two 64-bit big-endian counts in bits, additional data first. 13 bytes give 104 in byte
        // 7. For 100 bytes the count is 800, or 0320, so byte 14 is 03 and byte 15 is 20; two
        // bytes are enough for the lengths used here.
        std::uint8_t lengths[16] = {};
        lengths[7] = 13 * 8;
        lengths[14] = static_cast<std::uint8_t>(length * 8 >> 8);
        lengths[15] = static_cast<std::uint8_t>(length * 8);
        padded.insert(padded.end(), lengths, lengths + 16);

        for (aes_path path : available_paths()) {
            SCOPED_TRACE(path_name(path));
            gf128 y = {0, 0};
            // high holds the first eight bytes of a block and low the last eight, both read
            // big-endian.
            const gf128 factor = {load_be64(h.data()), load_be64(h.data() + 8)};
            for (std::size_t at = 0; at < padded.size(); at += 16) {
                // One GHASH step: XOR the block into the running value, then multiply by the hash
                // key. The order matters, as the last block must be multiplied too.
                y.high ^= load_be64(padded.data() + at);
                y.low ^= load_be64(padded.data() + at + 8);
                gf128_mul(y, factor, path);
            }
            std::uint8_t expected[16];
            store_be<std::uint64_t>(expected, y.high);
            store_be<std::uint64_t>(expected + 8, y.low);

            ghash_key key;
            // The path is fixed in the key here, so the ghash call below does not name it.
            ghash_set_key(key, h.data(), path);
            std::uint8_t out[16];
            ghash(key, additional, data, out);
            EXPECT_EQ(to_hex(out), to_hex(expected));
        }
    }
}

// The field product itself: x times 1 (the block 80 00 ... 00) is x, and
// the portable product matches the processor's on unrelated operands.
TEST(gcm, field_product) {
    const gf128 one = {0x8000000000000000, 0};
    for (aes_path path : available_paths()) {
        gf128 x = {0x0123456789abcdef, 0xfedcba9876543210};
        gf128_mul(x, one, path);
        EXPECT_EQ(x.high, 0x0123456789abcdefu);
        EXPECT_EQ(x.low, 0xfedcba9876543210u);
    }
    // A plain return instead of a skip, because the check above has already run on the available
    // paths.
    if (!aes_instructions_available())
        return;
    for (unsigned seed = 0; seed < 64; ++seed) {
        const auto bytes = pattern_bytes(32, seed);
        gf128 a = {load_be64(bytes.data()), load_be64(bytes.data() + 8)};
        // gf128_mul overwrites its first operand, so each path needs its own copy.
        gf128 b = a;
        const gf128 y = {load_be64(bytes.data() + 16), load_be64(bytes.data() + 24)};
        gf128_mul(a, y, aes_path::PORTABLE);
        gf128_mul(b, y, aes_path::INSTRUCTIONS);
        EXPECT_EQ(a.high, b.high);
        EXPECT_EQ(a.low, b.low);
    }
}

} // namespace
