#include "net/tls/rsa.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/net/tls/test_hex.h"

namespace {

// A 2048-bit key made with openssl genrsa (public exponent 65537), and its
// PKCS#1 v1.5 signatures of MESSAGE made with openssl dgst -sign.
constexpr const char* MODULUS = "9d17adff9ff4aa9fbab5f5d83f702472585ef0c6781a509b426cd78f373d07ffab"
                                "1c5ff2aac304227718d7ec95674484"
                                "2f08bdb2d2a3d0f25b53ea0d97c0006f1da67063f5444512ce7138d2751df4f2e5"
                                "8e538eb6b5569c66adf33faa643814"
                                "0ef2446689bd33d633d57b5b76e71a05ef62cf74347e897c68d030946e2225b1bf"
                                "57f4d4ec3690b9aa5ebff81a48574e"
                                "49fc53901fe430febf6ca9df1ebe05ae8f649acd1c77947e392275e02d66a65ac0"
                                "8c7a5fe2b4fd6b0fc1dc4a49c109b3"
                                "60ece8d11b040037efc7136382c7daa248e09182a75f6a9f9ae327a0360f88a91d"
                                "9b1799f9965cbb071e8b59bef8b742"
                                "308bd2bf45182cb60315c7f2608df963";
constexpr const char* PRIVATE_EXPONENT = "00ed2b53071bf7c7a25fc157e9a3dd2b297741df41c511f5a07228e14"
                                         "8d79cccf6b2dfa3fc3ad332ead5e42c1a8375e5"
                                         "7bab8706df7424ded1081128cc5ccf03d8be6b0a43df87b2c131ecbe5"
                                         "cff74badbfcb7646f926934d9ec2bb393eb2c63"
                                         "7de512df31efc23700ae41207c7687724283a82a8cc6b443de106040f"
                                         "7d74eb697c43c38e3f4f81bb819f5f35b8ee64b"
                                         "a475666cef865eaa0d2c8277200a3204bb492ce4146ed38bee1615912"
                                         "e890cdc3654732a5f71197d04d2bc8af404bf03"
                                         "5915149838f03e1c48032d74c8c3fb514d11e17e1e3da6bb96741f59f"
                                         "fdb419e08b360e32a74dc74836da2f40025a7e1"
                                         "fc768a3b43ad56735b4e493e1d887f61";
constexpr const char* MESSAGE = "message signed for the RSA tests";
constexpr const char* SIGNATURE_SHA256 = "0a903eaa44f38a1d35cdf05f1c7d9505060c68d527a8817184b1d0ae7"
                                         "f1e8b2ab6e73733400a7af63a8e035794810760"
                                         "0d0d181af12eaccb2d506e63b6ac2c13367a93be52fd6f0f930c89363"
                                         "1d1744e47769605db3dfa5857c9b744d474079a"
                                         "069c5e2aaa3466e140ffc76515288da635c79fd5ba11f6d900798f155"
                                         "6ee15fb35206da91e5d59bdfe0af4bc17ef2a0c"
                                         "1a6570b857e349ebec1cdc4a93fdc95da2b68bc0dc95e3dbdd0e1b0b0"
                                         "76aeb23f183de5cae435759de50eb388876916f"
                                         "37dc39c29e86599e9067d731552cea665846ca1c3e7f029accbb72583"
                                         "a3355c7ad97c08d38eed68f2eabc107c196a045"
                                         "49ca0dc7ec9e3add61d2ad63c50045db";
constexpr const char* SIGNATURE_SHA384 = "55a08d2a79bdbc84d81ac48808be542808fab6dda22176e996caeeef5"
                                         "1f9b57322e2342360b162e5cddfa9688566f86f"
                                         "560b3323fd2d374af85e6e67ea4471c3934a0d54f63a772cff32c3729"
                                         "b9c94be36d07825e9e6c512be0df5d27c787c51"
                                         "9b720e759487fdf24d5d36ecf8a46b582af7c1c05715e90ea0fff5f12"
                                         "56a3dc1baed84692fb753141906f32fce9b1a55"
                                         "307929e91cd6c4dfe44bd90cfdb75b6a8dac1511813e463618d343da7"
                                         "54098bf5bfdb10e2e985bec1256c7dfbe3f2cf4"
                                         "0d3421d07809558354639e4fbb9a48a8aa7c2ab11ba0c3dc8d8f23e2d"
                                         "b7b99231838d26dcdc4cbd8cddf967a314cb7d1"
                                         "975e5882dd97105824dd976debbbf703";
constexpr const char* SIGNATURE_SHA512 = "2742b893c372469ae641d4695e824af5e1b3af2e61b8b9c9409839fac"
                                         "c6a75b6703ac7f9afd6a3d661cfb279f92a3a07"
                                         "f08a9360f7793f63bb8e6ef35c9801e124ef69d924e1b276bd7a24cc9"
                                         "6dbfd89029985ab6de0ef652c927eb4838612cd"
                                         "73d3643f0207cc48d7e70f102dfeceace510b3681bc7333df8bb4385d"
                                         "ed8729af4588167ec1e48dace83e52e777a9fbd"
                                         "48c720fbf0c60817d7e6baa8456a716556fb9f4beda6c4d752764202b"
                                         "5845712bd7d90bca4fe64b59f50dac555465743"
                                         "1a139b9b8be0d7d33edbbe12c972c519c75651359a0cee356fd4d8fdb"
                                         "fd1ebbaaa39667a33271348cd96a903f4b91e4e"
                                         "1ac5fe4ad9a36eaf924868eb24792b72";

const std::vector<std::uint8_t> EXPONENT = {0x01, 0x00, 0x01};

rsa_public_key fixture_key() {
    rsa_public_key key;
    EXPECT_TRUE(rsa_set_public_key(key, from_hex(MODULUS), EXPONENT));
    return key;
}

std::vector<std::uint8_t> digest_of(sha_kind kind, std::string_view text) {
    sha_state state;
    sha_start(state, kind);
    sha_update(state, bytes_of(text));
    std::uint8_t out[SHA512_DIGEST_SIZE];
    return {out, out + sha_finish(state, out)};
}

struct signature_case {
    const char* what;
    sha_kind kind;
    const char* signature;
};

constexpr signature_case SIGNATURES[] = {
    {"SHA-256", sha_kind::SHA256, SIGNATURE_SHA256},
    {"SHA-384", sha_kind::SHA384, SIGNATURE_SHA384},
    {"SHA-512", sha_kind::SHA512, SIGNATURE_SHA512},
};

TEST(rsa, verifies_signatures_made_by_openssl) {
    const auto key = fixture_key();
    EXPECT_EQ(key.size, 256u);
    for (const auto& c : SIGNATURES) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(
            rsa_verify_pkcs1(key, c.kind, digest_of(c.kind, MESSAGE), from_hex(c.signature)));
    }
}

