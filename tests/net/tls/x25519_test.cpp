#include "net/tls/x25519.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/net/tls/test_hex.h"

namespace {

struct x25519_vector {
    const char* what;
    const char* scalar;
    const char* point;
    const char* expected;
};

// RFC 7748 section 5.2; the second point has its top bit set, which is ignored.
constexpr x25519_vector VECTORS[] = {
    {"first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"top bit of the point set", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(x25519, published_vectors) {
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(v.what);
        std::uint8_t out[X25519_SIZE];
        EXPECT_TRUE(x25519(out, from_hex(v.scalar).data(), from_hex(v.point).data()));
        EXPECT_EQ(to_hex(out), v.expected);
    }
}

// The RFC's iteration: k and u start as 9, then k becomes the result and
// u the former k; after one and after a thousand rounds.
TEST(x25519, iterated_vectors) {
    std::uint8_t k[X25519_SIZE] = {9}, u[X25519_SIZE] = {9};
    for (int round = 1; round <= 1000; ++round) {
        std::uint8_t result[X25519_SIZE];
        x25519(result, k, u);
        std::memcpy(u, k, sizeof u);
        std::memcpy(k, result, sizeof k);
        if (round == 1) {
            EXPECT_EQ(to_hex(k),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The key agreement of RFC 7748 section 6.1: both sides reach one secret.
TEST(x25519, key_agreement) {
    const auto alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    std::uint8_t alice_public[X25519_SIZE], bob_public[X25519_SIZE];
    x25519_public_key(alice_public, alice.data());
    x25519_public_key(bob_public, bob.data());
    EXPECT_EQ(to_hex(alice_public),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(bob_public),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    std::uint8_t one[X25519_SIZE], other[X25519_SIZE];
    EXPECT_TRUE(x25519(one, alice.data(), bob_public));
    EXPECT_TRUE(x25519(other, bob.data(), alice_public));
    EXPECT_EQ(to_hex(one), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(to_hex(other), to_hex(one));
}

// Points of small order give zero, which is reported; so does p itself,
// an unreduced encoding of zero.
TEST(x25519, refuses_small_order_points) {
    const auto scalar =
        from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        SCOPED_TRACE(point);
        std::uint8_t out[X25519_SIZE];
        EXPECT_FALSE(x25519(out, scalar.data(), from_hex(point).data()));
        EXPECT_EQ(to_hex(out), std::string(64, '0'));
    }
}

} // namespace
