// Redirection of the shell's descriptors, for one command (saved and restored
// through a frame) or for good (exec), and here-documents through pipes.
#pragma once

#include <cstddef>

#include "shells/ash/parser.h"

namespace ash {

// Pushes a frame; performs the list in order, saving each changed fd. A
// failure prints its message and throws the error exception (status 2 or 1).
void open_redirection_frame();
void perform_redirections(const redirection* list, bool save);
// The same, returning 0 or the status of a failure instead of throwing an
// ordinary error.
int perform_redirections_guarded(const redirection* list, bool save);
// Restores the newest frame (keep: only close the saved copies) and pops it.
void close_redirection_frame(bool keep);
std::size_t redirection_depth();
void close_redirection_frames_to(std::size_t depth);
// A forked child forgets the frames of its parent without restoring them.
void forget_redirection_frames();
// The descriptor of set -x tracing.
int trace_fd();
// Where fd pointed before the frames above depth were opened: a saved copy,
// fd itself, or -1 when it was closed.
int fd_before_frames(int fd, std::size_t depth);

} // namespace ash
