// The NTP message, its times and digests, and the keys file.

#include "net/ntp/ntp_message.h"

#include <cmath>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

#include "lib/base/messages.h"
#include "lib/crypto/digest.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"

namespace {

// Converts between times held as doubles and the fixed-point fields of NTP messages, digests
// messages with a shared key, and loads those keys from a file. Times count seconds from the NTP
// epoch, while a timestamp keeps them modulo 2^32, so reading one back needs a nearby time as
// reference. Keys come from read_ntp_keys, which ends the program on a malformed line;
// find_ntp_key then picks one by id for ntp_digest.
constexpr double TWO_TO_32 = 4294967296.0;
// A timestamp's fraction is scaled by 2^32 - 1, as peers of old expect.
constexpr double FRACTION_SCALE = 4294967295.0;
constexpr double SHORT_FRACTION_SCALE = 65535.0;
constexpr double SHORT_UNIT = 65536.0;
constexpr std::uint32_t LARGEST_KEY_ID = 65535;
constexpr int KEY_LINE_TOKENS = 4;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting this bit turns an upper-case letter into lower case, so 'F' and 'f' both give 15.
    // Digits have been handled by then.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// An even number of hexadecimal digits into key bytes; false when the text
// is not that or does not fit.
bool decode_hex_key(const char* text, ntp_key& key) {
    const std::size_t length = std::strlen(text);
    // The even length also guarantees that text[i + 1] below is a digit's place and not the
    // terminator. "0aFF" gives the bytes 0x0a and 0xff and a length of 2.
    if (length % 2 != 0 || length / 2 > NTP_LONGEST_KEY)
        return false;
    for (std::size_t i = 0; i < length; i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        key.bytes[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    key.length = static_cast<std::uint8_t>(length / 2);
    return true;
}

ntp_key key_of_line(char** tokens, unsigned line) {
    ntp_key key;
    key.id = text_to_u32_or_die(tokens[0], 1, LARGEST_KEY_ID);
    const char* type = tokens[1];
    if ((type[0] | 0x20) == 'm') {
        key.type = ntp_key_type::MD5;
        key.message_size = NTP_MD5_MESSAGE_SIZE;
    } else if (strncasecmp(type, "sha", 3) == 0) {
        key.type = ntp_key_type::SHA1;
        key.message_size = NTP_SHA1_MESSAGE_SIZE;
    } else {
        fatal_error_text("only MD5 and SHA1 keys supported");
    }
    const char* text = tokens[2];
    const std::size_t length = std::strlen(text);
    bool good = length <= NTP_LONGEST_KEY;
    // An MD5 key is the text itself, byte for byte, while a SHA1 key is written in hexadecimal and
    // decoded.
    if (good && key.type == ntp_key_type::MD5) {
        std::memcpy(key.bytes, text, length);
        key.length = static_cast<std::uint8_t>(length);
    } else if (good) {
        good = decode_hex_key(text, key);
    }
    if (!good)
        fatal_error("malformed key at line %u", line);
    return key;
}

} // namespace

bool is_ntp_message_size(std::size_t size) {
    return size == NTP_MESSAGE_SIZE || size == NTP_MD5_MESSAGE_SIZE ||
           size == NTP_SHA1_MESSAGE_SIZE;
}

double ntp_current_time() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + double(now.tv_usec) * 1e-6 + NTP_UNIX_EPOCH_OFFSET;
}

ntp_timestamp ntp_timestamp_of(double time) {
    const double whole = std::floor(time);
    ntp_timestamp stamp{};
    // The remainder keeps the value within 32 bits: 4294967297.5 gives 1 second. Its fraction of
    // 0.5 becomes 2147483647, as the cast drops the rest. The time must not be negative.
    stamp.seconds = static_cast<std::uint32_t>(std::fmod(whole, TWO_TO_32));
    stamp.fraction = static_cast<std::uint32_t>((time - whole) * FRACTION_SCALE);
    return stamp;
}

double ntp_time_of(const ntp_timestamp& stamp, double near) {
    const auto near_seconds = static_cast<std::uint32_t>(std::fmod(std::floor(near), TWO_TO_32));
    // The signed difference finds the right era if the true time lies within 2^31 seconds of near.
    // With near 4294967300, which is 4 modulo 2^32, and a stamp of 4294967290, it is -10, giving
    // 4294967290 and not a time an era later.
    const auto ahead = static_cast<std::int32_t>(std::uint32_t(stamp.seconds) - near_seconds);
    return std::floor(near) + double(ahead) + double(std::uint32_t(stamp.fraction)) / TWO_TO_32;
}

double ntp_short_seconds(std::uint32_t field) {
    // Sixteen bits of whole seconds, then sixteen of fraction: 0x00018000 is 1.5.
    return double(field >> 16) + double(field & 0xffff) / SHORT_UNIT;
}

std::uint32_t ntp_short_field(double seconds) {
    const double whole = std::floor(seconds);
    // Scaling by 65535 keeps the fraction below 2^16, so it cannot spill into the whole seconds.
    // 1.5 gives 0x00017fff. Seconds must lie from 0 to below 65536.
    const auto fraction = static_cast<std::uint32_t>((seconds - whole) * SHORT_FRACTION_SCALE);
    return static_cast<std::uint32_t>(whole) << 16 | fraction;
}

std::size_t ntp_digest(const ntp_key& key, std::span<const std::uint8_t> header,
                       std::span<std::uint8_t, NTP_LONGEST_DIGEST> out) {
    digest64_state state;
    if (key.type == ntp_key_type::MD5)
        md5_start(state);
    else
        sha1_start(state);
    // The key goes in before the message, and the order changes the digest. Just the first
    // NTP_MESSAGE_SIZE bytes are covered, and header must hold at least that many.
    digest64_update(state, std::span(key.bytes, key.length));
    digest64_update(state, header.first(NTP_MESSAGE_SIZE));
    if (key.type == ntp_key_type::MD5) {
        md5_finish(state, out.first<MD5_DIGEST_SIZE>());
        return MD5_DIGEST_SIZE;
    }
    // The finishing call is shared with SHA-256, so it gets a buffer of that size, from which the
    // SHA1 part is copied.
    std::uint8_t full[SHA256_DIGEST_SIZE];
    sha1_or_sha256_finish(state, full);
    std::memcpy(out.data(), full, SHA1_DIGEST_SIZE);
    return SHA1_DIGEST_SIZE;
}

std::vector<ntp_key> read_ntp_keys(const char* path) {
    std::vector<ntp_key> keys;
    auto tokenizer = config_tokenizer_open(path);
    if (!tokenizer)
        fatal_exit();
    char* tokens[KEY_LINE_TOKENS];
    // key_of_line reads three tokens without a null test and relies on this minimum. A fourth is
    // let through but not used.
    constexpr std::uint32_t FLAGS =
        CONFIG_NORMAL | CONFIG_FEWER_TOKENS_FATAL | config_token_counts(3, KEY_LINE_TOKENS);
    while (config_tokenizer_read(tokenizer.get(), tokens, FLAGS, "# \t") > 0)
        keys.push_back(key_of_line(tokens, unsigned(tokenizer->line_number)));
    return keys;
}

const ntp_key* find_ntp_key(const std::vector<ntp_key>& keys, std::uint32_t id) {
    // With a repeated id the earlier line of the file wins. The result points into the vector, so
    // it lasts only while the vector is unchanged.
    for (const ntp_key& key : keys) {
        if (key.id == id)
            return &key;
    }
    return nullptr;
}
