// X.509 v3 certificates: parsing, the checks of a chain from a server's
// certificate to a trusted one, the server's name, and the signatures made
// with a certificate's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/digest.h"

enum class public_key_kind : std::uint8_t { NONE, RSA, EC_P256, EC_P384 };
enum class signature_kind : std::uint8_t { UNSUPPORTED, RSA_PKCS1, ECDSA };

struct signature_algorithm {
    signature_kind kind = signature_kind::UNSUPPORTED;
    sha_kind hash = sha_kind::SHA256;
};

// Views into the certificate's DER bytes, which must outlive it.
struct certificate {
    std::span<const std::uint8_t> der;
    std::span<const std::uint8_t> signed_part; // tbsCertificate, whole
    signature_algorithm algorithm;             // of the issuer's signature
    std::span<const std::uint8_t> signature;
    std::span<const std::uint8_t> issuer, subject; // Name elements, whole
    std::int64_t not_before = 0, not_after = 0;

    public_key_kind key = public_key_kind::NONE;
    std::span<const std::uint8_t> rsa_modulus, rsa_exponent;
    std::span<const std::uint8_t> ec_point;

    bool is_ca = false;
    bool has_key_usage = false;
    bool may_sign_certificates = false;
    bool has_extended_key_usage = false;
    bool for_servers = false;
    bool unknown_critical_extension = false;
    std::vector<std::string_view> dns_names;
    std::vector<std::span<const std::uint8_t>> ip_addresses;
};

// Parses DER bytes. Returns false for anything malformed; an unknown
// algorithm or critical extension is recorded for the checks, not refused
// here, so that a connection that checks nothing can still take the key.
bool parse_certificate(std::span<const std::uint8_t> der, certificate& out);

// Whether the signature over the digest of data verifies with the
// certificate's key, in the given algorithm.
bool verify_signature(const certificate& signer, signature_algorithm algorithm,
                      std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);

// Whether the certificate names the host: a DNS name of its
// subjectAltName (a "*" only as the whole leftmost label, standing for one
// label), or for a numeric host one of its IP addresses.
bool certificate_names_host(const certificate& leaf, std::string_view host);

// The trusted certificates: their bytes (which stay in place as more are
// added) and their parsed forms.
struct trust_store {
    std::deque<std::string> blobs;
    std::vector<certificate> certificates;
};

// Adds the PEM certificates of the file named by SSL_CERT_FILE, else of the
// system's bundle. Blocks that do not parse are skipped.
void load_trust_file(trust_store& store);
// Adds those of the files in the directory named by SSL_CERT_DIR; false
// when it names none.
bool load_trust_directory(trust_store& store);

enum class chain_fault : std::uint8_t {
    NONE,
    NO_CERTIFICATE,
    EXPIRED,
    NOT_YET_VALID,
    WRONG_NAME,
    NOT_FOR_SERVERS,
    UNKNOWN_ISSUER,
    ISSUER_NOT_CA,
    BAD_SIGNATURE,
    UNSUPPORTED_ALGORITHM,
    UNKNOWN_CRITICAL_EXTENSION,
    TOO_LONG,
};

// What the fault says to a user ("certificate has expired", ...); for
// WRONG_NAME the text is followed by the host.
const char* chain_fault_text(chain_fault fault);

// Checks the server's chain, its leaf first, against the store at the time
// given: signatures, validity times, that every issuer is a CA that may
// sign certificates, and, when host is not empty, the leaf's name.
chain_fault verify_certificate_chain(std::span<const certificate> chain, const trust_store& store,
                                     std::string_view host, std::int64_t now);
