// Process-wide places for a running applet's own state.
//
// An applet with much state keeps it in one struct that its entry owns and
// hands down; the few that must reach it from a signal handler or a callback
// without a context argument point applet_state_block at it.
#pragma once

#include <cstddef>

inline constexpr std::size_t SHARED_SCRATCH_SIZE = 1024;

// The running applet's private state, or null; its layout is the applet's own.
extern void* applet_state_block;
// A buffer each applet may use for its own variables or as an I/O buffer.
extern char shared_scratch_buffer[SHARED_SCRATCH_SIZE];
