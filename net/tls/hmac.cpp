// HMAC and the TLS 1.2 pseudo-random function.

#include "net/tls/hmac.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint8_t INNER_PAD = 0x36;
constexpr std::uint8_t OUTER_PAD = 0x5c;

void start_padded(sha_state& state, sha_kind kind, std::span<const std::uint8_t> key,
                  std::uint8_t pad) {
    std::uint8_t block[SHA512_BLOCK_SIZE];
    const std::size_t size = sha_block_size(kind);
    // Bytes past the end of the key count as zero; hmac_begin has already shortened a key longer
    // than the block.
    for (std::size_t i = 0; i < size; ++i)
        block[i] = static_cast<std::uint8_t>((i < key.size() ? key[i] : 0) ^ pad);
    sha_start(state, kind);
    sha_update(state, {block, size});
}

} // namespace

void hmac_begin(hmac_context& context, sha_kind kind, std::span<const std::uint8_t> key) {
    std::uint8_t hashed[SHA512_DIGEST_SIZE];
    if (key.size() > sha_block_size(kind)) {
        sha_state state;
        sha_start(state, kind);
        sha_update(state, key);
        key = {hashed, sha_finish(state, hashed)};
    }
    start_padded(context.inner, kind, key, INNER_PAD);
    start_padded(context.outer, kind, key, OUTER_PAD);
}

void hmac_update(hmac_context& context, std::span<const std::uint8_t> data) {
    sha_update(context.inner, data);
}

std::size_t hmac_finish(hmac_context& context, std::span<std::uint8_t, HMAC_MAX_SIZE> out) {
    // out doubles as scratch space: the inner digest lands there, is fed to the outer state and is
    // then overwritten by the result.
    const std::size_t size = sha_finish(context.inner, out);
    sha_update(context.outer, out.first(size));
    return sha_finish(context.outer, out);
}

std::size_t hmac_pieces(const hmac_context& context,
                        std::initializer_list<std::span<const std::uint8_t>> pieces,
                        std::span<std::uint8_t, HMAC_MAX_SIZE> out) {
    hmac_context copy = context;
    for (auto piece : pieces)
        hmac_update(copy, piece);
    return hmac_finish(copy, out);
}

// A(0) is label + seed and A(i + 1) = HMAC(A(i)); each output block is
// HMAC(A(i) + label + seed).
void tls_prf(sha_kind kind, std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
             std::string_view label, std::span<const std::uint8_t> seed) {
    hmac_context keyed;
    hmac_begin(keyed, kind, secret);
    const std::span<const std::uint8_t> label_bytes = bytes_of(label);
    std::uint8_t a[HMAC_MAX_SIZE];
    const std::size_t size = hmac_pieces(keyed, {label_bytes, seed}, a);
    for (std::size_t at = 0; at < out.size(); at += size) {
        std::uint8_t block[HMAC_MAX_SIZE];
        hmac_pieces(keyed, {{a, size}, label_bytes, seed}, block);
        // The last block is cut to fit: 40 bytes over SHA-256 take 32 and then 8.
        std::memcpy(out.data() + at, block, std::min(size, out.size() - at));
        // a may be both input and output, as the pieces are absorbed before anything is written.
        hmac_pieces(keyed, {{a, size}}, a);
    }
}
