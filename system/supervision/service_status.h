// The record in which a service supervisor publishes its state, and the
// TAI64 time labels that it and the log writer use.
//
// "supervise/status" is 20 bytes, written whole: the TAI64 label of the last
// state change (seconds, then nanoseconds, big-endian), the pid of the
// running process in the machine's own byte order, the paused flag, the
// wanted state ('u' or 'd'), the got-TERM flag and the state.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "lib/wire/byte_order.h"

// Unix seconds plus this are the TAI64 label of a time.
inline constexpr std::uint64_t TAI64_UNIX_OFFSET = 0x400000000000000AULL;

enum service_state : std::uint8_t {
    SERVICE_DOWN = 0,
    SERVICE_RUN = 1,
    SERVICE_FINISH = 2,
};

inline constexpr char WANT_UP_BYTE = 'u';
inline constexpr char WANT_DOWN_BYTE = 'd';

struct service_status_record {
    be64 tai_seconds;
    be32 nanoseconds;
    std::uint8_t pid[4];
    std::uint8_t paused;
    std::uint8_t want;
    std::uint8_t got_term;
    std::uint8_t state;
};
static_assert(sizeof(service_status_record) == 20);

inline std::uint32_t status_record_pid(const service_status_record& record) {
    std::uint32_t pid;
    std::memcpy(&pid, record.pid, sizeof pid);
    return pid;
}

inline void set_status_record_pid(service_status_record& record, std::uint32_t pid) {
    std::memcpy(record.pid, &pid, sizeof pid);
}

// The TAI64 seconds of a Unix time.
inline std::uint64_t tai64_of_unix(std::time_t seconds) {
    return static_cast<std::uint64_t>(seconds) + TAI64_UNIX_OFFSET;
}
