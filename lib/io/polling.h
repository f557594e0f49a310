// Waiting on descriptors.
#pragma once

#include <poll.h>

// poll, repeated while it fails with EINTR or ENOMEM (a positive time-out is
// lowered by 1 ms for each retry); another failure is reported "poll" and
// returned.
int poll_retry(pollfd* descriptors, nfds_t count, int timeout_ms);
