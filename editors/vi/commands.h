// vi's command, insert and replace modes: one key at a time.
#pragma once

#include <cstdint>

#include "editors/vi/state.h"

// Handles one key in the current mode, then repairs the buffer and cursor
// as every command ends.
void vi_command(vi_state& state, std::int32_t key);
// The keys that start a command recorded for ".".
bool vi_is_repeatable_key(std::int32_t key);
// Stops recording (keeping what was recorded) and resets the register.
void vi_end_command_recording(vi_state& state);
// Leaves the current command after an interrupt: command mode, no count.
void vi_reset_after_interrupt(vi_state& state);
