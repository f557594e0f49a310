// logread: print the messages of syslogd's shared-memory ring, once or as
// they arrive.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/signals.h"
#include "system/log/log_ring.h"

KORVANE_COMMAND("logread", logread_entry, sbin, drop,
                "[-fF]\n"
                "\n"
                "Print the messages of syslogd's shared-memory ring (syslogd -C)\n"
                "\n"
                "\t-f\tFollow: print the messages that arrive from now on\n"
                "\t-F\tPrint every message kept, then follow");

namespace {

constexpr const char* LOGREAD_OPTIONS = "fF";

enum : unsigned {
    OPT_FOLLOW = option_bit(LOGREAD_OPTIONS, 'f'),
    OPT_ALL_THEN_FOLLOW = option_bit(LOGREAD_OPTIONS, 'F'),
};

struct ring_reader {
    const unsigned char* segment = nullptr;
    std::size_t segment_size = 0;
    int semaphore_id = -1;
};

[[noreturn]] void fatal_ring_access(const char* what) {
    fatal_errno("can't %s syslogd buffer", what);
}

// The default action, so that the kernel undoes a held reader count.
void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

ring_reader attach_ring() {
    ring_reader ring;
    const int segment_id = shmget(LOG_RING_KEY, 0, 0);
    if (segment_id < 0)
        fatal_ring_access("find");
    void* address = shmat(segment_id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1))
        fatal_ring_access("access");
    ring.segment = static_cast<const unsigned char*>(address);
    ring.segment_size = log_ring_segment_size(segment_id);
    ring.semaphore_id = semget(LOG_RING_KEY, 0, 0);
    if (ring.semaphore_id < 0)
        fatal_error_text("can't get access to semaphores for syslogd buffer");
    return ring;
}

// Its fields, which anyone who may write the segment could have spoiled.
log_ring_bounds ring_bounds(const ring_reader& ring) {
    const auto bounds = read_log_ring_bounds(ring.segment, ring.segment_size);
    if (!bounds)
        fatal_error_text("bad syslogd buffer");
    return *bounds;
}

void lock_ring(const ring_reader& ring) {
    sembuf acquire[2] = {{LOG_RING_WRITER, 0, 0}, {LOG_RING_READERS, 1, SEM_UNDO}};
    if (semop(ring.semaphore_id, acquire, 2) != 0)
        fatal_errno_text("semop[SMrdn]");
}

void unlock_ring(const ring_reader& ring) {
    sembuf release = {LOG_RING_READERS, -1, IPC_NOWAIT | SEM_UNDO};
    if (semop(ring.semaphore_id, &release, 1) != 0)
        fatal_errno_text("semop[SMrup]");
}

// The position of the first complete message at or after position, which
// may lie inside one; none when the ring holds no complete message.
std::optional<std::uint32_t>
first_complete_message(const unsigned char* data, log_ring_bounds bounds, std::uint32_t position) {
    const void* nul = std::memchr(data + position, '\0', bounds.size - position);
    if (nul) {
        position = static_cast<std::uint32_t>(static_cast<const unsigned char*>(nul) - data) + 1;
        return position == bounds.size ? 0 : position;
    }
    nul = std::memchr(data, '\0', bounds.tail);
    if (!nul)
        return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<const unsigned char*>(nul) - data) + 1;
}

// The bytes from position to the tail, across the wrap.
std::string copy_to_tail(const unsigned char* data, log_ring_bounds bounds,
                         std::uint32_t position) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (bounds.tail >= position)
        return std::string(bytes + position, bounds.tail - position);
    std::string copy(bytes + position, bounds.size - position);
    copy.append(bytes, bounds.tail);
    return copy;
}

void print_messages(const std::string& copy) {
    for (std::size_t start = 0; start < copy.size();) {
        const std::size_t end = std::min(copy.find('\0', start), copy.size());
        std::fwrite(copy.data() + start, 1, end - start, stdout);
        start = end + 1;
    }
    std::fflush(stdout);
}

} // namespace

int logread_entry(int, char** argv) {
    const unsigned options = parse_options(argv, LOGREAD_OPTIONS);
    const ring_reader ring = attach_ring();
    install_handler_for_mask(FATAL_SIGNALS_MASK, end_by_signal);
    const unsigned char* data = ring.segment + LOG_RING_HEADER_SIZE;

    std::uint32_t position = ring_bounds(ring).tail;
    bool following = options & OPT_FOLLOW;
    while (true) {
        lock_ring(ring);
        const log_ring_bounds bounds = ring_bounds(ring);
        if (position >= bounds.size)
            position = bounds.tail;
        if (following && position == bounds.tail) {
            unlock_ring(ring);
            std::fflush(stdout);
            sleep(1);
            continue;
        }
        std::string copy;
        if (!following) {
            if (const auto first = first_complete_message(data, bounds, position))
                copy = copy_to_tail(data, bounds, *first);
        } else {
            copy = copy_to_tail(data, bounds, position);
        }
        position = bounds.tail;
        unlock_ring(ring);
        print_messages(copy);
        if (!following && !(options & OPT_ALL_THEN_FOLLOW))
            break;
        following = true;
    }
    check_stdout_error_or_die();
    return EXIT_SUCCESS;
}
