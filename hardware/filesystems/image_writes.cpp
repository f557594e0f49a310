// Writing a new file system onto a device or image.

#include "hardware/filesystems/image_writes.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/falloc.h>
#include <vector>

#include "lib/base/checked_calls.h"

namespace {

// Writes bytes at an offset in full, or clears a range by punching a hole and, when that fails, by
// writing zeros.
constexpr std::size_t ZERO_PIECE = 1 << 20;

} // namespace

void write_at_or_die(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    lseek_or_die(fd, static_cast<off_t>(offset), SEEK_SET);
    write_all_or_die(fd, bytes.data(), bytes.size());
}

void zero_range_or_die(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0)
        return;
    // KEEP_SIZE leaves the file length alone. Any failure here, whatever its cause, leads to the
    // written zeros below.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return;
    // The buffer is capped at 1 MiB, so a 3 MiB range takes three writes from it.
    const std::vector<std::uint8_t> zeros(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, ZERO_PIECE)));
    lseek_or_die(fd, static_cast<off_t>(offset), SEEK_SET);
    while (length > 0) {
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
        write_all_or_die(fd, zeros.data(), piece);
        length -= piece;
    }
}
