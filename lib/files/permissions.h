// File mode texts: symbolic and octal modes, and the ten-character mode string.
#pragma once

#include <string>
#include <sys/types.h>

// The mode that text gives when applied to mode, or -1 for a bad text. The
// text is an octal number up to 07777, or comma-separated clauses of who
// letters (a, u, g, o) and actions: an operator (+, - or =) followed by one
// copy letter (u, g or o: that class's bits of the mode as it was before the
// action) or by a run of r, w, x, X, s and t. Without who letters the umask
// limits the bits that are given, unless umask_limits is false (the umask
// builtin: such a clause is for all classes).
long parse_mode_text(const char* text, mode_t mode, bool umask_limits = true);

// The type letter and three rwx triples, with set-id and sticky bits as s/S
// and t/T in the execute places.
std::string mode_to_text(mode_t mode);
