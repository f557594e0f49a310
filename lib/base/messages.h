// Diagnostics and the exit path.
//
// Every diagnostic is one line: the running applet's name, ": ", the message,
// for the errno forms ": " and the system's error text, then message_line_end.
// All output streams are flushed first, so messages and output stay in order.
// The fatal_ forms leave through fatal_exit, which runs fatal_exit_hook and
// exits with fatal_exit_code without unwinding the stack.
#pragma once

#include <cstdarg>
#include <cstdint>

#define KORVANE_PRINTF(format_index, first_arg)                                                    \
    __attribute__((format(printf, format_index, first_arg)))

// Where diagnostics go.
enum : std::uint8_t {
    MESSAGE_TO_STDERR = 1 << 0,
    MESSAGE_TO_SYSLOG = 1 << 1,
};

inline constexpr int SYSLOG_PRIORITY_ERROR = 3;
inline constexpr int SYSLOG_PRIORITY_INFO = 6;

// The name of the running applet: the prefix of every diagnostic.
extern const char* current_applet_name;
extern std::uint8_t message_destination;
extern std::int8_t message_syslog_priority;
extern const char* message_line_end;
extern std::uint8_t fatal_exit_code;
extern void (*fatal_exit_hook)();
// The platform's errno cell, recorded at start-up.
extern int* cached_errno_pointer;

void init_process_globals(const char* name);

// Names the running applet for as long as it lives and then restores the
// name before: an entry that another applet calls inside its own process
// (a shell's builtin) reports under its own name, not its caller's.
class applet_name_scope {
  public:
    explicit applet_name_scope(const char* name) : saved_(current_applet_name) {
        current_applet_name = name;
    }
    ~applet_name_scope() { current_applet_name = saved_; }
    applet_name_scope(const applet_name_scope&) = delete;
    applet_name_scope& operator=(const applet_name_scope&) = delete;

  private:
    const char* saved_;
};

// The formatter behind every routine below. A NULL format is the empty one;
// error_text, when given, is appended after ": ".
void emit_diagnostic(const char* format, va_list args, const char* error_text);
void emit_info_diagnostic(const char* format, va_list args);

void report_error(const char* format, ...) KORVANE_PRINTF(1, 2);
void report_error_text(const char* text);
void report_errno(const char* format, ...) KORVANE_PRINTF(1, 2);
void report_errno_text(const char* text);
void report_errno_only();
void report_info(const char* format, ...) KORVANE_PRINTF(1, 2);
void report_info_text(const char* text);

[[noreturn]] void fatal_error(const char* format, ...) KORVANE_PRINTF(1, 2);
[[noreturn]] void fatal_error_text(const char* text);
[[noreturn]] void fatal_errno(const char* format, ...) KORVANE_PRINTF(1, 2);
[[noreturn]] void fatal_errno_text(const char* text);
[[noreturn]] void fatal_errno_only();
[[noreturn]] void fatal_resolver_error(const char* format, ...) KORVANE_PRINTF(1, 2);
[[noreturn]] void fatal_resolver_error_text(const char* text);

// Runs fatal_exit_hook when set, then exits with fatal_exit_code; exit
// handlers run and standard output is flushed.
[[noreturn]] void fatal_exit();

// Prints the running applet's usage to standard error and leaves through
// fatal_exit with fatal_exit_code. Written with the usage texts, above lib/.
[[noreturn]] void show_usage_and_exit();

// LOGGING=none silences diagnostics, LOGGING=syslog sends them to syslog only.
void apply_logging_environment();

// Plain writes without prefix; failures are ignored.
void write_char_stderr(char c);
void write_text_stdout(const char* text);
void write_text_stderr(const char* text);
