// The TLS 1.2 client: one protected connection over two connected
// descriptors, its handshake with the server's authentication, and the loop
// that copies standard input to the server and the server's data to
// standard output.
//
// Every failure ends the program with status 1 after one message that says
// what went wrong; no alert is sent to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/tls/ghash.h"
#include "net/tls/hmac.h"

// Bits of tls_state::flags.
enum : std::uint32_t {
    TLS_FLAG_ECDHE = 1 << 0,           // the suite agrees its keys by ECDHE
    TLS_FLAG_SERVER_RSA_KEY = 1 << 1,  // the server's certificate carries an RSA key
    TLS_FLAG_SERVER_EC_SHARE = 1 << 3, // the server sent its key share
    TLS_FLAG_GCM = 1 << 4,             // records are protected by AES-GCM
    TLS_FLAG_ENCRYPT_OUTPUT = 1 << 5,  // outgoing records are protected
};

// Flags of tls_run_copy_loop.
enum : unsigned {
    TLS_COPY_STOP_AT_INPUT_END = 1 << 0, // return as soon as standard input ends
};

inline constexpr std::size_t TLS_KEY_BLOCK_MAX = 136;

struct tls_handshake_data;

// One connection. A default-made state has its checks of the server off
// (verify_peer 0): every caller sets verify_peer, in_fd and out_fd before
// tls_handshake.
struct tls_state {
    std::uint32_t flags = 0;
    // 1: the server's certificate chain, its name and its key-exchange
    // signature are checked during the handshake.
    std::uint8_t verify_peer = 0;
    int out_fd = 0; // records are written here
    int in_fd = 0;  // and read from here

    // 0 while incoming records are plaintext; afterwards the least content
    // a protected record can have.
    std::size_t min_encrypted_length = 0;
    std::uint16_t cipher_id = 0;
    std::size_t mac_size = 0, key_size = 0, iv_size = 0;

    std::vector<std::uint8_t> out_buffer;
    std::vector<std::uint8_t> in_buffer;
    std::size_t record_length = 0; // of the record at the start of in_buffer
    std::size_t in_pending = 0;    // bytes received that follow it

    std::unique_ptr<tls_handshake_data> handshake;

    std::uint64_t client_seq = 0;
    std::uint64_t server_seq = 0;
    std::uint8_t key_block[TLS_KEY_BLOCK_MAX] = {};
    const std::uint8_t* client_mac_key = nullptr;
    const std::uint8_t* server_mac_key = nullptr;
    const std::uint8_t* client_iv = nullptr;
    const std::uint8_t* server_iv = nullptr;
    gcm_key client_cipher{}; // its AES schedule also serves the CBC suites
    gcm_key server_cipher{};
    hmac_context client_mac{}; // the CBC suites' record MACs
    hmac_context server_mac{};

    tls_state();
    ~tls_state();
    tls_state(const tls_state&) = delete;
    tls_state& operator=(const tls_state&) = delete;
};

// Runs the whole client handshake; server_name may be null (no name is sent
// and, when verifying, only the chain is checked). Returns when the channel
// is ready; any failure is fatal.
void tls_handshake(tls_state& state, const char* server_name);

// Copies standard input to the server and the server's data to standard
// output until the server ends (or, with TLS_COPY_STOP_AT_INPUT_END,
// standard input ends). A connection that ends between records, with or
// without a close notification, is a normal end.
void tls_run_copy_loop(tls_state& state, unsigned flags);
