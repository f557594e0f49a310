// The system log's shared-memory ring: a SysV segment that syslogd fills and
// logread prints, guarded by a set of two semaphores under the same key.
//
// The segment holds an i32 size (the data bytes in use), an i32 tail (where
// the next message goes) and the data. Each message is a log line and a NUL,
// wrapping at size. Semaphore 0 counts active readers, semaphore 1 is held
// while the writer writes. Whoever made the segment, its fields are checked
// against its real size before each use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

inline constexpr key_t LOG_RING_KEY = 0x414e4547;
inline constexpr std::size_t LOG_RING_HEADER_SIZE = 8;
inline constexpr std::size_t LOG_RING_SIZE_OFFSET = 0;
inline constexpr std::size_t LOG_RING_TAIL_OFFSET = 4;

enum : unsigned short {
    LOG_RING_READERS = 0,
    LOG_RING_WRITER = 1,
};

struct log_ring_bounds {
    std::uint32_t size;
    std::uint32_t tail;
};

// The size of an attached segment, 0 when it cannot be examined.
std::size_t log_ring_segment_size(int segment_id);
// The size and tail fields when both fit a segment of segment_size bytes:
// 0 < size <= segment_size - 8 and tail < size; none otherwise.
std::optional<log_ring_bounds> read_log_ring_bounds(const unsigned char* segment,
                                                    std::size_t segment_size);
void write_log_ring_bounds(unsigned char* segment, log_ring_bounds bounds);
