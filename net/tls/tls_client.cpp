// The TLS 1.2 client: records, the handshake and the copy loop.
//
// Records are read into one buffer of at most one whole record and the
// bytes after it, and unprotected in place; handshake messages are gathered
// from the records' contents, so a server may join several messages in one
// record or split one over several.

#include "net/tls/tls_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/crypto/digest.h"
#include "lib/io/io.h"
#include "lib/io/polling.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"
#include "net/tls/certificate.h"
#include "net/tls/ec.h"
#include "net/tls/random.h"
#include "net/tls/record.h"
#include "net/tls/rsa.h"
#include "net/tls/x25519.h"

namespace {

// Runs a TLS 1.2 client and then relays standard input and output through it. tls_handshake
// exchanges hellos, reads the server's messages, agrees on a secret, derives keys and swaps
// finished messages, in an order that the running handshake hash depends on. write_record and
// read_record carry the traffic and turn to protected records through fields of tls_state: a flag
// for sending, min_encrypted_length for receiving. What only the handshake needs lives in
// state.handshake, whose presence also makes write_record queue records instead of sending them.
// Errors end the process rather than being returned.
enum : std::uint8_t {
    HANDSHAKE_CLIENT_HELLO = 1,
    HANDSHAKE_SERVER_HELLO = 2,
    HANDSHAKE_CERTIFICATE = 11,
    HANDSHAKE_SERVER_KEY_EXCHANGE = 12,
    HANDSHAKE_CERTIFICATE_REQUEST = 13,
    HANDSHAKE_SERVER_HELLO_DONE = 14,
    HANDSHAKE_CLIENT_KEY_EXCHANGE = 16,
    HANDSHAKE_FINISHED = 20,
};

enum : std::uint8_t { ALERT_WARNING = 1, ALERT_FATAL = 2 };
enum : std::uint8_t { ALERT_CLOSE_NOTIFY = 0 };

enum : std::uint16_t {
    EXTENSION_SERVER_NAME = 0,
    EXTENSION_SUPPORTED_GROUPS = 10,
    EXTENSION_SIGNATURE_ALGORITHMS = 13,
};
enum : std::uint16_t { GROUP_P256 = 0x0017, GROUP_P384 = 0x0018, GROUP_X25519 = 0x001d };
constexpr std::uint8_t CURVE_TYPE_NAMED = 3;
constexpr std::uint8_t SERVER_NAME_HOST = 0;
constexpr std::uint16_t RENEGOTIATION_INFO_SCSV = 0x00ff;

// The payload of an outgoing record starts here, leaving room in front for
// the header and an explicit IV or nonce.
constexpr std::size_t PAYLOAD_OFFSET = 24;
// Room beyond the payload: the front, a MAC and a block of padding.
constexpr std::size_t OUT_SLACK = PAYLOAD_OFFSET + 32 + AES_BLOCK_SIZE;
constexpr std::size_t CBC_MAC_SIZE = SHA256_DIGEST_SIZE;
// The least content that read_record passes to open_cbc_record, 16 + 32 = 48 bytes; the room for
// padding is checked there after decryption.
constexpr std::size_t CBC_MIN_CONTENT = AES_BLOCK_SIZE + CBC_MAC_SIZE;
constexpr std::size_t GCM_EXPLICIT_NONCE = 8;
// An empty payload still takes 8 + 16 = 24 bytes. open_gcm_record subtracts this without a check
// of its own, relying on read_record to have compared the length.
constexpr std::size_t GCM_MIN_CONTENT = GCM_EXPLICIT_NONCE + GCM_TAG_SIZE;
constexpr std::size_t GCM_IMPLICIT_IV = 4;
constexpr std::size_t RANDOM_SIZE = 32;
constexpr std::size_t MASTER_SECRET_SIZE = 48;
constexpr std::size_t PREMASTER_SIZE = 48;
constexpr std::size_t VERIFY_DATA_SIZE = 12;
constexpr std::size_t MAX_SERVER_NAME = 122;
// 262144 bytes, the bound on what a server can make next_handshake_message gather for a single
// message.
constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 1 << 18;
constexpr std::size_t MAX_CERTIFICATES = 16;
constexpr std::size_t MAX_BAD_RECORD_DUMP = 99;
constexpr std::size_t COPY_CHUNK = 4096;

// What the choice of a suite settles: how the premaster secret is agreed, which kind of key the
// certificate must hold, how records are protected and the bytes of the AES key. ecdsa_certificate
// is consulted only when ecdhe is set.
struct cipher_suite {
    std::uint16_t id;
    bool ecdhe;
    bool ecdsa_certificate;
    bool gcm;
    std::uint8_t key_size;
};

// The suites offered, in the order of preference.
constexpr cipher_suite CIPHER_SUITES[] = {
    {0xc023, true, true, false, 16},   {0xc027, true, false, false, 16},
    {0xc02b, true, true, true, 16},    {0xc02f, true, false, true, 16},
    {0x003c, false, false, false, 16}, {0x003d, false, false, false, 32},
    {0x009c, false, false, true, 16},
};

// Signature schemes: the digest in the high byte (4 SHA-256, 5 SHA-384,
// 6 SHA-512), the algorithm in the low one (1 RSA PKCS#1 v1.5, 3 ECDSA).
constexpr std::uint16_t OFFERED_SCHEMES[] = {0x0403, 0x0503, 0x0603, 0x0401, 0x0501, 0x0601};
enum : std::uint8_t { SCHEME_RSA_PKCS1 = 1, SCHEME_ECDSA = 3 };
enum : std::uint8_t { SCHEME_SHA256 = 4, SCHEME_SHA384 = 5, SCHEME_SHA512 = 6 };

// The order is the preference told to the server. A group added here also needs its share size in
// read_server_key_exchange and a branch in agree_on_secret.
constexpr std::uint16_t OFFERED_GROUPS[] = {GROUP_X25519, GROUP_P256, GROUP_P384};

struct alert_text {
    std::uint8_t code;
    const char* text;
};

constexpr alert_text ALERT_TEXTS[] = {
    {20, "bad MAC"},          {40, "handshake failure"}, {42, "bad certificate"},
    {48, "unknown CA"},       {50, "decode error"},      {51, "decrypt error"},
    {70, "protocol version"}, {80, "internal error"},    {112, "unrecognized name"},
};

const cipher_suite* find_suite(std::uint16_t id) {
    for (const auto& suite : CIPHER_SUITES) {
        if (suite.id == id)
            return &suite;
    }
    return nullptr;
}

// A code without a text is given as its number, in a static buffer that the next such call
// overwrites. Four bytes hold the largest, 255, and its terminator.
const char* alert_description(std::uint8_t code) {
    for (const auto& entry : ALERT_TEXTS) {
        if (entry.code == code)
            return entry.text;
    }
    static char number[4];
    std::snprintf(number, sizeof number, "%u", code);
    return number;
}

// The view goes stale at the next read_record, which moves and refills the buffer.
std::span<std::uint8_t> content_of(tls_state& state, std::size_t length) {
    return {state.in_buffer.data() + TLS_HEADER_SIZE, length};
}

} // namespace

