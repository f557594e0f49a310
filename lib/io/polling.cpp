// Waiting on descriptors.

#include "lib/io/polling.h"

#include <cerrno>

#include "lib/base/messages.h"

// Waits with poll and starts again after an interruption or a memory shortage; any other failure
// is reported and handed back to the caller.
int poll_retry(pollfd* descriptors, nfds_t count, int timeout_ms) {
    for (;;) {
        const int result = poll(descriptors, count, timeout_ms);
        if (result >= 0)
            return result;
        if (errno != EINTR && errno != ENOMEM) {
            report_errno_text("poll");
            return result;
        }
        if (timeout_ms > 0)
            --timeout_ms;
    }
}
