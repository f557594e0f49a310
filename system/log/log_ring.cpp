// The fields of the system log's shared-memory ring.

#include "system/log/log_ring.h"

#include <cstring>
#include <sys/shm.h>

// Copies the ring's two header fields in and out with memcpy, which needs no alignment. A segment
// that cannot be examined reports size 0, which read_log_ring_bounds then refuses like any other
// too small for data.
std::size_t log_ring_segment_size(int segment_id) {
    struct shmid_ds info {};
    if (shmctl(segment_id, IPC_STAT, &info) != 0)
        return 0;
    return info.shm_segsz;
}

std::optional<log_ring_bounds> read_log_ring_bounds(const unsigned char* segment,
                                                    std::size_t segment_size) {
    if (segment_size <= LOG_RING_HEADER_SIZE)
        return std::nullopt;
    std::int32_t size = 0;
    std::int32_t tail = 0;
    std::memcpy(&size, segment + LOG_RING_SIZE_OFFSET, sizeof size);
    std::memcpy(&tail, segment + LOG_RING_TAIL_OFFSET, sizeof tail);
    // The sign is tested before the cast, which would make a negative size huge. For a segment of
    // 1032 bytes, size may reach 1024 and tail 1023.
    if (size <= 0 || static_cast<std::size_t>(size) > segment_size - LOG_RING_HEADER_SIZE ||
        tail < 0 || tail >= size)
        return std::nullopt;
    return log_ring_bounds{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(tail)};
}

void write_log_ring_bounds(unsigned char* segment, log_ring_bounds bounds) {
    const std::int32_t size = static_cast<std::int32_t>(bounds.size);
    const std::int32_t tail = static_cast<std::int32_t>(bounds.tail);
    std::memcpy(segment + LOG_RING_SIZE_OFFSET, &size, sizeof size);
    std::memcpy(segment + LOG_RING_TAIL_OFFSET, &tail, sizeof tail);
}