// Exists from the start of tls_handshake to its end. While it does, outgoing records collect in
// flight; once it is reset, write_record sends them directly.
struct tls_handshake_data {
    // SHA-256 over the handshake messages sent and taken, in order and with their four-byte
    // headers, but without record headers or change-cipher-spec records.
    digest64_state hash;
    std::uint8_t randoms[2 * RANDOM_SIZE]; // client's, then server's
    std::uint8_t master_secret[MASTER_SECRET_SIZE];
    std::uint16_t group = 0;
    std::size_t server_share_size = 0;
    // A copy, because the message it arrived in is replaced before agree_on_secret needs the
    // share.
    std::uint8_t server_share[EC_MAX_POINT_SIZE];
    bool certificate_requested = false;
    const cipher_suite* suite = nullptr;

    std::vector<std::uint8_t> flight;  // records to send with the next read
    std::vector<std::uint8_t> pending; // handshake bytes not yet taken
    // The body returned by next_handshake_message points into this, so it stays valid only until
    // the next call.
    std::vector<std::uint8_t> message; // the message taken last, whole
    std::vector<std::vector<std::uint8_t>> certificate_bytes;
    std::vector<certificate> certificates;

    // explicit_bzero is kept by the compiler even though the memory is about to be released.
    ~tls_handshake_data() { explicit_bzero(master_secret, sizeof master_secret); }
};

// Both are defined here, after tls_handshake_data, because destroying the owning pointer to it
// needs the complete type.
tls_state::tls_state() = default;
tls_state::~tls_state() {
    explicit_bzero(key_block, sizeof key_block);
}

