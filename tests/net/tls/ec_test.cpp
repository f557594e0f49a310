/*
 * Checks key derivation, ECDH and ECDSA verification on P-256 and P-384 against values made by
 * openssl. Each test walks the same fixture table, so both curves go through the same steps, with
 * buffers sized by ec_point_size and ec_scalar_size. The accepting tests compare with recorded
 * results or let two sides reach the same secret. The refusing tests start from a good value and
 * spoil one thing at a time, so a refusal can be traced to that change.
 */
#include "net/tls/ec.h"

#include <gtest/gtest.h>

#include "lib/crypto/digest.h"
#include "tests/net/tls/test_hex.h"

namespace {

// Two key pairs on each curve made with openssl ecparam -genkey, their
// shared secret from openssl pkeyutl -derive, and the first key's
// signatures of MESSAGE from openssl dgst -sha256 -sign and -sha384 -sign.
struct curve_fixture {
    const char* what;
    ec_curve curve;
    // Private keys are big-endian scalars of the curve's size, 32 or 48 bytes.
    const char* private_a;
    // Uncompressed points: the byte 04, then x and y at full width, which makes 65 or 97 bytes.
    const char* public_a;
    const char* private_b;
    const char* public_b;
    // The x coordinate of the shared point, hence as long as a scalar on these curves.
    const char* shared;
    // Signatures are DER: a SEQUENCE (30) of two INTEGERs (02), r and then s. An integer whose top
    // bit is set gets a leading 00, so the length varies from one signature to another.
    const char* signature_sha256;
    const char* signature_sha384;
};

constexpr const char* MESSAGE = "message signed for the ECDSA tests";

const curve_fixture FIXTURES[] = {
    {"P256", ec_curve::P256, "60ebdcec2905054cc268012153ad9fdaefeb4d36434d1ee95a94397b85f6581d",
     "044bbd9cd9335e3ee17db6f8109c44a4e0590ccc320456cb08b58d319d642593"
     "ed35bbb0e16665b3bbb2d394ccfe95d385e9480849cde98b56591daa491cabc2"
     "97",
     "3a007aa7e3e6c9a92deba63d86973d26ce5fb4bf023b593149007addbc3574b2",
     "04129e51bf50091c1a1ceaa78487438c6565e92385ed9ba5a76090a1d300b977"
     "a1f08c792a7a78260ae4f30781f20eb44f541a59e3cee493968cf8262415907d"
     "12",
     "287c92a8e496aa5c53a906ea573252c5aa7f139763bac30b49f26b3ab3796e05",
     "30450220019fd84df2a0a41128ebc673dbcf6a7537c969e962b087d8cf1fa518"
     "49582a39022100b7c14f11acad7dd15e34b0d30a8ae8f7caa968a42a7695f012"
     "253d34462ae4ec",
     "3045022100e9e464704a40409e97baab83287a81a16486bbcf227a091af5330e"
     "747523215302202d5b0c3ea1afaee9e2a500bd2c706aff602c1c5877eef345ff"
     "a940c488aebe6f"},
    {"P384", ec_curve::P384,
     "8d1dee97e3b4249e42c40e726bc609b2812101d0ea2ba7a127e7ba51e6f35c28"
     "8a48ddb627bd503ec380f8a555a043e5",
     "0437276fbad0f0059f6ae624387e6d0ca6499226f8d8a328a6cca6c0ca358a4f"
     "4d83c7c41d93207622d762a0fde2114ae94f8718dabbc05e48aba58be884ab65"
     "8421942d809786c0c7b0bd980a85fef40fbe9f0b8d598f87dd06fd1ccc652664"
     "23",
     "f6e03a4a802b3c4e27ee3ceb1b289d9bcf08eb5d936d0a36d27fd895928a6849"
     "35a928719610b68a823e835ccee9ff4d",
     "04cdf854a7c5f784d0c92e77bb1cac36747e151810f85b715bb2f5eeabcb0c64"
     "d17e8ba26a08b162b7828c66bd4b6857cf6612ed7688a6c75dd7bb707ae80871"
     "ed9973129e5428b2e0b8d62c7ab9d571e2d51bdc300c2937201f7e781af4ded5"
     "96",
     "f0dd14551f04a546b2182db8124e92d64d3c061bf59ae1b5af44b952dfa5152f"
     "cb952c17faf7ca968b665e8b731e36e3",
     "306402300336d79952c65e26847f8de58d3fe89c722a206779271287cf6380e2"
     "58fee75913ba6eaf2893e0cf0c512fd32e24ea3402306324dc4f1565068caafc"
     "fb3b2725c9803343a178de6398c76598ae742638002dc58a3936dfbeed9c2893"
     "ee1d6f7628ad",
     "306402306189d65a4006c867575a85f61ff6bf337a862091766013f072f0d339"
     "d9f8e77d53b3b452d8bec4598db4843a187289f4023030eb4f7014429ac06a6c"
     "731c87e8b6927d0ec9e9e084cfd68dc0389acf93cf1c7023ef2e241aae95c3cd"
     "83861e35ec4c"},
};

// Hashes MESSAGE with the given kind. The buffer has room for the longest digest, and the count
// returned by sha_finish cuts the result to 32 bytes for SHA-256 or 48 for SHA-384. The vector
// copies the bytes before the buffer goes away.
std::vector<std::uint8_t> digest_of(sha_kind kind) {
    sha_state state;
    sha_start(state, kind);
    sha_update(state, bytes_of(MESSAGE));
    std::uint8_t out[SHA512_DIGEST_SIZE];
    return {out, out + sha_finish(state, out)};
}

TEST(ec, public_keys_and_shared_secrets_match_openssl) {
    for (const auto& f : FIXTURES) {
        SCOPED_TRACE(f.what);
        std::vector<std::uint8_t> point(ec_point_size(f.curve));
        ASSERT_TRUE(ec_public_key(f.curve, from_hex(f.private_a), point));
        EXPECT_EQ(to_hex(point), f.public_a);
        ASSERT_TRUE(ec_public_key(f.curve, from_hex(f.private_b), point));
        EXPECT_EQ(to_hex(point), f.public_b);

        std::vector<std::uint8_t> one(ec_scalar_size(f.curve)), other(one.size());
        // Each side combines its own private key with the other's public key; a times B and b
        // times A are the same point.
        ASSERT_TRUE(ec_shared_secret(f.curve, from_hex(f.private_a), from_hex(f.public_b), one));
        ASSERT_TRUE(ec_shared_secret(f.curve, from_hex(f.private_b), from_hex(f.public_a), other));
        EXPECT_EQ(to_hex(one), f.shared);
        EXPECT_EQ(to_hex(other), f.shared);
    }
}

// A generated key lies in range and agrees with the fixture's peer.
TEST(ec, generated_keys_agree) {
    for (const auto& f : FIXTURES) {
        SCOPED_TRACE(f.what);
        std::vector<std::uint8_t> mine(ec_scalar_size(f.curve)), point(ec_point_size(f.curve));
        // A fresh key has no recorded answer, so the test checks that both directions of the
        // exchange agree.
        ec_generate_private_key(f.curve, mine);
        ASSERT_TRUE(ec_public_key(f.curve, mine, point));
        std::vector<std::uint8_t> one(mine.size()), other(mine.size());
        ASSERT_TRUE(ec_shared_secret(f.curve, mine, from_hex(f.public_b), one));
        ASSERT_TRUE(ec_shared_secret(f.curve, from_hex(f.private_b), point, other));
        EXPECT_EQ(one, other);
    }
}

// Peer points off the curve, out of the field or not in the uncompressed
// form, and scalars of zero or the order itself, are refused.
TEST(ec, refuses_bad_points_and_scalars) {
    for (const auto& f : FIXTURES) {
        SCOPED_TRACE(f.what);
        const auto scalar = from_hex(f.private_a);
        const auto good = from_hex(f.public_b);
        const std::size_t size = ec_scalar_size(f.curve);
        std::vector<std::uint8_t> secret(size);

        auto off_curve = good;
        // Flips the lowest bit of y and leaves x alone, so the point no longer satisfies the curve
        // equation.
        off_curve.back() ^= 1;
        auto compressed = good;
        // 02 marks a compressed point, though the length here is still that of an uncompressed
        // one.
        compressed[0] = 0x02;
        auto beyond_field = good;
        // Fills x with ff, past the leading form byte. That number is larger than the field prime
        // of either curve, so it is not a valid coordinate.
        std::fill(beyond_field.begin() + 1, beyond_field.begin() + 1 + size, 0xff);
        // A single zero byte is the standard encoding of the point at infinity.
        std::vector<std::uint8_t> at_infinity = {0x00};
        for (const auto* peer : {&off_curve, &compressed, &beyond_field, &at_infinity})
            EXPECT_FALSE(ec_shared_secret(f.curve, scalar, *peer, secret));
        // One byte short, with the leading 04 still in place, so the length itself must be
        // checked.
        EXPECT_FALSE(
            ec_shared_secret(f.curve, scalar, std::span(good).first(good.size() - 1), secret));

        std::vector<std::uint8_t> point(ec_point_size(f.curve));
        const std::vector<std::uint8_t> zero(size);
        EXPECT_FALSE(ec_public_key(f.curve, zero, point));
        // Valid scalars run from 1 to the order minus 1. The order is thus the first value too
        // large, and multiplying the base point by it gives infinity, just as zero does.
        const std::vector<std::uint8_t> order =
            from_hex(f.curve == ec_curve::P256
                         ? "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"
                         : "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
                           "581a0db248b0a77aecec196accc52973");
        EXPECT_FALSE(ec_public_key(f.curve, order, point));
        // The peer point is good here, so only the scalar can cause the refusal.
        EXPECT_FALSE(ec_shared_secret(f.curve, order, good, secret));
    }
}

// Each curve with a digest of its own size, one longer (cut) and one
// shorter.
TEST(ec, verifies_signatures_made_by_openssl) {
    for (const auto& f : FIXTURES) {
        SCOPED_TRACE(f.what);
        const auto key = from_hex(f.public_a);
        // For P-256 the 32-byte SHA-256 digest fits exactly and the 48 bytes of SHA-384 are cut to
        // their first 32. For P-384 the 48 bytes fit and the 32 are used whole.
        EXPECT_TRUE(
            ecdsa_verify(f.curve, key, digest_of(sha_kind::SHA256), from_hex(f.signature_sha256)));
        EXPECT_TRUE(
            ecdsa_verify(f.curve, key, digest_of(sha_kind::SHA384), from_hex(f.signature_sha384)));
    }
}

TEST(ec, refuses_signatures_that_do_not_match) {
    for (const auto& f : FIXTURES) {
        SCOPED_TRACE(f.what);
        const auto key = from_hex(f.public_a);
        const auto digest = digest_of(sha_kind::SHA256);
        const auto signature = from_hex(f.signature_sha256);
        // The signature itself is sound in these two checks; first the digest is the wrong one,
        // then the key.
        EXPECT_FALSE(ecdsa_verify(f.curve, key, digest_of(sha_kind::SHA384), signature));
        EXPECT_FALSE(ecdsa_verify(f.curve, from_hex(f.public_b), digest, signature));

        auto changed = signature;
        // Bytes 0 to 3 are the two DER headers, so byte 10 lies inside r. The encoding stays valid
        // and only the arithmetic can refuse it.
        changed[10] ^= 1;
        auto longer = signature;
        // The sequence is intact but a byte follows it.
        longer.push_back(0);
        auto wrong_length = signature;
        // The sequence length changes by one: 45 becomes 44 for P-256, one too short, and 64
        // becomes 65 for P-384, one too long.
        wrong_length[1] ^= 1;
        auto negative = signature;
        negative[4] |= 0x80; // r's first byte, when it has no sign byte
        for (const auto* bad : {&changed, &longer, &wrong_length})
            EXPECT_FALSE(ecdsa_verify(f.curve, key, digest, *bad));
        // With the top bit set, r reads as a negative DER integer. Both fixtures pass this
        // condition: their r begins with 01 and 03, which become 81 and 83.
        if (signature[4] != 0) {
            EXPECT_FALSE(ecdsa_verify(f.curve, key, digest, negative));
        }
        // Eight bytes end inside r, after both headers and four of its bytes.
        EXPECT_FALSE(ecdsa_verify(f.curve, key, digest, std::span(signature).first(8)));
    }
}

} // namespace
