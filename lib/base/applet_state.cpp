// Process-wide places for a running applet's own state.

#include "lib/base/applet_state.h"

constinit void* applet_state_block = nullptr;
constinit char shared_scratch_buffer[SHARED_SCRATCH_SIZE] = {};