namespace {

// Prints the start of in_buffer as hex and exits. length is what the caller believes the bad
// record takes up, header included; 0 means that there are no bytes to show.
[[noreturn]] void report_bad_record(const tls_state& state, const char* expected,
                                    std::size_t length) {
    report_error("got bad TLS record (len:%zu) while expecting %s", length, expected);
    if (length != 0) {
        std::string dump;
        // The length may come from the record's own header, so the dump is also bounded by the
        // buffer and by 99 bytes.
        const std::size_t shown =
            std::min<std::size_t>({length, MAX_BAD_RECORD_DUMP, state.in_buffer.size()});
        for (std::size_t i = 0; i < shown; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", state.in_buffer[i]);
            dump += hex;
        }
        dump += '\n';
        write_all(STDERR_FILENO, dump.data(), dump.size());
    }
    fatal_exit();
}

// Returns where to put a payload of this length, growing the buffer but never shrinking it.
// Callers fill the payload and then call write_record, which asks again with a length no larger,
// so the pointer and the bytes stay as they were.
std::uint8_t* out_payload(tls_state& state, std::size_t length) {
    if (state.out_buffer.size() < length + OUT_SLACK)
        state.out_buffer.resize(length + OUT_SLACK);
    return state.out_buffer.data() + PAYLOAD_OFFSET;
}

// Protects the payload in place (when outgoing protection is on) and
// writes the record.
void write_record(tls_state& state, std::size_t length, std::uint8_t type) {
    std::uint8_t* payload = out_payload(state, length);
    std::size_t content = length;
    // Bytes between the record header and the payload: 8 for GCM, 16 for CBC, none in plaintext.
    // With the 5 of the header this is at most 21, which fits in the 24 kept free in front.
    std::size_t front = 0;
    if (state.flags & TLS_FLAG_ENCRYPT_OUTPUT) {
        std::uint8_t additional[TLS_ADDITIONAL_DATA_SIZE];
        tls_additional_data(state.client_seq, type, length, additional);
        if (state.flags & TLS_FLAG_GCM) {
            std::uint8_t nonce[GCM_NONCE_SIZE];
            std::memcpy(nonce, state.client_iv, GCM_IMPLICIT_IV);
            // The record counter serves as the explicit part of the nonce, so it differs for each
            // record under the key. GCM loses both secrecy and authenticity if a nonce repeats.
            store_be<std::uint64_t>(nonce + GCM_IMPLICIT_IV, state.client_seq);
            std::memcpy(payload - GCM_EXPLICIT_NONCE, nonce + GCM_IMPLICIT_IV, GCM_EXPLICIT_NONCE);
            gcm_seal(state.client_cipher, nonce, additional, {payload, length}, payload,
                     payload + length);
            front = GCM_EXPLICIT_NONCE;
            content = GCM_EXPLICIT_NONCE + length + GCM_TAG_SIZE;
        } else {
            std::uint8_t mac[HMAC_MAX_SIZE];
            // The MAC is taken over the plaintext and then encrypted along with it, so it must be
            // in place before the padding is computed.
            hmac_pieces(state.client_mac, {additional, {payload, length}}, mac);
            std::memcpy(payload + length, mac, CBC_MAC_SIZE);
            // Each padding byte holds the count of those before the last. A payload of 5 gives 37
            // % 16 = 5, so pad is 10, eleven bytes are written and 48 are sealed. A payload of 16
            // gives pad 15 and a whole extra block, as there is always at least one padding byte.
            const std::size_t pad = 15 - (length + CBC_MAC_SIZE) % AES_BLOCK_SIZE;
            std::memset(payload + length + CBC_MAC_SIZE, static_cast<int>(pad), pad + 1);
            const std::size_t sealed = length + CBC_MAC_SIZE + pad + 1;
            std::uint8_t* iv = payload - AES_BLOCK_SIZE;
            // Each record gets a fresh IV, which travels in front of the ciphertext; that is why
            // iv_size is 0 for these suites.
            random_bytes_or_die({iv, AES_BLOCK_SIZE});
            aes_cbc_encrypt(state.client_cipher.cipher, iv, payload, sealed, payload);
            front = AES_BLOCK_SIZE;
            content = AES_BLOCK_SIZE + sealed;
        }
        // Counts protected records only, so the plaintext records of the handshake do not advance
        // it. The server keeps the same count, and a mismatch would make its authentication fail.
        ++state.client_seq;
    }
    tls_record_header header{type, {}, {}};
    header.version.set(TLS_VERSION_1_2);
    header.length.set(static_cast<std::uint16_t>(content));
    std::uint8_t* record = payload - front - TLS_HEADER_SIZE;
    std::memcpy(record, &header, TLS_HEADER_SIZE);
    // During the handshake a flight of records goes out in one write: one
    // segment, which no small-segment delay holds back.
    if (state.handshake)
        state.handshake->flight.insert(state.handshake->flight.end(), record,
                                       record + TLS_HEADER_SIZE + content);
    else
        write_all_or_die(state.out_fd, record, TLS_HEADER_SIZE + content);
}

// Writes out what write_record has queued. read_record calls this first, since waiting for an
// answer to messages still in the queue would never end.
void send_flight(tls_state& state) {
    if (!state.handshake || state.handshake->flight.empty())
        return;
    auto& flight = state.handshake->flight;
    write_all_or_die(state.out_fd, flight.data(), flight.size());
    flight.clear();
}

// The content is the explicit nonce, the ciphertext and the tag. A content of 40 bytes thus holds
// 40 - 24 = 16 bytes of data, and that shorter length is the one authenticated.
std::size_t open_gcm_record(tls_state& state, std::uint8_t type, std::size_t length,
                            const char* expected) {
    const auto content = content_of(state, length);
    const std::size_t data_length = length - GCM_MIN_CONTENT;
    std::uint8_t nonce[GCM_NONCE_SIZE];
    std::memcpy(nonce, state.server_iv, GCM_IMPLICIT_IV);
    std::memcpy(nonce + GCM_IMPLICIT_IV, content.data(), GCM_EXPLICIT_NONCE);
    std::uint8_t additional[TLS_ADDITIONAL_DATA_SIZE];
    tls_additional_data(state.server_seq, type, data_length, additional);
    std::uint8_t* data = content.data() + GCM_EXPLICIT_NONCE;
    if (!gcm_open(state.server_cipher, nonce, additional, {data, data_length}, data + data_length,
                  data))
        report_bad_record(state, expected, TLS_HEADER_SIZE + length);
    // The data moves down over the explicit nonce, so that content_of finds it right after the
    // header, as with a plaintext record.
    std::memmove(content.data(), data, data_length);
    return data_length;
}

// Checks padding and MAC without letting the time depend on which of them
// failed or on the padding's length.
std::size_t open_cbc_record(tls_state& state, std::uint8_t type, std::size_t length,
                            const char* expected) {
    const auto content = content_of(state, length);
    if (length % AES_BLOCK_SIZE != 0)
        fatal_error("bad encrypted len:%zu", length);
    // The first block is the IV; the rest is decrypted where it lies.
    std::uint8_t* plain = content.data() + AES_BLOCK_SIZE;
    const std::size_t plain_length = length - AES_BLOCK_SIZE;
    aes_cbc_decrypt(state.server_cipher.cipher, content.data(), plain, plain_length, plain);
    if (plain_length < CBC_MAC_SIZE + 1)
        fatal_error_text("encrypted data too short");

    const std::size_t pad = plain[plain_length - 1];
    // The most data the plaintext could hold: all of it but the MAC and the final padding byte.
    // The length test above keeps this from wrapping below zero.
    const std::size_t room = plain_length - CBC_MAC_SIZE - 1;
    // All ones when the padding fits before the MAC.
    std::size_t good = 0 - static_cast<std::size_t>(pad <= room);
    const std::size_t checked = std::min<std::size_t>(256, plain_length);
    // With 48 plaintext bytes ending in 10, room is 15 and the last eleven bytes must all be 10,
    // leaving 15 - 10 = 5 bytes of data. The number of steps depends on the plaintext's length
    // alone; in_padding masks out the bytes that lie before the padding.
    for (std::size_t i = 1; i <= checked; ++i) {
        const std::size_t in_padding = 0 - static_cast<std::size_t>(i <= pad + 1);
        const std::size_t differs = 0 - static_cast<std::size_t>(plain[plain_length - i] != pad);
        good &= ~(in_padding & differs);
    }
    // Bad padding is treated as pad 0. A MAC is then still computed over bytes within the buffer,
    // and the failure is reported only after the comparison.
    const std::size_t used_pad = pad & good;
    const std::size_t data_length = room - used_pad;

    std::uint8_t additional[TLS_ADDITIONAL_DATA_SIZE];
    tls_additional_data(state.server_seq, type, data_length, additional);
    std::uint8_t mac[HMAC_MAX_SIZE];
    hmac_pieces(state.server_mac, {additional, {plain, data_length}}, mac);
    // As many compressions as the longest data would have needed.
    constexpr std::size_t MAC_OVERHEAD = DIGEST64_BLOCK_SIZE + TLS_ADDITIONAL_DATA_SIZE + 9;
    const std::size_t blocks_done = (MAC_OVERHEAD + data_length) / DIGEST64_BLOCK_SIZE;
    const std::size_t blocks_most = (MAC_OVERHEAD + room) / DIGEST64_BLOCK_SIZE;
    if (blocks_most > blocks_done) {
        std::uint32_t scratch[8] = {};
        std::uint8_t filler[DIGEST64_BLOCK_SIZE] = {};
        for (std::size_t i = blocks_done; i < blocks_most; ++i)
            sha256_compress_blocks(scratch, filler, 1);
    }
    const bool mac_good = same_secret(mac, plain + data_length, CBC_MAC_SIZE);
    // good is all ones or zero and mac_good is 1 or 0, so the bitwise and joins both verdicts. One
    // message serves for both, so it does not tell which check failed.
    if (!(good & mac_good))
        report_bad_record(state, expected, TLS_HEADER_SIZE + length);
    std::memmove(content.data(), plain, data_length);
    return data_length;
}

// Describes a record whose bytes stay in in_buffer; content_of gives access to them.
struct received_record {
    std::uint8_t type;
    std::size_t length; // of the content, which may be 0
};

// Makes the next whole record available at the start of in_buffer, its
// content unprotected 5 bytes in, and returns its type and the content's
// length; none at the end of the input between records and after a close
// notification.
std::optional<received_record> read_record(tls_state& state, const char* expected) {
    // Everything queued goes out before the client waits for the server.
    send_flight(state);
    for (;;) {
        if (state.in_buffer.size() < TLS_MAX_RECORD)
            state.in_buffer.resize(TLS_MAX_RECORD);
        std::uint8_t* buffer = state.in_buffer.data();
        // Drops the record handed out last and moves the bytes after it to the front. This is left
        // until now because callers use the old record's content up to this call.
        if (state.record_length != 0)
            std::memmove(buffer, buffer + state.record_length, state.in_pending);
        std::size_t held = state.in_pending;
        state.record_length = 0;
        state.in_pending = 0;

        tls_record record;
        for (;;) {
            const auto scan = scan_record({buffer, held}, record);
            if (scan == record_scan::COMPLETE)
                break;
            if (scan == record_scan::BAD)
                report_bad_record(state, expected, held);
            // The space left is never zero here: the buffer holds 5 + 18432 bytes, the largest
            // record that scan_record accepts, so a full buffer has already scanned as complete or
            // bad.
            const ssize_t got = read_retry(state.in_fd, buffer + held, TLS_MAX_RECORD - held);
            // The end of input counts as an end only between records; with part of one held it is
            // an error.
            if (got == 0 && held == 0)
                return std::nullopt;
            if (got == 0)
                fatal_error("short read, have only %zu", held);
            if (got < 0)
                fatal_errno("short read, have only %zu", held);
            held += got;
        }
        const std::size_t length = record.content.size();
        // Kept at the size on the wire, although unprotecting shortens the content, because the
        // next call must skip the whole record.
        state.record_length = TLS_HEADER_SIZE + length;
        state.in_pending = held - state.record_length;
        const std::uint8_t type = record.header.type;

        std::size_t content = length;
        // Zero until read_change_cipher_spec sets it, so this one field marks incoming protection
        // as on and gives the least length that the open functions can take.
        if (state.min_encrypted_length != 0) {
            if (length < state.min_encrypted_length)
                fatal_error("bad encrypted len:%zu", length);
            content = state.flags & TLS_FLAG_GCM ? open_gcm_record(state, type, length, expected)
                                                 : open_cbc_record(state, type, length, expected);
            // Counts the server's protected records, starting with its finished message; the value
            // enters the MAC or tag, so a dropped or reordered record fails to open.
            ++state.server_seq;
        }
        // An alert too short to hold a level and a description is returned like any other record,
        // and callers refuse it by its type.
        if (type != TLS_ALERT || content < 2)
            return received_record{type, content};
        byte_reader alert(content_of(state, content));
        const std::uint8_t level = alert.u8();
        const std::uint8_t description = alert.u8();
        if (level == ALERT_FATAL)
            fatal_error("TLS %s from peer (alert code %d): %s", "error", description,
                        alert_description(description));
        // A warning other than a close notification is skipped and the next record is read. A
        // level that is neither warning nor fatal ends the input.
        if (level != ALERT_WARNING || description == ALERT_CLOSE_NOTIFY)
            return std::nullopt;
    }
}

void add_to_hash(tls_handshake_data& handshake, std::span<const std::uint8_t> message) {
    digest64_update(handshake.hash, message);
}

void hash_so_far(const tls_handshake_data& handshake, std::uint8_t* out) {
    // Finishing a digest uses it up, so a copy is finished and the original can take in later
    // messages.
    digest64_state copy = handshake.hash;
    sha1_or_sha256_finish(copy,
                          std::span<std::uint8_t, SHA256_DIGEST_SIZE>(out, SHA256_DIGEST_SIZE));
}

// Sends a handshake message, hashed while the records are plaintext.
void send_handshake(tls_state& state, std::span<const std::uint8_t> message) {
    // The copy is made before write_record, which may encrypt the payload in place; the hash needs
    // the plaintext.
    std::memcpy(out_payload(state, message.size()), message.data(), message.size());
    add_to_hash(*state.handshake, message);
    write_record(state, message.size(), TLS_HANDSHAKE);
}

struct handshake_message {
    std::uint8_t type;
    std::span<const std::uint8_t> body;
};

// The next handshake message, gathered from as many records as it takes
// and added to the handshake hash.
handshake_message next_handshake_message(tls_state& state, const char* expected) {
    tls_handshake_data& handshake = *state.handshake;
    for (;;) {
        // Looks at the gathered bytes afresh on each round. The message is taken once its
        // four-byte header and whole body are there; otherwise another record is added.
        byte_reader in(handshake.pending);
        const std::uint8_t type = in.u8();
        const std::uint32_t length = in.be24();
        // The length is refused as soon as the header is in, before any of the body is gathered.
        if (in.ok() && length > MAX_HANDSHAKE_MESSAGE)
            report_bad_record(state, expected, state.record_length);
        if (in.ok() && in.has(length)) {
            const std::size_t whole = in.offset() + length;
            handshake.message.assign(handshake.pending.begin(), handshake.pending.begin() + whole);
            handshake.pending.erase(handshake.pending.begin(), handshake.pending.begin() + whole);
            // The hash takes in the message before the caller sees it, so whoever needs the hash
            // without this message must compute it before calling.
            add_to_hash(handshake, handshake.message);
            return {type, std::span(handshake.message).subspan(4)};
        }
        const auto record = read_record(state, expected);
        // Until the handshake is over, only handshake records may come here; an early end of input
        // is reported with length 0.
        if (!record || record->type != TLS_HANDSHAKE)
            report_bad_record(state, expected, record ? state.record_length : 0);
        const auto bytes = content_of(state, record->length);
        handshake.pending.insert(handshake.pending.end(), bytes.begin(), bytes.end());
    }
}

// An extension that holds one list of 16-bit values.
void add_list_extension(byte_writer& out, std::uint16_t type,
                        std::span<const std::uint16_t> values) {
    out.be16(type);
    const auto extension = out.begin_length(2, std::endian::big);
    // Two lengths are nested, the extension's and the list's. The three groups give a list of 6
    // bytes in an extension of 8.
    const auto list = out.begin_length(2, std::endian::big);
    for (const std::uint16_t value : values)
        out.be16(value);
    out.end_length(list);
    out.end_length(extension);
}

bool numeric_host(const char* name) {
    std::uint8_t address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// Builds the hello and keeps the client's random, which later enters the key derivation and the
// data signed by the server.
void send_client_hello(tls_state& state, const char* server_name) {
    tls_handshake_data& handshake = *state.handshake;
    random_bytes_or_die({handshake.randoms, RANDOM_SIZE});
    // A literal address is never sent as a server name.
    const std::size_t name_length =
        server_name && !numeric_host(server_name) ? strnlen(server_name, MAX_SERVER_NAME) : 0;

    byte_writer out;
    out.u8(HANDSHAKE_CLIENT_HELLO);
    const auto body = out.begin_length(3, std::endian::big);
    out.be16(TLS_VERSION_1_2);
    out.bytes({handshake.randoms, RANDOM_SIZE});
    out.u8(0); // no session id
    const auto suites = out.begin_length(2, std::endian::big);
    // Not a cipher but the signal that the client knows secure renegotiation. It is not in
    // CIPHER_SUITES, so a server that picks it is refused by find_suite.
    out.be16(RENEGOTIATION_INFO_SCSV);
    for (const auto& suite : CIPHER_SUITES)
        out.be16(suite.id);
    out.end_length(suites);
    out.u8(1); // one compression method: none
    out.u8(0);
    const auto extensions = out.begin_length(2, std::endian::big);
    if (name_length != 0) {
        out.be16(EXTENSION_SERVER_NAME);
        const auto extension = out.begin_length(2, std::endian::big);
        const auto list = out.begin_length(2, std::endian::big);
        out.u8(SERVER_NAME_HOST);
        const auto name = out.begin_length(2, std::endian::big);
        out.bytes(std::string_view(server_name, name_length));
        out.end_length(name);
        out.end_length(list);
        out.end_length(extension);
    }
    add_list_extension(out, EXTENSION_SUPPORTED_GROUPS, OFFERED_GROUPS);
    add_list_extension(out, EXTENSION_SIGNATURE_ALGORITHMS, OFFERED_SCHEMES);
    out.end_length(extensions);
    out.end_length(body);
    send_handshake(state, out.data());
}

void read_server_hello(tls_state& state) {
    tls_handshake_data& handshake = *state.handshake;
    const auto message = next_handshake_message(state, "'server hello'");
    byte_reader in(message.body);
    const std::uint16_t version = in.be16();
    const auto random = in.bytes(RANDOM_SIZE);
    const std::uint8_t session_id_length = in.u8();
    in.skip(session_id_length);
    const std::uint16_t suite_id = in.be16();
    const std::uint8_t compression = in.u8();
    // The fields are read first and judged together. random may be used only after in.ok() has
    // shown that all its bytes were there. Extensions that follow are not looked at.
    if (message.type != HANDSHAKE_SERVER_HELLO || !in.ok() || version != TLS_VERSION_1_2 ||
        (session_id_length != 0 && session_id_length != 32) || compression != 0)
        report_bad_record(state, "'server hello'", state.record_length);
    // Goes behind the client's random, the order that the master secret and the signature need.
    std::memcpy(handshake.randoms + RANDOM_SIZE, random.data(), RANDOM_SIZE);

    handshake.suite = find_suite(suite_id);
    if (!handshake.suite)
        fatal_error("server chose cipher %04x, which was not offered", suite_id);
    const cipher_suite& suite = *handshake.suite;
    state.cipher_id = suite_id;
    state.key_size = suite.key_size;
    // These sizes cut up the key block in derive_keys. GCM needs no MAC key but four IV bytes for
    // each side; CBC needs a MAC key and no IV, which comes with each record.
    state.mac_size = suite.gcm ? 0 : CBC_MAC_SIZE;
    state.iv_size = suite.gcm ? GCM_IMPLICIT_IV : 0;
    if (suite.ecdhe)
        state.flags |= TLS_FLAG_ECDHE;
    if (suite.gcm)
        state.flags |= TLS_FLAG_GCM;
}

void read_certificates(tls_state& state, const char* server_name) {
    tls_handshake_data& handshake = *state.handshake;
    const auto message = next_handshake_message(state, "certificate");
    if (message.type != HANDSHAKE_CERTIFICATE)
        report_bad_record(state, "certificate", state.record_length);
    byte_reader in(message.body);
    byte_reader list = in.sub(in.be24());
    if (!in.ok() || in.remaining() != 0)
        fatal_error_text("bad certificate message");
    while (list.remaining() != 0) {
        // Each entry has its own three-byte length. The count is tested before storing, so sixteen
        // certificates are accepted and a seventeenth is fatal.
        const auto bytes = list.bytes(list.be24());
        if (!list.ok() || handshake.certificate_bytes.size() == MAX_CERTIFICATES)
            fatal_error_text("bad certificate message");
        handshake.certificate_bytes.emplace_back(bytes.begin(), bytes.end());
    }
    for (const auto& bytes : handshake.certificate_bytes) {
        certificate parsed;
        if (!parse_certificate(bytes, parsed))
            fatal_error_text("bad certificate");
        handshake.certificates.push_back(std::move(parsed));
    }
    if (handshake.certificates.empty())
        fatal_error_text("server sent no certificate");

    // The first certificate is the server's own; its key must suit the suite chosen in the server
    // hello.
    const certificate& leaf = handshake.certificates[0];
    const bool ec_key =
        leaf.key == public_key_kind::EC_P256 || leaf.key == public_key_kind::EC_P384;
    if (leaf.key == public_key_kind::RSA)
        state.flags |= TLS_FLAG_SERVER_RSA_KEY;
    else if (!ec_key)
        fatal_error_text("not RSA or ECDSA cert");
    // Suites without ECDHE are not covered by this test; for them send_client_key_exchange insists
    // on an RSA key.
    if (handshake.suite->ecdhe && handshake.suite->ecdsa_certificate != ec_key)
        fatal_error_text("certificate key does not fit the cipher suite");

    // With verify_peer at 0, neither the chain nor the key exchange signature is checked, so the
    // server's identity stays unproven.
    if (state.verify_peer == 0)
        return;
    // The directory is read only when the file's certificates do not do.
    trust_store store;
    load_trust_file(store);
    const std::string_view host = server_name ? server_name : "";
    const std::int64_t now = std::time(nullptr);
    // Only an unknown issuer leads to a second try with the directory's certificates; other faults
    // go straight to the tests below.
    chain_fault fault = verify_certificate_chain(handshake.certificates, store, host, now);
    if (fault == chain_fault::UNKNOWN_ISSUER && load_trust_directory(store))
        fault = verify_certificate_chain(handshake.certificates, store, host, now);
    if (fault == chain_fault::WRONG_NAME)
        fatal_error("%s %s", chain_fault_text(fault), server_name);
    if (fault != chain_fault::NONE)
        fatal_error_text(chain_fault_text(fault));
}

void check_key_exchange_signature(tls_state& state, std::span<const std::uint8_t> parameters,
                                  std::uint16_t scheme_id,
                                  std::span<const std::uint8_t> signature) {
    const tls_handshake_data& handshake = *state.handshake;
    // Restricting the scheme to those offered also makes the choices below exact: the low byte can
    // be only 1 or 3, and the high byte only 4, 5 or 6. So 0x0603 falls through to ECDSA with
    // SHA-512.
    if (std::find(std::begin(OFFERED_SCHEMES), std::end(OFFERED_SCHEMES), scheme_id) ==
        std::end(OFFERED_SCHEMES))
        fatal_error("server signed with scheme %04x, which was not offered", scheme_id);
    const std::uint8_t hash = scheme_id >> 8;
    const signature_algorithm algorithm = {
        (scheme_id & 0xff) == SCHEME_RSA_PKCS1 ? signature_kind::RSA_PKCS1 : signature_kind::ECDSA,
        hash == SCHEME_SHA256   ? sha_kind::SHA256
        : hash == SCHEME_SHA384 ? sha_kind::SHA384
                                : sha_kind::SHA512};
    // The signature covers client random, server random and parameters, in that order. The randoms
    // tie it to this connection, so a signed share from another one does not pass.
    std::vector<std::uint8_t> signed_data(handshake.randoms, handshake.randoms + 2 * RANDOM_SIZE);
    signed_data.insert(signed_data.end(), parameters.begin(), parameters.end());
    if (!verify_signature(handshake.certificates[0], algorithm, signed_data, signature))
        fatal_error_text("bad signature of the server's key exchange");
}

// The server's ECDHE share and its signature over both randoms and the
// parameters.
void read_server_key_exchange(tls_state& state, std::span<const std::uint8_t> body) {
    tls_handshake_data& handshake = *state.handshake;
    byte_reader in(body);
    const std::uint8_t curve_type = in.u8();
    const std::uint16_t group = in.be16();
    const auto point = in.bytes(in.u8());
    // The parameters end before the scheme: curve type, group, point length and point, or 1 + 2 +
    // 1 + 32 = 36 bytes for X25519. Only these are signed.
    const std::size_t parameters_size = in.offset();
    const std::uint16_t scheme = in.be16();
    const auto signature = in.bytes(in.be16());
    if (!in.ok() || in.remaining() != 0)
        fatal_error_text("bad server key exchange");
    // The group must be one of the three offered and the point must have exactly its size, which
    // is settled before the point is copied into server_share.
    const bool share_fits =
        group == GROUP_X25519 ? point.size() == X25519_SIZE
        : group == GROUP_P256
            ? point.size() == ec_point_size(ec_curve::P256)
            : group == GROUP_P384 && point.size() == ec_point_size(ec_curve::P384);
    if (curve_type != CURVE_TYPE_NAMED || !share_fits)
        fatal_error_text("server chose an elliptic curve that was not offered");
    handshake.group = group;
    handshake.server_share_size = point.size();
    std::memcpy(handshake.server_share, point.data(), point.size());
    state.flags |= TLS_FLAG_SERVER_EC_SHARE;
    if (state.verify_peer != 0)
        check_key_exchange_signature(state, body.first(parameters_size), scheme, signature);
}

void read_server_flight(tls_state& state) {
    tls_handshake_data& handshake = *state.handshake;
    // The messages that may come here have a fixed order: key exchange, certificate request, done.
    // Each optional one is taken if present, and anything unexpected or out of order reaches the
    // final test and is refused. A key exchange under a suite without ECDHE is also refused that
    // way.
    auto message = next_handshake_message(state, "'server hello done'");
    if (message.type == HANDSHAKE_SERVER_KEY_EXCHANGE && handshake.suite->ecdhe) {
        read_server_key_exchange(state, message.body);
        message = next_handshake_message(state, "'server hello done'");
    }
    if (message.type == HANDSHAKE_CERTIFICATE_REQUEST) {
        handshake.certificate_requested = true;
        message = next_handshake_message(state, "'server hello done'");
    }
    if (message.type != HANDSHAKE_SERVER_HELLO_DONE || !message.body.empty())
        report_bad_record(state, "'server hello done'", state.record_length);
    // The key exchange was optional above, but without the server's share agree_on_secret would
    // have nothing to work with.
    if (handshake.suite->ecdhe && !(state.flags & TLS_FLAG_SERVER_EC_SHARE))
        fatal_error_text("server did not provide EC key");
}

// Makes a key pair on the server's curve, writes its public share and
// returns the share's size; the agreed secret becomes the premaster.
std::size_t agree_on_secret(const tls_handshake_data& handshake,
                            std::vector<std::uint8_t>& premaster, std::uint8_t* public_key) {
    std::uint8_t secret[EC_MAX_SCALAR_SIZE];
    std::size_t share_size;
    bool agreed;
    if (handshake.group == GROUP_X25519) {
        random_bytes_or_die({secret, X25519_SIZE});
        x25519_public_key(public_key, secret);
        premaster.resize(X25519_SIZE);
        share_size = X25519_SIZE;
        agreed = x25519(premaster.data(), secret, handshake.server_share);
    } else {
        // read_server_key_exchange has let through only three groups, so what is neither X25519
        // nor P-256 must be P-384.
        const ec_curve curve = handshake.group == GROUP_P256 ? ec_curve::P256 : ec_curve::P384;
        const std::size_t size = ec_scalar_size(curve);
        ec_generate_private_key(curve, {secret, size});
        share_size = ec_point_size(curve);
        premaster.resize(size);
        agreed = ec_public_key(curve, {secret, size}, {public_key, share_size}) &&
                 ec_shared_secret(curve, {secret, size},
                                  {handshake.server_share, handshake.server_share_size}, premaster);
    }
    // Wiped before the result is tested, so the private key is cleared on failure too.
    explicit_bzero(secret, sizeof secret);
    if (!agreed)
        fatal_error_text("bad key share from the server");
    return share_size;
}

// Sends the client's key exchange and returns the premaster secret.
std::vector<std::uint8_t> send_client_key_exchange(tls_state& state) {
    tls_handshake_data& handshake = *state.handshake;
    std::vector<std::uint8_t> premaster;
    byte_writer out;
    out.u8(HANDSHAKE_CLIENT_KEY_EXCHANGE);
    const auto body = out.begin_length(3, std::endian::big);
    if (!handshake.suite->ecdhe) {
        // An RSA suite may come with an EC certificate, which read_certificates lets pass; it is
        // stopped here.
        if (!(state.flags & TLS_FLAG_SERVER_RSA_KEY))
            fatal_error_text("server cert is not RSA");
        const certificate& leaf = handshake.certificates[0];
        auto key = std::make_unique<rsa_public_key>();
        if (!rsa_set_public_key(*key, leaf.rsa_modulus, leaf.rsa_exponent))
            fatal_error_text("bad RSA key in the server's certificate");
        premaster.resize(PREMASTER_SIZE);
        // The 48 bytes are the version offered in the hello and 46 random bytes. The server can
        // compare the version to detect that the hello was altered to a lower one.
        store_be<std::uint16_t>(premaster.data(), TLS_VERSION_1_2);
        random_bytes_or_die(std::span(premaster).subspan(2));
        std::vector<std::uint8_t> encrypted(key->size);
        if (!rsa_encrypt_pkcs1(*key, premaster, encrypted))
            fatal_error_text("RSA encryption failed");
        const auto field = out.begin_length(2, std::endian::big);
        out.bytes(encrypted);
        out.end_length(field);
    } else {
        std::uint8_t public_key[EC_MAX_POINT_SIZE];
        const std::size_t share_size = agree_on_secret(handshake, premaster, public_key);
        // A point has a one-byte length, while the RSA ciphertext above has a two-byte one, as it
        // may be longer than 255 bytes.
        const auto field = out.begin_length(1, std::endian::big);
        out.bytes({public_key, share_size});
        out.end_length(field);
    }
    out.end_length(body);
    send_handshake(state, out.data());
    return premaster;
}

// Turns the premaster into the master secret and that into the keys of both directions, then
// prepares the ciphers and MACs. It needs both randoms and the sizes set by read_server_hello, and
// must run before anything is sent or read under protection.
void derive_keys(tls_state& state, std::vector<std::uint8_t>& premaster) {
    tls_handshake_data& handshake = *state.handshake;
    tls_prf(sha_kind::SHA256, handshake.master_secret, premaster, "master secret",
            {handshake.randoms, 2 * RANDOM_SIZE});
    // The master secret takes over from here, so the premaster is not kept.
    explicit_bzero(premaster.data(), premaster.size());

    std::uint8_t seed[2 * RANDOM_SIZE];
    // The key expansion takes the server's random first, the reverse of the master secret's seed
    // above.
    std::memcpy(seed, handshake.randoms + RANDOM_SIZE, RANDOM_SIZE);
    std::memcpy(seed + RANDOM_SIZE, handshake.randoms, RANDOM_SIZE);
    const std::size_t mac = state.mac_size, key = state.key_size, iv = state.iv_size;
    tls_prf(sha_kind::SHA256, {state.key_block, 2 * (mac + key + iv)}, handshake.master_secret,
            "key expansion", seed);
    // The block holds both MAC keys, both cipher keys and both IVs, the client's first each time.
    // Suite 0xc02b uses 2 * (0 + 16 + 4) = 40 bytes: keys at 0 and 16, IVs at 32 and 36. Suite
    // 0x003d uses 128: MAC keys at 0 and 32, cipher keys at 64 and 96.
    const std::uint8_t* at = state.key_block;
    state.client_mac_key = at;
    state.server_mac_key = at += mac;
    const std::uint8_t* client_key = at += mac;
    const std::uint8_t* server_key = at += key;
    state.client_iv = at += key;
    state.server_iv = at + iv;
    // CBC suites are set up this way too, because their records use the cipher schedule inside the
    // same structure. The suite table has only keys of 16 and 32 bytes, the lengths that
    // gcm_set_key takes.
    gcm_set_key(state.client_cipher, {client_key, key});
    gcm_set_key(state.server_cipher, {server_key, key});
    if (mac != 0) {
        hmac_begin(state.client_mac, sha_kind::SHA256, {state.client_mac_key, mac});
        hmac_begin(state.server_mac, sha_kind::SHA256, {state.server_mac_key, mac});
    }
}

// Proves knowledge of the master secret and agreement on the messages hashed so far; the label
// keeps the two sides' values apart.
void finished_data(const tls_handshake_data& handshake, std::string_view label, std::uint8_t* out) {
    std::uint8_t hash[SHA256_DIGEST_SIZE];
    hash_so_far(handshake, hash);
    tls_prf(sha_kind::SHA256, {out, VERIFY_DATA_SIZE}, handshake.master_secret, label, hash);
}

void send_finished(tls_state& state) {
    std::uint8_t verify_data[VERIFY_DATA_SIZE];
    // Computed before the message is sent, since it covers the handshake up to but not including
    // itself. send_handshake then adds it to the hash, where the server's value expects it.
    finished_data(*state.handshake, "client finished", verify_data);
    byte_writer out;
    out.u8(HANDSHAKE_FINISHED);
    const auto body = out.begin_length(3, std::endian::big);
    out.bytes(verify_data);
    out.end_length(body);
    send_handshake(state, out.data());
}

void read_change_cipher_spec(tls_state& state) {
    constexpr const char* EXPECTED = "switch to encrypted traffic";
    const auto record = read_record(state, EXPECTED);
    // Leftover handshake bytes are refused, because they came unprotected and would otherwise be
    // taken as the start of the protected finished message.
    if (!record || record->type != TLS_CHANGE_CIPHER_SPEC || record->length != 1 ||
        content_of(state, 1)[0] != 1 || !state.handshake->pending.empty())
        report_bad_record(state, EXPECTED, record ? state.record_length : 0);
    // From the next record on, read_record unprotects what it reads.
    state.min_encrypted_length = state.flags & TLS_FLAG_GCM ? GCM_MIN_CONTENT : CBC_MIN_CONTENT;
}

void read_server_finished(tls_state& state) {
    constexpr const char* EXPECTED = "'server finished'";
    std::uint8_t wanted[VERIFY_DATA_SIZE];
    // Must come before the message is read, because next_handshake_message adds it to the hash,
    // and the server computed its value without it.
    finished_data(*state.handshake, "server finished", wanted);
    const auto message = next_handshake_message(state, EXPECTED);
    // Nothing may follow the finished message in its record, as the gathered bytes are dropped
    // with the handshake data.
    if (message.type != HANDSHAKE_FINISHED || message.body.size() != VERIFY_DATA_SIZE ||
        !same_secret(message.body.data(), wanted, VERIFY_DATA_SIZE) ||
        !state.handshake->pending.empty())
        report_bad_record(state, EXPECTED, state.record_length);
}

void send_change_cipher_spec(tls_state& state) {
    *out_payload(state, 1) = 1;
    // This record itself still goes out in plaintext; the flag is set only afterwards, so the
    // finished message is the first to be protected.
    write_record(state, 1, TLS_CHANGE_CIPHER_SPEC);
    state.flags |= TLS_FLAG_ENCRYPT_OUTPUT;
}

// Whether the bytes after the current record hold another whole record.
bool whole_record_pending(const tls_state& state) {
    tls_record record;
    // A bad header also counts as pending, so that read_record reports it at once rather than
    // after more input.
    return scan_record({state.in_buffer.data() + state.record_length, state.in_pending}, record) !=
           record_scan::NEED_MORE;
}

// Copies one record from the server to standard output; false at its end.
bool copy_from_server(tls_state& state) {
    const auto record = read_record(state, "encrypted data");
    if (!record)
        return false;
    // After the handshake only application data is accepted, so a request to renegotiate ends the
    // connection with an error.
    if (record->type != TLS_APPLICATION_DATA)
        report_bad_record(state, "encrypted data", state.record_length);
    write_all_or_die(STDOUT_FILENO, content_of(state, record->length).data(), record->length);
    return true;
}

} // namespace

void tls_handshake(tls_state& state, const char* server_name) {
    // An empty name becomes null here, so the functions below have one form of a missing name to
    // test for.
    if (server_name && !*server_name)
        server_name = nullptr;
    // Must exist before the first message: sending and reading both use its hash, and write_record
    // queues into it.
    state.handshake = std::make_unique<tls_handshake_data>();
    sha256_start(state.handshake->hash);

    send_client_hello(state, server_name);
    read_server_hello(state);
    read_certificates(state, server_name);
    read_server_flight(state);
    // An answer is due only if the server asked, and it must precede the key exchange.
    if (state.handshake->certificate_requested) {
        // No client certificate: an empty list.
        constexpr std::uint8_t EMPTY_CERTIFICATE[] = {HANDSHAKE_CERTIFICATE, 0, 0, 3, 0, 0, 0};
        send_handshake(state, EMPTY_CERTIFICATE);
    }
    auto premaster = send_client_key_exchange(state);
    derive_keys(state, premaster);
    // The keys must be in place by now, as the flag set here makes the finished message use them.
    // The key exchange, this record and the finished message go out together when the next read
    // begins.
    send_change_cipher_spec(state);
    send_finished(state);
    read_change_cipher_spec(state);
    read_server_finished(state);
    // Wipes the master secret and ends the queuing. Nothing is left in the queue, because
    // read_change_cipher_spec sent it and no message was written since.
    state.handshake.reset();
}

// Relays in both directions until the server ends, or until standard input does if the flags ask
// for that. tls_handshake must have completed first.
void tls_run_copy_loop(tls_state& state, unsigned flags) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {state.in_fd, POLLIN, 0}};
    std::size_t chunk = COPY_CHUNK;
    for (;;) {
        if (poll_retry(watched, 2, -1) < 0)
            fatal_errno_text("poll");
        // Any event leads to a read, including a hangup or an error, so that the read itself
        // reveals the end or the failure.
        if (watched[0].revents) {
            // Input is read straight to where write_record protects it, without a copy in between.
            std::uint8_t* payload = out_payload(state, chunk);
            const ssize_t got = read_retry(STDIN_FILENO, payload, chunk);
            if (got <= 0) {
                state.out_buffer = {};
                // poll ignores a negative descriptor and clears its events, so the loop goes on
                // with the server alone.
                watched[0].fd = -1;
                if (flags & TLS_COPY_STOP_AT_INPUT_END)
                    return;
            } else {
                // A full read suggests that more is waiting, so the chunk grows from 4096 in steps
                // of 4096 up to 16384, the largest plaintext of a record. out_payload makes room
                // for it on the next round.
                if (static_cast<std::size_t>(got) == chunk)
                    chunk = std::min(chunk + COPY_CHUNK, TLS_MAX_PLAINTEXT);
                write_record(state, got, TLS_APPLICATION_DATA);
            }
        }
        if (watched[1].revents) {
            // One read may bring in several records, and poll cannot see those already in
            // in_buffer. They are all copied before waiting again, while a record that is only
            // begun is left until poll reports more.
            do {
                if (!copy_from_server(state))
                    return;
            } while (whole_record_pending(state));
        }
    }
}
