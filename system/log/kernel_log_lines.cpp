// The lines of the kernel's log.

#include "system/log/kernel_log_lines.h"

#include <cstring>
#include <syslog.h>

namespace {

// Cuts the kernel's log text into lines and passes each on with its priority split off. take()
// works on the kept bytes plus the new ones and moves an unfinished rest to the front for the next
// read.
constexpr int LARGEST_PRIORITY = 1 << 20;

void send_line(char* line, const kernel_log_lines::sender& send) {
    int priority = LOG_INFO;
    if (line[0] == '<' && line[1] != '\0') {
        priority = 0;
        for (++line; *line >= '0' && *line <= '9'; ++line) {
            // Further digits are still skipped, but no longer added, so the int cannot overflow.
            if (priority < LARGEST_PRIORITY)
                priority = priority * 10 + (*line - '0');
        }
        if (*line == '>')
            ++line;
    }
    if (*line)
        send(priority, line);
}

} // namespace

void kernel_log_lines::take(std::size_t got, const sender& send) {
    const std::size_t length = kept_ + got;
    buffer_[length] = '\0';
    char* start = buffer_;
    while (char* newline = std::strchr(start, '\n')) {
        *newline = '\0';
        send_line(start, send);
        start = newline + 1;
    }
    const std::size_t rest = std::strlen(start);
    // Keeping 1023 bytes would leave room_size() at 0 and the next read without space.
    if (rest > LONGEST_KEPT) {
        send_line(start, send);
        kept_ = 0;
        return;
    }
    std::memmove(buffer_, start, rest);
    kept_ = rest;
}
