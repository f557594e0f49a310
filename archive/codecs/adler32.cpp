// Adler-32: two sums modulo 65521, the second of the running first.

#include "archive/codecs/adler32.h"

#include <algorithm>

namespace {

constexpr std::uint32_t ADLER_MODULUS = 65521;
// The most bytes after which the sums still fit in 32 bits unreduced.
constexpr std::size_t ADLER_RUN = 5552;
// Bytes taken at once: their plain and weighted sums are independent of the
// running sums, so they need no chain of additions from byte to byte.
constexpr std::size_t CHUNK = 16;

} // namespace

std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* data, std::size_t length) {
    std::uint32_t low = adler & 0xFFFF;
    std::uint32_t high = adler >> 16;
    while (length > 0) {
        std::size_t run = std::min(length, ADLER_RUN);
        length -= run;
        for (; run >= CHUNK; run -= CHUNK, data += CHUNK) {
            std::uint32_t sum = 0;
            std::uint32_t weighted = 0;
            for (std::size_t i = 0; i < CHUNK; ++i) {
                sum += data[i];
                weighted += static_cast<std::uint32_t>(CHUNK - i) * data[i];
            }
            high += low * CHUNK + weighted;
            low += sum;
        }
        for (; run > 0; --run) {
            low += *data++;
            high += low;
        }
        low %= ADLER_MODULUS;
        high %= ADLER_MODULUS;
    }
    return (high << 16) | low;
}
