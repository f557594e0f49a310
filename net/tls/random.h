// Random bytes for keys, nonces and padding, from the kernel's generator.
#pragma once

#include <cstdint>
#include <span>

// Fills out; a generator that fails is fatal, never a reason to go on.
void random_bytes_or_die(std::span<std::uint8_t> out);
