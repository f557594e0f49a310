// The pseudo-random generator behind $RANDOM, shared by both shells.
#pragma once

#include <cstdint>

struct random_state {
    std::uint32_t shift_register; // 0 until seeded
    std::uint32_t congruential;
    std::uint32_t x;
    std::uint32_t y;
};

// The next value, 0..32767; an unseeded state seeds itself from the process
// id and the clock.
unsigned next_random(random_state& state);
// Seeds from an assigned value.
void seed_random(random_state& state, std::uint32_t n);
// A forked child reseeds at its next use.
inline void clear_random(random_state& state) {
    state.shift_register = 0;
}
