#include "net/tls/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/net/tls/test_hex.h"

namespace {

struct hmac_vector {
    const char* what;
    sha_kind kind;
    std::string key;
    const char* data;
    const char* expected;
};

const std::string KEY_0B(20, '\x0b');
const std::string KEY_AA(131, '\xaa');
constexpr const char* LONG_KEY_DATA = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 4231 cases 1, 2 and 6 (a key longer than the block) for SHA-2, and
// the first case of RFC 2202 for SHA-1.
const hmac_vector HMAC_VECTORS[] = {
    {"SHA-1", sha_kind::SHA1, KEY_0B, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"SHA-256", sha_kind::SHA256, KEY_0B, "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"SHA-256 short key", sha_kind::SHA256, "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"SHA-256 long key", sha_kind::SHA256, KEY_AA, LONG_KEY_DATA,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"SHA-384", sha_kind::SHA384, KEY_0B, "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec6"
     "82aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"SHA-384 long key", sha_kind::SHA384, KEY_AA, LONG_KEY_DATA,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f"
     "3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {"SHA-512 short key", sha_kind::SHA512, "Jefe", "what do ya want for nothing?",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
     "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"SHA-512 long key", sha_kind::SHA512, KEY_AA, LONG_KEY_DATA,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
     "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
};

TEST(hmac, published_vectors) {
    for (const auto& v : HMAC_VECTORS) {
        SCOPED_TRACE(v.what);
        hmac_context context;
        hmac_begin(context, v.kind, bytes_of(v.key));
        std::uint8_t out[HMAC_MAX_SIZE];
        const std::size_t size = hmac_pieces(context, {bytes_of(v.data)}, out);
        EXPECT_EQ(to_hex({out, size}), v.expected);

        // In pieces, on the same prepared context, the result is the same.
        const std::string_view data = v.data;
        hmac_pieces(context, {bytes_of(data.substr(0, 3)), bytes_of(data.substr(3))}, out);
        EXPECT_EQ(to_hex({out, size}), v.expected);
        hmac_update(context, bytes_of(data));
        EXPECT_EQ(hmac_finish(context, out), size);
        EXPECT_EQ(to_hex({out, size}), v.expected);
    }
}

struct prf_vector {
    const char* what;
    sha_kind kind;
    const char* secret;
    const char* seed;
    std::size_t length;
    const char* expected;
};

// The commonly published PRF vectors (confirmed with openssl's TLS1-PRF); a
// 48-byte output takes only part of its second block.
const prf_vector PRF_VECTORS[] = {
    {"SHA-256, 100 bytes", sha_kind::SHA256, "9bbe436ba940f017b17652849a71db35",
     "a0ba9f936cda311827a6f796ffd5198c", 100,
     "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a"
     "6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def17abfd3797c0564bab"
     "4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701"
     "87347b66"},
    {"SHA-256, 48 bytes", sha_kind::SHA256, "9bbe436ba940f017b17652849a71db35",
     "a0ba9f936cda311827a6f796ffd5198c", 48,
     "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a"
     "6b301791e90d35c9c9a46b4e14baf9af"},
    {"SHA-384, 148 bytes", sha_kind::SHA384, "b80b733d6ceefcdc71566ea48e5567df",
     "cd665cf6a8447dd6ff8b27555edb7465", 148,
     "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cd"
     "e9ca0faa60be9fe34f82b1233c9146a0e534cb400fed2700884f9dc236f80edd"
     "8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d918425"
     "9b5bf8cd4d90fa0d31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee6"
     "91c8f3a26854308d5eaa3be85e0990703d73e56f"},
};

TEST(hmac, tls_prf_vectors) {
    for (const auto& v : PRF_VECTORS) {
        SCOPED_TRACE(v.what);
        std::vector<std::uint8_t> out(v.length);
        tls_prf(v.kind, out, from_hex(v.secret), "test label", from_hex(v.seed));
        EXPECT_EQ(to_hex(out), v.expected);
    }
}

} // namespace
