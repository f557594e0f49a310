/*
 * Checks the certificate helpers in three parts: reading DER elements, turning DER times into
 * seconds, and matching a host against the names in a certificate. Tables hold the accepted and
 * refused forms side by side, and one loop per table runs them. The elements, times and
 * certificates are built by hand, so no complete certificate is parsed here.
 */
#include "net/tls/certificate.h"

#include <gtest/gtest.h>

#include "net/tls/der.h"
#include "tests/net/tls/test_hex.h"

namespace {

// content is compared only for accepted rows; in refused rows it is left empty.
struct element_case {
    const char* what;
    const char* bytes;
    bool accepted;
    const char* content;
};

// Only DER's own forms: one-byte tags, the shortest definite length, and a
// content that ends within the bytes.
const element_case ELEMENT_CASES[] = {
    {"short length", "0403 aabbcc", true, "aabbcc"},
    {"empty content", "0500", true, ""},
    {"long form for a short content", "0481 03 aabbcc", false, ""},
    {"two length bytes with a leading zero", "0482 0003 aabbcc", false, ""},
    {"indefinite length", "3080 0000", false, ""},
    {"content past the end", "0405 aabb", false, ""},
    {"length cut short", "0482 01", false, ""},
    {"high tag number", "1f8101 00", false, ""},
    {"nothing", "", false, ""},
};

TEST(der, elements) {
    for (const auto& c : ELEMENT_CASES) {
        SCOPED_TRACE(c.what);
        const auto bytes = from_hex(c.bytes);
        byte_reader in(bytes);
        der_element element;
        EXPECT_EQ(der_next(in, element), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(to_hex(element.content), c.content);
        } else {
            // A refusal must also leave the reader in its failed state, so a caller may check ok()
            // once after several reads.
            EXPECT_FALSE(in.ok());
        }
    }
}

TEST(der, long_form_length) {
    // 81 announces one length byte and 80 is the length, 128. That is the smallest content allowed
    // to use the long form, since the short form reaches 127.
    auto bytes = from_hex("0481 80");
    bytes.resize(3 + 0x80, 0x55);
    byte_reader in(bytes);
    der_element element;
    ASSERT_TRUE(der_next(in, element));
    EXPECT_EQ(element.content.size(), 0x80u);
    // whole spans tag, length bytes and content: 3 + 128 = 131 bytes.
    EXPECT_EQ(element.whole.size(), bytes.size());
}

// seconds counts from the start of 1970, so earlier dates are negative.
struct time_case {
    const char* what;
    std::uint8_t tag;
    const char* text;
    bool accepted;
    std::int64_t seconds;
};

// UTCTime has a two-digit year: 49 is read as 2049 and 50 as 1950, so the first two rows pin both
// sides of the split. The refused rows without Z and with a letter have the full length, so a
// length check alone would not catch them.
const time_case TIME_CASES[] = {
    {"UTCTime of this century", DER_UTC_TIME, "490101000000Z", true, 2493072000},
    {"UTCTime of the last", DER_UTC_TIME, "500101000000Z", true, -631152000},
    {"GeneralizedTime", DER_GENERALIZED_TIME, "20500101000000Z", true, 2524608000},
    {"leap day", DER_GENERALIZED_TIME, "20240229235959Z", true, 1709251199},
    {"no Z", DER_UTC_TIME, "4901010000000", false, 0},
    {"no seconds", DER_UTC_TIME, "4901010000Z", false, 0},
    {"month 13", DER_UTC_TIME, "491301000000Z", false, 0},
    {"letters", DER_GENERALIZED_TIME, "2050010100000aZ", false, 0},
};

TEST(der, times) {
    for (const auto& c : TIME_CASES) {
        SCOPED_TRACE(c.what);
        const std::string_view text = c.text;
        der_element element;
        // Only the tag and content are filled in; der_time is given no whole element.
        element.tag = c.tag;
        element.content = bytes_of(text);
        std::int64_t seconds = 0;
        EXPECT_EQ(der_time(element, seconds), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

struct name_case {
    const char* what;
    const char* pattern;
    const char* host;
    bool matches;
};

// A wildcard stands for exactly one whole leftmost label, and more than one label must follow it.
// The last row holds equal texts and still fails, because a numeric host is not looked up among
// the DNS names.
const name_case NAME_CASES[] = {
    {"same name", "www.example.org", "www.example.org", true},
    {"case is ignored", "WWW.Example.ORG", "www.example.org", true},
    {"a trailing dot on the host", "www.example.org", "www.example.org.", true},
    {"another name", "www.example.org", "ftp.example.org", false},
    {"a suffix is not the name", "example.org", "www.example.org", false},
    {"wildcard for one label", "*.example.org", "www.example.org", true},
    {"wildcard for two labels", "*.example.org", "a.www.example.org", false},
    {"wildcard for no label", "*.example.org", "example.org", false},
    {"wildcard over a top-level domain", "*.org", "example.org", false},
    {"wildcard inside a label", "w*.example.org", "www.example.org", false},
    {"wildcard not leftmost", "www.*.org", "www.example.org", false},
    {"numeric host against a DNS name", "127.0.0.1", "127.0.0.1", false},
};

TEST(certificate, names) {
    for (const auto& c : NAME_CASES) {
        SCOPED_TRACE(c.what);
        certificate leaf;
        leaf.dns_names.push_back(c.pattern);
        EXPECT_EQ(certificate_names_host(leaf, c.host), c.matches);
    }
}

TEST(certificate, addresses) {
    // Addresses are held as raw bytes, four for IPv4 and sixteen for IPv6, so the host text has to
    // be parsed before it can be compared.
    const auto v4 = from_hex("7f000001");
    const auto v6 = from_hex("00000000000000000000000000000001");
    certificate leaf;
    leaf.ip_addresses = {v4, v6};
    leaf.dns_names.push_back("localhost");
    EXPECT_TRUE(certificate_names_host(leaf, "127.0.0.1"));
    EXPECT_TRUE(certificate_names_host(leaf, "::1"));
    EXPECT_FALSE(certificate_names_host(leaf, "127.0.0.2"));
    // A host that is not an address is still matched by DNS name, even though the certificate
    // lists addresses too.
    EXPECT_TRUE(certificate_names_host(leaf, "localhost"));
}

} // namespace
