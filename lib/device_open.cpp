// Opening a device without blocking on its carrier or readiness.

#include "lib/device_open.h"

#include <fcntl.h>

namespace {

constexpr int OPEN_ATTEMPTS = 5;
constexpr mode_t NEW_DEVICE_FILE_MODE = 0600;

} // namespace

int open_nonblocking_with_retries(const char* path, int flags) {
    int fd = -1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && fd < 0; ++attempt)
        fd = open(path, flags | O_NONBLOCK, NEW_DEVICE_FILE_MODE);
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}
