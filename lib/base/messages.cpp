// Diagnostics and the exit path.

#include "lib/base/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/startup_data.h"

constinit const char* current_applet_name = "korvane";
constinit std::uint8_t message_destination = MESSAGE_TO_STDERR;
constinit std::int8_t message_syslog_priority = SYSLOG_PRIORITY_ERROR;
constinit const char* message_line_end = "\n";
constinit std::uint8_t fatal_exit_code = EXIT_FAILURE;
using exit_hook_fn = void (*)();
KORVANE_STARTUP_DATA constinit exit_hook_fn fatal_exit_hook = nullptr;
KORVANE_STARTUP_DATA constinit int* cached_errno_pointer = nullptr;

namespace {

// A line that fits here, with the two bytes of a ": " always counted, is
// built without the allocator.
constexpr std::size_t SHORT_LINE_SIZE = 80;
constexpr std::size_t ERROR_SEPARATOR_SIZE = 2;

void deliver_line(const char* line, std::size_t length, std::size_t message_offset) {
    if (message_destination & MESSAGE_TO_STDERR) {
        flush_all_streams();
        write_all(STDERR_FILENO, line, length);
    }
    if (message_destination & MESSAGE_TO_SYSLOG)
        syslog(message_syslog_priority, "%s", line + message_offset);
}

// Completes a line whose message already stands at line + prefix and returns its length.
std::size_t finish_line(char* line, std::size_t prefix, std::size_t message_length,
                        bool format_empty, const char* error_text) {
    std::memcpy(line, current_applet_name, prefix - 2);
    std::memcpy(line + prefix - 2, ": ", 2);
    std::size_t at = prefix + message_length;
    if (error_text) {
        if (!format_empty) {
            std::memcpy(line + at, ": ", 2);
            at += 2;
        }
        const std::size_t error_length = std::strlen(error_text);
        std::memcpy(line + at, error_text, error_length);
        at += error_length;
    }
    const std::size_t end_length = std::strlen(message_line_end);
    std::memcpy(line + at, message_line_end, end_length + 1);
    return at + end_length;
}

[[noreturn]] void fatal_with(const char* format, va_list args, const char* error_text) {
    emit_diagnostic(format, args, error_text);
    fatal_exit();
}

const char* errno_text() {
    return errno ? std::strerror(errno) : nullptr;
}

void emit_with(const char* error_text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit_diagnostic(format, args, error_text);
    va_end(args);
}

} // namespace

void init_process_globals(const char* name) {
    cached_errno_pointer = &errno;
    current_applet_name = name;
}

void emit_diagnostic(const char* format, va_list args, const char* error_text) {
    if (message_destination == 0)
        return;
    if (!format)
        format = "";
    const bool format_empty = format[0] == '\0';
    const std::size_t prefix = std::strlen(current_applet_name) + 2;
    const std::size_t fixed = prefix + ERROR_SEPARATOR_SIZE +
                              (error_text ? std::strlen(error_text) : 0) +
                              std::strlen(message_line_end) + 1;

    char short_line[SHORT_LINE_SIZE];
    if (fixed < SHORT_LINE_SIZE) {
        va_list copy;
        va_copy(copy, args);
        const int length = vsnprintf(short_line + prefix, SHORT_LINE_SIZE - prefix, format, copy);
        va_end(copy);
        if (length >= 0 && fixed + static_cast<std::size_t>(length) <= SHORT_LINE_SIZE - 1) {
            const std::size_t total =
                finish_line(short_line, prefix, length, format_empty, error_text);
            deliver_line(short_line, total, prefix);
            return;
        }
    }

    char* message = nullptr;
    const int length = vasprintf(&message, format, args);
    if (length < 0)
        return;
    char* line = static_cast<char*>(std::realloc(message, fixed + length));
    if (!line) {
        // Without room for the whole line the bare message still goes
        // wherever diagnostics go.
        message[length] = '\n';
        deliver_line(message, length + 1, 0);
        std::free(message);
        return;
    }
    std::memmove(line + prefix, line, length);
    const std::size_t total = finish_line(line, prefix, length, format_empty, error_text);
    deliver_line(line, total, prefix);
    std::free(line);
}

void emit_info_diagnostic(const char* format, va_list args) {
    message_syslog_priority = SYSLOG_PRIORITY_INFO;
    emit_diagnostic(format, args, nullptr);
    message_syslog_priority = SYSLOG_PRIORITY_ERROR;
}

#define KORVANE_WITH_ARGS(call)                                                                    \
    do {                                                                                           \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        call;                                                                                      \
        va_end(args);                                                                              \
    } while (0)

void report_error(const char* format, ...) {
    KORVANE_WITH_ARGS(emit_diagnostic(format, args, nullptr));
}

void report_errno(const char* format, ...) {
    const char* error_text = errno_text();
    KORVANE_WITH_ARGS(emit_diagnostic(format, args, error_text));
}

void report_info(const char* format, ...) {
    KORVANE_WITH_ARGS(emit_info_diagnostic(format, args));
}

void report_error_text(const char* text) {
    report_error("%s", text);
}
void report_errno_text(const char* text) {
    report_errno("%s", text);
}
void report_info_text(const char* text) {
    report_info("%s", text);
}

void report_errno_only() {
    emit_with(errno_text(), nullptr);
}

void fatal_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatal_with(format, args, nullptr);
}

void fatal_errno(const char* format, ...) {
    const char* error_text = errno_text();
    va_list args;
    va_start(args, format);
    fatal_with(format, args, error_text);
}

void fatal_resolver_error(const char* format, ...) {
    const char* error_text = hstrerror(h_errno);
    va_list args;
    va_start(args, format);
    fatal_with(format, args, error_text);
}

void fatal_error_text(const char* text) {
    fatal_error("%s", text);
}
void fatal_errno_text(const char* text) {
    fatal_errno("%s", text);
}
void fatal_resolver_error_text(const char* text) {
    fatal_resolver_error("%s", text);
}

void fatal_errno_only() {
    report_errno_only();
    fatal_exit();
}

void fatal_exit() {
    if (fatal_exit_hook)
        fatal_exit_hook();
    std::exit(fatal_exit_code);
}

void apply_logging_environment() {
    const char* logging = std::getenv("LOGGING");
    if (!logging)
        return;
    if (std::strcmp(logging, "none") == 0)
        message_destination = 0;
    else if (std::strcmp(logging, "syslog") == 0)
        message_destination = MESSAGE_TO_SYSLOG;
}

void write_char_stderr(char c) {
    write_all(STDERR_FILENO, &c, 1);
}
void write_text_stdout(const char* text) {
    write_all(STDOUT_FILENO, text, std::strlen(text));
}
void write_text_stderr(const char* text) {
    write_all(STDERR_FILENO, text, std::strlen(text));
}