// Another message, another digest kind, a changed signature, or one of the
// wrong length or not below the modulus: each is refused.
TEST(rsa, refuses_what_does_not_match) {
    const auto key = fixture_key();
    const auto digest = digest_of(sha_kind::SHA256, MESSAGE);
    const auto signature = from_hex(SIGNATURE_SHA256);
    EXPECT_FALSE(
        rsa_verify_pkcs1(key, sha_kind::SHA256, digest_of(sha_kind::SHA256, "other"), signature));
    EXPECT_FALSE(
        rsa_verify_pkcs1(key, sha_kind::SHA384, digest_of(sha_kind::SHA384, MESSAGE), signature));
    EXPECT_FALSE(
        rsa_verify_pkcs1(key, sha_kind::SHA1, digest_of(sha_kind::SHA1, MESSAGE), signature));
    auto changed = signature;
    changed[100] ^= 4;
    EXPECT_FALSE(rsa_verify_pkcs1(key, sha_kind::SHA256, digest, changed));
    EXPECT_FALSE(rsa_verify_pkcs1(key, sha_kind::SHA256, digest,
                                  std::span(signature).first(signature.size() - 1)));
    auto with_zero = signature;
    with_zero.insert(with_zero.begin(), 0);
    EXPECT_FALSE(rsa_verify_pkcs1(key, sha_kind::SHA256, digest, with_zero));
    EXPECT_FALSE(rsa_verify_pkcs1(key, sha_kind::SHA256, digest, from_hex(MODULUS)));
}

TEST(rsa, refuses_unusable_keys) {
    auto modulus = from_hex(MODULUS);
    rsa_public_key key;
    EXPECT_TRUE(rsa_set_public_key(key, modulus, EXPONENT));
    auto even = modulus;
    even.back() ^= 1;
    EXPECT_FALSE(rsa_set_public_key(key, even, EXPONENT));
    EXPECT_FALSE(rsa_set_public_key(key, std::span(modulus).first(RSA_MIN_BYTES - 1), EXPONENT));
    EXPECT_FALSE(
        rsa_set_public_key(key, std::vector<std::uint8_t>(BIGNUM_MAX_BYTES + 1, 0xff), EXPONENT));
    for (const char* exponent : {"", "00", "01", "010000", "02"}) {
        SCOPED_TRACE(exponent);
        EXPECT_FALSE(rsa_set_public_key(key, modulus, from_hex(exponent)));
    }
    EXPECT_FALSE(rsa_set_public_key(key, modulus, modulus));
}

// Decrypting with the private exponent gives 00 02, nonzero padding, 00 and
// the message; a message that leaves under eight bytes of padding is refused.
TEST(rsa, encryption_pads_with_nonzero_bytes) {
    const auto key = fixture_key();
    const auto message = pattern_bytes(48, 3);
    std::vector<std::uint8_t> cipher(key.size), again(key.size);
    ASSERT_TRUE(rsa_encrypt_pkcs1(key, message, cipher));
    ASSERT_TRUE(rsa_encrypt_pkcs1(key, message, again));
    EXPECT_NE(cipher, again);

    limb value[BIGNUM_MAX_LIMBS];
    ASSERT_TRUE(limbs_from_bytes(value, key.modulus.length, cipher));
    to_montgomery(value, value, key.modulus);
    montgomery_power_public(value, value, from_hex(PRIVATE_EXPONENT), key.modulus);
    from_montgomery(value, value, key.modulus);
    std::vector<std::uint8_t> block(key.size);
    limbs_to_bytes(value, key.modulus.length, block);

    const std::size_t padding = key.size - 3 - message.size();
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    for (std::size_t i = 0; i < padding; ++i)
        ASSERT_NE(block[2 + i], 0) << "padding byte " << i;
    EXPECT_EQ(block[2 + padding], 0);
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 3 + padding, block.end()), message);

    EXPECT_TRUE(rsa_encrypt_pkcs1(key, pattern_bytes(key.size - 11, 1), cipher));
    EXPECT_FALSE(rsa_encrypt_pkcs1(key, pattern_bytes(key.size - 10, 1), cipher));
    std::vector<std::uint8_t> short_out(key.size - 1);
    EXPECT_FALSE(rsa_encrypt_pkcs1(key, message, short_out));
}

} // namespace
