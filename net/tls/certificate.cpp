// Certificates: parsing, chains, names and signatures.

#include "net/tls/certificate.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "lib/base/checked_calls.h"
#include "lib/io/io.h"
#include "lib/text/encodings.h"
#include "net/tls/der.h"
#include "net/tls/ec.h"
#include "net/tls/rsa.h"

namespace {

using oid_bytes = std::span<const std::uint8_t>;

// Object identifiers are stored as the content bytes of their DER encoding, without tag and
// length, to be compared with the content of a parsed element.
constexpr std::uint8_t OID_RSA_ENCRYPTION[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                               0x0d, 0x01, 0x01, 0x01};
constexpr std::uint8_t OID_SHA256_WITH_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                0x0d, 0x01, 0x01, 0x0b};
constexpr std::uint8_t OID_SHA384_WITH_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                0x0d, 0x01, 0x01, 0x0c};
constexpr std::uint8_t OID_SHA512_WITH_RSA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                0x0d, 0x01, 0x01, 0x0d};
constexpr std::uint8_t OID_EC_PUBLIC_KEY[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
constexpr std::uint8_t OID_P256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t OID_P384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t OID_ECDSA_SHA256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr std::uint8_t OID_ECDSA_SHA384[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
constexpr std::uint8_t OID_ECDSA_SHA512[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04};

// Extensions of 2.5.29, by their last arc.
constexpr std::uint8_t OID_CERTIFICATE_EXTENSION[] = {0x55, 0x1d};
// None of these is 0, which lets read_extension use 0 for an identifier outside this family.
enum : std::uint8_t {
    EXTENSION_KEY_USAGE = 15,
    EXTENSION_SUBJECT_ALT_NAME = 17,
    EXTENSION_BASIC_CONSTRAINTS = 19,
    EXTENSION_EXTENDED_KEY_USAGE = 37,
};
constexpr std::uint8_t OID_SERVER_AUTH[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr std::uint8_t OID_ANY_EXTENDED_KEY_USAGE[] = {0x55, 0x1d, 0x25, 0x00};

// The encoded version counts from zero, so 2 means version 3.
constexpr std::uint8_t X509_VERSION_3 = 2;
// Bit strings number their bits from the most significant end: bit 0 is 0x80, and 0x80 >> 5 is
// 0x04.
constexpr std::uint8_t KEY_USAGE_CERT_SIGN = 0x04; // bit 5 of the first byte
// A context-specific primitive tag is 0x80 plus its number, hence 0x82 here and 0x87 for [7].
constexpr std::uint8_t GENERAL_NAME_DNS = 0x82;    // [2] IA5String
constexpr std::uint8_t GENERAL_NAME_IP = 0x87;     // [7] OCTET STRING
// Counts the certificates that need an issuer, the leaf included; the trusted one that ends the
// chain is not counted.
constexpr std::size_t MAX_CHAIN_DEPTH = 10;

// The size travels with the pointer because the identifiers differ in length and a pointer no
// longer knows it.
struct signature_oid {
    const std::uint8_t* oid;
    std::size_t size;
    signature_algorithm algorithm;
};

// Listing an algorithm here only makes it recognised; verify_signature must also have a branch for
// its kind, or every such signature fails.
constexpr signature_oid SIGNATURE_OIDS[] = {
    {OID_SHA256_WITH_RSA,
     sizeof OID_SHA256_WITH_RSA,
     {signature_kind::RSA_PKCS1, sha_kind::SHA256}},
    {OID_SHA384_WITH_RSA,
     sizeof OID_SHA384_WITH_RSA,
     {signature_kind::RSA_PKCS1, sha_kind::SHA384}},
    {OID_SHA512_WITH_RSA,
     sizeof OID_SHA512_WITH_RSA,
     {signature_kind::RSA_PKCS1, sha_kind::SHA512}},
    {OID_ECDSA_SHA256, sizeof OID_ECDSA_SHA256, {signature_kind::ECDSA, sha_kind::SHA256}},
    {OID_ECDSA_SHA384, sizeof OID_ECDSA_SHA384, {signature_kind::ECDSA, sha_kind::SHA384}},
    {OID_ECDSA_SHA512, sizeof OID_ECDSA_SHA512, {signature_kind::ECDSA, sha_kind::SHA512}},
};

// AlgorithmIdentifier of a signature: RSA takes NULL or no parameters,
// ECDSA none. An unknown one is UNSUPPORTED, not malformed.
bool read_signature_algorithm(byte_reader& in, signature_algorithm& out) {
    der_element sequence, oid, parameters;
    if (!der_expect(in, DER_SEQUENCE, sequence))
        return false;
    byte_reader inner(sequence.content);
    if (!der_expect(inner, DER_OID, oid))
        return false;
    const bool has_parameters = inner.remaining() != 0;
    if (has_parameters && !der_next(inner, parameters))
        return false;
    // Set before the search, so an unknown identifier or unsuitable parameters leave the default
    // while the parse still succeeds.
    out = {};
    for (const auto& known : SIGNATURE_OIDS) {
        if (!der_oid_is(oid, {known.oid, known.size}))
            continue;
        const bool rsa = known.algorithm.kind == signature_kind::RSA_PKCS1;
        // An ECDSA identifier followed by NULL is thus treated as unsupported, while an RSA one
        // may have NULL or nothing.
        const bool parameters_fit =
            !has_parameters || (rsa && parameters.tag == DER_NULL && parameters.content.empty());
        if (parameters_fit && inner.remaining() == 0)
            out = known.algorithm;
    }
    return true;
}

// Fills in the key fields for RSA, P-256 and P-384. For another algorithm or curve it still
// returns true with the kind left at NONE, so that the chain check can report an unsupported
// algorithm instead of a malformed certificate.
bool read_public_key(byte_reader& in, certificate& out) {
    der_element info, algorithm, oid, parameters, bits;
    if (!der_expect(in, DER_SEQUENCE, info))
        return false;
    byte_reader key_in(info.content);
    if (!der_expect(key_in, DER_SEQUENCE, algorithm) || !der_expect(key_in, DER_BIT_STRING, bits) ||
        key_in.remaining() != 0)
        return false;
    byte_reader algorithm_in(algorithm.content);
    // Parameters are required here, unlike in a signature's algorithm: RSA must carry NULL and an
    // EC key names its curve in them.
    if (!der_expect(algorithm_in, DER_OID, oid) || !der_next(algorithm_in, parameters) ||
        algorithm_in.remaining() != 0)
        return false;
    const auto key_bytes = der_bit_string_bytes(bits);
    if (der_oid_is(oid, OID_RSA_ENCRYPTION)) {
        der_element rsa_key, modulus, exponent;
        // The bit string of an RSA key is itself DER, a sequence of modulus and exponent, and
        // needs a reader of its own.
        byte_reader bits_in(key_bytes);
        if (parameters.tag != DER_NULL || !der_expect(bits_in, DER_SEQUENCE, rsa_key))
            return false;
        byte_reader numbers(rsa_key.content);
        if (!der_expect(numbers, DER_INTEGER, modulus) ||
            !der_expect(numbers, DER_INTEGER, exponent) || numbers.remaining() != 0)
            return false;
        out.rsa_modulus = der_unsigned_integer(modulus);
        out.rsa_exponent = der_unsigned_integer(exponent);
        if (out.rsa_modulus.empty() || out.rsa_exponent.empty())
            return false;
        out.key = public_key_kind::RSA;
    } else if (der_oid_is(oid, OID_EC_PUBLIC_KEY)) {
        if (der_oid_is(parameters, OID_P256))
            out.key = public_key_kind::EC_P256;
        else if (der_oid_is(parameters, OID_P384))
            out.key = public_key_kind::EC_P384;
        // When the curve is unknown this falls to P256, but the size test below is skipped for
        // NONE, so the value has no effect.
        const ec_curve curve =
            out.key == public_key_kind::EC_P384 ? ec_curve::P384 : ec_curve::P256;
        // Fixes the length of the point at parse time, before ecdsa_verify is ever given it.
        if (out.key != public_key_kind::NONE && key_bytes.size() != ec_point_size(curve))
            return false;
        out.ec_point = key_bytes;
    }
    return true;
}

bool read_basic_constraints(std::span<const std::uint8_t> value, certificate& out) {
    der_element sequence, flag;
    byte_reader in(value);
    if (!der_expect(in, DER_SEQUENCE, sequence) || in.remaining() != 0)
        return false;
    byte_reader fields(sequence.content);
    // DER leaves out a flag that has its default value, so an empty sequence is well formed and
    // leaves is_ca false.
    if (der_peek_tag(fields, DER_BOOLEAN)) {
        if (!der_next(fields, flag) || flag.content.size() != 1)
            return false;
        out.is_ca = flag.content[0] != 0;
    }
    return true;
}

bool read_key_usage(std::span<const std::uint8_t> value, certificate& out) {
    der_element bits;
    byte_reader in(value);
    if (!der_expect(in, DER_BIT_STRING, bits) || bits.content.empty() || in.remaining() != 0)
        return false;
    // Recorded apart from the bit itself, because a certificate without this extension is not
    // restricted by it, as check_issued_by shows.
    out.has_key_usage = true;
    // The first content byte counts the unused bits, so the usage bits begin at index 1. Content
    // 01 06 allows signing, since 06 & 04 is nonzero; 07 80 does not, and neither does a string
    // without usage bytes.
    out.may_sign_certificates = bits.content.size() > 1 && bits.content[1] & KEY_USAGE_CERT_SIGN;
    return true;
}

bool read_subject_alt_names(std::span<const std::uint8_t> value, certificate& out) {
    der_element sequence, name;
    byte_reader in(value);
    if (!der_expect(in, DER_SEQUENCE, sequence) || in.remaining() != 0)
        return false;
    byte_reader names(sequence.content);
    while (names.remaining() != 0) {
        if (!der_next(names, name))
            return false;
        // Names of other kinds, such as mail addresses, are stepped over without failing the
        // parse.
        if (name.tag == GENERAL_NAME_DNS)
            out.dns_names.emplace_back(reinterpret_cast<const char*>(name.content.data()),
                                       name.content.size());
        else if (name.tag == GENERAL_NAME_IP)
            out.ip_addresses.push_back(name.content);
    }
    return true;
}

bool read_extended_key_usage(std::span<const std::uint8_t> value, certificate& out) {
    der_element sequence, oid;
    byte_reader in(value);
    if (!der_expect(in, DER_SEQUENCE, sequence) || in.remaining() != 0)
        return false;
    // Set before the purposes are read: once the extension is there, a leaf passes only if one of
    // the accepted purposes is listed.
    out.has_extended_key_usage = true;
    byte_reader purposes(sequence.content);
    while (purposes.remaining() != 0) {
        if (!der_expect(purposes, DER_OID, oid))
            return false;
        if (der_oid_is(oid, OID_SERVER_AUTH) || der_oid_is(oid, OID_ANY_EXTENDED_KEY_USAGE))
            out.for_servers = true;
    }
    return true;
}

// One Extension: its identifier, its criticality and its value.
bool read_extension(const der_element& extension, certificate& out) {
    der_element oid, flag, value;
    byte_reader in(extension.content);
    if (!der_expect(in, DER_OID, oid))
        return false;
    // The flag is optional and its absence means not critical.
    bool critical = false;
    if (der_peek_tag(in, DER_BOOLEAN)) {
        if (!der_next(in, flag) || flag.content.size() != 1)
            return false;
        critical = flag.content[0] != 0;
    }
    if (!der_expect(in, DER_OCTET_STRING, value) || in.remaining() != 0)
        return false;
    const auto id = oid.content;
    // Just the two-byte prefix plus one more byte counts as ours. A longer or foreign identifier
    // goes to the default case through the 0 below.
    const bool ours = id.size() == 3 && id[0] == OID_CERTIFICATE_EXTENSION[0] &&
                      id[1] == OID_CERTIFICATE_EXTENSION[1];
    switch (ours ? id[2] : 0) {
    case EXTENSION_KEY_USAGE: return read_key_usage(value.content, out);
    case EXTENSION_SUBJECT_ALT_NAME: return read_subject_alt_names(value.content, out);
    case EXTENSION_BASIC_CONSTRAINTS: return read_basic_constraints(value.content, out);
    case EXTENSION_EXTENDED_KEY_USAGE: return read_extended_key_usage(value.content, out);
    // An unknown extension does not fail the parse. A critical one leaves a mark that later
    // extensions cannot clear, and check_as_anchor refuses the certificate for it.
    default: out.unknown_critical_extension |= critical; return true;
    }
}

bool read_extensions(byte_reader& in, certificate& out) {
    der_element wrapper, list, extension;
    if (!der_expect(in, DER_CONTEXT_3, wrapper))
        return false;
    // The explicit [3] tag wraps exactly one sequence, so anything after that sequence is an
    // error.
    byte_reader outer(wrapper.content);
    if (!der_expect(outer, DER_SEQUENCE, list) || outer.remaining() != 0)
        return false;
    byte_reader items(list.content);
    while (items.remaining() != 0) {
        if (!der_expect(items, DER_SEQUENCE, extension) || !read_extension(extension, out))
            return false;
    }
    return true;
}

bool read_validity(byte_reader& in, certificate& out) {
    der_element validity, start, end;
    if (!der_expect(in, DER_SEQUENCE, validity))
        return false;
    byte_reader times(validity.content);
    // The order matters: both elements must have been read before der_time uses them. The two
    // times are not compared here; with a start of 200 and an end of 100, check_as_anchor finds
    // 150 too early and 250 too late, so no time passes.
    return der_next(times, start) && der_next(times, end) && times.remaining() == 0 &&
           der_time(start, out.not_before) && der_time(end, out.not_after);
}

// Reads the fields in their fixed order, each taking its bytes off the same reader, so the calls
// in the long condition cannot be rearranged. The inner algorithm goes back to parse_certificate,
// which compares it with the outer one.
bool read_signed_part(std::span<const std::uint8_t> tbs, certificate& out,
                      signature_algorithm& inner_algorithm) {
    byte_reader in(tbs);
    der_element version, serial, issuer, subject;
    bool version_3 = false;
    // The version is left out for version 1, so without this element version_3 stays false and
    // extensions are refused.
    if (der_peek_tag(in, DER_CONTEXT_0)) {
        der_element number;
        if (!der_next(in, version))
            return false;
        byte_reader version_in(version.content);
        if (!der_expect(version_in, DER_INTEGER, number) || number.content.size() != 1 ||
            number.content[0] > X509_VERSION_3 || version_in.remaining() != 0)
            return false;
        version_3 = number.content[0] == X509_VERSION_3;
    }
    if (!der_expect(in, DER_INTEGER, serial) || !read_signature_algorithm(in, inner_algorithm) ||
        !der_expect(in, DER_SEQUENCE, issuer) || !read_validity(in, out) ||
        !der_expect(in, DER_SEQUENCE, subject) || !read_public_key(in, out))
        return false;
    // The whole elements are kept, tag and length included, because a chain is linked by comparing
    // the encoded names byte for byte.
    out.issuer = issuer.whole;
    out.subject = subject.whole;
    // The unique identifiers [1] and [2] are skipped; extensions need v3.
    while (in.remaining() != 0) {
        // Extensions have to be the last field: bytes after them fail the parse.
        if (der_peek_tag(in, DER_CONTEXT_3))
            return version_3 && read_extensions(in, out) && in.remaining() == 0;
        der_element identifier;
        // The low five bits of the tag are its number: 0x81 gives 1 and passes, 0x84 gives 4 and
        // fails.
        if (!der_next(in, identifier) || (identifier.tag & 0x1f) == 0 ||
            (identifier.tag & 0x1f) > 2)
            return false;
    }
    return true;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Sizes are compared first, so memcmp never reads beyond the shorter span.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only and without the locale; other bytes must be equal as they are.
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] + ('a' - 'A') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] + ('a' - 'A') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

bool dns_name_matches(std::string_view pattern, std::string_view host) {
    if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
        // "*.example.org" stands for one whole label in front of a name of
        // at least two labels.
        const auto rest = pattern.substr(1);
        const auto dot = host.find('.');
        // The search starts at 1 to pass the leading dot, so "*.org" is refused for lack of a
        // second one. The tests on dot refuse an empty first label and must come before substr,
        // which throws on npos.
        return rest.find('.', 1) != std::string_view::npos && dot != 0 &&
               dot != std::string_view::npos && same_text_ignoring_case(host.substr(dot), rest);
    }
    // A star in any other place, as in "w*.example.org", matches nothing.
    return pattern.find('*') == std::string_view::npos && same_text_ignoring_case(pattern, host);
}

// A usable issuer of the certificate: it may sign certificates, its name is
// the certificate's issuer and its signature holds.
chain_fault check_issued_by(const certificate& issued, const certificate& issuer) {
    // Names are not compared here; verify_certificate_chain does so before calling. The cheap flag
    // test also spares a signature check for an issuer that could not be used anyway.
    if (!issuer.is_ca || (issuer.has_key_usage && !issuer.may_sign_certificates))
        return chain_fault::ISSUER_NOT_CA;
    if (!verify_signature(issuer, issued.algorithm, issued.signed_part, issued.signature))
        return chain_fault::BAD_SIGNATURE;
    return chain_fault::NONE;
}

// The checks that a trusted certificate passes too. Its own signature is
// never checked, so its algorithm (often an old one) does not matter.
chain_fault check_as_anchor(const certificate& item, std::int64_t now) {
    if (item.unknown_critical_extension)
        return chain_fault::UNKNOWN_CRITICAL_EXTENSION;
    // Both ends belong to the period: a time equal to not_before or not_after passes.
    if (now < item.not_before)
        return chain_fault::NOT_YET_VALID;
    if (now > item.not_after)
        return chain_fault::EXPIRED;
    return chain_fault::NONE;
}

chain_fault check_alone(const certificate& item, std::int64_t now) {
    // Adds the demands on a certificate that still needs its signature checked. An unknown
    // critical extension is reported ahead of the unsupported algorithm when both apply.
    if (item.algorithm.kind == signature_kind::UNSUPPORTED || item.key == public_key_kind::NONE)
        return item.unknown_critical_extension ? chain_fault::UNKNOWN_CRITICAL_EXTENSION
                                               : chain_fault::UNSUPPORTED_ALGORITHM;
    return check_as_anchor(item, now);
}

void add_pem_blocks(std::string_view text, std::deque<std::string>& blobs) {
    static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view END = "-----END CERTIFICATE-----";
    std::size_t at = 0;
    // Text outside the markers is ignored, so files with notes between the blocks work. A block
    // without its end marker stops the scan, and the blocks before it are kept.
    while ((at = text.find(BEGIN, at)) != std::string_view::npos) {
        const std::size_t body = at + BEGIN.size();
        const std::size_t end = text.find(END, body);
        if (end == std::string_view::npos)
            return;
        const std::string encoded(text.substr(body, end - body));
        // Four characters give three bytes, and the extra 3 covers a last incomplete group. Line
        // breaks are counted too, which only makes the buffer larger: 65 characters reserve 51
        // bytes, though 64 of them decode to at most 48.
        std::string der(encoded.size() / 4 * 3 + 3, '\0');
        char* cursor = der.data();
        base64_text_to_bytes(cursor, encoded.c_str());
        // The decoder moves cursor to the end of what it wrote, and the string is cut to that
        // length.
        der.resize(cursor - der.data());
        blobs.push_back(std::move(der));
        at = end + END.size();
    }
}

void add_pem_file(const char* path, std::deque<std::string>& blobs) {
    // A file that cannot be read adds nothing and raises no error.
    if (const auto text = read_file_alloc(path))
        add_pem_blocks(*text, blobs);
}

void add_pem_directory(const char* path, std::deque<std::string>& blobs) {
    unique_dir directory(opendir(path));
    if (!directory)
        return;
    while (const dirent* entry = readdir(directory.get())) {
        // Passes over "." and ".." along with hidden files.
        if (entry->d_name[0] == '.')
            continue;
        const std::string file = std::string(path) + "/" + entry->d_name;
        struct stat status;
        // stat follows symbolic links, so a link to a regular file is loaded too; subdirectories
        // are not entered.
        if (stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            add_pem_file(file.c_str(), blobs);
    }
}

} // namespace

bool parse_certificate(std::span<const std::uint8_t> der, certificate& out) {
    // Clears whatever an earlier parse left, since the readers below only set or append to fields.
    // After a false return out may be partly filled and must not be used.
    out = {};
    byte_reader in(der);
    der_element whole, tbs, bits;
    if (!der_expect(in, DER_SEQUENCE, whole) || in.remaining() != 0)
        return false;
    byte_reader parts(whole.content);
    signature_algorithm inner_algorithm;
    if (!der_expect(parts, DER_SEQUENCE, tbs) || !read_signature_algorithm(parts, out.algorithm) ||
        !der_expect(parts, DER_BIT_STRING, bits) || parts.remaining() != 0)
        return false;
    // These are views into the caller's bytes, which must outlive the certificate and stay in
    // place.
    out.der = der;
    // The signature covers the encoded element with its tag and length, hence whole instead of
    // content.
    out.signed_part = tbs.whole;
    out.signature = der_bit_string_bytes(bits);
    if (!read_signed_part(tbs.content, out, inner_algorithm) || out.signature.empty())
        return false;
    // The algorithm is stated twice, and only the inner copy is covered by the signature. When
    // they differ the certificate still parses, but its algorithm becomes the default and
    // check_alone refuses it.
    if (inner_algorithm.kind != out.algorithm.kind || inner_algorithm.hash != out.algorithm.hash)
        out.algorithm = {};
    return true;
}

bool verify_signature(const certificate& signer, signature_algorithm algorithm,
                      std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
    sha_state state;
    sha_start(state, algorithm.hash);
    sha_update(state, data);
    // Sized for the longest digest; the part actually filled is given by digest_size.
    std::uint8_t digest[SHA512_DIGEST_SIZE];
    const std::size_t digest_size = sha_finish(state, digest);
    const std::span<const std::uint8_t> digest_bytes(digest, digest_size);

    // The signature's kind has to fit the signer's key. An RSA signature with an EC signer, or an
    // unsupported kind, reaches the final return false.
    if (algorithm.kind == signature_kind::RSA_PKCS1 && signer.key == public_key_kind::RSA) {
        auto key = std::make_unique<rsa_public_key>();
        // A signature shorter or longer than the key is refused before any arithmetic.
        if (!rsa_set_public_key(*key, signer.rsa_modulus, signer.rsa_exponent) ||
            signature.size() != key->size)
            return false;
        return rsa_verify_pkcs1(*key, algorithm.hash, digest_bytes, signature);
    }
    if (algorithm.kind == signature_kind::ECDSA &&
        (signer.key == public_key_kind::EC_P256 || signer.key == public_key_kind::EC_P384)) {
        // The curve comes from the signer's key and the hash from the algorithm, so P-384 with
        // SHA-256 is a valid pair.
        const ec_curve curve =
            signer.key == public_key_kind::EC_P256 ? ec_curve::P256 : ec_curve::P384;
        return ecdsa_verify(curve, signer.ec_point, digest_bytes, signature);
    }
    return false;
}

bool certificate_names_host(const certificate& leaf, std::string_view host) {
    // A fully qualified "example.org." is the same host as "example.org"; one trailing dot is
    // dropped.
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    std::uint8_t address[16];
    std::size_t address_size = 0;
    if (inet_pton(AF_INET, text.c_str(), address) == 1)
        address_size = 4;
    else if (inet_pton(AF_INET6, text.c_str(), address) == 1)
        address_size = 16;
    // A host written as an address is matched against the address entries alone, all 4 or 16
    // bytes, and never against DNS names.
    if (address_size != 0) {
        for (const auto ip : leaf.ip_addresses) {
            if (same_bytes(ip, {address, address_size}))
                return true;
        }
        return false;
    }
    // Only the alternative names count; the subject is not consulted, so a certificate without
    // them matches no host.
    for (const auto name : leaf.dns_names) {
        if (dns_name_matches(name, host))
            return true;
    }
    return false;
}

namespace {

// Parses the blobs from index from onward, so that a second load does not add the earlier
// certificates again. A blob that fails to parse is passed over and the others still load.
void parse_new_blobs(trust_store& store, std::size_t from) {
    for (std::size_t i = from; i < store.blobs.size(); ++i) {
        certificate parsed;
        // The certificate points into its blob. Appending to a deque leaves existing elements
        // where they are, so certificates parsed earlier stay valid when more blobs are loaded;
        // removing blobs would break them.
        if (parse_certificate(bytes_of(store.blobs[i]), parsed))
            store.certificates.push_back(std::move(parsed));
    }
}

} // namespace

void load_trust_file(trust_store& store) {
    // Must be taken before the file is read, as it marks where the new blobs begin.
    const std::size_t from = store.blobs.size();
    const char* file = std::getenv("SSL_CERT_FILE");
    // An unset variable and an empty one both select the default path.
    add_pem_file(file && *file ? file : "/etc/ssl/certs/ca-certificates.crt", store.blobs);
    parse_new_blobs(store, from);
}

bool load_trust_directory(trust_store& store) {
    const char* directory = std::getenv("SSL_CERT_DIR");
    // False tells the caller that no directory is configured. True means just that one was tried,
    // even if it held no certificate.
    if (!directory || !*directory)
        return false;
    const std::size_t from = store.blobs.size();
    add_pem_directory(directory, store.blobs);
    parse_new_blobs(store, from);
    return true;
}

const char* chain_fault_text(chain_fault fault) {
    switch (fault) {
    case chain_fault::NONE: return "certificate is valid";
    case chain_fault::NO_CERTIFICATE: return "server sent no certificate";
    case chain_fault::EXPIRED: return "certificate has expired";
    case chain_fault::NOT_YET_VALID: return "certificate is not yet valid";
    // This text is left open for the host name to follow.
    case chain_fault::WRONG_NAME: return "certificate is not valid for";
    case chain_fault::NOT_FOR_SERVERS: return "certificate is not for servers";
    case chain_fault::UNKNOWN_ISSUER: return "unknown issuer";
    case chain_fault::ISSUER_NOT_CA: return "issuer is not a CA";
    case chain_fault::BAD_SIGNATURE: return "bad signature";
    case chain_fault::UNSUPPORTED_ALGORITHM: return "unsupported certificate algorithm";
    case chain_fault::UNKNOWN_CRITICAL_EXTENSION: return "unknown critical certificate extension";
    case chain_fault::TOO_LONG: return "certificate chain is too long";
    }
    // Reached only for a value outside the enumeration. With no default case, the compiler can
    // warn when a new fault has no text.
    return "bad certificate";
}

chain_fault verify_certificate_chain(std::span<const certificate> chain, const trust_store& store,
                                     std::string_view host, std::int64_t now) {
    if (chain.empty())
        return chain_fault::NO_CERTIFICATE;
    const certificate& leaf = chain[0];
    // A leaf without the extension is accepted for any purpose.
    if (leaf.has_extended_key_usage && !leaf.for_servers)
        return chain_fault::NOT_FOR_SERVERS;
    // An empty host skips the name check.
    if (!host.empty() && !certificate_names_host(leaf, host))
        return chain_fault::WRONG_NAME;

    const certificate* current = &leaf;
    // Lets each sent certificate serve as issuer once, so certificates that name each other cannot
    // form a loop. The leaf needs no mark, since the search starts at 1.
    std::vector<bool> used(chain.size());
    for (std::size_t depth = 0; depth < MAX_CHAIN_DEPTH; ++depth) {
        if (const auto fault = check_alone(*current, now); fault != chain_fault::NONE)
            return fault;
        // Stays like this when nobody has the issuer's name; otherwise it holds the failure of the
        // last candidate tried.
        chain_fault best = chain_fault::UNKNOWN_ISSUER;
        // The store is tried before the sent certificates, so the climb ends at the first trusted
        // issuer and surplus certificates are never examined. Several anchors may share a name,
        // for instance with old and new keys, so a failing one does not end the search.
        for (const certificate& anchor : store.certificates) {
            if (!same_bytes(anchor.subject, current->issuer))
                continue;
            best = check_issued_by(*current, anchor);
            if (best == chain_fault::NONE)
                best = check_as_anchor(anchor, now);
            if (best == chain_fault::NONE)
                return best;
        }
        const certificate* next = nullptr;
        // The order in which the server sent its certificates does not matter: the first unused
        // one that fits by name, role and signature is taken. Its own dates and extensions are
        // checked by check_alone in the next round.
        for (std::size_t i = 1; i < chain.size() && !next; ++i) {
            if (used[i] || !same_bytes(chain[i].subject, current->issuer))
                continue;
            best = check_issued_by(*current, chain[i]);
            if (best == chain_fault::NONE) {
                used[i] = true;
                next = &chain[i];
            }
        }
        if (!next)
            return best;
        current = next;
    }
    // Ten certificates were followed without reaching a trusted issuer.
    return chain_fault::TOO_LONG;
}
