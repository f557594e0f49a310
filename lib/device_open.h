// Opening a device without blocking on its carrier or readiness.
#pragma once

// Up to 5 immediate attempts to open path with flags plus O_NONBLOCK (mode
// 0600); when the caller did not ask for O_NONBLOCK the descriptor's flags
// are set back to flags. The descriptor, or -1 with errno set.
int open_nonblocking_with_retries(const char* path, int flags);
