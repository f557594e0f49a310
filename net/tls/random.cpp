// Random bytes through getrandom, which blocks only until the kernel's
// generator is first seeded.

#include "net/tls/random.h"

#include <sys/random.h>

#include <cerrno>

#include "lib/base/messages.h"

void random_bytes_or_die(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t got = getrandom(out.data() + at, out.size() - at, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fatal_errno_text("random source");
        at += static_cast<std::size_t>(got);
    }
}
