// Random identifiers.

#include "lib/crypto/uuid.h"

#include <cstdlib>
#include <unistd.h>

#include "lib/io/io.h"
#include "lib/time/date_time.h"

namespace {

constexpr int VERSION_BYTE = 6;
constexpr std::uint8_t VERSION_4 = 0x40;
constexpr std::uint8_t LOW_NIBBLE = 0x0F;
constexpr int VARIANT_BYTE = 8;
constexpr std::uint8_t RFC4122_VARIANT = 0x80;
constexpr std::uint8_t LOW_SIX_BITS = 0x3F;
constexpr int DISCARDED_LOW_BITS = 5;

void mix_with_generator(std::span<std::uint8_t, UUID_BYTES> uuid) {
    for (auto& byte : uuid)
        byte ^= static_cast<std::uint8_t>(rand() >> DISCARDED_LOW_BITS);
}

} // namespace

void make_random_uuid_bytes(std::span<std::uint8_t, UUID_BYTES> uuid) {
    read_file_into_buffer("/dev/urandom", uuid.data(), uuid.size());
    srand(static_cast<unsigned>(monotonic_microseconds()));
    mix_with_generator(uuid);
    srand(static_cast<unsigned>(getpid()));
    mix_with_generator(uuid);
    uuid[VERSION_BYTE] = VERSION_4 | (uuid[VERSION_BYTE] & LOW_NIBBLE);
    uuid[VARIANT_BYTE] = RFC4122_VARIANT | (uuid[VARIANT_BYTE] & LOW_SIX_BITS);
}
