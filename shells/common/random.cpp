// The $RANDOM generator: a shift register, a congruential value and a
// xorshift pair combined.

#include "shells/common/random.h"

#include <ctime>
#include <unistd.h>

namespace {
constexpr std::uint32_t LCG_MULTIPLIER = 1664525;
constexpr std::uint32_t LCG_INCREMENT = 1013904223;
constexpr std::uint32_t SHIFT_TAPS = 0x8000000b;
constexpr std::uint32_t RESULT_MASK = 0x7fff;
constexpr long NS_PER_US = 1000;
constexpr long US_PER_SECOND = 1000000;
} // namespace

void seed_random(random_state& state, std::uint32_t n) {
    state.shift_register = state.x = n ? n : 1;
    state.congruential = state.y = n;
}

unsigned next_random(random_state& state) {
    if (state.shift_register == 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto pid = static_cast<std::uint32_t>(getpid());
        state.shift_register = state.x = pid ? pid : 1;
        state.congruential = state.y =
            static_cast<std::uint32_t>(now.tv_sec * US_PER_SECOND + now.tv_nsec / NS_PER_US);
    }
    state.congruential = state.congruential * LCG_MULTIPLIER + LCG_INCREMENT;
    const bool out = state.shift_register & 0x80000000u;
    state.shift_register <<= 1;
    if (out)
        state.shift_register ^= SHIFT_TAPS;
    std::uint32_t new_y;
    for (;;) {
        const std::uint32_t t = state.x ^ (state.x << 2);
        const std::uint32_t old_y = state.y;
        new_y = old_y ^ (old_y >> 3) ^ t ^ (t >> 7);
        state.x = old_y;
        state.y = new_y;
        if (new_y != 0 || old_y > 2)
            break;
    }
    return (state.shift_register - state.congruential + new_y) & RESULT_MASK;
}
